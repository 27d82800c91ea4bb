// Circuit elements: currents, voltage grids, texts, temperature and light.
#include <gtest/gtest.h>

#include <cmath>

#include "circuit_fixture.hpp"
#include "Quarnel/utilities_silicon.hpp"
#include "core/json.hpp"

using namespace quarnel;
using circuit_test::CircuitTest;
using core::Value;

TEST_F(CircuitTest, ElementCurrents) {
  const double VT = get_VT(25);
  struct Case {
    const char* what;
    std::function<std::shared_ptr<CircuitElement>()> make;
    double V;
    double I;
  };
  // A source delivers current, so its sign is negative whatever the voltage. The shift is taken
  // off the voltage first: 0.6 - 0.1 leaves 0.5 in the exponent. The reverse diode conducts beyond
  // its breakdown voltage, so at -6 V with breakdown 5 the exponent uses 6 - 5 = 1 V, and there is
  // no "- 1" term.
  const std::vector<Case> cases = {
      {"current source", [] { return IL(0.04); }, 0.3, -0.04},
      {"resistor", [] { return R(4); }, 0.5, 0.125},
      {"forward diode", [] { return D(1e-12, 1.5); }, 0.6, 1e-12 * (std::exp(0.6 / (1.5 * VT)) - 1)},
      {"shifted diode", [] { return D(1e-12, 1, 0.1); }, 0.6, 1e-12 * (std::exp(0.5 / VT) - 1)},
      {"coupling diode", [] { return Dpc(1e-14); }, 0.7, 1e-14 * (std::exp(0.7 / VT) - 1)},
      {"reverse diode", [] { return Drev(1e-10, 2, 5); }, -6, -1e-10 * std::exp((6.0 - 5) / (2 * VT))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tolerance is relative to the expected current, because the cases differ by many orders
    // of magnitude and no single absolute bound would suit them all.
    EXPECT_NEAR(c.make()->calc_I(c.V), c.I, 1e-12 * std::fabs(c.I));
  }
  // An array keeps its form.
  auto a = std::make_shared<core::NDArray>(std::vector<double>(5, 0.1));
  // The source ignores the voltage, yet it must still return one value per array entry. A plain
  // number in gives a float back, as the last check shows.
  Value out = IL(0.04)->calc_I_value(Value(a));
  ASSERT_TRUE(out.is_array());
  EXPECT_EQ(out.as_array()->f64(), std::vector<double>(5, -0.04));
  EXPECT_TRUE(IL(0.04)->calc_I_value(Value(0.1)).is_float());

  // The bare base class has no law of its own. Both calls must fail with a message naming the
  // function that a child class has to supply, and Diode still lacks calc_I in the same way.
  auto plain = CircuitElement::create();
  try {
    plain->calc_I(0.1);
    FAIL();
  } catch (const core::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Every child class of CircuitElement must have its own calc_I function");
  }
  try {
    plain->get_V_range();
    FAIL();
  } catch (const core::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Every child class of CircuitElement must have its own get_V_range function");
  }
  EXPECT_THROW(Diode::create()->calc_I(0.1), core::NotImplementedError);
}

TEST_F(CircuitTest, VoltageGrids) {
  // The current of a source does not depend on voltage, so one grid point is enough.
  EXPECT_EQ(IL(0.04)->get_V_range(), std::vector<double>{0.0});
  // Resistor::create takes a conductance, unlike R(). At 4 the half width is 0.001 / 4 = 0.00025,
  // but at 0.5 it is 0.001 and not 0.002, so a small conductance does not widen the grid in
  // proportion.
  EXPECT_EQ(Resistor::create(4)->get_V_range(), (std::vector<double>{-0.00025, 0.00025}));
  EXPECT_EQ(Resistor::create(0.5)->get_V_range(), (std::vector<double>{-0.001, 0.001}));

  struct Case {
    double max_I;
    std::size_t points;
  };
  // The grid has three fixed points and M - 1 further ones, where M = 100 * max_I / 0.2. A limit
  // of 0.2 gives 3 + 99 = 102 points, and 0.1 gives 3 + 49 = 52.
  for (Case c : {Case{0.2, 102}, Case{0.1, 52}}) {
    auto d = D(1e-12, 1, 0, c.max_I);
    auto g = d->get_V_range();
    ASSERT_EQ(g.size(), c.points);
    EXPECT_EQ(g[0], -1.1);
    EXPECT_EQ(g[1], -1.0);
    EXPECT_EQ(g[2], 0.0);
    // Zero occurs twice, as the last fixed point and as the first of the spaced ones. The grid is
    // therefore ascending but not strictly so, which std::is_sorted accepts.
    EXPECT_EQ(g[3], 0.0);
    EXPECT_NEAR(g.back(), d->estimate_Voc(c.max_I), 1e-12);
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
  }
  // max_num_points scales the count; V_shift moves every point.
  auto dense = D(1e-12, 1, 0.05, 0.2);
  dense->fields().set("max_num_points", Value(200));
  auto gd = dense->get_V_range();
  EXPECT_EQ(gd.size(), 3u + 199u);
  // The shift of 0.05 moves the first point from -1.1 to -1.05.
  EXPECT_DOUBLE_EQ(gd[0], -1.05);

  auto rev = Drev(1e-12, 1, 10, 0.2);
  auto gr = rev->get_V_range();
  // The reverse grid is the forward one mirrored and moved by the breakdown voltage: -1.1 becomes
  // -10 + 1.1 = -8.9 and is now the last point, and the Voc end becomes the first.
  EXPECT_DOUBLE_EQ(gr.back(), -10 + 1.1);
  EXPECT_NEAR(gr.front(), -10 - rev->estimate_Voc(0.2), 1e-9);
  EXPECT_TRUE(std::is_sorted(gr.begin(), gr.end()));

  // With no saturation current the voltage for a given current has no finite value, so the
  // estimate returns the fixed value 10.
  EXPECT_EQ(D(0.0)->estimate_Voc(0.2), 10);
}

TEST_F(CircuitTest, DegenerateDiodeGridsStayAscendingAndFinite) {
  struct Case {
    const char* what;
    double I0;
    double max_I;
    int max_num_points;
  };
  // M = 2 (ln(M - 1) = 0), M below 2, and a limit below I0 (negative Voc).
  for (Case c : {Case{"M = 2", 1e-12, 0.004, 100}, Case{"M = 1", 1e-12, 0.2, 1}, Case{"max_I < I0", 1.0, 0.1, 100}}) {
    SCOPED_TRACE(c.what);
    auto d = D(c.I0, 1, 0, c.max_I);
    d->fields().set("max_num_points", Value(c.max_num_points));
    auto g = d->get_V_range();
    // The check for finite values is needed beside the order check: comparisons with NaN are
    // false, so std::is_sorted could accept a grid that contains one.
    for (double v : g) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    // In all three cases only the fixed points are left. With a limit of 0.004, M = 100 * 0.004 /
    // 0.2 = 2.
    EXPECT_EQ(g, (std::vector<double>{-1.1, -1.0, 0.0}));
    auto rg = Drev(c.I0, 1, 0, c.max_I)->get_V_range();
    EXPECT_TRUE(std::is_sorted(rg.begin(), rg.end()));
  }
  // A huge limit asks for 100 * 1e9 / 0.2 points; the call must refuse with a ValueError instead
  // of building such a grid.
  EXPECT_THROW(D(1e-12, 1, 0, 1e9)->get_V_range(), core::ValueError);  // 5e11 points
}

TEST_F(CircuitTest, TextForms) {
  // The helper returns the element it was given, so calls can be nested to set several aux
  // entries.
  auto with_aux = [](std::shared_ptr<CircuitElement> e, const char* key, double v) {
    e->aux()->set(key, v);
    return e;
  };
  struct Case {
    std::shared_ptr<CircuitElement> e;
    std::string text;
    std::string value_text;
  };
  // The area scales the resistance, 2 ohm * 2 = 4 ohm. An error of 0.01 in the conductance becomes
  // 4 * 4 * 0.01 = 0.160 ohm, and a NaN error drops the plus-minus part. The one-line text shows n
  // as it was given, 1 or 1.0, while the value text always uses two decimals.
  const std::vector<Case> cases = {
      {IL(0.042), "Current Source: IL = 0.0420 A", "0.0420 A"},
      {Resistor::create(0.5), "Resistor: R = 2.000 ohm", "2.000 ohm"},
      {with_aux(Resistor::create(0.5), "area", 2), "Resistor: R = 4.000 ohm", "4.000 ohm"},
      {with_aux(with_aux(Resistor::create(0.5), "area", 2), "error", 0.01), "Resistor: R = 4.000\n\u00b10.160 ohm",
       "4.000\n\u00b10.160 ohm"},
      {with_aux(Resistor::create(0.5), "error", std::nan("")), "Resistor: R = 2.000 ohm", "2.000 ohm"},
      {D(1e-14), "Forward Diode: I0 = 1e-14A, n = 1", "I0 = 1.000e-14 A\nn = 1.00"},
      {D(1e-14, 1.0), "Forward Diode: I0 = 1e-14A, n = 1.0", "I0 = 1.000e-14 A\nn = 1.00"},
      {with_aux(D(2e-9, 2), "error", 3e-10), "Forward Diode: I0 = 2e-09A, n = 2", "I0 = 2.000e-09\n\u00b13.000e-10 A\nn = 2.00"},
      {Dpc(1e-14), "Photon Coupling Diode: I0 = 1e-14A, n = 1", "I0 = 1.000e-14 A\nn = 1.00"},
      {Drev(1e-14, 1, 10), "Reverse Diode: I0 = 1e-14A, n = 1, breakdown V = 10",
       "I0 = 1.000e-14A\nn = 1.00\nbreakdown V = 10.00"},
      {Dintrinsic_Si(), "Si Intrinsic Diode", "intrinsic:\nt=1.80e-02\nn type\n1.00e+15 cm-3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e->text().value_or("<none>"), c.text);
    EXPECT_EQ(c.e->get_value_text().value_or("<none>"), c.value_text);
  }
  EXPECT_FALSE(CircuitElement::create()->get_value_text());
  EXPECT_EQ(IL(1)->get_draw_func().value_or(""), "draw_CC_symbol");
  EXPECT_EQ(Dpc()->get_draw_func().value_or(""), "draw_LED_diode_symbol");
}

TEST_F(CircuitTest, TemperatureAndLight) {
  auto cs = IL(0.04, 1.0, 25, 0.001);
  // An argument left out keeps its earlier value. Two suns double 0.04 to 0.08; the later change
  // to 35 degrees keeps the two suns and adds 10 * 0.001 before scaling: 2 * (0.04 + 0.01) = 0.1.
  cs->changeTemperatureAndSuns(std::nullopt, Value(2));
  EXPECT_NEAR(cs->IL(), 0.08, 1e-15);
  cs->changeTemperatureAndSuns(Value(35), std::nullopt);
  EXPECT_NEAR(cs->IL(), 0.1, 1e-15);

  auto d = D(1e-12, 1.5);
  d->changeTemperature(35);
  EXPECT_DOUBLE_EQ(d->VT(), get_VT(35));
  const double ratio = get_ni(35) / get_ni(25);
  // The saturation current follows the ratio of intrinsic densities to the power 2 / n, here 2 /
  // 1.5.
  EXPECT_NEAR(d->I0(), 1e-12 * std::pow(ratio, 2 / 1.5), 1e-24);
  // Going back must restore the first I0. This works only if the scaling starts from the
  // temperature of the last change, which is why refT has to move along with it.
  d->changeTemperature(25);
  EXPECT_NEAR(d->I0(), 1e-12, 1e-24);
  EXPECT_DOUBLE_EQ(d->number("refT"), 25);

  auto si = Dintrinsic_Si();
  // This diode computes its current from material data, so setting I0 is accepted but leaves no
  // such field behind.
  si->set_I0(Value(1));
  EXPECT_FALSE(si->holds("I0"));
  si->changeTemperature(50);
  EXPECT_DOUBLE_EQ(si->number("VT"), get_VT(50));
  EXPECT_DOUBLE_EQ(si->number("ni"), get_ni(50));

  EXPECT_EQ(D2(1e-9)->n(), 2);
  EXPECT_EQ(D2(1e-9, Value(1.5))->n(), 1.5);
  EXPECT_EQ(D1(1e-9)->n(), 1);
  // The resistance is turned into a conductance by division, so zero is refused. A number given as
  // a string is a type error and is not parsed.
  EXPECT_THROW(R(0), core::ZeroDivisionError);
  EXPECT_THROW(R(Value("1")), core::TypeError);
}

TEST_F(CircuitTest, EverySetterClearsTheTreesCurves) {
  circuit_test::install_fake_heap();
  struct Case {
    const char* what;
    std::function<void(const GroupPtr&)> change;
  };
  auto nth = [](const GroupPtr& g, int i) { return g->children()[i]; };
  // The index given to nth depends on the order of children built in the loop: source, resistor,
  // forward diode, intrinsic diode. Changing that order would make the static casts wrong.
  const std::vector<Case> cases = {
      {"set_IL", [&](const GroupPtr& g) { std::static_pointer_cast<CurrentSource>(nth(g, 0))->set_IL(0.05); }},
      {"changeTemperatureAndSuns",
       [&](const GroupPtr& g) { std::static_pointer_cast<CurrentSource>(nth(g, 0))->changeTemperatureAndSuns(Value(30)); }},
      {"set_cond", [&](const GroupPtr& g) { std::static_pointer_cast<Resistor>(nth(g, 1))->set_cond(2); }},
      {"set_I0", [&](const GroupPtr& g) { std::static_pointer_cast<Diode>(nth(g, 2))->set_I0(1e-11); }},
      {"changeTemperature", [&](const GroupPtr& g) { std::static_pointer_cast<Diode>(nth(g, 2))->changeTemperature(30); }},
      {"intrinsic changeTemperature",
       [&](const GroupPtr& g) { std::static_pointer_cast<Diode>(nth(g, 3))->changeTemperature(30); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = parallel({ComponentPtr(IL(0.04)), R(1), D(), Dintrinsic_Si()});
    // The extra series level puts two ancestors above each element, so a setter that cleared only
    // its direct parent would fail. The tree is built anew for every case.
    auto root = series({g});
    root->set_IV({0, 1}, {0, 1});
    g->set_IV({0, 1}, {0, 1});
    root->build_IV();
    c.change(g);
    EXPECT_FALSE(g->IV());
    EXPECT_FALSE(root->IV());
    EXPECT_FALSE(root->job_heap());
  }
}

TEST_F(CircuitTest, ElementOperatingPoints) {
  auto r = R(2);
  // Given a voltage, the element uses its own law, 0.4 V / 2 ohm = 0.2 A, and needs no curve.
  // Given a current it has to read the voltage off a curve, hence the error that follows.
  r->set_operating_point(0.4, std::nullopt);
  EXPECT_DOUBLE_EQ(*r->operating_point()->I, 0.2);
  EXPECT_THROW(r->set_operating_point(std::nullopt, 0.1), core::RuntimeError);  // no curve yet
  r->set_IV({-1, 1}, {-0.5, 0.5});
  r->set_operating_point(std::nullopt, 0.25);
  // The value is interpolated on the curve: 0.25 A lies halfway between 0 and 0.5 A, so V is 0.5.
  EXPECT_DOUBLE_EQ(*r->operating_point()->V, 0.5);
  // A curve written by hand carries no end data, so nothing lies beyond it; with the end data
  // the solver gives a resistor, the curve goes on along its end slopes (the resistor's line).
  EXPECT_THROW(r->set_operating_point(std::nullopt, 1.0), core::ValueError);
  // With an end slope of 0.5 the curve goes on from its last point at 1 V and 0.5 A, so 1.0 A lies
  // at 1 + (1.0 - 0.5) / 0.5 = 2 V.
  r->set_curve_ends(CurveEnds{{true, true}, {0.5, 0.5}, {false, false}});
  r->set_operating_point(std::nullopt, 1.0);
  EXPECT_DOUBLE_EQ(*r->operating_point()->V, 2.0);
  auto cs = IL(0.04);
  // The current of a source is the same at every voltage, so no voltage can be found from it. The
  // refused call must also leave no half-set operating point behind.
  EXPECT_THROW(cs->set_operating_point(std::nullopt, 0.1), core::NotImplementedError);
  EXPECT_FALSE(cs->operating_point());
  cs->set_operating_point(0.5, std::nullopt);
  EXPECT_DOUBLE_EQ(*cs->operating_point()->I, -0.04);
}

TEST_F(CircuitTest, IntrinsicSiliconMatchesAnIndependentEvaluation) {
  // Reference currents from tests/data/circuit/intrinsic_si_reference.py (numpy).
  Value cases = core::json::read_file(std::string(LUMIVAR_TEST_DATA) + "/circuit/intrinsic_si_reference.json");
  // The count is asserted first, as an empty list would let the loops below pass without checking
  // anything.
  ASSERT_EQ(cases.as_list()->items.size(), 2u);
  for (const Value& c : cases.as_list()->items) {
    const core::Dict& d = *c.as_dict();
    auto si = Dintrinsic_Si(d.at("base_thickness"), d.at("base_type"), d.at("base_doping"), d.at("area"),
                            d.at("temperature"));
    std::vector<double> V, I;
    for (const Value& v : d.at("V").as_list()->items) V.push_back(v.as_double());
    for (const Value& v : d.at("I").as_list()->items) I.push_back(v.as_double());
    // The list form is evaluated once for all voltages and the number form again for each one.
    // Both must agree with the reference within 1e-9 of the current.
    std::vector<double> got = si->calc_I(V);
    for (std::size_t i = 0; i < V.size(); ++i) {
      SCOPED_TRACE(V[i]);
      EXPECT_NEAR(got[i], I[i], 1e-9 * std::fabs(I[i]));
      EXPECT_NEAR(si->calc_I(V[i]), I[i], 1e-9 * std::fabs(I[i]));  // the number form agrees
    }
  }
}

TEST_F(CircuitTest, IntrinsicSiliconIsPlausible) {
  // A 180 um n-type base of 1e15 cm-3 limited by intrinsic recombination alone
  // carries 42 mA/cm2 at about 0.75 V.
  auto si = Dintrinsic_Si();
  double lo = 0.5, hi = 1.0;
  // Bisection relies on the current rising with voltage. lo stays where the current is still below
  // 0.042 and hi where it is not; after 60 halvings of a 0.5 V interval the two are equal to about
  // double precision.
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (si->calc_I(mid) < 0.042 ? lo : hi) = mid;
  }
  std::cout << "intrinsic-silicon voltage at 42 mA/cm2: " << lo << " V" << std::endl;
  EXPECT_NEAR(lo, 0.75, 0.02);
  const double Voc = si->estimate_Voc(0.042);
  // The estimate is not an exact inverse, so the current at the estimated voltage may be off by a
  // tenth.
  EXPECT_NEAR(si->calc_I(Voc), 0.042, 0.1 * 0.042);
  // Its grid ends near that voltage.
  si->set_max_I(Value(0.042));
  EXPECT_NEAR(si->get_V_range().back(), Voc, 1e-12);
  // A stored file may hold a zero thickness (construction refuses it).
  auto thin = Dintrinsic_Si();
  // Writing straight to the fields skips the checks made at construction. The estimate then has to
  // return the fixed value 10 instead of failing on the zero.
  thin->fields().set("base_thickness", Value(0.0));
  EXPECT_EQ(thin->estimate_Voc(0.042), 10);
}
