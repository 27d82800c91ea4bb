// The solar-cell fit: its parameters, the starting models it builds from a
// measurement folder, and a fit that must recover the known cell whose own
// curves make up the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/data_fitting_tandem_cell.hpp"
#include "Quarnel/device_analysis.hpp"
#include "Quarnel/utilities.hpp"
#include "fit_fixture.hpp"

namespace {

using core::Value;
using quarnel::Tandem_Cell_Fit_Parameters;

class SolarCellTest : public ::testing::Test {
 protected:
  void SetUp() override { fit_test::load_all(); }

  static quarnel::MeasurementList folder(const std::string& name) {
    return quarnel::get_measurements(fit_test::kDataDir + "/" + name);
  }
  static quarnel::SolarCellAnalysisOptions single_options(std::int64_t rounds) {
    quarnel::SolarCellAnalysisOptions o;
    o.num_of_rounds = rounds;
    o.sample_info = quarnel::SampleInfo{};
    o.sample_info->area = fit_test::KnownCell::area;
    o.use_fit_dashboard = false;
    o.keywords.set("is_tandem", false);
    return o;
  }
};

double element_error(quarnel::Cell& cell, double n) {
  for (const auto& d : cell.findElementType(quarnel::ForwardDiode::static_class())) {
    if (d->class_info().is_subclass_of(quarnel::Intrinsic_Si_diode::static_class()) ||
        d->class_info().is_subclass_of(quarnel::PhotonCouplingDiode::static_class()))
      continue;
    if (std::static_pointer_cast<quarnel::Diode>(d)->n() == n) return d->aux()->at(Value("error")).as_double();
  }
  return NAN;
}

double shunt_error(quarnel::Cell& cell) {
  auto branch = std::dynamic_pointer_cast<quarnel::CircuitGroup>(cell.diode_branch());
  return branch->findElementType(quarnel::Resistor::static_class()).at(0)->aux()->at(Value("error")).as_double();
}

TEST_F(SolarCellTest, ParametersTakeTheirBoundsAndStartingValuesFromTheSample) {
  auto tandem = fit_test::known_tandem();
  auto p = Tandem_Cell_Fit_Parameters::create(tandem);
  EXPECT_TRUE(p->is_tandem());
  const double VT = quarnel::VT_at_25C();
  const std::vector<double> expected_min{std::log10(0.01 / std::exp(0.7 / VT)) - 4,
                                         std::log10(0.01 / std::exp(0.7 / (2 * VT))) - 4,
                                         -6,
                                         std::log10(0.01 / std::exp(1.2 / VT)) - 4,
                                         std::log10(0.01 / std::exp(1.2 / (2 * VT))) - 4,
                                         std::log10(0.01 / std::exp(1.2 / VT)) - 4,
                                         -6,
                                         -2};
  const auto params = p->parameters();
  ASSERT_EQ(params.size(), 8u);
  const double physical[] = {4e-14, 4e-9, 1e-6, 8e-22, 2e-12, 2e-22, 2e-5, 1 / 0.3};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(params[i]->name(), Tandem_Cell_Fit_Parameters::parameter_names()[i]);
    EXPECT_TRUE(params[i]->is_log() && params[i]->enabled());
    EXPECT_NEAR(params[i]->abs_min(), expected_min[i], 1e-12) << params[i]->name();
    EXPECT_DOUBLE_EQ(params[i]->d_value(), std::log10(2.0));
    // A value below the hard bound is raised to it (the top cell's PC J01 here).
    EXPECT_NEAR(params[i]->value(), std::max(expected_min[i], std::log10(physical[i])), 1e-9) << params[i]->name();
  }

  // Without a top Voc the four top-cell parameters are disabled and unbounded.
  auto single = Tandem_Cell_Fit_Parameters::create(fit_test::known_cell(), 0.7, std::nullopt, {"log_Rs_cond"});
  EXPECT_FALSE(single->is_tandem());
  EXPECT_EQ(single->num_of_enabled_parameters(), 3u);
  EXPECT_TRUE(std::isinf(single->parameters()[3]->abs_min()));

