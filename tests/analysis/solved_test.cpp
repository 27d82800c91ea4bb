// Figures of merit of solved circuits, checked against closed forms.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis_fixture.hpp"
#include "core/errors.hpp"

using namespace quarnel;
using analysis_test::AnalysisTest;
using analysis_test::single_diode;
using analysis_test::single_diode_mpp;
using analysis_test::VT25;

namespace {

TEST_F(AnalysisTest, SingleDiodeVocIscAndPmaxMatchTheClosedForm) {
  const double IL = 5.0, I0 = 1e-12;
  GroupPtr g = single_diode(IL, I0);
  // The curve solved for I = 0: V = VT ln(1 + IL / I0), here about 0.0257 x 29.24 = 0.75 V.
  const double Voc_exact = VT25() * std::log1p(IL / I0);
  EXPECT_NEAR(get_Voc(*g), Voc_exact, 1e-4);
  EXPECT_NEAR(get_Isc(*g), IL, 1e-9);
  // Reading Voc and Isc leaves the coarse curve as it is; the maximum power search below is what
  // refines it.
  EXPECT_FALSE(g->refined_IV());

  const auto exact = single_diode_mpp(IL, I0);
  const MaxPowerPoint mp = get_Pmax_point(*g);
  EXPECT_TRUE(g->refined_IV());
  EXPECT_NEAR(mp.Pmax, exact.Pmax, 1e-5 * exact.Pmax);
  EXPECT_NEAR(mp.Vmp, exact.Vmp, 2e-4);
  EXPECT_NEAR(mp.Imp, -mp.Pmax / mp.Vmp, 1e-12);
  ASSERT_TRUE(g->operating_point());
  // Exact equality: the search stores its own result as the operating point of the group.
  EXPECT_EQ(*g->operating_point()->V, mp.Vmp);
  EXPECT_EQ(*g->operating_point()->I, mp.Imp);

  // A refined curve is not refined again: the same grid maximum every time.
  const MaxPowerPoint again = get_Pmax_point(*g);
  EXPECT_EQ(again.Pmax, mp.Pmax);
  EXPECT_EQ(again.Vmp, mp.Vmp);
  const double FF = get_FF(*g);
  EXPECT_NEAR(FF, mp.Pmax / (get_Isc(*g) * get_Voc(*g)), 1e-15);
}

TEST_F(AnalysisTest, VocWidensDiodesUntilTheCurveReachesOpenCircuit) {
  // A light current far above the diode's current limit: the first curve ends
  // below zero current.
  const double IL = 50.0, I0 = 1e-12;
  auto diode = D(I0, 1, 0, 0.2);
  GroupPtr g = CircuitGroup::create({quarnel::IL(IL), diode}, "parallel");
  g->build_IV();
  // A precondition of the test: if the first curve already reached zero current, get_Voc would
  // have nothing to widen.
  ASSERT_LT(g->IV()->I.back(), 0.0);
  EXPECT_NEAR(get_Voc(*g), VT25() * std::log1p(IL / I0), 1e-4);
  EXPECT_GE(*diode->max_I(), 20.0);  // widened and kept
  EXPECT_GE(g->IV()->I.back(), 0.0);
}

TEST_F(AnalysisTest, CircuitWithoutDiodesThatNeverReachesOpenCircuitFails) {
  GroupPtr g = CircuitGroup::create({quarnel::IL(100.0), R(1.0)}, "parallel");
  g->build_IV();
  // Open circuit needs 100 A through 1 ohm, which is 100 V. If the resistor's own range goes that
  // far, the failure cannot be provoked and the test is skipped.
  if (g->IV()->I.back() >= 0.0) GTEST_SKIP() << "the resistor's range reaches open circuit";
  EXPECT_THROW(get_Voc(*g), core::RuntimeError);
}

TEST_F(AnalysisTest, CurrentDensityAndEfficiencyUseTheArea) {
  SolarCellOptions o;
  o.Jsc = 0.04;
  o.area = 2.0;
  CellPtr cell = make_solar_cell(o);
  // Totals scale with the area: 0.04 A/cm2 x 2 cm2 = 0.08 A.
  EXPECT_NEAR(get_Isc(*cell), 0.08, 1e-9);
  EXPECT_NEAR(get_Jsc(*cell), 0.04, 1e-9 / 2);
  const double Pmax = get_Pmax(*cell);
  // get_Eff gives a fraction, not a percentage: dividing by 0.1 W/cm2 of light is the factor 10.
  EXPECT_DOUBLE_EQ(get_Eff(*cell), Pmax * 10 / 2.0);
  // A group without an area gives the totals.
  GroupPtr g = single_diode(3.0, 1e-12);
  EXPECT_EQ(get_Jsc(*g), get_Isc(*g));
  EXPECT_EQ(get_Eff(*g), get_Pmax(*g));
}

TEST_F(AnalysisTest, GroupMethodsOfTheObjectModel) {
  GroupPtr g = single_diode(5.0, 1e-12);
  core::CallArgs args;
  args.keywords.set("return_op_point", true);
  const core::Value r = g->call_method("get_Pmax", args);
  ASSERT_TRUE(r.is_tuple());
  ASSERT_EQ(r.as_tuple()->items.size(), 3u);
  EXPECT_EQ(r.as_tuple()->items[0].as_double(), get_Pmax(*g));
  EXPECT_TRUE(g->call_method("get_Voc", {}).is_float());
  // The free form takes a table too.
  const auto& f = device_analysis_functions();
  core::CallArgs t;
  // Row 0 holds the voltages 0 and 1, row 1 the currents -2 and 2. The straight line between the
  // two points crosses zero current at 0.5 V.
  t.positional.push_back(std::make_shared<core::NDArray>(std::vector<double>{0.0, 1.0, -2.0, 2.0}, core::NDArray::Shape{2, 2}));
  EXPECT_EQ((*f.find("get_Voc"))->call(t).as_double(), 0.5);
}

}  // namespace
