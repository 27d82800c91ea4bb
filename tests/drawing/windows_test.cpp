// The I-V plot and the solver-summary window: what works without a plotting
// library, and a clean failure without a display.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Quarnel/device_analysis.hpp"
#include "drawing/iv_plot.hpp"
#include "drawing/summary_window.hpp"
#include "drawing_fixture.hpp"

using namespace drawing;
using drawing_test::DrawingTest;
using drawing_test::standard_cell;

TEST_F(DrawingTest, PlotAndShowNeedThePlottingLibrary) {
  auto cell = standard_cell();
  EXPECT_THROW(plot(*cell), PlottingUnavailable);
  EXPECT_THROW(show(*cell), PlottingUnavailable);
  EXPECT_THROW(cell->call_method("plot", {}), PlottingUnavailable);
  EXPECT_THROW(quarnel::R(1)->call_method("show", {}), PlottingUnavailable);
  // A failed plot leaves the component as it was: no curve was built.
  EXPECT_FALSE(cell->IV().has_value());
}

TEST_F(DrawingTest, SummaryWindowFailsCleanlyWithoutADisplay) {
  ::unsetenv("DISPLAY");
  auto cell = standard_cell();
  try {
    show_solver_summary(*cell);
    FAIL() << "a window opened without a display";
  } catch (const core::RuntimeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("cannot open the \"I-V Solver Summary\" window"), std::string::npos) << what;
    EXPECT_NE(what.find("DISPLAY"), std::string::npos) << what;
  }
  EXPECT_THROW(SummaryWindow("text"), core::RuntimeError);
  // Beside a figure it needs the plotting library.
  core::CallArgs with_fig;
  with_fig.keywords.set("fig", core::Value("IV"));
  EXPECT_THROW(cell->call_method("show_solver_summary", with_fig), PlottingUnavailable);
}

TEST_F(DrawingTest, SummaryWindowShowsTheSummaryReadOnly) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto cell = standard_cell();
  cell->build_IV();
  const std::string text = solver_summary_text(*cell);
  EXPECT_EQ(text, quarnel::solver_summary(*cell));
  SummaryWindow w(text);
  EXPECT_TRUE(w.is_open());
  EXPECT_EQ(w.title(), "I-V Solver Summary");
  EXPECT_EQ(w.contents(), text);
  EXPECT_TRUE(w.read_only());
  w.close();
  EXPECT_FALSE(w.is_open());
  w.run();  // returns at once: the window is closed
}
