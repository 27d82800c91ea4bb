#include "Quarnel/data_fitting_routine.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <semaphore>
#include <thread>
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
// The evaluations of an epoch run on worker threads: the baseline on the
// caller's own samples and parameters, every displaced evaluation on the
// private copies of the worker that takes it (deep copies of the devices with
// their records and of the fit parameters, made once per fit). While they run
// no other thread touches the caller's objects; every process-wide state an
// evaluation reaches is read-only by then or guarded (parameter-set registry,
// the kernel's per-thread scratch and buffer pool); the kernel's own threads
// are off, so each evaluation runs on its thread alone.
//
// The results are those of the serial routine bit for bit. A simulation leaves
// a device as it found it except for what every evaluation writes anew (the
// parameter values, the curves, the records' simulations), so a worker's copy
// simulates as the one device of the serial routine does after whatever
// evaluation came before; and each differential vector is formed afterwards,
// on the calling thread, from the copy's records against the epoch's baseline:
// the serial routine's arithmetic. Progress lines are written in iteration
// order once the epoch's evaluations are back.
//
// The workers are plain threads that sleep between epochs and take items from
// a shared count, not an OpenMP team: at the end of an OpenMP loop the idle
// threads spin, and on a shared machine, with one of them preempted, that made
// a parallel fit several times slower than a serial one.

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
// (OMP_NUM_THREADS sets it, as for the kernel), at most one per evaluation.
int worker_count(std::int64_t evaluations) {
  static const int processors = std::max(1, omp_get_max_threads());
  return static_cast<int>(std::min<std::int64_t>(processors, std::max<std::int64_t>(1, evaluations)));
}

// The calling thread and threads - 1 helpers; run() hands out the items of one
// batch, each to whichever worker is free, and returns when all are done.
// Between batches a helper polls until a millisecond after the batch is over,
// then sleeps on a semaphore of its own, so a batch wakes them all at once
// rather than one after the other through a shared lock.
class WorkerPool {
 public:
  using Task = std::function<void(int worker, std::size_t item)>;  // must not throw

