/*
 * Runs named loggers against string streams and compares the text they write, covering one-time
 * root set-up, levels and handlers passed down dotted names, and refusal of bad formats. Loggers
 * live in a registry shared by the whole process, so what one case sets is still there for the
 * next. The fixture therefore resets the root after each case, and a case that hangs handlers on
 * its own loggers removes them itself before its local streams go.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/errors.hpp"

namespace {

namespace logging = core::logging;
using logging::Level;

// Each case uses loggers of its own names; the root is restored afterwards.
struct LoggingTest : ::testing::Test {
  void TearDown() override {
    // The stream handed to basic_config was a local of the case and is gone by now, so the handler
    // must go before anything logs again.
    logging::root().remove_handler();
    logging::root().set_level(Level::Warning);
  }
};

TEST_F(LoggingTest, PackageLoggerWritesThroughTheConfiguredRoot) {
  std::ostringstream err;
  ASSERT_TRUE(logging::basic_config(Level::Info, "%(levelname)s: %(message)s", &err));
  // Set-up repeated by a second module: no further effect.
  std::ostringstream other;
  EXPECT_FALSE(logging::basic_config(Level::Debug, "%(message)s", &other));

  logging::Logger& log = logging::get_logger("optics_pkg");
  EXPECT_EQ(&log, &logging::get_logger("optics_pkg"));
  log.warning("The option 'wavelengths' (plural) will be deprecated.");
  log.info("Making RT/TMM lookuptable for element 0 in structure");
  log.debug("hidden");
  EXPECT_EQ(err.str(),
            "WARNING: The option 'wavelengths' (plural) will be deprecated.\n"
            "INFO: Making RT/TMM lookuptable for element 0 in structure\n");
  EXPECT_EQ(other.str(), "");
}

TEST_F(LoggingTest, LevelsAreInheritedByDottedNameAndHandlersPropagate) {
  std::ostringstream top, below;
  logging::Logger& parent = logging::get_logger("pkg_a");
  logging::Logger& child = logging::get_logger("pkg_a.module");
  parent.set_level(Level::Error);
  EXPECT_EQ(child.effective_level(), Level::Error);
  EXPECT_FALSE(child.enabled_for(Level::Warning));
  EXPECT_TRUE(child.enabled_for(Level::Critical));

  parent.set_handler(&top, "%(name)s|%(levelno)d|%(levelname)s|%(message)s|100%%");
  child.set_handler(&below, "%(message)s");
  child.set_level(Level::Debug);  // its own level wins
  // The level is checked only at the logger that is called: pkg_a is at Error, yet its handler
  // still writes this Debug record (10) coming up from the child.
  child.debug("d");
  parent.info("not shown");
  EXPECT_EQ(below.str(), "d\n");
  EXPECT_EQ(top.str(), "pkg_a.module|10|DEBUG|d|100%\n");

  child.set_propagate(false);
  child.error("only below");
  EXPECT_EQ(top.str(), "pkg_a.module|10|DEBUG|d|100%\n");
  EXPECT_EQ(below.str(), "d\nonly below\n");
  parent.remove_handler();
  child.remove_handler();
}

TEST_F(LoggingTest, RefusesUnknownFormatFields) {
  std::ostringstream s;
  EXPECT_THROW(logging::get_logger("pkg_b").set_handler(&s, "%(asctime)s %(message)s"), core::ValueError);
  // A refused format must leave the root as it was, without a half-installed handler.
  EXPECT_THROW(logging::basic_config(Level::Info, "%(message)d", &s), core::ValueError);
  EXPECT_FALSE(logging::root().has_handler());
  EXPECT_STREQ(logging::level_name(Level::Critical), "CRITICAL");
}

}  // namespace
