// interp_curve's four methods at every kind of query position, its end rules, and the merge.
#include "Quarnel/kernel/interpolation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.hpp"

namespace qk = quarnel::kernel;

namespace {

std::vector<double> interp(const std::vector<double>& xs, const std::vector<double>& ys,
                           const std::vector<double>& xq, int32_t method, double sl, double sr,
                           std::vector<double> out = {}) {
  const bool add = !out.empty();
  if (!add) out.assign(xq.size(), -777.0);
  qk::interp_curve(xs.data(), ys.data(), static_cast<int32_t>(xs.size()), xq.data(),
                   static_cast<int32_t>(xq.size()), out.data(), add, method, sl, sr);
  return out;
}

}  // namespace

// A convex curve, queried below, at, between and above its points, by every method.
TEST(InterpCurve, MethodsAtEveryQueryPosition) {
  const std::vector<double> xs = {0, 1, 2, 4}, ys = {0, 1, 4, 16};
  const std::vector<double> xq = {-1, 0, 0.5, 1, 1.5, 2, 3, 4, 5};
  struct Case {
    int32_t method;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {0, {-0.5, 0, 0.5, 1, 2.5, 4, 10, 16, 23}},
      {1, {-0.5, 0, 0.34375, 1, 2.1875, 4, 9.5, 16, 23}},
      {2, {-0.5, 0, 0.5, 1, 2.5, 4, 10, 16, 23}},  // convex: the chord
      {3, {-0.5, 0, 0.25, 1, 1.5, 4, 9, 16, 23}},  // convex: the continued neighbours
      {9, {-0.5, 0, 0.5, 1, 2.5, 4, 10, 16, 23}},  // unknown methods are linear
  };
  for (const Case& c : cases) {
    const auto got = interp(xs, ys, xq, c.method, 0.5, 7.0);
    for (std::size_t i = 0; i < xq.size(); ++i)
      EXPECT_DOUBLE_EQ(got[i], c.want[i]) << "method " << c.method << " x " << xq[i];
  }
}

