// The solar-cell fit (module "Quarnel.data_fitting_tandem_cell"): the eight
// log-scaled fit parameters of a single-junction or two-junction cell, the
// analysis that turns the measurement records of one cell into a fitted
// circuit model, and the sensitivity of the measurements at a given cell.
//
// Parameters, in collection order (stored as log10 of A/cm2 or S/cm2):
//   0 bottom_cell_logJ01           J01 of the bottom (sub-cell 0) or single cell
//   1 bottom_cell_logJ02           J02 of the bottom or single cell
//   2 bottom_cell_log_shunt_cond   specific shunt conductance of the bottom or single cell
//   3 top_cell_logJ01              J01 of the top cell (sub-cell 1)
//   4 top_cell_logJ02              J02 of the top cell
//   5 top_cell_PC_logJ01           J01 of the top cell's photon-coupling diode
//   6 top_cell_log_shunt_cond      specific shunt conductance of the top cell
//   7 log_Rs_cond                  specific series conductance of the model
// A single cell uses 0, 1, 2 and 7; the top-cell parameters then touch nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/data_fitting.hpp"
#include "Quarnel/data_fitting_routine.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/measurement.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"

namespace quarnel {

// Loads the module once (after the fitting module): registers
// Tandem_Cell_Fit_Parameters in the artifact class table.
void load_data_fitting_tandem_cell();

class Tandem_Cell_Fit_Parameters;
using TandemFitParametersPtr = std::shared_ptr<Tandem_Cell_Fit_Parameters>;

class Tandem_Cell_Fit_Parameters : public Fit_Parameters {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }

  static const std::vector<std::string>& parameter_names();

  // The eight parameters with their hard lower bounds (from the bottom and top
  // Voc); the top-cell ones disabled and unbounded without a top Voc; the
  // names of `disable_list` disabled; then initialize_from_sample; every step
  // log10(2). NotImplementedError "Sample must be either MultiJunctionCell or
  // Cell" for any other sample.
  static TandemFitParametersPtr create(const DevicePtr& sample, double bottom_cell_Voc = 0.7,
                                       std::optional<double> top_cell_Voc = 1.2,
                                       const std::vector<std::string>& disable_list = {});

  // True for a MultiJunctionCell sample (and a top Voc), false for a Cell.
  bool is_tandem() const;

  // The sample's temperature becomes 25; the parameters read from it get the
  // value and nominal value log10(max(10^abs_min, physical value)).
  void initialize_from_sample(const DevicePtr& sample) override;
  // Writes the physical values (displacement included) into ref_sample and the
  // parameters' "error" entries into the elements they stand for.
  void apply_to_ref(const core::DictPtr& aux = nullptr) override;

  void validate_unpacked() const override;

 protected:
  Tandem_Cell_Fit_Parameters() = default;
  friend struct TandemTables;
};

// A dashboard that only keeps its plain fields: this build has no plotting
// library, so defining panels, redrawing and closing do nothing. The panels the
// solar-cell fit asks for are kept as data.
class PlainFitDashboard : public FitDashboardLink {
 public:
  struct Panel {
    std::int64_t which_axs = 0;
    std::string measurement_type;  // class name of the records
    std::string key_parameter;     // empty: none
    core::OrderedMap<core::Value> measurement_condition;
    std::string plot_type = "exp_vs_sim";
    std::string x_axis;  // empty: none
    std::string title;   // empty: none
    core::OrderedMap<core::Value> plot_style_parameters;
  };

  PlainFitDashboard(std::int64_t nrows, std::int64_t ncols, std::optional<std::string> save_file_name = std::nullopt);

  std::shared_ptr<std::vector<double>> RMS_errors() const override { return RMS_errors_; }
  void set_RMS_errors(std::shared_ptr<std::vector<double>> history) override { RMS_errors_ = std::move(history); }
  void set_measurements(const MeasurementList& records) override { measurements_ = records; }
  void plot() override {}
  void close() noexcept override {}

  void define_plot_what(Panel panel) { plot_what_.push_back(std::move(panel)); }

  std::int64_t nrows, ncols;
  std::optional<std::string> save_file_name;
  const std::vector<Panel>& plot_what() const { return plot_what_; }
  const MeasurementList& measurements() const { return measurements_; }

 private:
  std::vector<Panel> plot_what_;
  MeasurementList measurements_;
  std::shared_ptr<std::vector<double>> RMS_errors_;
};

struct SampleInfo {
  double area = 1.0;                                 // cm2
  std::optional<double> bottom_cell_thickness;       // cm
  std::optional<std::string> base_type;
  std::optional<double> base_doping;                 // cm-3
  core::Value enable_Auger = true;                   // truth value; a text counts as on unless empty

  // From a map with these keys (missing keys keep their defaults; "is_tandem"
  // is not read). TypeError for a value of the wrong kind.
  static SampleInfo from_value(const core::Value& info);
};

// The fitted model, the panels of the fit's dashboard (none without one) and
// the interactive dashboard built after the fit (none without a dashboard or
// without the drawing code).
struct Cell_Fit_Result {
  DevicePtr model;  // a Cell or a MultiJunctionCell
  std::shared_ptr<PlainFitDashboard> dashboard;
  core::ObjectPtr interactive_dashboard;
};

// How the drawing code builds the fit's dashboards: a drawn dashboard from the
// plain one's grid, prefix and panels, and the interactive dashboard on the
// fitted model, its parameters and that dashboard. Until the drawing code sets
// it, the plain dashboard serves the fit and no interactive one is made.
struct FitDashboardFactory {
  std::function<std::shared_ptr<FitDashboardLink>(const PlainFitDashboard& plan)> make_dashboard;
  std::function<core::ObjectPtr(const DevicePtr& model, const FitParametersPtr& parameters,
                                const std::shared_ptr<FitDashboardLink>& dashboard)>
      make_interactive;
};
void set_fit_dashboard_factory(FitDashboardFactory factory);

struct SolarCellAnalysisOptions {
  std::int64_t num_of_rounds = 20;
  core::Value regularization_method = std::int64_t{1};
  std::optional<std::string> prefix;
  std::optional<SampleInfo> sample_info;
  DevicePtr starting_guess;
  bool use_fit_dashboard = true;
  // Every entry also goes into the fit's aux map. Read here: "parallel"
  // (default false) and "is_tandem" (a two-junction analysis unless given and false).
  core::OrderedMap<core::Value> keywords;
};

// The result of the analysis: the fitted model, or the sensitivity when no
// rounds were asked for.
struct Solar_Cell_Analysis {
  std::optional<Cell_Fit_Result> fit;
  std::optional<Fit_Sensitivity> sensitivity;
};

Solar_Cell_Analysis analyze_solar_cell_measurements(const MeasurementList& measurements,
                                                    const SolarCellAnalysisOptions& options = {});

// The starting model of the analysis alone (no records attached, nothing
// fitted): a copy of the starting guess, the two-junction estimate or the
// single-cell estimate. The single-cell estimate sets the unit error of I_bias
// of every dark record to 1.0.
DevicePtr solar_cell_starting_model(const MeasurementList& measurements, const SolarCellAnalysisOptions& options);

// The analysis with no rounds at a copy of `cell`: the sensitivity matrix.
Fit_Sensitivity generate_differentials(const MeasurementList& measurements, const DevicePtr& cell);

// Free operations of the module as callable values: Tandem_Cell_Fit_Parameters,
// analyze_solar_cell_measurements and generate_differentials.
const core::OrderedMap<core::FunctionPtr>& data_fitting_tandem_cell_functions();

}  // namespace quarnel