  explicit WorkerPool(int threads) {
    const int helpers = std::max(0, threads - 1);
    for (int w = 0; w < helpers; ++w) starts_.push_back(std::make_unique<std::binary_semaphore>(0));
    try {
      for (int w = 0; w < helpers; ++w) helpers_.emplace_back([this, w] { serve(w); });
    } catch (...) {
      stop();
      throw;
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { stop(); }

  int size() const { return static_cast<int>(helpers_.size()) + 1; }

  void run(std::size_t items, const Task& task) {
    if (helpers_.empty()) {
      for (std::size_t i = 0; i < items; ++i) task(0, i);
      return;
    }
    // Published by the semaphores' release and acquire.
    task_ = &task;
    items_ = items;
    next_.store(0);
    busy_.store(static_cast<int>(helpers_.size()));
    batch_started_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    batch_.fetch_add(1);
    for (const auto& start : starts_) start->release();
    work(0);
    poll([this] { return busy_.load() == 0; });
    done_.acquire();
    task_ = nullptr;
    round_over_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }

 private:
  void work(int worker) {
    for (std::size_t item; (item = next_.fetch_add(1)) < items_;) (*task_)(worker, item);
  }
  // Polls, yielding the processor, until ready() holds or a millisecond has
  // passed: a thread that went to sleep can take milliseconds to be woken on a
  // virtual machine, longer than the pause between two rounds of a fit.
  template <class Ready>
  static void poll(const Ready& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  // Until the next batch is out, polls while the current one is still being
  // worked on and for a millisecond after it was over, then returns to sleep on
  // the semaphore. Counting the millisecond from the end of the batch rather
  // than from the helper's own last item keeps a helper that finished early
  // awake for the next round (one that had gone to sleep was woken a
  // millisecond or more late, and the others then took its items). A helper
  // polls for at most 10 ms in all, so long batches cost little processor time
  // on the helpers left idle.
  void wait_for_batch(std::uint64_t seen) const {
    const std::int64_t give_up = std::chrono::steady_clock::now().time_since_epoch().count() + 10 * kPollTicks;
    while (batch_.load() == seen && !stopping_.load()) {
      const std::int64_t over = round_over_.load();
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      const bool running = over < batch_started_.load();
      if ((!running && now - over >= kPollTicks) || now >= give_up) return;
      std::this_thread::yield();
    }
  }
  void serve(int helper) {
    std::uint64_t seen = 0;
    while (true) {
      wait_for_batch(seen);
      starts_[static_cast<std::size_t>(helper)]->acquire();
      seen = batch_.load();
      if (stopping_.load()) return;
      work(helper + 1);
      if (busy_.fetch_sub(1) == 1) done_.release();
    }
  }
  void stop() noexcept {
    stopping_.store(true);
    batch_.fetch_add(1);
    for (std::size_t w = 0; w < helpers_.size(); ++w) starts_[w]->release();
    for (std::thread& t : helpers_)
      if (t.joinable()) t.join();
  }

  std::vector<std::unique_ptr<std::binary_semaphore>> starts_;
  std::vector<std::thread> helpers_;
  std::binary_semaphore done_{0};
  const Task* task_ = nullptr;
  std::size_t items_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<int> busy_{0};
  std::atomic<std::uint64_t> batch_{0};
  std::atomic<bool> stopping_{false};
  // Clock ticks of the steady clock when the last batch was handed out and
  // when it was over.
  std::atomic<std::int64_t> batch_started_{0};
  std::atomic<std::int64_t> round_over_{0};
  static constexpr std::int64_t kPollTicks =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1)).count();
};

// Processor time of the calling thread so far, in seconds.
double thread_cpu_seconds() {
  timespec t{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0.0;
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The aux map of a worker: everything but the progress counter and the
// stream, so no progress is reported from a worker.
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

// What a displaced evaluation simulated: its records' simulated key
// parameters, kept before the worker's next evaluation replaces them.
std::vector<core::DictPtr> simulated_key_parameters_of(const MeasurementList& records) {
  std::vector<core::DictPtr> out;
  out.reserve(records.size());
  for (const MeasurementPtr& r : records) out.push_back(std::make_shared<core::Dict>(*r->simulated_key_parameters()));
  return out;
}

// The differential vector of a displaced evaluation: what it simulated against
// the baseline that evaluation 0 left on the caller's records, over the fit's
// selection of records, as get_measurements_differential_vector forms it.
std::vector<double> differential_against(const std::vector<core::DictPtr>& simulated, const MeasurementList& records) {
  if (simulated.size() != records.size())
    throw core::RuntimeError("a worker's copy of the samples holds " + std::to_string(simulated.size()) +
                             " records instead of " + std::to_string(records.size()));
  const MeasurementSelection selection = MeasurementSelection::fit_default();
  std::vector<double> out;
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (!selection.selects(*records[r])) continue;
    const std::vector<double> v =
        records[r]->get_diff_vector(*simulated[r], records[r]->simulated_key_parameters_baseline().get());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// The pool of a parallel fit and its workers' copies.
class ParallelEvaluations {
 public:
  ParallelEvaluations(int threads, const Value& samples, const FitParametersPtr& fit_parameters,
                      const Routine_Functions& functions, const core::DictPtr& aux, const MeasurementList& records)
      : pool_(threads),
        samples_(samples),
        fit_parameters_(fit_parameters),
        functions_(functions),
        aux_(aux),
        records_(records) {}

  // Evaluations 0 to n of one epoch, in iteration order, with the differential
  // vectors formed as above. The first failure in iteration order is rethrown
  // after the progress of the evaluations before it has been reported, as the
  // serial routine would have reported it.
  // False while the rounds after one that gained nothing from the workers run
  // on the calling thread (see epoch); the results are the same either way.
  bool worthwhile() {
    if (serial_rounds_ == 0) return true;
    --serial_rounds_;
    return false;
  }

  std::vector<Comparison_Output> epoch(std::int64_t n) {
    const auto k = static_cast<std::size_t>(n + 1);
    make_copies();
    // Each copy takes the parameters as the epoch starts: values, and whatever
    // an update hook may have changed besides (which are enabled, the steps).
    const std::vector<FitParameterPtr> current = fit_parameters_->parameters();
    for (WorkerCopy& w : copies_) {
      const std::vector<FitParameterPtr> own = w.parameters->parameters();
      if (own.size() != current.size())
        throw core::RuntimeError("a worker's copy of the fit parameters does not hold the fit's " +
                                 std::to_string(current.size()) + " parameters");
      for (std::size_t j = 0; j < own.size(); ++j) {
        own[j]->fields() = current[j]->fields();
        own[j]->fields().set("aux", Value(std::make_shared<core::Dict>(*current[j]->aux())));
      }
    }
    std::vector<std::optional<Comparison_Output>> outputs(k);
    std::vector<std::vector<core::DictPtr>> simulated(k);
    std::vector<std::exception_ptr> errors(k);
    const core::DictPtr baseline_aux = worker_aux(aux_);
    std::vector<double> cpu(k, 0.0);
    const auto started = std::chrono::steady_clock::now();
    pool_.run(k, [&](int worker, std::size_t i) {
      const double cpu_before = thread_cpu_seconds();
      struct CpuTime {
        double before;
        double& out;
        ~CpuTime() { out = thread_cpu_seconds() - before; }
      } cpu_time{cpu_before, cpu[i]};
      try {
        const auto iteration = static_cast<std::int64_t>(i);
        if (i == 0) {
          outputs[i] = construct_M(0, samples_, fit_parameters_, functions_, baseline_aux);
        } else {
          WorkerCopy& w = copies_[static_cast<std::size_t>(worker)];
          outputs[i] = construct_M(iteration, w.samples, w.parameters, functions_, w.aux);
          simulated[i] = simulated_key_parameters_of(w.records);
        }
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
    // As after the serial evaluations: the last enabled parameter is marked displaced.
    fit_parameters_->set_differential(n - 1);
    // One thread would have needed about the evaluations' processor time. A
    // round that took as long (the workers waited for processors the machine
    // did not have) sends the next three rounds to the calling thread alone, a
    // second such round the rest of the fit. The first round, whose workers
    // start cold, is not judged.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double one_thread = 0.0;
    for (double c : cpu) one_thread += c;
    if (rounds_++ > 0 && wall > 0.9 * one_thread)
      serial_rounds_ = ++losses_ >= 2 ? std::numeric_limits<int>::max() : kSerialRoundsAfterALoss;

    const std::shared_ptr<Progress_Counter> counter = counter_of(aux_);
    const std::int64_t steps = steps_per_evaluation(aux_);
    std::vector<Comparison_Output> out;
    out.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
      if (errors[i]) std::rethrow_exception(errors[i]);
      // The baseline is complete only now. Without records the comparison
      // function's own vector is all there is.
      if (i > 0 && !records_.empty()) outputs[i]->differential_vector = differential_against(simulated[i], records_);
      out.push_back(std::move(*outputs[i]));
      if (counter) {
        counter->update(steps);
        write_progress(aux_, *counter);
      }
    }
    return out;
  }

 private:
  // One set of copies per worker, made on the workers at the first epoch,
  // before any evaluation changes the caller's objects.
  void make_copies() {
    if (!copies_.empty()) return;
    copies_.resize(static_cast<std::size_t>(pool_.size()));
    std::vector<std::exception_ptr> errors(copies_.size());
    pool_.run(copies_.size(), [&](int, std::size_t w) {
      try {
        copies_[w] = worker_copy(samples_, *fit_parameters_, aux_);
      } catch (...) {
        errors[w] = std::current_exception();
      }
    });
    for (const auto& e : errors)
      if (e) {
        copies_.clear();
        std::rethrow_exception(e);
      }
  }

  WorkerPool pool_;
  const Value& samples_;
  const FitParametersPtr& fit_parameters_;
  const Routine_Functions& functions_;
  const core::DictPtr& aux_;
  const MeasurementList& records_;
  static constexpr int kSerialRoundsAfterALoss = 3;
  std::vector<WorkerCopy> copies_;
  int serial_rounds_ = 0;
  int rounds_ = 0;
  int losses_ = 0;
};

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
  const int threads = parallel ? worker_count(n + 1) : 1;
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

  std::optional<ParallelEvaluations> pool;
  if (threads > 1 && E != 1) pool.emplace(threads, samples, fit_parameters, functions, aux, records);

  std::vector<std::pair<FitParametersPtr, Comparison_Output>> epochs;
  const std::int64_t epoch_count = std::max<std::int64_t>(1, E);
  for (std::int64_t epoch = 0; epoch < epoch_count; ++epoch) {
    Eigen::VectorXd Y;
    std::vector<std::vector<double>> columns;
    // The last epoch needs its baseline alone, which runs on the calling thread.
    std::vector<Comparison_Output> evaluated;
    if (pool && epoch != E - 1 && pool->worthwhile()) evaluated = pool->epoch(n);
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
