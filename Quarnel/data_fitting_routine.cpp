#include "Quarnel/data_fitting_routine.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <utility>

#include "Quarnel/tarvik_wrapper/tarvik_module.hpp"
#include "core/errors.hpp"

namespace quarnel {

using core::Value;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Value aux_entry(const core::DictPtr& aux, const char* key) {
  if (!aux) return Value();
  const Value* v = aux->find(Value(key));
  return v ? *v : Value();
}

std::shared_ptr<Progress_Counter> counter_of(const core::DictPtr& aux) {
  const Value v = aux_entry(aux, "pbar");
  if (v.is_none()) return nullptr;
  auto counter = v.object_as<Progress_Counter>();
  if (!counter) throw core::TypeError("aux entry 'pbar' must be a Progress_Counter, got " + v.type_name());
  return counter;
}

std::int64_t steps_per_evaluation(const core::DictPtr& aux) {
  const Value v = aux_entry(aux, "comparison_function_iterations");
  if (v.is_none()) return 1;
  if (!v.is_int() && !v.is_bool())
    throw core::TypeError("aux entry 'comparison_function_iterations' must be a whole number, got " + v.type_name());
  const std::int64_t k = v.as_int();
  if (k < 0) throw core::ValueError("aux entry 'comparison_function_iterations' must not be negative");
  return k;
}

void write_progress(const core::DictPtr& aux, const Progress_Counter& counter) {
  const Value f_out = aux_entry(aux, "f_out");
  if (f_out.is_none()) return;
  if (!f_out.is_object()) throw core::TypeError("aux entry 'f_out' must be a text stream, got " + f_out.type_name());
  core::Object& stream = *f_out.as_object();
  core::CallArgs text;
  text.positional.emplace_back(fitting_progress_line(counter.n(), counter.total()));
  stream.call_method("write", text);
  stream.call_method("flush", core::CallArgs{});
}

FitParametersPtr snapshot(const Fit_Parameters& parameters) {
  auto copy = std::dynamic_pointer_cast<Fit_Parameters>(parameters.clone());
  if (!copy) throw core::RuntimeError("a copy of the fit parameters is not a fit parameter collection");
  copy->set_ref_sample(parameters.ref_sample());
  return copy;
}

// ---------------------------------------------------------------- parallel epochs
//
// The evaluations of an epoch run on OpenMP worker threads, each displaced
// evaluation on its own deep copy of the samples (devices with their records)
// and of the fit parameters, the baseline on the caller's own objects, which
// no other thread touches once the copies are made. Every process-wide state
// an evaluation reaches is read-only by then or guarded (parameter-set
// registry, the kernel's per-thread scratch and buffer pool), and the kernel's
// own threads are off, so each evaluation runs on its thread alone.
//
// The results are those of the serial routine bit for bit: a simulation leaves
// a device as it found it except for values that every evaluation writes anew,
// so a copy taken at the start of the epoch simulates as the one device of the
// serial routine does after the evaluations before; and each differential
// vector is formed afterwards, on the calling thread, from the copy's records
// against the epoch's baseline, the same arithmetic as the serial routine's.
// Progress lines are written in iteration order once the epoch's evaluations
// are back.

// Switches the kernel's parallel mode off and puts the saved mode back when the
// routine returns, failure included.
class KernelThreadsOff {
 public:
  KernelThreadsOff() {
    if (!tarvik::is_loaded()) return;
    saved_ = tarvik::get_parallel_mode();
    tarvik::set_parallel_mode(Value(false));
    active_ = true;
  }
  KernelThreadsOff(const KernelThreadsOff&) = delete;
  KernelThreadsOff& operator=(const KernelThreadsOff&) = delete;
  ~KernelThreadsOff() {
    if (!active_) return;
    try {
      tarvik::set_parallel_mode(saved_);
    } catch (...) {
      // Storing a truth value does not fail; a destructor must not throw either way.
    }
  }

