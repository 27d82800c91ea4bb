// Element grids and curves: point counts, fixed points, the small-grid end rules, the
// resistor and source curves, the intrinsic-silicon model against an independent evaluation.
#include "Quarnel/kernel/element_curves.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Quarnel/kernel/kernel_storage.hpp"
#include "test_support.hpp"

namespace qk = quarnel::kernel;
using kernel_test::ensure_storage;

namespace {

constexpr double kVT = 0.025693;

// Slots not set here stay zero. max_I shapes the grid twice over: it fixes both the number of
// logarithmic points and the voltage span they cover.
std::vector<double> diode_row(double I0, double n, double V_shift, double max_I) {
  std::vector<double> r(qk::PARAMS_LEN, 0.0);
  r[qk::row::I0] = I0;
  r[qk::row::N] = n;
  r[qk::row::VT] = kVT;
  r[qk::row::V_SHIFT] = V_shift;
  r[qk::row::MAX_I] = max_I;
  return r;
}

// The same array length serves all element kinds, and the job's type number decides how the slots
// are read. The doping type is therefore stored as 1.0 or 0.0 among the doubles.
std::vector<double> si_row(double N, double W, double ni, bool n_type, double max_I) {
  std::vector<double> r(qk::PARAMS_LEN, 0.0);
  r[qk::row::BASE_DOPING] = N;
  r[1] = 1.0;
  r[qk::row::SI_VT] = kVT;
  r[qk::row::BASE_THICKNESS] = W;
  r[qk::row::SI_MAX_I] = max_I;
  r[qk::row::NI] = ni;
  r[qk::row::N_TYPE] = n_type ? 1.0 : 0.0;
  return r;
}

// Capacity the curve binding reserves for a diode or intrinsic element.
int32_t binding_capacity(int32_t max_num_points, double max_I) {
  // Limits under 100, including -1 for unset, still reserve for 100 points. A limit of 50 with
  // max_I 0.2 gets 106 places for a grid of 55.
  const double mnp = std::max(max_num_points, 100);
  // Adding 0.999999 before the cast rounds a fractional size up: 100 / 0.2 * 0.2 + 6.999999 is cut
  // to 106, one more than the 105 points of that grid.
  return static_cast<int32_t>(mnp / 0.2 * max_I + 6.0 + 0.999999);
}

// Equal neighbours are allowed because the shift voltage occurs twice in a full grid. A failed
// ASSERT leaves this helper but not the test that called it.
void expect_finite_ascending(const std::vector<double>& V, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_TRUE(std::isfinite(V[i])) << "point " << i;
    if (i > 0) {
      ASSERT_LE(V[i - 1], V[i]) << "point " << i;
    }
  }
}

struct Element {
  qk::IVJob job;
  std::vector<double> row, V, I;
  int32_t len = -1;
  uint8_t ea[2] = {9, 9}, lim[2] = {9, 9};
  double slope[2] = {-9, -9};
  // The row is copied because callers pass temporaries, and job.params must stay valid until
  // build_element_curve has run. The job points into this object, so an Element must not be
  // copied.
  Element(int32_t type, const std::vector<double>& params, int32_t cap, int32_t mnp = -1)
      : row(params), V(cap), I(cap) {
    job.type_number = type;
    job.params = row.data();
    job.max_num_points = mnp;
    job.abs_max_num_points = cap;
    kernel_test::connect_outputs(job, V, I, len, ea, slope, lim);
  }
};

}  // namespace

TEST(ElementGrid, PointCountsAndFixedPoints) {
  struct Case {
    int32_t max_num_points;
    double max_I;
    int32_t count;
  };
  // The count is five fixed points plus L = max_num_points / 0.2 * max_I logarithmic ones, with
  // 100 used for -1. So 100 / 0.2 * 0.04 = 20 gives 25, and 400 / 0.2 * 1.0 = 2000 gives 2005.
  const Case cases[] = {{-1, 0.2, 105}, {-1, 0.04, 25}, {50, 0.2, 55}, {400, 1.0, 2005}};
  for (const Case& c : cases) {
    for (double t : {0.0, 0.3}) {
      const auto row = diode_row(1e-12, 1.0, t, c.max_I);
      const int32_t cap = binding_capacity(c.max_num_points, c.max_I);
      std::vector<double> V(cap);
      const int32_t k = qk::element_v_grid(row.data(), c.max_num_points, false, false, V.data(), cap);
      ASSERT_EQ(k, c.count) << c.max_num_points << " " << c.max_I;
      EXPECT_EQ(V[0], t - 11.0);
      EXPECT_EQ(V[1], t - 10.1);
      EXPECT_EQ(V[2], t - 1.1);
      EXPECT_EQ(V[3], t - 1.0);
      EXPECT_EQ(V[4], t);
      // Logarithmic point j lies at t + m * ln(j) / ln(L - 1), so the first, j = 1, falls on the
      // shift again.
      EXPECT_EQ(V[5], t);  // the shift occurs twice
      expect_finite_ascending(V, k);
      // The top lies just beyond the span at which the current reaches max_I.
      const double m = std::log(c.max_I / 1e-12) * kVT;
      const double L = (c.max_num_points > 0 ? c.max_num_points : 100) / 0.2 * c.max_I;
      // Dividing by ln(L - 1) puts the last but one point exactly on the span. The last one
      // overshoots slightly: with L = 100 the factor is ln 100 / ln 99, about 1.0022.
      EXPECT_DOUBLE_EQ(V[k - 1], t + m * std::log(k - 5.0) / std::log(L - 1.0));
    }
  }
}

