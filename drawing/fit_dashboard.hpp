// Fit dashboards: a grid of small panels that follows a fit (the RMS error
// history, and measured against simulated curves or key parameters of chosen
// records), and the interactive dashboard that adds one slider per fit
// parameter.
//
// A dashboard is a figure of 6 x 5 inches with nrows x ncols panels, each
// hidden until something is drawn in it. Every redraw shows the figure in its
// window (none in a headless run) and, with a file prefix, saves it as
// "{prefix}_fit_round_{n-1}.jpg" at 300 dpi, n being the length of the RMS
// history. The interactive dashboard adds a window of sliders, one per fit
// parameter.
//
// The fit routine talks to a dashboard through quarnel::FitDashboardLink, which
// Fit_Dashboard implements: the routine sets or reads `RMS_errors` and
// `measurements`, calls `plot` after each baseline evaluation unless the fit is
// silent, and `close` before it returns.
//
// Both dashboards are objects of the object model (module
// "drawing.fit_dashboard"), so a dashboard handed to a client statement shows
// its fields and answers its operations like any other object.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/data_fitting.hpp"
#include "Quarnel/data_fitting_routine.hpp"
#include "Quarnel/measurement.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "drawing/figure.hpp"

namespace drawing {

// One panel of a dashboard, in the order of its keys. Unset which_axs: the
// panel after the last one defined (0 for the first).
struct Dashboard_Panel {
  std::optional<std::int64_t> which_axs;                 // panel index, counting row by row
  const core::ClassInfo* measurement_type = nullptr;     // class of the records shown
  std::optional<std::string> key_parameter;
  core::OrderedMap<core::Value> measurement_condition;   // condition values a record must have
  std::string plot_type = "exp_vs_sim";                  // "error", "overlap_curves", "exp_vs_sim", "overlap_key_parameter"
  std::optional<std::string> x_axis;                     // a condition key
  std::optional<std::string> title;
  core::OrderedMap<core::Value> plot_style_parameters;   // drawing options
};

class Fit_Dashboard : public core::Object, public quarnel::FitDashboardLink {
 public:
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  // A grid of nrows x ncols panels (ValueError unless both are at least 1).
  // `measurements` and `RMS_errors` stay none unless given; a given history is
  // shared, not copied.
  Fit_Dashboard(std::int64_t nrows, std::int64_t ncols, std::optional<std::string> save_file_name = std::nullopt,
                std::optional<quarnel::MeasurementList> measurements = std::nullopt,
                std::shared_ptr<std::vector<double>> RMS_errors = nullptr);
  Fit_Dashboard(const Fit_Dashboard&) = delete;
  Fit_Dashboard& operator=(const Fit_Dashboard&) = delete;

  // None only on an interactive dashboard built without a reference dashboard.
  std::optional<std::int64_t> nrows() const { return nrows_; }
  std::optional<std::int64_t> ncols() const { return ncols_; }
  // Path prefix of the saved images.
  const std::optional<std::string>& save_file_name() const { return save_file_name_; }
  // The records the panels show; none until given or handed over by a fit.
  const std::optional<quarnel::MeasurementList>& measurements() const { return measurements_; }

  // ---- what the fit routine uses
  // The RMS error history, or nullptr while there is none.
  std::shared_ptr<std::vector<double>> RMS_errors() const override { return RMS_errors_; }
  void set_RMS_errors(std::shared_ptr<std::vector<double>> history) override { RMS_errors_ = std::move(history); }
  void set_measurements(const quarnel::MeasurementList& records) override { measurements_ = records; }
  // prep_plot, then plt_plot.
  void plot() override;
  // Final refresh and closing of the figure and its window; never fails.
  void close() noexcept override;

