// The I-V plot: the generating quadrant with its power curve on a twin axis
// and the parameter text, the raw curve of an element, reuse of the figure
// "IV", and show and the summary in a headless run.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "Quarnel/device_analysis.hpp"
#include "drawing/iv_plot.hpp"
#include "drawing/summary_window.hpp"
#include "drawing_fixture.hpp"

using namespace drawing;
using drawing_test::DrawingTest;
using drawing_test::standard_cell;

namespace {

std::vector<double> values(const quarnel::CurveArray& a) { return {a.begin(), a.end()}; }

// The share of points along a curve, inside the panel, whose pixel shows the
// curve's colour (five points on each segment). Points closer than 6 pixels
// to where `other` draws at the same voltage are left out: the curve drawn
// later covers them.
double share_on_curve(const Image& img, const Axes& ax, const std::vector<double>& x, const std::vector<double>& y,
                      const Colour& colour, const Axes* other = nullptr, const std::vector<double>* other_y = nullptr) {
  const auto [x0, x1] = ax.xlim();
  const auto [y0, y1] = ax.ylim();
  int checked = 0, found = 0;
  std::set<std::pair<long, long>> seen;
  for (std::size_t k = 0; k + 1 < x.size(); ++k)
    for (int j = 0; j < 5; ++j) {
      const double t = j / 5.0, xv = x[k] + t * (x[k + 1] - x[k]), yv = y[k] + t * (y[k + 1] - y[k]);
      if (xv < x0 + 0.01 * (x1 - x0) || xv > x1 - 0.01 * (x1 - x0) || yv < y0 + 0.02 * (y1 - y0) ||
          yv > y1 - 0.02 * (y1 - y0))
        continue;
      const Point q = ax.to_pixel({xv, yv});
      if (other) {
        const double ov = (*other_y)[k] + t * ((*other_y)[k + 1] - (*other_y)[k]);
        if (std::abs(other->to_pixel({xv, ov}).y - q.y) < 6) continue;
      }
      // Each place counts once, however densely the curve is sampled there.
      if (!seen.insert({std::lround(q.x / 3), std::lround(q.y / 3)}).second) continue;
      ++checked;
      found += img.colour_near(q.x, q.y, colour, 2, 0.2);
    }
  return checked > 3 ? static_cast<double>(found) / checked : 0.0;
}

}  // namespace