  // A copy (as every fit epoch makes) keeps the class and its flag.
  auto copy = std::dynamic_pointer_cast<Tandem_Cell_Fit_Parameters>(p->clone());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->is_tandem());

  auto module_like = quarnel::Device::create({fit_test::known_cell()});
  try {
    Tandem_Cell_Fit_Parameters::create(module_like);
    FAIL() << "a plain device was accepted";
  } catch (const core::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Sample must be either MultiJunctionCell or Cell");
  }
}

TEST_F(SolarCellTest, ApplyToRefWritesValuesAndUncertaintiesIntoTheTandem) {
  auto tandem = fit_test::known_tandem();
  auto p = Tandem_Cell_Fit_Parameters::create(tandem);
  const double errors[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto params = p->parameters();
  for (std::size_t i = 0; i < 8; ++i) params[i]->aux()->set(Value("error"), errors[i]);
  p->set("value", std::vector<double>{-13, -8, -5, -20, -11, -21, -4, 0.5}, std::nullopt, false);
  p->apply_to_ref();
  const auto& cells = tandem->cells();
  EXPECT_NEAR(cells[0]->J01(), 1e-13, 1e-25);
  EXPECT_NEAR(cells[0]->J02(), 1e-8, 1e-20);
  EXPECT_NEAR(cells[0]->specific_shunt_cond(), 1e-5, 1e-17);
  EXPECT_NEAR(cells[1]->J01(), 1e-20, 1e-32);
  EXPECT_NEAR(cells[1]->J02(), 1e-11, 1e-23);
  EXPECT_NEAR(cells[1]->PC_J01(), 1e-21, 1e-33);
  EXPECT_NEAR(cells[1]->specific_shunt_cond(), 1e-4, 1e-16);
  EXPECT_NEAR(tandem->specific_Rs_cond(), std::pow(10.0, 0.5), 1e-12);
  EXPECT_EQ(element_error(*cells[0], 1), 1);
  EXPECT_EQ(element_error(*cells[0], 2), 2);
  EXPECT_EQ(element_error(*cells[1], 1), 4);
  EXPECT_EQ(element_error(*cells[1], 2), 5);
  EXPECT_EQ(cells[1]->photon_coupling_diodes().at(0)->aux()->at(Value("error")), Value(6.0));
  EXPECT_EQ(tandem->series_resistor()->aux()->at(Value("error")), Value(8.0));
}

TEST_F(SolarCellTest, SingleCellFitRecoversTheKnownCell) {
  const auto records = folder("single");
  ASSERT_EQ(records.size(), 3u);
  // The estimate from the curves' figures is already close on noise-free
  // curves, so the fit starts from a cell well away from the known one and
  // runs the analysis's full 20 rounds.
  auto start = fit_test::known_cell();
  start->set_J01(3 * fit_test::KnownCell::J01);
  start->set_J02(fit_test::KnownCell::J02 / 3);
  start->set_specific_shunt_cond(5 / fit_test::KnownCell::Rshunt);
  start->set_specific_Rs(2 * fit_test::KnownCell::Rs);
  auto options = single_options(20);
  options.starting_guess = start;
  const auto result = quarnel::analyze_solar_cell_measurements(records, options);
  ASSERT_TRUE(result.fit);
  auto cell = std::dynamic_pointer_cast<quarnel::Cell>(result.fit->model);
  ASSERT_TRUE(cell);
  struct Check {
    const char* what;
    double fitted, truth, error;
  };
  const Check checks[] = {
      {"J01", cell->J01(), fit_test::KnownCell::J01, element_error(*cell, 1)},
      {"J02", cell->J02(), fit_test::KnownCell::J02, element_error(*cell, 2)},
      {"shunt", cell->specific_shunt_cond(), 1 / fit_test::KnownCell::Rshunt, shunt_error(*cell)},
      {"series", cell->specific_Rs_cond(), 1 / fit_test::KnownCell::Rs,
       cell->series_resistor()->aux()->at(Value("error")).as_double()},
  };
  for (const Check& c : checks) {
    // The folder holds the known cell's own curves, which the model family
    // contains: the full 20 rounds bring every parameter within 0.11 % of the
    // truth (sampling of the curves is all that is left), so 0.5 % is a bound
    // the fit meets and a fit that stops short does not.
    EXPECT_NEAR(c.fitted, c.truth, 0.005 * c.truth) << c.what;
    // Its uncertainty is small and finite (four of the eight columns of M are
    // zero for a single cell and must not spoil the other four).
    EXPECT_TRUE(std::isfinite(c.error) && c.error < 0.01 * c.truth) << c.what << " error " << c.error;
  }
  // The light current is the one-sun record's, whatever the fit did to it.
  quarnel::MeasurementPtr one_sun;
  for (const auto& r : records)
    if (std::dynamic_pointer_cast<quarnel::Light_IV_measurement>(r) && *r->condition("Suns") == Value(1.0)) one_sun = r;
  ASSERT_TRUE(one_sun);
  EXPECT_DOUBLE_EQ(cell->IL(), one_sun->key_parameters()->at(Value("Isc")).as_double());
  // The records belong to the fitted model.
  EXPECT_EQ(records[0]->parent_device(), result.fit->model);
}

TEST_F(SolarCellTest, SingleCellStartNeedsAOneSunAndAHalfSunRecordAt25Degrees) {
  auto cell = fit_test::known_cell();
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> lights;  // Suns, temperature
    bool dark;
    bool ok;
  };
  const Case cases[] = {
      {"1 and 0.5 suns without dark record", {{1.0, 25}, {0.5, 25}}, false, true},
      {"1.2 suns is no one-sun record", {{1.2, 25}, {0.5, 25}}, true, false},
      {"0.75 suns is no half-sun record", {{1.0, 25}, {0.75, 25}}, true, false},
      {"a record at 27 degrees is no candidate", {{1.0, 27}, {0.5, 25}}, true, false},
      {"1.05 and 0.6 suns will do", {{1.05, 25.5}, {0.6, 25}}, true, true},
  };
  for (const Case& c : cases) {
    quarnel::MeasurementList records;
    for (const auto& [suns, T] : c.lights) records.push_back(fit_test::light_record(*cell, suns, T));
    if (c.dark) records.push_back(fit_test::dark_record(*cell));
    auto o = single_options(1);
    if (!c.ok) {
      EXPECT_THROW(quarnel::solar_cell_starting_model(records, o), core::ValueError) << c.name;
      continue;
    }
    auto start = std::dynamic_pointer_cast<quarnel::Cell>(quarnel::solar_cell_starting_model(records, o));
    ASSERT_TRUE(start) << c.name;
    EXPECT_DOUBLE_EQ(start->area(), fit_test::KnownCell::area) << c.name;
    if (!c.dark) {
      EXPECT_NEAR(start->specific_shunt_cond(), 1e-6, 1e-12) << c.name;
    }
  }
}

