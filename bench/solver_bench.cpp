// Solving circuit trees through the job heap and the kernel: a single cell, a
// 72-cell module, a 144-half-cell module and a string of 26 such modules, each with
// one kernel thread and with all of them.
//
//   build/bench_solver [--loaded] [--benchmark_filter=...]
//
// --loaded runs every benchmark on a busy machine: one busy-loop process per core, started
// before the first benchmark and stopped after the last one by the program itself.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/brannoc/brannoc_module.hpp"
#include "Quarnel/brannoc/iv_job_heap.hpp"
#include "Quarnel/circuit_model.hpp"
#include "core/threads.hpp"

namespace {

using namespace quarnel;

void load_once() {
  static bool loaded = false;
  if (loaded) return;
  set_brannoc_loader([](SettingsHost& host) {
    brannoc::load(host);
    brannoc::install_job_heap();
  });
  load_circuit_model(std::string(LUMIVAR_SOURCE_DIR) + "/parameters");
  loaded = true;
}

void set_parallel(bool on) { brannoc::module().solver_env_variables->set("_PARALLEL_MODE", on); }

// A small deterministic generator for the cell-to-cell mismatch.
struct Mismatch {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // Uniform in [1 - spread, 1 + spread].
  double factor(double spread) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
    return 1.0 + spread * (2.0 * u - 1.0);
  }
};

// A standard-style cell in total currents: photocurrent, two diodes, shunt, series resistance.
ComponentPtr cell(double IL_A, double I01, double scale = 1.0) {
  return series({parallel({IL(IL_A * scale), D(I01 * scale, 1), D(1e-9 * scale, 2), R(1000 / scale)}),
                 R(0.5 / scale)});
}

ComponentPtr mismatched_cell(Mismatch& m, double scale, bool shaded) {
  const double IL_A = 0.04 * m.factor(0.03) * (shaded ? 0.5 : 1.0);
  return cell(IL_A, 1e-13 * m.factor(0.05), scale);
}

ComponentPtr bypass() { return Drev(1e-9, 1, 0); }

// Three strings of 24 cells, one bypass diode per string; one cell half shaded.
ComponentPtr module72() {
  Mismatch m;
  std::vector<ComponentPtr> strings;
  for (int s = 0; s < 3; ++s) {
    std::vector<ComponentPtr> cells;
    for (int k = 0; k < 24; ++k) cells.push_back(mismatched_cell(m, 1.0, s == 1 && k == 5));
    strings.push_back(parallel({series(cells), bypass()}));
  }
  return series(strings);
}

// Three strings of two parallel half-strings of 24 half cells, one bypass diode per string.
ComponentPtr module144(std::uint64_t seed = 0) {
  Mismatch m;
  m.state += seed;
  std::vector<ComponentPtr> strings;
  for (int s = 0; s < 3; ++s) {
    std::vector<ComponentPtr> halves;
    for (int h = 0; h < 2; ++h) {
      std::vector<ComponentPtr> cells;
      for (int k = 0; k < 24; ++k) cells.push_back(mismatched_cell(m, 0.5, s == 1 && h == 0 && k == 5));
      halves.push_back(series(cells));
    }
    strings.push_back(parallel({halves[0], halves[1], bypass()}));
  }
  return series(strings);
}

ComponentPtr string26() {
  std::vector<ComponentPtr> modules;
  for (int k = 0; k < 26; ++k) modules.push_back(module144(static_cast<std::uint64_t>(k)));
  return series(modules);
}

ComponentPtr make(const std::string& which) {
  if (which == "cell") return cell(0.04, 1e-13);
  if (which == "module72") return module72();
  if (which == "module144") return module144();
  return string26();
}

// The label, and the threads the kernel found usable at the end of the run.
void label(benchmark::State& state, bool parallel) {
  state.SetLabel(parallel ? "all threads" : "1 thread");
  state.counters["usable"] = core::usable_threads();
}

void BM_build_IV(benchmark::State& state, const std::string& which, bool parallel) {
  load_once();
  set_parallel(parallel);
  ComponentPtr c = make(which);
  const bool small = which == "cell";
  for (auto _ : state) {
    if (!small) state.PauseTiming();
    c->null_all_IV();
    if (!small) state.ResumeTiming();
    c->build_IV();
    benchmark::DoNotOptimize(c->IV());
  }
  label(state, parallel);
}

brannoc::IV_Job_Heap& heap_of(const ComponentPtr& c) {
  return *dynamic_cast<brannoc::IV_Job_Heap*>(c->job_heap_ptr().get());
}

// The heap's top-down pass at a voltage near the maximum-power point, then refinement.
void BM_operating_point_refine(benchmark::State& state, const std::string& which, bool parallel) {
  load_once();
  set_parallel(parallel);
  ComponentPtr c = make(which);
  c->build_IV();
  const double V = 0.8 * c->IV()->V.back();
  for (auto _ : state) {
    heap_of(c).set_operating_point(V, std::nullopt);
    c->refine_IV();
  }
  label(state, parallel);
}

void BM_calc_uncertainty(benchmark::State& state, const std::string& which, bool parallel) {
  load_once();
  set_parallel(parallel);
  ComponentPtr c = make(which);
  c->build_IV();
  heap_of(c).set_operating_point(0.8 * c->IV()->V.back(), std::nullopt);
  c->refine_IV();
  for (auto _ : state) c->calc_uncertainty();
  label(state, parallel);
}

#define SOLVER_BENCH(fn, which)                                                         \
  BENCHMARK_CAPTURE(fn, which##_1thread, #which, false)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(fn, which##_threads, #which, true)->Unit(benchmark::kMicrosecond);

SOLVER_BENCH(BM_build_IV, cell)
SOLVER_BENCH(BM_build_IV, module72)
SOLVER_BENCH(BM_build_IV, module144)
SOLVER_BENCH(BM_build_IV, string26)
SOLVER_BENCH(BM_operating_point_refine, module72)
SOLVER_BENCH(BM_operating_point_refine, module144)
SOLVER_BENCH(BM_operating_point_refine, string26)
SOLVER_BENCH(BM_calc_uncertainty, module72)
SOLVER_BENCH(BM_calc_uncertainty, module144)
SOLVER_BENCH(BM_calc_uncertainty, string26)

// One busy-loop process per core, each ended when this program ends (even if it crashes).
class BusyMachine {
 public:
  BusyMachine() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long k = 0; k < cores; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
    std::cerr << "loaded: " << pids_.size() << " busy-loop processes on " << cores << " cores\n";
    sleep(1);  // let the scheduler spread them
  }
  ~BusyMachine() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char** argv) {
  bool loaded = false;
  int kept = 1;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--loaded") == 0)
      loaded = true;
    else
      argv[kept++] = argv[k];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::optional<BusyMachine> busy;
  if (loaded) busy.emplace();
  benchmark::AddCustomContext("machine", loaded ? "loaded (one busy loop per core)" : "as found");
  benchmark::RunSpecifiedBenchmarks();
  busy.reset();
  benchmark::Shutdown();
  return 0;
}