TEST_F(DrawingTest, ACellsPlotShowsCurrentPowerAndItsParameters) {
  auto cell = standard_cell(2.0, 0.5);
  const FigurePtr fig = plot(*cell, true, true, "My cell");
  EXPECT_EQ(find_figure("IV"), fig);
  EXPECT_EQ(fig->window_title(), "My cell");
  ASSERT_EQ(fig->axes().size(), 2u);
  const Axes& current = *fig->axes()[0];
  const Axes& power = *fig->axes()[1];
  EXPECT_EQ(power.twin_parent(), &current);
  const Image img = drawing_test::as_png(*fig, "cell_iv");

  const std::vector<double> V = values(cell->IV()->V);
  std::vector<double> minus_I = values(cell->IV()->I), P(V.size());
  for (double& i : minus_I) i = -i;
  for (std::size_t k = 0; k < V.size(); ++k) P[k] = V[k] * minus_I[k];
  // The power curve, drawn later, crosses the current curve and joins it at Voc.
  EXPECT_GT(share_on_curve(img, current, V, minus_I, default_line_colour(), &power, &P), 0.8);
  EXPECT_GT(share_on_curve(img, power, V, P, parse_colour("orange")), 0.8);

  // Ranges: 1.1 Voc, 1.1 Isc and 1.1 Pmax.
  const double Voc = quarnel::get_Voc(*cell), Isc = quarnel::get_Isc(*cell);
  EXPECT_DOUBLE_EQ(current.xlim().second, 1.1 * Voc);
  EXPECT_DOUBLE_EQ(current.ylim().second, 1.1 * Isc);
  EXPECT_NEAR(power.ylim().second, 1.1 * *std::max_element(P.begin(), P.end()), 1e-12);
  EXPECT_EQ(power.ylabel(), "Power (W)");
  EXPECT_EQ(current.ylabel(), "Current (A)");

  // The power axis reads in exponent form without decimals, on the right.
  ASSERT_GE(power.y_tick_labels().size(), 3u);
  const std::regex exponent_form(R"(\d\e[-+]\d\d)");
  for (const std::string& t : power.y_tick_labels()) EXPECT_TRUE(std::regex_match(t, exponent_form)) << t;
  const double right = power.box().x1;
  const Point tick = power.to_pixel({0, power.y_ticks()[1]});
  EXPECT_GT(img.ink_fraction({right + 6, tick.y - 5, right + 45, tick.y + 5}), 0.05);

  // Seven parameter lines for a cell, 0.07 Isc apart from 0.8 Isc down.
  int lines = 0;
  for (const auto& a : current.artists())
    if (const auto* t = dynamic_cast<const Text*>(a.get())) {
      EXPECT_NEAR(t->position.x, 0.05 * Voc, 1e-12);
      EXPECT_NEAR(t->position.y, Isc * (0.8 - 0.07 * lines), 1e-12) << t->text;
      const Point p = current.to_pixel(t->position);
      EXPECT_GT(img.ink_fraction({p.x, p.y - 10, p.x + 60, p.y}), 0.04) << t->text;
      ++lines;
    }
  EXPECT_EQ(lines, 7);
  const Point eighth = current.to_pixel({0.05 * Voc, Isc * (0.8 - 0.07 * 7)});
  EXPECT_LT(img.ink_fraction({eighth.x, eighth.y - 10, eighth.x + 60, eighth.y}), 0.01) << "no eighth line";

  // A second plot reuses the two panels and adds a second copy of each curve.
  const std::size_t before = current.artists().size();
  EXPECT_EQ(plot(*cell), fig);
  EXPECT_EQ(fig->axes().size(), 2u);
  EXPECT_EQ(current.artists().size(), 2 * before);
}

TEST_F(DrawingTest, AnElementsPlotIsItsRawCurve) {
  close_figure("IV");
  auto r = quarnel::R(2);
  const FigurePtr fig = plot(*r);
  ASSERT_EQ(fig->axes().size(), 1u);
  const Axes& ax = *fig->axes()[0];
  ASSERT_EQ(ax.artists().size(), 1u) << "a curve without markers or text";
  const Image img = drawing_test::as_png(*fig, "resistor_iv");
  EXPECT_GT(share_on_curve(img, ax, values(r->IV()->V), values(r->IV()->I), default_line_colour()), 0.8);
  EXPECT_EQ(ax.xlabel(), "Voltage (V)");

  // A group outside the generating quadrant: the search for Pmax still runs.
  auto cell = standard_cell();
  close_figure("IV");
  plot(*cell, false, true);
  EXPECT_TRUE(cell->operating_point().has_value());
  EXPECT_EQ(find_figure("IV")->axes().size(), 1u);
}

TEST_F(DrawingTest, HeadlessShowAndSummaryOpenNoWindow) {
  auto cell = standard_cell();
  cell->call_method("plot", {});
  ASSERT_TRUE(find_figure("IV"));
  cell->call_method("show", {});
  EXPECT_FALSE(find_figure("IV")) << "show closes the figure";

  cell->build_IV();
  // The summary carries the time of day: it may turn between two summaries.
  const std::string before = solver_summary_text(*cell);
  ::testing::internal::CaptureStdout();
  show_solver_summary(*cell);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string after = solver_summary_text(*cell);
  EXPECT_TRUE(printed == before + "\n" || printed == after + "\n") << printed;
  EXPECT_THROW(SummaryWindow("text"), core::RuntimeError);
  core::CallArgs with_fig;
  with_fig.keywords.set("fig", core::Value("no such figure"));
  EXPECT_THROW(cell->call_method("show_solver_summary", with_fig), core::ValueError);
}