// With I0 = 0 the quotient max_I / I0 has no finite logarithm, so a fixed span of 10 V takes its
// place. Point 103 lies on it and point 104 at about 10.022 V.
TEST(ElementGrid, ZeroSaturationCurrentSpansTenVolts) {
  const auto row = diode_row(0.0, 1.0, 0.0, 0.2);
  std::vector<double> V(106);
  ASSERT_EQ(qk::element_v_grid(row.data(), -1, false, false, V.data(), 106), 105);
  EXPECT_DOUBLE_EQ(V[104], 10.0 * std::log(100.0) / std::log(99.0));
  EXPECT_DOUBLE_EQ(V[103], 10.0);
}

TEST(ElementGrid, ReverseGridMirrorsForwardGrid) {
  const auto row = diode_row(1e-9, 1.5, 0.2, 0.2);
  std::vector<double> F(106), R(106);
  ASSERT_EQ(qk::element_v_grid(row.data(), -1, false, false, F.data(), 106), 105);
  ASSERT_EQ(qk::element_v_grid(row.data(), -1, false, true, R.data(), 106), 105);
  // Negating the voltages alone would make them descend, so the order is reversed too: forward
  // points 4 and 5, both at 0.2, become reverse points 100 and 99.
  for (int i = 0; i < 105; ++i) EXPECT_EQ(R[104 - i], -F[i]) << i;
  EXPECT_EQ(R[100], -0.2);
  EXPECT_EQ(R[99], -0.2);  // -t twice
}

// Small grids (1 <= L < 3) end exactly at the span; smaller ones and spans that are not
// positive add no logarithmic points. No grid point is ever non-finite or descending.
TEST(ElementGrid, SmallAndDegenerateGridsStayFiniteAndAscending) {
  struct Case {
    double max_I, I0;
    int32_t count;
    bool ends_at_span;
  };
  // Here L = 500 * max_I, hence the divisors of 500. The usual ln(L - 1) has no finite value at L
  // = 1, is negative between 1 and 2 and zero at 2, so the last point is set to the span directly.
  const Case cases[] = {
      {0.5 / 500, 1e-12, 5, false},  // L = 0.5: no logarithmic point
      {1.0 / 500, 1e-12, 6, true},   // L = 1
      {1.5 / 500, 1e-12, 6, true},
      {2.0 / 500, 1e-12, 7, true},   // L = 2: ln(L - 1) = 0
      {2.0001 / 500, 1e-12, 7, true},
      {2.5 / 500, 1e-12, 7, true},
      {2.999 / 500, 1e-12, 7, true},
      {0.2, 1.0, 5, false},  // max_I below I0: the span would run backwards
      {0.0, 1e-12, 5, false},
      {-0.1, 1e-12, 5, false},
  };
  for (const Case& c : cases) {
    for (bool reverse : {false, true}) {
      const auto row = diode_row(c.I0, 1.0, 0.1, c.max_I);
      std::vector<double> V(16), I(16);
      const int32_t k = qk::diode_curve(row.data(), -1, V.data(), I.data(), 16, reverse);
      ASSERT_EQ(k, c.count) << c.max_I;
      expect_finite_ascending(V, k);
      for (int32_t i = 0; i < k; ++i) EXPECT_TRUE(std::isfinite(I[i]));
      // For a max_I of zero or less this is not finite, so m is used just for the cases that end
      // at the span.
      const double m = std::log(c.max_I / c.I0) * kVT;
      if (c.ends_at_span) {
        // The mirrored grid has its far end first, so the reverse case looks at V[0].
        EXPECT_EQ(reverse ? V[0] : V[k - 1], reverse ? -0.1 - m : 0.1 + m);
      }
      Element e(reverse ? qk::TYPE_REVERSE_DIODE : qk::TYPE_FORWARD_DIODE, row, 16);
      qk::build_element_curve(e.job, {});
      // The slope at the steep end is a quotient over the last two voltages. If they coincided it
      // would not be finite.
      EXPECT_TRUE(std::isfinite(e.slope[0]) && std::isfinite(e.slope[1])) << c.max_I;
    }
  }
}