  // ---- panels and redrawing
  // Adds a panel; an unset which_axs becomes 0 for the first panel, else the
  // last panel's which_axs + 1. ValueError for a panel index outside the grid.
  void define_plot_what(const Dashboard_Panel& panel = {});
  const std::vector<Dashboard_Panel>& plot_what() const { return *plot_what_; }
  // Clears every panel and draws each Dashboard_Panel in order on its panel.
  virtual void prep_plot();
  // Shows or refreshes the window and saves the image.
  void plt_plot();

  // The figure and its panels (row by row).
  const FigurePtr& figure() const { return figure_; }
  const std::vector<Axes*>& panels() const { return panels_; }
  // The image file of the current round: save_file_name + "_fit_round_" +
  // (history length - 1) + ".jpg"; none without a prefix.
  std::optional<std::string> image_path() const;

 protected:
  // An interactive dashboard may be built without a grid size.
  struct Unchecked {};
  Fit_Dashboard(Unchecked, std::optional<std::int64_t> nrows, std::optional<std::int64_t> ncols);
  // A new figure of nrows x ncols hidden panels.
  void make_figure();
  void share_plot_what(const Fit_Dashboard& other) { plot_what_ = other.plot_what_; }

 private:
  void draw_panel(const Dashboard_Panel& panel);

  std::optional<std::int64_t> nrows_, ncols_;
  FigurePtr figure_;
  std::vector<Axes*> panels_;
  std::shared_ptr<std::vector<Dashboard_Panel>> plot_what_ = std::make_shared<std::vector<Dashboard_Panel>>();
  std::optional<std::string> save_file_name_;
  std::optional<quarnel::MeasurementList> measurements_;
  std::shared_ptr<std::vector<double>> RMS_errors_;
};

using FitDashboardPtr = std::shared_ptr<Fit_Dashboard>;

// The style entries that scatter drawing accepts: "color", "c", "s", "alpha",
// "marker", "label", "edgecolor", "edgecolors", "linewidths", "zorder".
core::OrderedMap<core::Value> convert_scatter_valid_kwargs(const core::OrderedMap<core::Value>& style);

// A measurement class by its name ("Light_IV_measurement", ...); none for an
// empty name. ValueError for another name.
const core::ClassInfo* measurement_class_named(const std::string& name);

// A dashboard as a scoped resource: closes it when the scope ends.
class Dashboard_Scope {
 public:
  explicit Dashboard_Scope(FitDashboardPtr dashboard) : dashboard_(std::move(dashboard)) {}
  Dashboard_Scope(const Dashboard_Scope&) = delete;
  Dashboard_Scope& operator=(const Dashboard_Scope&) = delete;
  ~Dashboard_Scope() {
    if (dashboard_) dashboard_->close();
  }
  Fit_Dashboard& operator*() const { return *dashboard_; }
  Fit_Dashboard* operator->() const { return dashboard_.get(); }
  const FitDashboardPtr& get() const { return dashboard_; }