 private:
  Value saved_;
  bool active_ = false;
};

// Worker threads for an epoch of that many evaluations: the processor count
// (OMP_NUM_THREADS sets it), at most one per evaluation.
int worker_count(std::int64_t evaluations) {
  static const int processors = std::max(1, omp_get_max_threads());
  return static_cast<int>(std::min<std::int64_t>(processors, std::max<std::int64_t>(1, evaluations)));
}

// The aux map of one evaluation of a parallel epoch: everything but the
// progress counter and the stream, so no progress is reported from a worker.
core::DictPtr worker_aux(const core::DictPtr& aux) {
  auto copy = core::make_dict();
  for (const auto& [key, value] : aux->entries)
    if (!(key == Value("pbar") || key == Value("f_out"))) copy->entries.emplace_back(key, value);
  return copy;
}

// A worker's own copies of the samples and of the fit parameters.
struct WorkerCopy {
  Value samples;
  FitParametersPtr parameters;
  MeasurementList records;
  core::DictPtr aux;
};

WorkerCopy worker_copy(const Value& samples, const Fit_Parameters& parameters, const core::DictPtr& aux) {
  const std::vector<DevicePtr> devices = sample_devices(samples);
  std::vector<DevicePtr> copies;
  for (const DevicePtr& d : devices) {
    auto c = std::dynamic_pointer_cast<Device>(d->clone());
    if (!c) throw core::RuntimeError("a copy of a measurement sample is not a device");
    copies.push_back(std::move(c));
  }
  WorkerCopy w;
  if (samples.is_list() || samples.is_tuple()) {
    std::vector<Value> items(copies.begin(), copies.end());
    w.samples = samples.is_list() ? Value(core::make_list(std::move(items))) : Value(core::make_tuple(std::move(items)));
  } else {
    w.samples = Value(copies.front());
  }
  w.parameters = std::dynamic_pointer_cast<Fit_Parameters>(parameters.clone());
  if (!w.parameters) throw core::RuntimeError("a copy of the fit parameters is not a fit parameter collection");
  const DevicePtr ref = parameters.ref_sample();
  DevicePtr ref_copy;
  for (std::size_t k = 0; k < devices.size() && !ref_copy; ++k)
    if (devices[k] == ref) ref_copy = copies[k];
  if (!ref_copy && ref) {
    ref_copy = std::dynamic_pointer_cast<Device>(ref->clone());
    if (!ref_copy) throw core::RuntimeError("a copy of the fitted device is not a device");
  }
  w.parameters->set_ref_sample(ref_copy);
  w.records = collate_device_measurements(copies);
  w.aux = worker_aux(aux);
  return w;
}

// The differential vector of a displaced evaluation: its records against the
// baseline that evaluation 0 left on the caller's records.
std::vector<double> differential_against(const MeasurementList& copies, const MeasurementList& records) {
  if (copies.size() != records.size())
    throw core::RuntimeError("a worker's copy of the samples holds " + std::to_string(copies.size()) +
                             " records instead of " + std::to_string(records.size()));
  for (std::size_t r = 0; r < records.size(); ++r)
    copies[r]->fields().set("simulated_key_parameters_baseline",
                            Value(std::make_shared<core::Dict>(*records[r]->simulated_key_parameters_baseline())));
  return get_measurements_differential_vector(copies);
}

// One epoch's evaluations 0 to n on `threads` worker threads. Returns the
// outputs in iteration order with the differential vectors formed as above;
// the first failure in iteration order is rethrown after the progress of the
// evaluations before it has been reported, as the serial routine would have.
std::vector<Comparison_Output> parallel_epoch(std::int64_t n, const Value& samples,
                                              const FitParametersPtr& fit_parameters,
                                              const Routine_Functions& functions, const core::DictPtr& aux,
                                              const MeasurementList& records, int threads) {
  const auto k = static_cast<std::size_t>(n + 1);
  std::vector<WorkerCopy> copies(k);
  std::vector<std::optional<Comparison_Output>> outputs(k);
  std::vector<std::exception_ptr> errors(k);
  const core::DictPtr baseline_aux = worker_aux(aux);
  const auto count = static_cast<std::int64_t>(k);
#pragma omp parallel num_threads(threads)
  {
    // The copies are made first: after this loop's barrier no thread reads the
    // caller's objects but the one that runs evaluation 0 on them.
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t i = 1; i < count; ++i) {
      try {
        copies[static_cast<std::size_t>(i)] = worker_copy(samples, *fit_parameters, aux);
      } catch (...) {
        errors[static_cast<std::size_t>(i)] = std::current_exception();
      }
    }
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t i = 0; i < count; ++i) {
      const auto u = static_cast<std::size_t>(i);
      if (errors[u]) continue;
      try {
        if (i == 0) {
          outputs[u] = construct_M(0, samples, fit_parameters, functions, baseline_aux);
        } else {
          WorkerCopy& w = copies[u];
          outputs[u] = construct_M(i, w.samples, w.parameters, functions, w.aux);
        }
      } catch (...) {
        errors[u] = std::current_exception();
      }
    }
  }
  // As after the serial evaluations: the last enabled parameter is marked displaced.
  fit_parameters->set_differential(n - 1);

  const std::shared_ptr<Progress_Counter> counter = counter_of(aux);
  const std::int64_t steps = steps_per_evaluation(aux);
  std::vector<Comparison_Output> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    // Without records the comparison function's own vector is all there is.
    if (i > 0 && !records.empty())
      outputs[i]->differential_vector = differential_against(copies[i].records, records);
    out.push_back(std::move(*outputs[i]));
    if (counter) {
      counter->update(steps);
      write_progress(aux, *counter);
    }
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ progress

