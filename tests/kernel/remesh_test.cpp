// Thinning by turning: when it leaves a curve alone, how many points it keeps, and which.
#include "Quarnel/kernel/remesh.hpp"

#include "Quarnel/kernel/batch_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qk = quarnel::kernel;

namespace {

constexpr double kHalfDegree = 0.008726638;

struct Curve {
  std::vector<double> V, I;
};

// A curve of n points that turns evenly by a total of `total` (chord measure) in the remesh's
// scaled coordinates: V runs from 0 to 1 and the end currents are -1, so both scales are 1.
Curve arc(int n, double total) {
  const int vertices = n - 2;
  const double delta = 2.0 * std::asin(total / (2.0 * vertices));
  const double theta0 = -delta * vertices / 2.0;
  std::vector<double> x(n, 0.0), y(n, 0.0);
  for (int i = 0; i + 1 < n; ++i) {
    const double th = theta0 + i * delta;
    x[i + 1] = x[i] + std::cos(th);
    y[i + 1] = y[i] + std::sin(th);
  }
  Curve c;
  for (int i = 0; i < n; ++i) {
    c.V.push_back(x[i] / x[n - 1]);
    c.I.push_back(y[i] / x[n - 1] - 1.0);
  }
  c.I[n - 1] = -1.0;
  return c;
}

struct Remeshed {
  Curve out;
  int32_t count;
};

Remeshed remesh(Curve c, int32_t max_num_points, bool refine = false, int32_t refinement_points = 0,
           double op = 0.0, double bu = 0.0, double norm = 1.0, double half = 0.005) {
  const int32_t n = static_cast<int32_t>(c.V.size());
  std::vector<double> turn(n), window(n);
  std::vector<int32_t> keep(n);
  qk::RemeshScratch sc{turn.data(), window.data(), keep.data(), n};
  int32_t count = n;
  qk::remesh_by_turning(op, bu, norm, refine, max_num_points, refinement_points, c.V.data(),
                        c.I.data(), &count, half, kHalfDegree, sc);
  c.V.resize(count);
  c.I.resize(count);
  return {c, count};
}

// Every kept point is one of the original points, in the original order, ends included.
void expect_subset(const Curve& kept, const Curve& orig) {
  ASSERT_GE(kept.V.size(), 2u);
  EXPECT_EQ(kept.V.front(), orig.V.front());
  EXPECT_EQ(kept.V.back(), orig.V.back());
  std::size_t j = 0;
  for (std::size_t i = 0; i < kept.V.size(); ++i) {
    while (j < orig.V.size() && !(orig.V[j] == kept.V[i] && orig.I[j] == kept.I[i])) ++j;
    ASSERT_LT(j, orig.V.size()) << "kept point " << i << " is not an original point in order";
    ++j;
  }
}

}  // namespace

TEST(Remesh, LeavesCurvesAlone) {
  struct Case {
    const char* what;
    Curve c;
    int32_t max_num_points;
  };
  Curve straight;
  for (int i = 0; i < 500; ++i) {
    straight.V.push_back(1.0 + i);  // exact steps: every segment has the same direction
    straight.I.push_back(-256.0 + i);
  }
  Curve zero_end = arc(500, 3.0);
  zero_end.I[0] = 0.0;
  Curve zero_voltage = arc(500, 3.0);
  for (double& v : zero_voltage.V) v -= 1.0;  // last voltage 0
  const std::vector<Case> cases = {
      {"within budget", arc(900, 3.0), 1000},
      {"straight", straight, 100},
      {"first current 0", zero_end, 100},
      {"last voltage 0", zero_voltage, 100},
      {"turns too much to thin (K >= n)", arc(300, 3.0), 100},
  };
  for (const Case& c : cases) {
    const Remeshed r = remesh(c.c, c.max_num_points);
    EXPECT_EQ(r.count, static_cast<int32_t>(c.c.V.size())) << c.what;
    EXPECT_EQ(r.out.V, c.c.V) << c.what;
  }
}