TEST(ElementGrid, RefusesAGridThatDoesNotFitItsSlice) {
  const auto row = diode_row(1e-12, 1.0, 0.0, 0.2);
  std::vector<double> V(104);
  // The grid needs 105 points and the slice has 104. The answer is 0 points, not a shortened grid.
  EXPECT_EQ(qk::element_v_grid(row.data(), -1, false, false, V.data(), 104), 0);
  // L would be 5e12, more than an int32_t count can hold, and this request has to be refused in
  // the same way.
  const auto huge = diode_row(1e-12, 1.0, 0.0, 1e10);
  EXPECT_EQ(qk::element_v_grid(huge.data(), -1, false, false, V.data(), 104), 0);
}

TEST(DiodeCurve, CutOffAndEndData) {
  const double I0 = 1e-10;
  const auto row = diode_row(I0, 1.2, 0.0, 0.2);
  Element f(qk::TYPE_FORWARD_DIODE, row, 106);
  qk::build_element_curve(f.job, {});
  ASSERT_EQ(f.len, 105);
  // At -11 and -10.1 V the current is cut to exactly 0, without even the -I0 that remains at -1.1
  // and -1.0 V. This agrees with the flat lower end and its range limit.
  EXPECT_EQ(f.I[0], 0.0);
  EXPECT_EQ(f.I[1], 0.0);
  EXPECT_NEAR(f.I[2], -I0, 1e-15);
  EXPECT_NEAR(f.I[3], -I0, 1e-15);
  EXPECT_EQ(f.I[4], 0.0);
  EXPECT_EQ(f.ea[0], 1);
  EXPECT_EQ(f.ea[1], 0);
  EXPECT_EQ(f.lim[0], 1);
  EXPECT_EQ(f.lim[1], 0);
  EXPECT_EQ(f.slope[0], 0.0);
  // The slope is taken from the last segment even though ea[1] forbids extending the curve there.
  EXPECT_EQ(f.slope[1], (f.I[104] - f.I[103]) / (f.V[104] - f.V[103]));

  Element r(qk::TYPE_REVERSE_DIODE, row, 106);
  qk::build_element_curve(r.job, {});
  ASSERT_EQ(r.len, 105);
  EXPECT_EQ(r.I[104], 0.0);
  EXPECT_EQ(r.I[103], 0.0);
  EXPECT_DOUBLE_EQ(r.I[102], -I0 * std::exp(-1.1 / (1.2 * kVT)));  // no -1 term in reverse
  EXPECT_EQ(r.ea[0], 0);
  EXPECT_EQ(r.ea[1], 1);
  EXPECT_EQ(r.lim[0], 0);
  EXPECT_EQ(r.lim[1], 1);
  EXPECT_EQ(r.slope[1], 0.0);
  EXPECT_EQ(r.slope[0], (r.I[1] - r.I[0]) / (r.V[1] - r.V[0]));
  // The reverse diode carries the mirrored current of the forward one, without the -I0.
  for (int i = 5; i < 105; ++i) EXPECT_NEAR(r.I[104 - i], -(f.I[i] + I0), 1e-18 + 1e-12 * std::fabs(f.I[i]));
}