TEST_F(SolarCellTest, ZeroOrNegativeThicknessStopsBeforeAnySolve) {
  const auto records = folder("single");
  for (double thickness : {0.0, -0.01, std::nan("")}) {
    auto o = single_options(20);
    o.sample_info->bottom_cell_thickness = thickness;
    o.sample_info->enable_Auger = Value("1");
    try {
      quarnel::analyze_solar_cell_measurements(records, o);
      ADD_FAILURE() << thickness << ": no failure";
    } catch (const core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("intrinsic-silicon diode"), std::string::npos) << e.what();
    }
    // Nothing was attached or simulated.
    EXPECT_FALSE(records[0]->has_simulated_data());
  }
}

TEST_F(SolarCellTest, TandemStartFromTheRedAndWhiteSunsVocRecords) {
  const auto records = folder("tandem");
  ASSERT_EQ(records.size(), 2u);
  quarnel::SolarCellAnalysisOptions o;
  auto start = std::dynamic_pointer_cast<quarnel::MultiJunctionCell>(quarnel::solar_cell_starting_model(records, o));
  ASSERT_TRUE(start);
  ASSERT_EQ(start->cells().size(), 2u);
  const auto& top = start->cells()[1];
  EXPECT_NEAR(top->PC_J01() / top->J01(), 0.25, 1e-12);
  EXPECT_NEAR(top->JL(), 0.021, 1e-12);

  // Without a record lit in the bottom cell alone: the default two-junction model.
  const quarnel::MeasurementList white_only{records[1]};
  auto fallback = std::dynamic_pointer_cast<quarnel::MultiJunctionCell>(quarnel::solar_cell_starting_model(white_only, o));
  ASSERT_TRUE(fallback);
  EXPECT_DOUBLE_EQ(fallback->cells()[0]->J01(), quarnel::quick_tandem_cell()->cells()[0]->J01());

  // A Suns-Voc record of one sub-cell cannot take part.
  auto one = fit_test::known_cell();
  auto sv = quarnel::simulate_Suns_Voc(*one, Value(1.0));
  quarnel::SunsVocMeasurementArgs a;
  a.Suns_Isc_Voc_curve = std::make_shared<core::NDArray>(sv.table);
  const quarnel::MeasurementList bad{quarnel::Suns_Voc_measurement::create(a)};
  EXPECT_THROW(quarnel::solar_cell_starting_model(bad, o), core::ValueError);
}

