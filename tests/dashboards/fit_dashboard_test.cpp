// Fit dashboards in a build without a plotting library: what they collect,
// the redraws that do nothing, the slider ends of the interactive dashboard
// and the failure of running it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/data_fitting.hpp"
#include "Quarnel/data_fitting_routine.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/measurement.hpp"
#include "core/errors.hpp"
#include "drawing/fit_dashboard.hpp"
#include "../support/real_job_heap.hpp"

namespace {

namespace fs = std::filesystem;
using core::Value;
using drawing::Fit_Dashboard;
using drawing::Interactive_Fit_Dashboard;
using quarnel::Fit_Parameter;
using quarnel::Fit_Parameters;
using quarnel::FitParametersPtr;

constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kParamDir = std::string(LUMIVAR_TEST_DATA) + "/solver/parameters";

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::load_circuit_model_with_real_heap(kParamDir);
    quarnel::load_device();
    quarnel::load_measurement();
  }
};

// A light I-V record given by its key parameters alone.
quarnel::MeasurementPtr light_record(double suns, double Voc) {
  quarnel::IVMeasurementArgs a;
  a.Suns = suns;
  auto keys = core::make_dict();
  keys->set(Value("Voc"), Voc);
  keys->set(Value("Isc"), 0.04 * suns);
  keys->set(Value("Pmax"), 0.02 * suns);
  a.key_parameters = Value(keys);
  return quarnel::Light_IV_measurement::create(a);
}

quarnel::CellPtr cell_with(const quarnel::MeasurementList& records) {
  auto cell = quarnel::make_solar_cell(quarnel::SolarCellOptions{});
  quarnel::assign_measurements(*cell, records);
  return cell;
}

// Counts the closes, so the scope guard can be seen at work.
struct CountingDashboard : Fit_Dashboard {
  using Fit_Dashboard::Fit_Dashboard;
  void close() noexcept override { ++closes; }
  int closes = 0;
};

TEST_F(DashboardTest, ADashboardKeepsWhatItIsGivenAndDrawsNothing) {
  const fs::path dir = fs::path(::testing::TempDir()) / "dashboard_images";
  fs::remove_all(dir);
  const std::string prefix = (dir / "fit").string();
  auto history = std::make_shared<std::vector<double>>(std::vector<double>{0.5, 0.2, 0.1, 0.05});
  const quarnel::MeasurementList records{light_record(1.0, 0.7)};
  Fit_Dashboard d(3, 3, prefix, records, history);

  EXPECT_EQ(d.nrows(), 3);
  EXPECT_EQ(d.ncols(), 3);
  EXPECT_EQ(d.save_file_name(), prefix);
  EXPECT_EQ(d.RMS_errors(), history) << "the history is shared, not copied";
  ASSERT_TRUE(d.measurements());
  EXPECT_EQ(d.measurements()->front(), records.front());

  drawing::Dashboard_Panel panel;
  panel.plot_type = "overlap_key_parameter";
  d.define_plot_what(panel);
  d.define_plot_what();
  d.plot();
  d.prep_plot();
  d.plt_plot();
  d.close();
  d.close();
  EXPECT_FALSE(fs::exists(dir)) << "no image is saved and no folder made";
  EXPECT_EQ(history->size(), 4u);

  // Without records or history both stay none.
  Fit_Dashboard empty(1, 2);
  EXPECT_FALSE(empty.measurements());
  EXPECT_EQ(empty.RMS_errors(), nullptr);
  EXPECT_FALSE(empty.save_file_name());

  EXPECT_THROW(Fit_Dashboard(0, 3), core::ValueError);
  EXPECT_THROW(Fit_Dashboard(3, -1), core::ValueError);
  EXPECT_THROW(drawing::convert_scatter_valid_kwargs({}), drawing::PlottingUnavailable);

  auto counted = std::make_shared<CountingDashboard>(2, 2);
  {
    drawing::Dashboard_Scope scope(counted);
    EXPECT_EQ(scope->nrows(), 2);
  }
  EXPECT_EQ(counted->closes, 1);
}