TEST(ResistorAndSource, TwoPointAndOnePointCurves) {
  struct Case {
    double cond, b;
  };
  // The expected half width is the smaller of 0.001 and 0.001 / cond, so neither voltage nor
  // current exceeds 0.001. For 4.0 it is 0.00025, and for 1e-6 it stays 0.001.
  for (const Case& c : {Case{4.0, 0.00025}, Case{1e-6, 0.001}, Case{1.0, 0.001}}) {
    std::vector<double> row(qk::PARAMS_LEN, 0.0);
    row[qk::row::COND] = c.cond;
    Element e(qk::TYPE_RESISTOR, row, 2);
    qk::build_element_curve(e.job, {});
    ASSERT_EQ(e.len, 2);
    EXPECT_EQ(e.V[0], -c.b);
    EXPECT_EQ(e.V[1], c.b);
    EXPECT_EQ(e.I[0], -c.b * c.cond);
    EXPECT_EQ(e.I[1], c.b * c.cond);
    EXPECT_EQ(e.slope[0], c.cond);
    EXPECT_EQ(e.slope[1], c.cond);
    EXPECT_EQ(e.ea[0] + e.ea[1], 2);
    EXPECT_EQ(e.lim[0] + e.lim[1], 0);
  }
  std::vector<double> row(qk::PARAMS_LEN, 0.0);
  row[qk::row::IL] = 0.035;
  Element s(qk::TYPE_CURRENT_SOURCE, row, 1);
  qk::build_element_curve(s.job, {});
  ASSERT_EQ(s.len, 1);
  EXPECT_EQ(s.V[0], 0.0);
  EXPECT_EQ(s.I[0], -0.035);
  // All four flags are set: the source extends to any voltage with slope 0, yet its current is
  // bounded on both sides by the same value.
  EXPECT_EQ(s.ea[0] + s.ea[1] + s.lim[0] + s.lim[1], 4);
  EXPECT_EQ(s.slope[0] + s.slope[1], 0.0);
}

TEST(ElementJob, UnknownKindOrTooSmallSliceYieldsNoPoint) {
  std::vector<double> row(qk::PARAMS_LEN, 0.0);
  Element bad(7, row, 4);
  qk::build_element_curve(bad.job, {});
  // len starts at -1, so 0 proves that the kernel wrote the refusal and did not just return early.
  EXPECT_EQ(bad.len, 0);
  Element small(qk::TYPE_RESISTOR, row, 1);
  qk::build_element_curve(small.job, {});
  EXPECT_EQ(small.len, 0);
}

TEST(IntrinsicSi, MatchesIndependentEvaluation) {
  ensure_storage();
  const auto rows = kernel_test::read_csv("intrinsic_si.csv");
  ASSERT_EQ(rows.size(), 94u);
  // The 94 rows are two blocks of 47 voltages. Columns 0 to 3 hold the block's parameters and are
  // read from its first row, while columns 4 and 5 give voltage and current.
  for (std::size_t start = 0; start < rows.size(); start += 47) {
    const double N = rows[start][0], W = rows[start][1], ni = rows[start][2];
    const bool n_type = rows[start][3] != 0.0;
    std::vector<double> V, want;
    for (std::size_t i = start; i < start + 47; ++i) {
      V.push_back(rows[i][4]);
      want.push_back(rows[i][5]);
    }
    const int32_t k = static_cast<int32_t>(V.size());
    std::vector<double> I(k, 1.0), a(k), b(k), c(k);
    qk::intrinsic_si_current(V.data(), k, ni, kVT, N, n_type, W, 1.0, I.data(), false, a.data(),
                             b.data(), c.data());
    for (int32_t i = 0; i < k; ++i) {
      // The tolerance is purely relative, so where want is 0 the current has to be exactly 0.
      EXPECT_NEAR(I[i], want[i], 1e-12 * std::fabs(want[i])) << "V " << V[i];
      // Exact equality: the single-point function must do the same arithmetic as the array
      // version. The span test below relies on this when it compares e.I[103] with J.
      EXPECT_EQ(qk::intrinsic_si_current_at(V[i], ni, kVT, N, n_type, W, 1.0), I[i]);
      EXPECT_GE(a[i], 0.0);  // excess density never negative
    }
    // Add mode adds onto what is there.
    std::vector<double> J(k, 2.0);
    qk::intrinsic_si_current(V.data(), k, ni, kVT, N, n_type, W, 1.0, J.data(), true, a.data(),
                             b.data(), c.data());
    for (int32_t i = 0; i < k; ++i) EXPECT_EQ(J[i], 2.0 + I[i]);
  }
}

TEST(IntrinsicSi, SpanSearchReachesMaxCurrent) {
  ensure_storage();
  const double max_I = 0.2;
  const auto row = si_row(1e15, 0.018, 9.65e9, false, max_I);
  Element e(qk::TYPE_INTRINSIC_SI, row, 106);
  std::vector<double> s1(106), s2(106), s3(106);
  qk::build_element_curve(e.job, {s1.data(), s2.data(), s3.data(), 106});
  ASSERT_EQ(e.len, 105);
  EXPECT_EQ(e.V[4], 0.0);
  EXPECT_EQ(e.ea[1], 0);
  EXPECT_EQ(e.lim[0], 1);
  // V[103] is the span itself (ln 99 / ln 99); the search stops with the current in
  // [max_I, 1.1 max_I] there.
  const double J = qk::intrinsic_si_current_at(e.V[103], 9.65e9, kVT, 1e15, false, 0.018, 1.0);
  // The factor 1e-9 on both bounds allows for rounding at the edges of the search's accepted
  // range.
  EXPECT_GE(J, max_I * (1 - 1e-9));
  EXPECT_LE(J, 1.1 * max_I * (1 + 1e-9));
  EXPECT_EQ(e.I[103], J);
}

