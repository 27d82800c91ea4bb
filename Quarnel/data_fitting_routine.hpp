// The epoch loop of the fitting engine (part of module "Quarnel.data_fitting").
//
// Each epoch evaluates the measurements once with the current parameter values
// (the baseline) and once more with each enabled parameter displaced by its
// step, assembles the sensitivity matrix M and the error vector Y and hands
// them to the update function. After the last epoch the epoch with the
// smallest RMS residual wins: its values go back into the collection and the
// device is simulated with them once more.
//
// With `parallel` the n + 1 evaluations of an epoch run at the same time on
// worker threads, at most min(processors, n + 1), each displaced one on its own
// copy of the samples and the fit parameters; the kernel's own parallel mode is
// switched off for the whole routine and restored when it returns, failure
// included. Results, progress lines and their order are those of the serial
// routine, bit for bit.
//
// The aux map shared by the routine, the comparison function and the update
// function holds, besides what the update function reads:
//   "silent_mode"                    truth value (default false): no redraws
//   "comparison_function_iterations" progress steps per evaluation (written as 1 when absent)
//   "pbar"                           the Progress_Counter of the fit
//   "f_out"                          an object with `write` (text) and `flush` ()
//                                    that receives the fitting progress lines
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Dense>

#include "Quarnel/data_fitting.hpp"
#include "Quarnel/measurement.hpp"
#include "core/object.hpp"
#include "core/progress.hpp"
#include "core/value.hpp"

namespace quarnel {

// ------------------------------------------------------------------ progress

// The progress counter of a fit: a count n from 0, a total, `update` and
// `close`. With a stream it draws a terminal bar titled "Calibrating";
// without one it only counts.
class Progress_Counter : public core::Object {
 public:
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }
  static std::shared_ptr<Progress_Counter> create(std::int64_t total, std::ostream* bar_stream = nullptr);

  std::int64_t n() const { return n_; }
  std::int64_t total() const { return total_; }
  bool closed() const { return closed_; }
  void update(std::int64_t steps = 1);
  void close();

 private:
  Progress_Counter() = default;
  std::int64_t n_ = 0;
  std::int64_t total_ = 0;
  bool closed_ = false;
  std::unique_ptr<core::ProgressBar> bar_;
};

// A text stream as an object of the object model: `write` (text) and `flush` ().
// The fit writes its progress lines through these two methods, so any object
// that has them (the server's connection stream, a progress sink) serves as "f_out".
class Text_Stream : public core::Object {
 public:
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }
  static std::shared_ptr<Text_Stream> create(std::function<void(std::string_view)> write,
                                             std::function<void()> flush = nullptr);
  void write(std::string_view text) { if (write_) write_(text); }
  void flush() { if (flush_) flush_(); }

 private:
  Text_Stream() = default;
  std::function<void(std::string_view)> write_;
  std::function<void()> flush_;
};

// The fitting progress line: "STATUS:Fitting progress: " n " of " total and a line feed.
std::string fitting_progress_line(std::int64_t n, std::int64_t total);

// ------------------------------------------------------------------ dashboard link

// What the routine needs of a fit dashboard: its RMS history (shared with the
// fit once handed over), its records, a redraw and a close.
class FitDashboardLink {
 public:
  virtual ~FitDashboardLink() = default;
  // The history, or nullptr when the dashboard has none yet.
  virtual std::shared_ptr<std::vector<double>> RMS_errors() const = 0;
  virtual void set_RMS_errors(std::shared_ptr<std::vector<double>> history) = 0;
  virtual void set_measurements(const MeasurementList& records) = 0;
  virtual void plot() = 0;
  // Never fails.
  virtual void close() noexcept = 0;
};

// ------------------------------------------------------------------ routine

// The comparison function of the fit (compare_experiments_to_simulations in
// the solar-cell fit), the update function (linear_regression there) and the
// optional hooks.
struct Routine_Functions {
  std::function<Comparison_Output(const FitParametersPtr&, const core::Value& samples, const core::DictPtr& aux)>
      comparison_function;
  std::function<void(const Eigen::MatrixXd& M, const Eigen::VectorXd& Y, Fit_Parameters&, const core::DictPtr& aux)>
      update_function;
  std::function<void(const FitParametersPtr&, const core::Value& samples, const core::DictPtr& aux)> initial_guess;
  std::function<void(Fit_Parameters&)> post_update_function;

  // compare_experiments_to_simulations and linear_regression.
  static Routine_Functions standard();
};

// The sensitivity of the measurements at the current parameter values.
struct Fit_Sensitivity {
  Eigen::MatrixXd M;  // one row per residual, one column per enabled parameter
  Eigen::VectorXd Y;  // the baseline residuals
  FitParametersPtr fit_parameters;
  core::DictPtr aux;
};

// What fit_routine returns: the best epoch's comparison output (or, with an
// outer loop's counter, the last baseline output); the sensitivity when no
// epochs were asked for; nothing for a negative epoch count.
struct Fit_Routine_Result {
  std::optional<Comparison_Output> output;
  std::optional<Fit_Sensitivity> sensitivity;
};

// One evaluation: displaces enabled parameter `iteration` (counted from 1; 0
// displaces nothing), runs the comparison function, advances the counter of
// the aux map by "comparison_function_iterations" unless the comparison did
// and, with "f_out", writes and flushes one fitting progress line.
Comparison_Output construct_M(std::int64_t iteration, const core::Value& samples, const FitParametersPtr& fit_parameters,
                              const Routine_Functions& functions, const core::DictPtr& aux);

// The epoch loop. `samples` is a device or a list of devices. A null `aux`
// starts an empty map. Failures of the comparison and update functions pass
// on unchanged; only the uncertainty step catches its own.
Fit_Routine_Result fit_routine(const core::Value& samples, const FitParametersPtr& fit_parameters,
                               const Routine_Functions& functions,
                               const std::shared_ptr<FitDashboardLink>& fit_dashboard = nullptr,
                               core::DictPtr aux = nullptr, std::int64_t num_of_epochs = 10, bool enable_pbar = true,
                               bool parallel = false);

// sqrt(mean(v^2)); NaN for an empty vector.
double rms_of(const std::vector<double>& v);

}  // namespace quarnel