// Total turning 3.0 on 2000 points with a budget of 300: K = 3.0 / 0.008726638 + 2 = 345.78,
// so about 345 points at steps of 3.0 / 343, plus the ends and the marker near 5 % of V.
TEST(Remesh, KeepsAboutTheTurningBudget) {
  const Curve c = arc(2000, 3.0);
  const Remeshed r = remesh(c, 300);
  EXPECT_GE(r.count, 344);
  EXPECT_LE(r.count, 347);
  expect_subset(r.out, c);
  // The point nearest 5 % of the last voltage is kept.
  std::size_t near = 0;
  for (std::size_t i = 0; i + 1 < c.V.size(); ++i)
    if (std::fabs(c.V[i] - 0.05) < std::fabs(c.V[near] - 0.05)) near = i;
  EXPECT_NE(std::find(r.out.V.begin(), r.out.V.end(), c.V[near]), r.out.V.end());
  // A larger budget wins over the turning rule.
  const Remeshed big = remesh(c, 1000);
  EXPECT_GE(big.count, 999);
  EXPECT_LE(big.count, 1003);
}

TEST(Remesh, MarkersNearZeroAndBothEnds) {
  Curve c = arc(2000, 3.0);
  for (double& v : c.V) v = v * 1.2 - 0.5;  // from -0.5 V to 0.7 V
  const Remeshed r = remesh(c, 100);
  expect_subset(r.out, c);
  for (double target : {0.0, 0.05 * c.V.front(), 0.05 * c.V.back()}) {
    std::size_t near = 0;
    for (std::size_t i = 0; i + 1 < c.V.size(); ++i)
      if (std::fabs(c.V[i] - target) < std::fabs(c.V[near] - target)) near = i;
    EXPECT_NE(std::find(r.out.V.begin(), r.out.V.end(), c.V[near]), r.out.V.end()) << target;
  }
}

TEST(Remesh, RefinementWindow) {
  const Curve c = arc(2000, 3.0);
  const Remeshed plain = remesh(c, 300);
  // No refinement points, or a window on a straight stretch: the curve is left alone.
  EXPECT_EQ(remesh(c, 300, true, 0, 0.5, 0.5, 1.0, 0.1).count, 2000);
  Curve bent_far = c;
  const double step = std::ldexp(1.0, -14);  // exact steps: a truly straight lower half
  for (int i = 0; i < 1000; ++i) {
    bent_far.V[i] = i * step;
    bent_far.I[i] = -1.0 + i * step;
  }
  EXPECT_EQ(remesh(bent_far, 300, true, 50, 0.02, 0.03, 1.0, 0.005).count, 2000);
  // A window over a curved stretch adds about refinement_points points inside it.
  const Remeshed refined = remesh(c, 300, true, 50, 0.5, 0.52, 2.0, 0.05);
  expect_subset(refined.out, c);
  const int extra = refined.count - plain.count;
  EXPECT_GE(extra, 45);
  EXPECT_LE(extra, 55);
  int inside = 0;
  for (double v : refined.out.V) inside += (v >= 0.4 && v <= 0.62) ? 1 : 0;
  int inside_plain = 0;
  for (double v : plain.out.V) inside_plain += (v >= 0.4 && v <= 0.62) ? 1 : 0;
  EXPECT_GE(inside - inside_plain, 45);
}

// A large curve thinned by several threads keeps exactly the points one thread keeps, with
// repeated points (skipped segments) falling on range boundaries and the window in use.
TEST(Remesh, SpreadOverThreadsKeepsThePointsOfOneThread) {
  Curve base = arc(6001, 3.0);
  for (int i = 100; i < 6000; i += 997) {  // repeated points: zero-length segments
    base.V[i] = base.V[i - 1];
    base.I[i] = base.I[i - 1];
  }
  for (const bool refine : {false, true}) {
    std::vector<std::vector<double>> results;
    for (const int32_t threads : {1, 2, 5, 16}) {
      Curve c = base;
      std::vector<double> turn(c.V.size()), window(c.V.size());
      std::vector<int32_t> keep(c.V.size());
      qk::RemeshScratch rs{turn.data(), window.data(), keep.data(), static_cast<int32_t>(c.V.size()), threads};
      int32_t count = static_cast<int32_t>(c.V.size());
      // Inside a parallel region the parts run as tasks of its team; outside, one by one.
      qk::run_as_tasks(1, threads, [&](int32_t) {
        qk::remesh_by_turning(0.4, 0.41, 1.0, refine, 200, 50, c.V.data(), c.I.data(), &count, 0.05,
                              kHalfDegree, rs);
      });
      ASSERT_LT(count, 6001);
      std::vector<double> r(c.V.begin(), c.V.begin() + count);
      r.insert(r.end(), c.I.begin(), c.I.begin() + count);
      results.push_back(r);
    }
    for (std::size_t k = 1; k < results.size(); ++k)
      EXPECT_EQ(results[k], results[0]) << "refine " << refine << ", thread set " << k;
  }
}
