// The job-heap library's load step. Each case needs a fresh process (ctest runs
// each in its own).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Quarnel/brannoc/brannoc_module.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_module.hpp"
#include "fake_settings_host.hpp"

namespace brannoc = quarnel::brannoc;
namespace tarvik = quarnel::tarvik;
using core::Value;
using solver_load_test::Fixture;
using solver_load_test::json;

namespace {

class BrannocLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a case sharing a process
    // with an earlier load stops here and does not report misleading results.
    ASSERT_FALSE(brannoc::is_loaded())
        << "each case needs a process of its own (run it under ctest)";
    ::unsetenv("QUARNEL_NO_OPENMP");
  }
};

TEST_F(BrannocLoad, LoadsTheKernelAndSharesItsSettingsObject) {
  Fixture s(R"({"_PARALLEL_MODE": true})");
  brannoc::load_with_param_dir(s.host, s.param_dir);
  ASSERT_TRUE(brannoc::is_loaded());
  ASSERT_TRUE(tarvik::is_loaded());
  const auto& heap_set = brannoc::module().solver_env_variables;
  // Pointers are compared, not contents: the host, the heap and the kernel library must all hold
  // one object, or a change made through one would not reach the others.
  EXPECT_EQ(heap_set.get(), s.host.get_set("solver_env_variables").get());
  EXPECT_EQ(heap_set.get(), tarvik::globals().solver_env_variables.get());
  // Changes made through the kernel library reach the heap's next read.
  tarvik::set_parallel_mode(Value(false));
  tarvik::set_super_dense(Value(4));
  // heap_set was taken before the two setter calls, so seeing the new values through it shows that
  // the set was changed in place and not replaced.
  EXPECT_EQ(heap_set->item("_PARALLEL_MODE"), Value(false));
  EXPECT_EQ(heap_set->item("_SUPER_DENSE"), Value(4));

  // canonical resolves symbolic links, so the comparison is between real paths even when the build
  // folder is reached through a link.
  const std::string build = std::filesystem::canonical(LUMIVAR_BUILD_DIR).string();
  EXPECT_EQ(brannoc::module().PACKAGE_ROOT, build);
  EXPECT_EQ(brannoc::module().PARAM_DIR, s.param_dir);
}

TEST_F(BrannocLoad, DefaultParameterFolderIsBesideTheLibrary) {
  Fixture s;
  // No folder is passed, so the fixture's temporary one plays no part and the path has to come
  // from the library's own location.
  brannoc::load(s.host);
  EXPECT_EQ(brannoc::module().PARAM_DIR, brannoc::module().PACKAGE_ROOT + "/parameters");
  EXPECT_EQ(tarvik::globals().PARAM_DIR, brannoc::module().PARAM_DIR);
}

TEST_F(BrannocLoad, KernelFailurePropagatesUnchangedAndCanBeRetried) {
  Fixture s;
  const Value good = s.host.table;
  // Assigning a new Value leaves the list held by `good` as it was, so the same table can be put
  // back for the retry.
  s.host.table = json("[]");
  try {
    brannoc::load_with_param_dir(s.host, s.param_dir);
    FAIL() << "loading should fail";
  } catch (const core::ValueError& e) {
    // The kernel library raises this error while the heap is loading; the exact text shows that
    // the heap adds nothing to it.
    EXPECT_STREQ(e.what(), "bandgap_narrowing_RT is empty");
  }
  // The heap must not count as loaded when the kernel load it depends on has failed, and its
  // module stays out of reach.
  EXPECT_FALSE(brannoc::is_loaded());
  EXPECT_THROW((void)brannoc::module(), core::RuntimeError);
  s.host.table = good;
  brannoc::load_with_param_dir(s.host, s.param_dir);
  EXPECT_TRUE(brannoc::is_loaded());
  EXPECT_TRUE(tarvik::is_loaded());
}

}  // namespace