const core::ClassInfo& Progress_Counter::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "Quarnel.data_fitting";
    c.qualname = "Progress_Counter";
    c.fields.set("n", {[](const core::Object& o) { return Value(static_cast<const Progress_Counter&>(o).n()); }, {}});
    c.fields.set("total",
                 {[](const core::Object& o) { return Value(static_cast<const Progress_Counter&>(o).total()); }, {}});
    c.methods.set("update", {{{{"n", Value(1), false}}, false}, [](core::Object& o, core::BoundArgs& a) {
                               static_cast<Progress_Counter&>(o).update(a[0].as_int());
                               return Value();
                             }});
    c.methods.set("close", {{}, [](core::Object& o, core::BoundArgs&) {
                              static_cast<Progress_Counter&>(o).close();
                              return Value();
                            }});
    return c;
  }();
  return info;
}

std::shared_ptr<Progress_Counter> Progress_Counter::create(std::int64_t total, std::ostream* bar_stream) {
  auto c = std::shared_ptr<Progress_Counter>(new Progress_Counter());
  c->total_ = total;
  if (bar_stream) c->bar_ = std::make_unique<core::ProgressBar>(total, "Calibrating", bar_stream);
  return c;
}

void Progress_Counter::update(std::int64_t steps) {
  if (closed_) return;
  n_ += steps;
  if (bar_) bar_->update(steps);
}

void Progress_Counter::close() {
  if (closed_) return;
  closed_ = true;
  if (bar_) bar_->close();
}

const core::ClassInfo& Text_Stream::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "Quarnel.data_fitting";
    c.qualname = "Text_Stream";
    c.methods.set("write", {{{{"text", std::nullopt, false}}, false}, [](core::Object& o, core::BoundArgs& a) {
                              const std::string& text = a[0].as_str();
                              static_cast<Text_Stream&>(o).write(text);
                              return Value(static_cast<std::int64_t>(text.size()));
                            }});
    c.methods.set("flush", {{}, [](core::Object& o, core::BoundArgs&) {
                              static_cast<Text_Stream&>(o).flush();
                              return Value();
                            }});
    return c;
  }();
  return info;
}

std::shared_ptr<Text_Stream> Text_Stream::create(std::function<void(std::string_view)> write,
                                                 std::function<void()> flush) {
  auto s = std::shared_ptr<Text_Stream>(new Text_Stream());
  s->write_ = std::move(write);
  s->flush_ = std::move(flush);
  return s;
}

std::string fitting_progress_line(std::int64_t n, std::int64_t total) {
  return "STATUS:Fitting progress: " + std::to_string(n) + " of " + std::to_string(total) + "\n";
}

// ------------------------------------------------------------------ routine

Routine_Functions Routine_Functions::standard() {
  Routine_Functions f;
  f.comparison_function = [](const FitParametersPtr& p, const Value& samples, const core::DictPtr& aux) {
    return compare_experiments_to_simulations(p, samples, aux);
  };
  f.update_function = [](const Eigen::MatrixXd& M, const Eigen::VectorXd& Y, Fit_Parameters& p,
                         const core::DictPtr& aux) { linear_regression(M, Y, p, aux); };
  return f;
}

double rms_of(const std::vector<double>& v) {
  if (v.empty()) return kNaN;
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum / static_cast<double>(v.size()));
}