TEST(IntrinsicSi, NoBaseOrNoCarriersGiveFiniteGrids) {
  ensure_storage();
  std::vector<double> s1(106), s2(106), s3(106);
  // Zero thickness: span 10 V and no current anywhere.
  Element thin(qk::TYPE_INTRINSIC_SI, si_row(1e15, 0.0, 9.65e9, false, 0.2), 106);
  qk::build_element_curve(thin.job, {s1.data(), s2.data(), s3.data(), 106});
  ASSERT_EQ(thin.len, 105);
  // No voltage reaches max_I here either, yet the result is the full grid over 10 V, unlike the
  // case without carriers below, which keeps just the five fixed points.
  EXPECT_DOUBLE_EQ(thin.V[103], 10.0);
  for (int i = 0; i < 105; ++i) EXPECT_EQ(thin.I[i], 0.0);
  // No intrinsic carriers: the current never reaches max_I; the grid keeps no logarithmic part.
  Element dead(qk::TYPE_INTRINSIC_SI, si_row(1e15, 0.018, 0.0, false, 0.2), 106);
  qk::build_element_curve(dead.job, {s1.data(), s2.data(), s3.data(), 106});
  ASSERT_EQ(dead.len, 5);
  expect_finite_ascending(dead.V, dead.len);
}

TEST(KernelStorage, StoresOnlyFiniteParameters) {
  double row[qk::PARAMS_LEN] = {};
  struct Case {
    int32_t slot;
    double value;
    int32_t ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Size alone is no reason for refusal: -2e300 is finite and is stored. Slot 7 is the last one
  // accepted, and 8 and -1 fall outside the row.
  const Case cases[] = {{0, 1.5, 1},  {7, -2e300, 1}, {2, std::nan(""), 0},
                        {2, inf, 0},  {2, -inf, 0},   {8, 1.0, 0},
                        {-1, 1.0, 0}};
  for (const Case& c : cases) {
    // The bounds check keeps the test itself from reading outside row for slots 8 and -1.
    const double before = (c.slot >= 0 && c.slot < qk::PARAMS_LEN) ? row[c.slot] : 0.0;
    EXPECT_EQ(qk::store_finite_param(row, c.slot, c.value), c.ok);
    if (c.slot >= 0 && c.slot < qk::PARAMS_LEN) {
      // A refused value must leave the slot as it was, so a NaN or infinity does not reach the
      // row.
      EXPECT_EQ(row[c.slot], c.ok ? c.value : before);
    }
  }
  EXPECT_EQ(qk::store_finite_param(nullptr, 0, 1.0), 0);
}

TEST(KernelStorage, FilledOnceAndNeverChanged) {
  ensure_storage();
  ASSERT_TRUE(qk::tables_ready());
  ASSERT_TRUE(qk::q_ready());
  const double other_d[] = {1.0, 2.0};
  const double other_e[] = {5.0, 6.0};
  // A second call reports ok but leaves the first tables in place: there are still five rows, not
  // the two passed here. The same holds for the 3.0 given to init_kernel_q.
  EXPECT_EQ(qk::init_bgn_tables(other_d, other_e, 2), qk::TableInitResult::ok);
  qk::init_kernel_q(3.0);
  ASSERT_EQ(qk::bgn_rows(), 5);
  EXPECT_EQ(qk::bgn_densities()[0], 1e14);
  EXPECT_EQ(qk::bgn_energies()[4], 0.0190);
  EXPECT_EQ(qk::kernel_q(), kernel_test::kQ);
}

// Only meaningful in a fresh process (as ctest runs every case); once the tables are filled a
// later call is a no-op by design.
TEST(KernelStorage, EmptyTableIsRefused) {
  // When the whole binary runs in definition order, earlier tests have already called
  // ensure_storage(), so this case is skipped there.
  if (qk::tables_ready()) GTEST_SKIP() << "tables already filled in this process";
  // The refusal must also leave the tables unready, so that a later call with real data can still
  // fill them.
  EXPECT_EQ(qk::init_bgn_tables(nullptr, nullptr, 0), qk::TableInitResult::empty);
  EXPECT_FALSE(qk::tables_ready());
}