 private:
  FitDashboardPtr dashboard_;
};

// What a slider move runs in place of simulating every record: (fit
// parameters, measurement samples, aux map).
using Dashboard_Apply_Function =
    std::function<void(const quarnel::FitParametersPtr&, const core::Value& samples, const core::DictPtr& aux)>;

// The measured or simulated table of a record drawn on a panel the way its
// class draws it (on a dashboard: line width 0.5, labels and title in font
// size 6; on a figure of its own: 1.5 and 10): I-V
// records voltage against current; a dark record only its window from
// base_point to base_point + 0.2 V; a Suns-Voc record Voc against log10 of the
// column-wise largest light current (or of the suns when those are NaN).
void plot_measurement(const quarnel::Measurement& record, const core::NDArray& table, Axes& ax,
                      const std::string& colour, const std::optional<std::string>& title,
                      const core::OrderedMap<core::Value>& style, double linewidth = 0.5, double fontsize = 6);

// `plot` of a record: its measured data in blue, then its simulated data in
// red when there is any, on a new figure named "Measurement", shown until its
// window is closed (headless runs open none) and returned.
FigurePtr plot_record(const quarnel::Measurement& record);

// A dashboard with one slider per fit parameter: moving a slider writes its
// value into the model, simulates the records again and redraws the panels.
// Inert until `run` (or `open`); until then `plot` has no slider values to
// apply and does nothing.
class Interactive_Fit_Dashboard : public Fit_Dashboard {
 public:
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  // `measurement_samples` is a device or a list of devices (TypeError
  // otherwise); `fit_parameters` must be given (ValueError). With a reference
  // dashboard its grid size replaces nrows and ncols, and its aux map (when it
  // is an interactive dashboard) becomes this one's.
  //
  // Building the dashboard re-centres every parameter's window to two decades
  // (limit_order_of_mag 2) and clears any displacement. The slider ends are
  // the parameters' effective bounds, except that a linear parameter uses its
  // hard bounds, an infinite end becoming -2 or +2 times the magnitude of its
  // value.
  Interactive_Fit_Dashboard(core::Value measurement_samples, quarnel::FitParametersPtr fit_parameters,
                            std::optional<std::int64_t> nrows = std::nullopt,
                            std::optional<std::int64_t> ncols = std::nullopt,
                            const Fit_Dashboard* ref_fit_dashboard = nullptr,
                            Dashboard_Apply_Function apply_function = nullptr);

  const Dashboard_Apply_Function& apply_function() const { return apply_function_; }
  // The reference dashboard's aux map, or nullptr.
  const core::DictPtr& aux() const { return aux_; }
  const core::Value& measurement_samples() const { return measurement_samples_; }
  const quarnel::FitParametersPtr& fit_parameters() const { return fit_parameters_; }
  // Names and stored values of all parameters when the dashboard was built.
  const std::vector<std::string>& parameter_names() const { return parameter_names_; }
  const std::vector<double>& default_values() const { return default_values_; }
  // Slider ends per parameter, in stored units.
  const std::vector<double>& min() const { return min_; }
  const std::vector<double>& max() const { return max_; }

  // open, then the event loop until one of the two windows is closed.
  // RuntimeError in a headless run or without panels (no reference dashboard).
  void run();
  // The windows of run without the event loop: the figure rebuilt, the
  // "Sliders" window with a row per parameter, the "Fit Dashboard" window, and
  // a first plot.
  void open();
  bool is_open() const { return open_; }
  // Reads the sliders into the parameters, writes them into the model,
  // simulates (or runs apply_function) and redraws.
  void plot() override;
  // Slider i (IndexError when there is none of that number; RuntimeError while
  // the windows are not open).
  void sync_slider_to_entry(std::int64_t i);
  void reset_slider(std::int64_t i);
  // Stops the event loop and closes both windows.
  void on_close();

  // ---- the open windows (RuntimeError while not open)
  double slider_value(std::int64_t i) const;
  void set_slider_value(std::int64_t i, double value);
  // The three numbers of a row as shown: lower end, upper end, value.
  std::array<std::string, 3> slider_texts(std::int64_t i) const;
  const std::string& sliders_window() const { return sliders_path_; }
  // The number format of a row: ".2f" when the larger of |min| and |max| is at
  // least 0.1, else ".2e".
  std::string number_format(std::size_t i) const;

 private:
  std::size_t slider_index(std::int64_t i) const;
  std::string format_number(std::size_t i, double v) const;
  std::string row(std::size_t i) const;

  bool open_ = false;
  std::string sliders_path_;
  std::vector<std::string> callbacks_;

  Dashboard_Apply_Function apply_function_;
  core::DictPtr aux_;
  core::Value measurement_samples_;
  quarnel::FitParametersPtr fit_parameters_;
  std::vector<std::string> parameter_names_;
  std::vector<double> default_values_;
  std::vector<double> min_, max_;
};

using InteractiveFitDashboardPtr = std::shared_ptr<Interactive_Fit_Dashboard>;

}  // namespace drawing
