// The J01/J02 estimate, the parameter words and the quick builders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include "analysis_fixture.hpp"
#include "core/errors.hpp"
#include "../support/temp_folder.hpp"

using namespace quarnel;
using analysis_test::AnalysisTest;
using analysis_test::single_diode;

namespace {

// The standard 1 cm2 trial cell of the estimate.
CellPtr trial_cell(double Jsc, double J01, double J02, double Rs, double Rshunt, bool Si = true) {
  // Options not set here, the area among them, keep their defaults. The checks that take Jsc Voc
  // FF as the cell's power need that area to be 1 cm2.
  SolarCellOptions o;
  o.Jsc = Jsc;
  o.J01 = J01;
  o.J02 = J02;
  o.Rs = Rs;
  o.Rshunt = Rshunt;
  o.Si_intrinsic_limit = Si;
  return make_solar_cell(o);
}

// With no fill factor given, all recombination goes to J01 and J02 must be exactly zero. The J01
// found is judged by building a cell from it and reading Voc back, not against a stored number.
TEST_F(AnalysisTest, EstimateWithIdealFillFactorGivesTheUpperJ01Alone) {
  const J01J02 j = estimate_cell_J01_J02(0.042, 0.72);
  EXPECT_EQ(j.J02, 0.0);
  EXPECT_GT(j.J01, 0.0);
  CellPtr c = trial_cell(0.042, j.J01, 0.0, 0.0, 1e6);
  EXPECT_NEAR(get_Voc(*c), 0.72, 1e-9);
}

TEST_F(AnalysisTest, EstimateReproducesVocAndPmax) {
  const double Jsc = 0.042, Voc = 0.72, FF = 0.8, Rs = 0.5;
  // The closing false and the false given to trial_cell belong together: a cell with an intrinsic
  // diode that the estimate did not count would recombine more and miss the target Voc.
  const J01J02 j = estimate_cell_J01_J02(Jsc, Voc, std::nullopt, FF, Rs, 1e5, 25, 1.0, false);
  EXPECT_GT(j.J01, 0.0);
  EXPECT_GT(j.J02, 0.0);
  CellPtr c = trial_cell(Jsc, j.J01, j.J02, Rs, 1e5, false);
  EXPECT_NEAR(get_Voc(*c), Voc, 1e-8);
  // The target power is 0.042 x 0.72 x 0.8 = 0.024192 W, and the tolerance is relative to it,
  // about 2.4e-10 W.
  EXPECT_NEAR(get_Pmax(*c), Jsc * Voc * FF, 1e-8 * Jsc * Voc * FF);
}

// The top cell of the default tandem: even J02 alone gives a fill factor above the
// target, so the search drives J01 to 0, where a trial with no recombination diode
// at all would never reach open circuit. It ends on J02 alone.
TEST_F(AnalysisTest, EstimateBelowTheReachableFillFactorEndsOnJ02Alone) {
  const J01J02 j = estimate_cell_J01_J02(0.02, 1.2, std::nullopt, 0.78, 0.5, 5e4, 25, 1.0, false);
  EXPECT_EQ(j.J01, 0.0);
  EXPECT_GT(j.J02, 0.0);
  CellPtr c = trial_cell(0.02, 0.0, j.J02, 0.5, 5e4, false);
  // Voc is still met while the fill factor stays above its target of 0.78: where both cannot be
  // reached, the estimate holds on to Voc.
  EXPECT_NEAR(get_Voc(*c), 1.2, 1e-9);
  EXPECT_GT(get_FF(*c), 0.78);
}

// ------------------------------------------------------------------ parameter words

std::string fixed(double v, int d) {
  // The precision comes from `d`, so fixed(6.0, 2) gives "6.00". Text beyond 63 characters would
  // be cut off, which the values used here do not come near.
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", d, v);
  return b;
}

TEST_F(AnalysisTest, ParameterWordsOfACell) {
  CellPtr cell = trial_cell(0.04, 1e-14, 2e-9, 0.3, 1e6);
  // The outline replaces the area from the options, so `area` is read only after this call.
  cell->set_shape("M10", true);
  // Solves and refines the curve first. The words and the table `t` below then come from the same
  // points, which the exact comparisons need.
  get_Pmax(*cell);
  const double area = cell->area();

  const IVParameterWords w = get_IV_parameter_words(*cell);
  const std::vector<std::string> keys{"Pmax", "Vmp", "Imp", "Voc", "Isc", "FF", "Jsc", "Jmp", "Area", "Eff"};
  std::vector<std::string> got;
  for (const auto& [k, line] : w.words) got.push_back(k);
  // Compares the sequence as well as the set of keys, since the words are meant to be listed in
  // this order.
  EXPECT_EQ(got, keys);
  // Dereferences the lookup directly, so it may be asked only for keys in the list above.
  const auto n = [&](const char* k) { return *w.numbers.find(k); };
  const IVTable t = IVTable::from_component(*cell);
  EXPECT_EQ(n("Pmax"), get_Pmax(t));
  // A generating cell has a negative current at its maximum power point; the words show it as a
  // positive number.
  EXPECT_EQ(n("Imp"), -get_Pmax_point(t).Imp);
  EXPECT_NEAR(n("FF"), get_FF(t) * 100, 1e-12);
  // The factor 1000 turns A/cm2 into mA/cm2: 0.04 A/cm2 reads as 40.
  EXPECT_NEAR(n("Jsc"), get_Isc(t) / area * 1000, 1e-12);
  // Efficiency in percent under 0.1 W/cm2 of light: a cell giving 0.02 W per cm2 has 0.02 / 0.1 x
  // 100 = 20, the same as 0.02 x 1000.
  EXPECT_NEAR(n("Eff"), n("Pmax") / area * 1000, 1e-12);
  EXPECT_EQ(n("Area"), area);

  // Cell decimals with display units; module decimals; plain-text units; 12 decimals.
  EXPECT_EQ(*w.words.find("Pmax"), "Pmax = " + fixed(n("Pmax"), 3) + " W");
  EXPECT_EQ(*w.words.find("Voc"), "Voc = " + fixed(n("Voc"), 4) + " V");
  EXPECT_EQ(*w.words.find("Jsc"), "Jsc = " + fixed(n("Jsc"), 3) + " mA/cm\u00b2");
  // The second argument picks the unit style and the third the decimals. With 1 and 1 the area
  // reads cm^2, and Pmax has two decimals instead of the three of a cell.
  const IVParameterWords m = get_IV_parameter_words(*cell, 1, 1);
  EXPECT_EQ(*m.words.find("Pmax"), "Pmax = " + fixed(n("Pmax"), 2) + " W");
  EXPECT_EQ(*m.words.find("Area"), "Area = " + fixed(area, 3) + " cm^2");
  const IVParameterWords u = get_IV_parameter_words(*cell, 0, 0, false);
  EXPECT_EQ(*u.words.find("Vmp"), "Vmp = " + fixed(n("Vmp"), 12) + " V");
  // Only 0 and 1 are used as unit styles; 2 must be refused rather than treated as one of them.
  EXPECT_THROW(get_IV_parameter_words(*cell, 2), core::ValueError);
}

TEST_F(AnalysisTest, ParameterWordsWithBoundCurves) {
  GroupPtr g = single_diode(5.0, 1e-12);
  get_Pmax(*g);
  const IVParameterWords plain = get_IV_parameter_words(*g);
  // A group without an area has nothing to divide by, so the densities, the area and the
  // efficiency are left out altogether.
  for (const char* k : {"Jsc", "Jmp", "Area", "Eff"}) EXPECT_FALSE(plain.words.contains(k)) << k;
  EXPECT_EQ(plain.words.find("Voc")->find("\u00b1"), std::string::npos);

  g->calc_uncertainty();
  // An ASSERT, because both bound curves are dereferenced below.
  ASSERT_TRUE(g->curve(CurveKind::lower) && g->curve(CurveKind::upper));
  const IVParameterWords w = get_IV_parameter_words(*g, 0, 1, true, true);
  // The numbers are those of the upper bound curve (method 1).
  const IVTable upper{g->curve(CurveKind::upper)->V.to_vector(), g->curve(CurveKind::upper)->I.to_vector()};
  const IVTable lower{g->curve(CurveKind::lower)->V.to_vector(), g->curve(CurveKind::lower)->I.to_vector()};
  EXPECT_EQ(*w.numbers.find("Voc"), get_Voc(upper, 1));
  const double normal = get_Voc(IVTable::from_component(*g));
  // Each bound has its own reading method, 2 for the lower curve and 1 for the upper. Swapping
  // them would change the expected text.
  const double lo = get_Voc(lower, 2), hi = get_Voc(upper, 1);
  char err[32];
  // The stated error is half the distance between the bounds: 0.7510 V and 0.7514 V would give
  // 2.0e-04. The value printed before it is that of the normal curve, unlike the entry in
  // `numbers`.
  std::snprintf(err, sizeof err, "%.1e", 0.5 * std::abs(hi - lo));
  EXPECT_EQ(*w.words.find("Voc"), "Voc = " + fixed(normal, 2) + " \u00b1 " + err + " V (from lower bound curve: " +
                                      fixed(lo, 2) + " V, from upper bound curve: " + fixed(hi, 2) + " V)");
  EXPECT_TRUE(std::regex_search(*w.words.find("Isc"), std::regex(" \u00b1 \\d\\.\\de[+-]\\d{2,} A \\(")));
}

// ------------------------------------------------------------------ quick builders

TEST_F(AnalysisTest, QuickSolarCellElementValues) {
  CellBuilderKeywords kw;
  kw.thickness = 0.015;
  CellPtr c = quick_solar_cell(0.041, 0.73, 0.81, 0.4, 5e5, "M10", true, kw);
  const WaferShape shape = wafer_shape(1, 1, std::nullopt, std::nullopt, "M10", true);
  // Repeats the builder's estimate with the same arguments. `kw` must be passed as well, because
  // the base thickness it carries belongs to the intrinsic diode and so affects J01 and J02.
  const J01J02 j = estimate_cell_J01_J02(0.041, 0.73, std::nullopt, 0.81, 0.4, 5e5, 25, 1.0, true, kw);
  EXPECT_DOUBLE_EQ(c->area(), shape.area);
  EXPECT_NEAR(c->JL(), 0.041, 1e-15);
  EXPECT_NEAR(c->J01(), j.J01, 1e-12 * j.J01);
  // The added 1e-30 keeps the tolerance above zero should the estimate end with J02 = 0.
  EXPECT_NEAR(c->J02(), j.J02, 1e-12 * j.J02 + 1e-30);
  EXPECT_NEAR(c->specific_Rs(), 0.4, 1e-12);
  EXPECT_NEAR(c->specific_shunt_res(), 5e5, 1e-6);
  auto si = c->find_elements<Intrinsic_Si_diode>();
  ASSERT_EQ(si.size(), 1u);
  EXPECT_EQ(si[0]->number("base_thickness"), 0.015);
  // The targets come back on the full-size cell.
  EXPECT_NEAR(get_Voc(*c), 0.73, 1e-6);
  EXPECT_NEAR(get_FF(*c), 0.81, 1e-6);
}

TEST_F(AnalysisTest, QuickTandemCellBottomFirst) {
  auto t = quick_tandem_cell();
  ASSERT_EQ(t->cells().size(), 2u);
  EXPECT_NEAR(t->cells()[0]->JL(), 0.019, 1e-15);
  EXPECT_NEAR(t->cells()[1]->JL(), 0.02, 1e-15);
  EXPECT_NEAR(t->cells()[1]->specific_shunt_res(), 5e4, 1e-6);
  // Every sub-cell has the intrinsic diode of its own thickness.
  EXPECT_EQ(t->cells()[0]->find_elements<Intrinsic_Si_diode>()[0]->number("base_thickness"), 0.016);
  EXPECT_EQ(t->cells()[1]->find_elements<Intrinsic_Si_diode>()[0]->number("base_thickness"), 1e-6);
  EXPECT_NEAR(t->specific_Rs(), 0.1, 1e-12);
  QuickTandemOptions bad;
  // One voltage for two sub-cells: lists of unequal length must be refused.
  bad.Vocs = {0.7};
  EXPECT_THROW(quick_tandem_cell(bad), core::ValueError);
}

TEST_F(AnalysisTest, QuickModuleFromIscAndVoc) {
  QuickModuleOptions o;
  o.Isc = 13.0;
  o.Voc = 50.4;
  ModulePtr m = quick_module(o);
  ASSERT_EQ(m->cells().size(), 72u);
  const double area = wafer_shape(1, 1, std::nullopt, std::nullopt, "M10", false).area;
  CellPtr cell = m->cells()[0];
  // JL is a density, so the module's 13 A is divided by the area of one full wafer.
  EXPECT_NEAR(cell->JL(), 13.0 / area, 1e-12);
  // Solving for Voc can widen the diodes and keep the change, so it is done on a copy and the
  // module's own cell stays as built. The expected 0.7 V is 50.4 V over 72 cells in series.
  auto copy = std::static_pointer_cast<Cell>(circuit_deepcopy(*cell));
  EXPECT_NEAR(get_Voc(*copy), 0.7, 1e-6);
  // The default target power is 0.8 Voc Isc.
  EXPECT_NEAR(get_Pmax(*m), 0.8 * 50.4 * 13.0, 1e-3);
}

TEST_F(AnalysisTest, QuickButterflyModuleHasTwiceTheCells) {
  QuickModuleOptions o = butterfly_defaults();
  o.num_strings = 1;
  o.num_cells_per_halfstring = 4;
  ModulePtr b = quick_butterfly_module(o);
  // One string of four cells per half, times two halves, gives 8. With the flag off, the same
  // options give 4.
  EXPECT_EQ(b->cells().size(), 8u);
  o.butterfly = false;
  ModulePtr plain = quick_module(o);
  EXPECT_EQ(plain->cells().size(), 4u);
  // The two half-strings share the current, each cell keeps the default density.
  EXPECT_NEAR(b->cells()[0]->JL(), 0.042, 1e-15);
}



// Its own process: the package loads its parameter files once, here from a
// folder that lacks wafer_formats.json.
TEST(BuildersWithoutWaferFormats, AFormatNameFailsNamingTheMissingFile) {
  test_support::TempFolder params("analysis_params");
  for (const char* name : {"constants.json", "silicon_constants.json", "solver_env_variables.json"})
    std::filesystem::copy_file(std::filesystem::path(analysis_test::kParamDir) / name, params.path() / name);
  testing::internal::CaptureStdout();  // the parameter set's load warning
  test_support::load_circuit_model_with_real_heap(params.path().string());
  load_device();
  load_device_analysis();
  testing::internal::GetCapturedStdout();
  const std::string file = params.file("wafer_formats.json");
  // Passes only when the call throws core::FileError and the message contains the full path.
  // Returning normally is recorded as a failure, and an exception of another type leaves the
  // helper and fails the test.
  auto expect_named = [&](const std::function<void()>& call, const char* what) {
    try {
      call();
      ADD_FAILURE() << what << ": no failure";
    } catch (const core::FileError& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << what << ": " << e.what();
    }
  };
  expect_named([] { wafer_shape(1, 1, std::nullopt, std::nullopt, "M10"); }, "wafer_shape");
  // Called with no arguments, the builder still looks up a wafer format, so it must fail in the
  // same way.
  expect_named([] { quick_solar_cell(); }, "quick_solar_cell");
  // Without a format name the outline needs no table.
  EXPECT_DOUBLE_EQ(wafer_shape(2, 3).area, 6.0);
}

}  // namespace
