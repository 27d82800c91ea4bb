// Whole cells built from job records against curves evaluated independently (fixtures made by
// tests/data/kernel/make_kernel_fixtures.py): a single-diode cell against the closed form
// through the Lambert W function, a two-diode cell against a bracketed bisection.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Quarnel/kernel/interpolation.hpp"
#include "kernel_harness.hpp"
#include "test_support.hpp"

namespace qk = quarnel::kernel;
using kernel_test::Node;
using kernel_test::Tree;

namespace {

// The parameters of the fixture script.
constexpr double kIL = 0.04, kI01 = 1e-12, kI02 = 1e-8, kVT = 0.025693, kG = 1e-3, kRs = 0.5;

Node* cell(Tree& t, bool two_diodes) {
  std::vector<Node*> parts = {t.current_source(kIL), t.diode(kI01, 1.0, kVT)};
  if (two_diodes) parts.push_back(t.diode(kI02, 2.0, kVT));
  parts.push_back(t.resistor(kG));
  return t.group(false, {t.group(true, parts), t.resistor(1.0 / kRs)}, qk::TYPE_CELL, 1.0);
}

std::vector<double> at(const Node* n, const std::vector<double>& V, int32_t method) {
  std::vector<double> out(V.size(), 0.0);
  qk::interp_curve(n->V.data(), n->I.data(), static_cast<int32_t>(n->V.size()), V.data(),
                   static_cast<int32_t>(V.size()), out.data(), false, method, -1.0, -1.0);
  return out;
}

void expect_matches_fixture(bool two_diodes, const char* file) {
  const auto rows = kernel_test::read_csv(file);
  ASSERT_GT(rows.size(), 700u);
  std::vector<double> V, want;
  for (const auto& r : rows) {
    V.push_back(r[0]);
    want.push_back(r[1]);
  }
  Tree t;
  Node* c = cell(t, two_diodes);
  ASSERT_TRUE(t.solve(c, {}));
  ASSERT_LT(c->V.front(), V.front());
  ASSERT_GT(c->V.back(), V.back());
  const auto lin = at(c, V, qk::INTERP_LINEAR);
  // Curvature of the exact curve from its own second differences (evenly spaced fixture).
  const double dv = V[1] - V[0];
  std::vector<double> d2(V.size(), 0.0);
  for (std::size_t j = 1; j + 1 < V.size(); ++j)
    d2[j] = std::fabs(want[j + 1] - 2.0 * want[j] + want[j - 1]) / (dv * dv);
  std::size_t k = 0;
  for (std::size_t i = 0; i < V.size(); ++i) {
    while (k + 2 < c->V.size() && V[i] > c->V[k + 1]) ++k;
    // The curve's own interpolation error: the chord error h^2/8 max|I''| of the segment that
    // holds V, doubled for the few curve points that were themselves interpolated, plus rounding.
    // The resistor's points split a segment of the parallel part and lie on its chord, so the
    // segment that holds V may be part of a twice longer one.
    const double own = c->V[k + 1] - c->V[k];
    double h = own;
    if (k > 0) h = std::max(h, own + (c->V[k] - c->V[k - 1]));
    if (k + 2 < c->V.size()) h = std::max(h, own + (c->V[k + 2] - c->V[k + 1]));
    double curv = 0.0;
    for (std::size_t j = 0; j < V.size(); ++j)
      if (V[j] >= c->V[k] - h && V[j] <= c->V[k + 1] + h) curv = std::max(curv, d2[j]);
    const double tol = 2.0 * h * h / 8.0 * curv + 1e-10;
    EXPECT_NEAR(lin[i], want[i], tol) << "V " << V[i];
  }
}

}  // namespace

TEST(CellCurves, SingleDiodeCellMatchesLambertW) { expect_matches_fixture(false, "single_diode_cell.csv"); }

TEST(CellCurves, TwoDiodeCellMatchesBisection) { expect_matches_fixture(true, "two_diode_cell.csv"); }