TEST_F(DashboardTest, TheObjectFormShowsTheFieldsAndRefusesBadPanelArguments) {
  auto history = std::make_shared<std::vector<double>>(std::vector<double>{1.0, 0.5});
  auto d = std::make_shared<Fit_Dashboard>(2, 3, std::nullopt, std::nullopt, history);
  EXPECT_EQ(d->get_attr("ncols"), Value(3));
  EXPECT_TRUE(d->get_attr("measurements").is_none());
  EXPECT_TRUE(d->get_attr("save_file_name").is_none());
  const Value h = d->get_attr("RMS_errors");
  ASSERT_TRUE(h.is_list());
  EXPECT_EQ(h.as_list()->items, (std::vector<Value>{Value(1.0), Value(0.5)}));

  core::CallArgs panel;
  panel.keywords.set("plot_type", Value("overlap_curves"));
  panel.keywords.set("measurement_condition", Value(core::make_dict()));
  EXPECT_NO_THROW(d->call_method("define_plot_what", panel));
  EXPECT_NO_THROW(d->call_method("plot", {}));
  EXPECT_NO_THROW(d->call_method("close", {}));

  core::CallArgs bad_index;
  bad_index.positional.emplace_back("first");
  EXPECT_THROW(d->call_method("define_plot_what", bad_index), core::TypeError);
  core::CallArgs bad_condition;
  bad_condition.keywords.set("measurement_condition", Value("Suns"));
  EXPECT_THROW(d->call_method("define_plot_what", bad_condition), core::TypeError);
}

// Measurements y = (1, 2, 3) of the model f(p) = (p0, p1, p0 + p1).
quarnel::Routine_Functions linear_problem() {
  auto baseline = std::make_shared<std::vector<double>>();
  quarnel::Routine_Functions r;
  r.comparison_function = [baseline](const FitParametersPtr& p, const Value&, const core::DictPtr&) {
    const auto params = p->parameters();
    const double p0 = params[0]->get_parameter(), p1 = params[1]->get_parameter();
    const std::vector<double> sim{p0, p1, p0 + p1}, y{1.0, 2.0, 3.0};
    quarnel::Comparison_Output out;
    if (!p->is_differential()) {
      *baseline = sim;
      out.error_vector = std::vector<double>{y[0] - sim[0], y[1] - sim[1], y[2] - sim[2]};
      out.baseline_vector = sim;
    } else {
      out.differential_vector =
          std::vector<double>{sim[0] - (*baseline)[0], sim[1] - (*baseline)[1], sim[2] - (*baseline)[2]};
    }
    return out;
  };
  r.update_function = [](const Eigen::MatrixXd& M, const Eigen::VectorXd& Y, Fit_Parameters& p,
                         const core::DictPtr& aux) { quarnel::linear_regression(M, Y, p, aux); };
  return r;
}

FitParametersPtr start_parameters() {
  return Fit_Parameters::create(
      {Fit_Parameter::create("p0", 0.5, std::nullopt, 0.1), Fit_Parameter::create("p1", 1.5, std::nullopt, 0.1)});
}

TEST_F(DashboardTest, ANonSilentFitWithADashboardRunsAsWithoutOne) {
  const quarnel::MeasurementList records{light_record(1.0, 0.7), light_record(0.5, 0.68)};
  auto run = [&](const std::shared_ptr<Fit_Dashboard>& dashboard) {
    auto p = start_parameters();
    const auto result =
        quarnel::fit_routine(Value(cell_with(records)), p, linear_problem(), dashboard, nullptr, 3, false);
    EXPECT_TRUE(result.output.has_value());
    return p->get_vector("value", std::nullopt, false);
  };
  const std::vector<double> without = run(nullptr);
  auto dashboard = std::make_shared<Fit_Dashboard>(3, 3, std::string("unused/fit"));
  const std::vector<double> with = run(dashboard);
  EXPECT_EQ(with, without);
  EXPECT_NEAR(with[0], 1.0, 1e-6);
  EXPECT_NEAR(with[1], 2.0, 1e-6);

  // The fit handed over its history (one entry per epoch) and its records.
  ASSERT_TRUE(dashboard->RMS_errors());
  EXPECT_EQ(dashboard->RMS_errors()->size(), 3u);
  ASSERT_TRUE(dashboard->measurements());
  EXPECT_EQ(*dashboard->measurements(), records);
  EXPECT_FALSE(fs::exists("unused"));
}