TEST(InterpCurve, BoundsOnConcaveAndPeakedSegmentsAndFallingSegments) {
  struct Case {
    std::vector<double> ys;
    double x;
    double lin, smooth_or_nan, upper, lower;
  };
  const std::vector<double> xs = {0, 1, 2, 3};
  const std::vector<Case> cases = {
      // concave: upper is the smaller continued line, lower the chord
      {{0, 3, 4, 4.5}, 1.5, 3.5, NAN, 3.75, 3.5},
      // segment steeper than both neighbours: the special forms
      {{0, 0, 1, 1}, 1.5, 0.5, NAN, 1.0, 0.0},
      // falling segment: raised to y0, then lowered to y1
      {{0, 2, 1, 3}, 1.5, 1.5, 1.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(interp(xs, c.ys, {c.x}, 0, 0, 0)[0], c.lin);
    if (!std::isnan(c.smooth_or_nan)) {
      EXPECT_DOUBLE_EQ(interp(xs, c.ys, {c.x}, 1, 0, 0)[0], c.smooth_or_nan);
    }
    EXPECT_DOUBLE_EQ(interp(xs, c.ys, {c.x}, 2, 0, 0)[0], c.upper);
    EXPECT_DOUBLE_EQ(interp(xs, c.ys, {c.x}, 3, 0, 0)[0], c.lower);
  }
}

TEST(InterpCurve, ShortCurvesAndEndSlopes) {
  for (int32_t method = 0; method < 4; ++method) {
    // One point: constant, plus the base in add mode.
    auto one = interp({2.0}, {5.0}, {-3, 2, 9}, method, 1.0, 1.0);
    for (double v : one) EXPECT_EQ(v, 5.0);
    EXPECT_EQ(interp({2.0}, {5.0}, {0.0}, method, 1, 1, {1.5})[0], 6.5);
    // Two points: the chord everywhere; methods and slopes play no part.
    auto two = interp({0, 2}, {1, 5}, {-1, 1, 3}, method, 0.0, 100.0);
    EXPECT_EQ(two[0], -1.0);
    EXPECT_EQ(two[1], 3.0);
    EXPECT_EQ(two[2], 7.0);
  }
  const std::vector<double> xs = {0, 1, 2}, ys = {0, 2, 3};
  // Slope 0 extends flat; a negative slope means the end segment's slope.
  EXPECT_EQ(interp(xs, ys, {-2, 5}, 0, 0.0, 0.0), (std::vector<double>{0, 3}));
  EXPECT_EQ(interp(xs, ys, {-2, 5}, 0, -1.0, -1.0), (std::vector<double>{-4, 6}));
  // Missing data leaves out alone.
  std::vector<double> out = {4.0};
  qk::interp_curve(xs.data(), ys.data(), 0, xs.data(), 1, out.data(), false, 0, 0, 0);
  qk::interp_curve(nullptr, ys.data(), 3, xs.data(), 1, out.data(), false, 0, 0, 0);
  EXPECT_EQ(out[0], 4.0);
}

TEST(InterpCurve, SmoothedMethodNeverLetsTheRunningSumDecrease) {
  const std::vector<double> xs = {0, 1, 2, 3}, ys = {0, 1, 2, 3};
  const auto got = interp(xs, ys, {0.5, 1.5, 2.5}, 1, 1.0, 1.0, {0.0, -10.0, 0.0});
  EXPECT_DOUBLE_EQ(got[0], 0.5);
  EXPECT_DOUBLE_EQ(got[1], 0.5);  // -8.5 would fall below the previous value
  EXPECT_DOUBLE_EQ(got[2], 2.5);
  // The linear method adds plainly.
  EXPECT_DOUBLE_EQ(interp(xs, ys, {0.5, 1.5, 2.5}, 0, 1, 1, {0.0, -10.0, 0.0})[1], -8.5);
}

// The bound methods bracket an exactly known convex curve (the single-diode cell) sampled
// coarsely.
TEST(InterpCurve, UpperAndLowerBoundsBracketTheExactCurve) {
  const auto rows = kernel_test::read_csv("single_diode_cell.csv");
  ASSERT_GT(rows.size(), 400u);
  std::vector<double> V, I, cV, cI;
  for (const auto& r : rows) {
    V.push_back(r[0]);
    I.push_back(r[1]);
  }
  for (std::size_t i = 0; i < V.size(); i += 20) {
    cV.push_back(V[i]);
    cI.push_back(I[i]);
  }
  const auto up = interp(cV, cI, V, 2, -1, -1);
  const auto lo = interp(cV, cI, V, 3, -1, -1);
  double widest = 0.0;
  const std::size_t last = (V.size() - 1) / 20 * 20;
  for (std::size_t i = 0; i <= last; ++i) {
    EXPECT_LE(lo[i], I[i] + 1e-15) << V[i];
    EXPECT_GE(up[i], I[i] - 1e-15) << V[i];
    widest = std::max(widest, up[i] - lo[i]);
  }
  EXPECT_GT(widest, 1e-4);  // the band is real near the knee
}

TEST(MergeSortedGrids, MergesCapsAndSkips) {
  const double a[] = {0, 1, 2}, b[] = {1, 3}, c[] = {NAN, 0.5, INFINITY};
  qk::CurveView views[4];
  views[0].I = a;
  views[0].len = 3;
  views[1].len = 0;  // skipped
  views[2].I = b;
  views[2].len = 2;
  views[3].V = c;  // only the voltages of this one
  views[3].len = 3;
  qk::MergeRun heap[4];
  struct Case {
    int32_t which, cap;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {1, 4, {0, 1, 1, 2}}, {1, 10, {0, 1, 1, 2, 3}}, {1, 0, {}}, {0, 10, {0.5}}};
  for (const Case& cs : cases) {
    double out[10];
    int32_t count = -1;
    qk::merge_sorted_grids(views, cs.which, 4, out, &count, cs.cap, heap);
    ASSERT_EQ(count, static_cast<int32_t>(cs.want.size()));
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(out[i], cs.want[i]);
  }
}