// The parallel fit gives the serial one's results bit for bit: the fitted
// values, their uncertainties, the records' simulations and the progress lines,
// for a single cell with and without a Suns-Voc series and for a tandem.
TEST_F(SolarCellTest, ParallelFitGivesTheSerialResultsBitForBit) {
  struct Run {
    std::vector<double> values, simulated;
    std::string progress;
  };
  const struct {
    std::string folder;
    bool tandem;
    double area;
  } cases[] = {
      {fit_test::kDataDir + "/single", false, fit_test::KnownCell::area},
      {std::string(LUMIVAR_TEST_DATA) + "/fitting_commands/cell", false, 2.0},
      {fit_test::kDataDir + "/tandem", true, 1.0},
  };
  for (const auto& c : cases) {
    auto run = [&](bool parallel) {
      const auto records = quarnel::get_measurements(c.folder);
      auto o = single_options(6);
      o.sample_info->area = c.area;
      o.keywords.set("is_tandem", c.tandem);
      Run r;
      o.keywords.set("f_out", Value(quarnel::Text_Stream::create([&r](std::string_view t) { r.progress.append(t); })));
      o.keywords.set("parallel", parallel);
      const auto result = quarnel::analyze_solar_cell_measurements(records, o);
      auto p = Tandem_Cell_Fit_Parameters::create(result.fit->model);
      for (const auto& q : p->parameters()) r.values.push_back(q->value());
      for (const auto& m : records)
        for (const auto& [key, value] : m->simulated_key_parameters()->entries)
          for (double x : value.is_array() ? value.as_array()->f64() : std::vector<double>{value.as_double()})
            r.simulated.push_back(x);
      if (auto cell = std::dynamic_pointer_cast<quarnel::Cell>(result.fit->model)) {
        r.values.push_back(cell->IL());
        for (double e : {element_error(*cell, 1), element_error(*cell, 2), shunt_error(*cell),
                         cell->series_resistor()->aux()->at(Value("error")).as_double()})
          r.values.push_back(e);
      }
      return r;
    };
    const Run serial = run(false);
    const Run parallel = run(true);
    EXPECT_EQ(parallel.values, serial.values) << c.folder;
    EXPECT_EQ(parallel.simulated, serial.simulated) << c.folder;
    EXPECT_EQ(parallel.progress, serial.progress) << c.folder;
    EXPECT_EQ(std::count(serial.progress.begin(), serial.progress.end(), '\n'), 5 * 9 + 1) << c.folder;
  }
}

TEST_F(SolarCellTest, GenerateDifferentialsGivesEightColumnsAndLeavesTheCellAlone) {
  const auto records = folder("single");
  auto cell = fit_test::known_cell();
  const double J01 = cell->J01();
  const auto s = quarnel::generate_differentials(records, cell);
  EXPECT_EQ(s.M.cols(), 8);
  EXPECT_EQ(s.M.rows(), s.Y.size());
  EXPECT_EQ(s.M.rows(), 8) << "3 key parameters per light record, 2 for the dark one";
  // The top-cell parameters do not touch a single cell.
  for (int j = 3; j < 7; ++j) EXPECT_EQ(s.M.col(j).norm(), 0.0) << j;
  EXPECT_GT(s.M.col(0).norm(), 0.0);
  EXPECT_EQ(cell->J01(), J01);
  EXPECT_FALSE(cell->has_attr("measurements") && !cell->get_attr("measurements").is_none() &&
               cell->get_attr("measurements").as_list()->items.size() > 0);
  EXPECT_NE(records[0]->parent_device(), cell);
}

}  // namespace