TEST_F(DashboardTest, AnInteractiveDashboardSetsItsSliderEndsAndRecentresTheWindows) {
  auto log_p = Fit_Parameter::create("logJ01", -9.0, std::nullopt, std::nullopt, -10.0, kInf, true);
  auto free_p = Fit_Parameter::create("shift", 3.0);
  auto bounded_p = Fit_Parameter::create("ratio", 1.0, std::nullopt, std::nullopt, 0.0, 5.0);
  auto half_p = Fit_Parameter::create("offset", -2.0, std::nullopt, std::nullopt, -kInf, 1.0);
  auto parameters = Fit_Parameters::create({log_p, free_p, bounded_p, half_p});
  half_p->set_enabled(false);
  parameters->set_differential(0);

  const auto r1 = light_record(1.0, 0.7), r2 = light_record(0.5, 0.68), r3 = light_record(1.0, 0.71);
  auto samples = core::make_list({Value(cell_with({r1, r2})), Value(cell_with({r3}))});
  const Fit_Dashboard reference(3, 3, std::string("prefix"));
  Interactive_Fit_Dashboard d(Value(samples), parameters, 1, 1, &reference);

  EXPECT_EQ(d.nrows(), 3) << "the reference dashboard's grid replaces the given one";
  EXPECT_EQ(d.ncols(), 3);
  EXPECT_EQ(d.aux(), nullptr);
  EXPECT_EQ(d.RMS_errors(), nullptr);
  ASSERT_TRUE(d.measurements());
  EXPECT_EQ(*d.measurements(), (quarnel::MeasurementList{r1, r2, r3}));
  EXPECT_EQ(d.parameter_names(), (std::vector<std::string>{"logJ01", "shift", "ratio", "offset"}));
  EXPECT_EQ(d.default_values(), (std::vector<double>{-9.0, 3.0, 1.0, -2.0}));

  // Every window spans two decades and no parameter stays displaced.
  EXPECT_FALSE(parameters->is_differential());
  EXPECT_FALSE(log_p->is_differential());
  EXPECT_DOUBLE_EQ(log_p->this_min(), -11.0);
  EXPECT_DOUBLE_EQ(log_p->this_max(), -7.0);
  EXPECT_DOUBLE_EQ(free_p->this_max(), 300.0);

  // A log parameter slides over its effective bounds, a linear one over its
  // hard bounds with an infinite end at twice its magnitude.
  EXPECT_EQ(d.min(), (std::vector<double>{-10.0, -6.0, 0.0, -4.0}));
  EXPECT_EQ(d.max(), (std::vector<double>{-7.0, 6.0, 5.0, 1.0}));

  // Without a reference the grid stays as given, here none.
  Interactive_Fit_Dashboard bare(Value(cell_with({})), Fit_Parameters::create({Fit_Parameter::create("x", 0.5)}));
  EXPECT_FALSE(bare.nrows());
  EXPECT_TRUE(bare.get_attr("ncols").is_none());
  EXPECT_EQ(bare.measurements()->size(), 0u);
  EXPECT_EQ(bare.get_attr("max"), Value(core::make_list({Value(1.0)})));
}

TEST_F(DashboardTest, AnInteractiveDashboardCannotRunWithoutThePlottingFacility) {
  int applied = 0;
  auto d = std::make_shared<Interactive_Fit_Dashboard>(
      Value(cell_with({light_record(1.0, 0.7)})), start_parameters(), 2, 2, nullptr,
      [&](const FitParametersPtr&, const Value&, const core::DictPtr&) { ++applied; });
  try {
    d->run();
    FAIL() << "the dashboard ran";
  } catch (const drawing::PlottingUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("the plotting facility is missing"), std::string::npos) << e.what();
  }
  EXPECT_THROW(d->call_method("run", {}), drawing::PlottingUnavailable);

  // Inert: redraws and closing do nothing, so the apply function never runs.
  d->plot();
  d->on_close();
  d->close();
  EXPECT_EQ(applied, 0);

  // The sliders exist only while the dashboard runs.
  EXPECT_THROW(d->reset_slider(1), core::RuntimeError);
  EXPECT_THROW(d->sync_slider_to_entry(0), core::RuntimeError);
  EXPECT_THROW(d->reset_slider(2), core::IndexError);
  EXPECT_THROW(d->sync_slider_to_entry(-1), core::IndexError);

  EXPECT_THROW(Interactive_Fit_Dashboard(Value(cell_with({})), nullptr), core::ValueError);
  EXPECT_THROW(Interactive_Fit_Dashboard(Value(), start_parameters()), core::TypeError);
}

}  // namespace