Comparison_Output construct_M(std::int64_t iteration, const Value& samples, const FitParametersPtr& fit_parameters,
                              const Routine_Functions& functions, const core::DictPtr& aux) {
  if (!fit_parameters) throw core::ValueError("construct_M needs fit parameters");
  if (!functions.comparison_function) throw core::ValueError("the fit has no comparison function");
  fit_parameters->set_differential(iteration - 1);
  const std::shared_ptr<Progress_Counter> counter = counter_of(aux);
  const std::int64_t before = counter ? counter->n() : 0;
  Comparison_Output out = functions.comparison_function(fit_parameters, samples, aux);
  if (counter) {
    if (counter->n() == before) counter->update(steps_per_evaluation(aux));
    write_progress(aux, *counter);
  }
  return out;
}

Fit_Routine_Result fit_routine(const Value& samples, const FitParametersPtr& fit_parameters,
                               const Routine_Functions& functions, const std::shared_ptr<FitDashboardLink>& fit_dashboard,
                               core::DictPtr aux, std::int64_t num_of_epochs, bool enable_pbar, bool parallel) {
  if (!fit_parameters) throw core::ValueError("fit_routine needs fit parameters");
  if (!functions.comparison_function) throw core::ValueError("the fit has no comparison function");
  if (!functions.update_function) throw core::ValueError("the fit has no update function");
  const std::int64_t E = num_of_epochs;
  if (!aux) aux = core::make_dict();
  const std::int64_t n = static_cast<std::int64_t>(fit_parameters->num_of_enabled_parameters());
  // One worker thread would only add the copying: the routine then runs serially.
  const int threads = parallel && !omp_in_parallel() ? worker_count(n + 1) : 1;
  std::optional<KernelThreadsOff> kernel_threads_off;
  if (parallel) kernel_threads_off.emplace();

  if (functions.initial_guess) functions.initial_guess(fit_parameters, samples, aux);
  const MeasurementList records = collate_device_measurements(sample_devices(samples));

  const bool use_dashboard = fit_dashboard && E > 0;
  std::vector<double> rms_list;  // this fit's history: decides the best epoch
  std::shared_ptr<std::vector<double>> shown;  // the dashboard's history (every record)
  if (use_dashboard) {
    shown = fit_dashboard->RMS_errors();
    if (!shown) {
      shown = std::make_shared<std::vector<double>>();
      fit_dashboard->set_RMS_errors(shown);
      fit_dashboard->set_measurements(records);
    }
  } else {
    shown = std::make_shared<std::vector<double>>();
  }
  auto close_dashboard = [&] {
    if (fit_dashboard) fit_dashboard->close();
  };
  const bool silent = aux_entry(aux, "silent_mode").truthy();

  if (!aux->contains(Value("comparison_function_iterations")))
    aux->set(Value("comparison_function_iterations"), Value(std::int64_t{1}));
  const std::int64_t steps = steps_per_evaluation(aux);
  const std::int64_t total = (E >= 1 ? (E - 1) * (n + 1) + 1 : n + 1) * steps;

  std::shared_ptr<Progress_Counter> counter = counter_of(aux);
  const bool outer_loop = counter != nullptr;
  if (!outer_loop) {
    const bool bar = aux_entry(aux, "f_out").is_none() && enable_pbar;
    counter = Progress_Counter::create(total, bar ? &std::cerr : nullptr);
    aux->set(Value("pbar"), Value(counter));
  }

  std::vector<std::pair<FitParametersPtr, Comparison_Output>> epochs;
  const std::int64_t epoch_count = std::max<std::int64_t>(1, E);
  for (std::int64_t epoch = 0; epoch < epoch_count; ++epoch) {
    Eigen::VectorXd Y;
    std::vector<std::vector<double>> columns;
    // The last epoch needs its baseline alone, which runs on the calling thread.
    std::vector<Comparison_Output> evaluated;
    if (threads > 1 && epoch != E - 1)
      evaluated = parallel_epoch(n, samples, fit_parameters, functions, aux, records, threads);
    for (std::int64_t iteration = 0; iteration <= n; ++iteration) {
      Comparison_Output out = evaluated.empty() ? construct_M(iteration, samples, fit_parameters, functions, aux)
                                                : std::move(evaluated[static_cast<std::size_t>(iteration)]);
      if (iteration > 0) {
        if (!out.differential_vector)
          throw core::ValueError("the comparison function gave no differential vector for parameter " +
                                 std::to_string(iteration));
        columns.push_back(*out.differential_vector);
        continue;
      }
      // The baseline of this epoch.
      if (!out.error_vector) throw core::ValueError("the comparison function gave no error vector for the baseline");
      const std::vector<double>& y = *out.error_vector;
      Y = Eigen::Map<const Eigen::VectorXd>(y.data(), static_cast<Eigen::Index>(y.size()));
      rms_list.push_back(rms_of(y));
      shown->push_back(rms_of(get_measurements_error_vector(records, MeasurementSelection::all())));
      epochs.emplace_back(snapshot(*fit_parameters), out);
      if (use_dashboard && !silent) fit_dashboard->plot();

      if (epoch == E - 1) {
        if (outer_loop) {
          close_dashboard();
          return {std::move(out), std::nullopt};
        }
        // The best epoch: the smallest RMS, the earliest on ties (NaN never wins).
        std::size_t best = 0;
        for (std::size_t k = 1; k < rms_list.size(); ++k)
          if (rms_list[k] < rms_list[best] || (std::isnan(rms_list[best]) && !std::isnan(rms_list[k]))) best = k;
        rms_list.back() = rms_list[best];
        const std::size_t offset = static_cast<std::size_t>(E) - best;  // counted back from the end
        if (shown->size() >= offset) shown->back() = (*shown)[shown->size() - offset];

        const FitParametersPtr& best_copy = epochs[best].first;
        best_copy->set_differential(-1);
        functions.comparison_function(best_copy, samples, aux);  // re-simulates with the best values
        if (use_dashboard && !silent) fit_dashboard->plot();
        std::vector<double> values;
        for (const auto& p : best_copy->parameters()) values.push_back(p->value());
        if (values.size() != fit_parameters->num_of_parameters())
          throw core::ValueError("the best epoch's parameters do not match the fitted collection");
        fit_parameters->set("value", values, std::nullopt, false);  // clamped into the hard bounds
        fit_parameters->set_differential(-1);
        counter->close();
        close_dashboard();
        return {epochs[best].second, std::nullopt};
      }
    }

    const Eigen::Index rows = Y.size();
    Eigen::MatrixXd M(rows, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t j = 0; j < columns.size(); ++j) {
      if (static_cast<Eigen::Index>(columns[j].size()) != rows)
        throw core::ValueError("the differential vector of parameter " + std::to_string(j + 1) + " has " +
                               std::to_string(columns[j].size()) + " entries but the error vector has " +
                               std::to_string(rows));
      M.col(static_cast<Eigen::Index>(j)) =
          Eigen::Map<const Eigen::VectorXd>(columns[j].data(), static_cast<Eigen::Index>(columns[j].size()));
    }

    if (E == 0) {
      if (!outer_loop) counter->close();
      close_dashboard();
      return {std::nullopt, Fit_Sensitivity{std::move(M), std::move(Y), fit_parameters, aux}};
    }

    if (epoch == E - 2 && !outer_loop) {
      // Uncertainties in physical units; a failure leaves the previous entries.
      try {
        const UncertaintyResult u = uncertainty_analysis(M, Y);
        const std::vector<FitParameterPtr> enabled = fit_parameters->select();
        if (u.error.size() == enabled.size() && u.resolution.size() == enabled.size()) {
          std::vector<std::pair<double, double>> converted;
          for (std::size_t j = 0; j < enabled.size(); ++j) {
            const double v = enabled[j]->value();
            const double d = enabled[j]->d_value();
            const double scale = enabled[j]->is_log() ? std::pow(10.0, v) * (std::pow(10.0, d) - 1.0) : d;
            converted.emplace_back(u.error[j] * scale, u.resolution[j] * scale);
          }
          for (std::size_t j = 0; j < enabled.size(); ++j) {
            enabled[j]->aux()->set(Value("error"), converted[j].first);
            enabled[j]->aux()->set(Value("resolution"), converted[j].second);
          }
        }
      } catch (const core::ConnectionError&) {
        throw;
      } catch (const std::exception&) {
      }
    }

    fit_parameters->set_differential(-1);
    for (const MeasurementPtr& record : records)
      record->fields().set("simulated_key_parameters_baseline", Value(core::make_dict()));
    functions.update_function(M, Y, *fit_parameters, aux);
    if (functions.post_update_function) functions.post_update_function(*fit_parameters);
  }
  // A negative epoch count: one round of evaluations and one update.
  if (!outer_loop) counter->close();
  close_dashboard();
  return {};
}

}  // namespace quarnel
