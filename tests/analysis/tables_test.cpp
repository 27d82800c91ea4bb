// Figures of merit and resistance extraction on bare I-V tables.
#include <gtest/gtest.h>

#include <cmath>

#include "Quarnel/device_analysis.hpp"
#include "Quarnel/utilities.hpp"
#include "analysis_fixture.hpp"
#include "core/array_ops.hpp"
#include "core/errors.hpp"

using namespace quarnel;
using analysis_test::single_diode_mpp;
using analysis_test::single_diode_table;

namespace {

// Loads only the constants (for the thermal voltage); no solver is needed here.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { load_utilities(analysis_test::kParamDir); }
};

TEST_F(TableTest, LargestPowerAtAnEndIsThatPoint) {
  struct Case {
    const char* what;
    IVTable t;
    std::size_t k;
  };
  const Case cases[] = {
      {"first point", {{0.5, 0.6, 0.7}, {-2.0, -1.0, 0.5}}, 0},
      {"last point", {{0.0, 0.1, 0.2}, {-3.0, -3.0, -3.0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int m : {0, 1, 2}) {
      const MaxPowerPoint mp = get_Pmax_point(c.t, m);
      EXPECT_EQ(mp.Vmp, c.t.V[c.k]) << "method " << m;
      EXPECT_EQ(mp.Imp, c.t.I[c.k]) << "method " << m;
      EXPECT_EQ(mp.Pmax, -c.t.V[c.k] * c.t.I[c.k]) << "method " << m;
    }
  }
}

TEST_F(TableTest, FirstOfTwoEqualLargestPowersBracketsTheGrid) {
  // Powers 0, 0.3, 0.27, 0.3, -0.5: the grid spans [V0, V2] around point 1. On the
  // chord from (0.2, -1.5) to (0.3, -0.9) the power V (2.7 - 6 V) peaks at 0.225 V
  // with 0.30375 W; the grid around point 3 would lie in [0.3, 0.5].
  const IVTable t{{0.0, 0.2, 0.3, 0.4, 0.5}, {-2.0, -1.5, -0.9, -0.75, 1.0}};
  ASSERT_EQ(-0.2 * -1.5, -0.4 * -0.75);
  const MaxPowerPoint mp = get_Pmax_point(t);
  const double step = 0.3 / 999;
  EXPECT_NEAR(mp.Vmp, 0.225, step);
  EXPECT_NEAR(mp.Pmax, 0.30375, 1e-6);
  EXPECT_EQ(mp.Pmax, -mp.Vmp * mp.Imp);
  EXPECT_NEAR(mp.Imp, -1.5 + 6 * (mp.Vmp - 0.2), 1e-12);
}

TEST_F(TableTest, TwoPointTableGivesLinearValuesForEveryMethod) {
  const IVTable t{{0.0, 1.0}, {-2.0, 2.0}};
  for (int m : {0, 1, 2}) {
    SCOPED_TRACE(m);
    EXPECT_DOUBLE_EQ(get_Voc(t, m), 0.5);
    EXPECT_DOUBLE_EQ(get_Isc(t, m), 2.0);
    // The largest power of the two points is 0 at both: the first one is taken.
    EXPECT_DOUBLE_EQ(get_Pmax(t, m), 0.0);
  }
}

TEST_F(TableTest, LinesAreExtendedBeyondTheTable) {
  // All currents positive: Voc on the line through the first two points.
  const IVTable above{{0.2, 0.3, 0.5}, {1.0, 2.0, 7.0}};
  EXPECT_NEAR(get_Voc(above), 0.1, 1e-15);
  // 0 V below the table: Isc on the line through the first two points.
  const IVTable right{{0.1, 0.2, 0.4}, {-3.0, -2.0, 5.0}};
  EXPECT_NEAR(get_Isc(right), 4.0, 1e-12);
}

// A coarse sample of a convex single-diode curve: the linear values lie on the
// chords (too much current), the upper-bound method on the extended neighbouring
// segments (too little), so they bracket the exact figures; for a convex curve the
// lower-bound envelope is the chord itself.
TEST_F(TableTest, EnvelopesBracketTheExactCurve) {
  const double IL = 8.0, I0 = 1e-12;
  const double VT = get_VT(25);
  const double Voc_exact = VT * std::log1p(IL / I0);
  const IVTable t = single_diode_table(IL, I0, core::linspace(-0.2, 0.9, 23));
  const auto mpp = single_diode_mpp(IL, I0);

  const double Voc0 = get_Voc(t, 0), Voc1 = get_Voc(t, 1), Voc2 = get_Voc(t, 2);
  EXPECT_LT(Voc0, Voc_exact);
  EXPECT_GT(Voc1, Voc_exact);
  EXPECT_NEAR(Voc2, Voc0, 1e-9);

  const double P0 = get_Pmax(t, 0), P1 = get_Pmax(t, 1), P2 = get_Pmax(t, 2);
  EXPECT_LT(P0, mpp.Pmax);
  EXPECT_GT(P1, mpp.Pmax);
  EXPECT_NEAR(P2, P0, 1e-9);
  // The bracket closes as the table gets denser.
  const IVTable dense = single_diode_table(IL, I0, core::linspace(-0.2, 0.9, 221));
  EXPECT_LT(get_Pmax(dense, 1) - get_Pmax(dense, 0), P1 - P0);
  EXPECT_GT(get_Pmax(dense, 1), mpp.Pmax);

  const double Isc0 = get_Isc(t, 0), Isc1 = get_Isc(t, 1);
  EXPECT_LE(Isc0, IL);
  EXPECT_GE(Isc1, IL - 1e-12);

  const double FF0 = get_FF(t, 0);
  EXPECT_NEAR(FF0, P0 / (Isc0 * Voc0), 1e-15);
}

TEST_F(TableTest, InfiniteSlopeNextToTheIntervalUsesTheConstantFallback) {
  // Points 1 and 2 share a voltage, so the segment ending at point 2 is vertical.
  // k = 2 is the last point with I <= 0: for Voc both methods give V[2].
  const IVTable t{{0.0, 0.4, 0.4, 0.6, 0.7}, {-5.0, -4.0, -3.0, 2.0, 6.0}};
  EXPECT_DOUBLE_EQ(get_Voc(t, 0), 0.4 + 0.2 * 3.0 / 5.0);
  EXPECT_DOUBLE_EQ(get_Voc(t, 1), 0.4);
  EXPECT_DOUBLE_EQ(get_Voc(t, 2), 0.4);

  // Isc: V[0] = 0 is the last point with V <= 0; it has no left neighbour, so the
  // linear value stands.
  EXPECT_DOUBLE_EQ(get_Isc(t, 1), 5.0);

  // Pmax: powers 0, 0.3, 0.87, 0.6, 0.5, -2.4 put k at point 2, whose right
  // neighbour shares its voltage, so the whole grid [V1, V3] = [0.1, 0.3] is the
  // lower half, whose envelope is the constant I[k-1] (method 1) or I[k] (method 2).
  const IVTable p{{0.0, 0.1, 0.3, 0.3, 0.5, 0.6}, {-3.5, -3.0, -2.9, -2.0, -1.0, 4.0}};
  const MaxPowerPoint m1 = get_Pmax_point(p, 1), m2 = get_Pmax_point(p, 2);
  EXPECT_DOUBLE_EQ(m1.Vmp, 0.3);
  EXPECT_DOUBLE_EQ(m1.Imp, -3.0);
  EXPECT_DOUBLE_EQ(m1.Pmax, 0.3 * 3.0);
  EXPECT_DOUBLE_EQ(m2.Vmp, 0.3);
  EXPECT_DOUBLE_EQ(m2.Imp, -2.9);
}

TEST_F(TableTest, BadTablesAreRefused) {
  EXPECT_THROW(get_Voc(core::NDArray(std::vector<double>{1, 2, 3})), core::ValueError);
  EXPECT_THROW(get_Pmax(core::NDArray(std::vector<double>(6, 0.0), {3, 2})), core::ValueError);
  EXPECT_THROW(get_Voc(IVTable{{}, {}}), core::ValueError);
  EXPECT_THROW(get_Voc(IVTable{{0.0, 1.0}, {1.0}}), core::ValueError);
  EXPECT_THROW(get_Isc(IVTable{{0.0, 1.0}, {-1.0, 1.0}}, 3), core::ValueError);
  // Currents falling where they serve as the abscissa of the Voc interpolation.
  EXPECT_THROW(get_Voc(IVTable{{0.0, 0.5, 1.0}, {1.0, 0.0, -1.0}}), core::AttributeError);
  // The array form reads row 0 as voltages and row 1 as currents.
  const core::NDArray a(std::vector<double>{0.0, 1.0, -2.0, 2.0}, {2, 2});
  EXPECT_DOUBLE_EQ(get_Voc(a), 0.5);
  EXPECT_DOUBLE_EQ(get_FF(a), 0.0);
}

// ------------------------------------------------------------------ extraction

IVTable line(double slope, const std::vector<double>& V, double offset = -1.0) {
  IVTable t;
  for (double v : V) {
    t.V.push_back(v);
    t.I.push_back(offset + slope * v);
  }
  return t;
}

TEST_F(TableTest, ShuntResistanceFromTheLowVoltageSlope) {
  const std::vector<double> V = core::linspace(-0.1, 0.3, 41);
  struct Case {
    double slope;
    double Rshunt;
  };
  const Case cases[] = {{0.0, 100000}, {-0.01, 100000}, {1e-6, 100000}, {1e-3, 1000}, {0.02, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slope);
    EXPECT_NEAR(Rshunt_extraction(line(c.slope, V)), c.Rshunt, 1e-9 * c.Rshunt);
  }
  // The base point moves the window: a kink at 0.15 V is seen only from base 0.15.
  IVTable kinked = line(1e-3, V);
  for (std::size_t i = 0; i < kinked.size(); ++i)
    if (kinked.V[i] > 0.15) kinked.I[i] += 0.01 * (kinked.V[i] - 0.15);
  EXPECT_NEAR(Rshunt_extraction(kinked, 0.0), 1000, 1e-6);
  EXPECT_NEAR(Rshunt_extraction(kinked, 0.15), 1.0 / 0.011, 1e-6);
  // A base below the table starts at its lowest voltage.
  EXPECT_NEAR(Rshunt_extraction(line(1e-3, V), -5.0), 1000, 1e-6);
}

TEST_F(TableTest, ShuntWindowWithOnePointIsWidenedOnBothSides) {
  // Only 0.05 V lies in [0, 0.1]: -0.2 and 0.3 join it; the fit through the three
  // points of a bent curve has the least-squares slope of the three.
  const IVTable t{{-0.2, 0.05, 0.3, 0.6}, {-1.0, -0.99, -0.97, 5.0}};
  const double mv = (-0.2 + 0.05 + 0.3) / 3, mi = (-1.0 - 0.99 - 0.97) / 3;
  double sxy = 0, sxx = 0;
  for (int i = 0; i < 3; ++i) {
    sxy += (t.V[i] - mv) * (t.I[i] - mi);
    sxx += (t.V[i] - mv) * (t.V[i] - mv);
  }
  EXPECT_NEAR(Rshunt_extraction(t), sxx / sxy, 1e-9);
  // Without a point at or above base + 0.1 V the widening fails.
  EXPECT_THROW(Rshunt_extraction(IVTable{{-0.2, -0.1, 0.05}, {-1.0, -0.99, -0.98}}), core::ValueError);
}

// A single-diode cell with a known series resistance, sampled densely on its
// junction voltage: the two-light-level method recovers Rs.
IVTable series_resistance_cell(double IL, double I0, double Rs, double Rsh) {
  IVTable t;
  const double VT = get_VT(25);
  for (double vj : core::linspace(-0.1, 0.75, 4001)) {
    const double I = I0 * std::expm1(vj / VT) + vj / Rsh - IL;
    t.V.push_back(vj + I * Rs);
    t.I.push_back(I);
  }
  return t;
}

TEST_F(TableTest, SeriesResistanceFromOneAndHalfSun) {
  for (double Rs : {0.002, 0.01}) {
    SCOPED_TRACE(Rs);
    const IVTable one = series_resistance_cell(10.0, 1e-12, Rs, 1e6);
    const IVTable half = series_resistance_cell(5.0, 1e-12, Rs, 1e6);
    EXPECT_NEAR(Rs_extraction_two_light_IVs(one, half), Rs, 2e-3 * Rs);
  }
  // Equal currents at 0 V give no finite value.
  const IVTable same = series_resistance_cell(10.0, 1e-12, 0.01, 1e6);
  EXPECT_FALSE(std::isfinite(Rs_extraction_two_light_IVs(same, same)));
}

}  // namespace
