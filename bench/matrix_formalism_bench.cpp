// Pass-by-pass multiplication of a planar-front, planar-rear 180 um silicon
// cell (75 nm coating on the front) over the server's 181 wavelengths and the
// default angle grid. Processing runs once, outside the timed loop. The
// arguments are the thread count (0 = every free core) and the load (1: one
// busy-loop process per core while the benchmark runs).
#include <benchmark/benchmark.h>

#include <omp.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/matrix_formalism/multiply_matrices.hpp"
#include "lumivar_lite/matrix_formalism/process_structure.hpp"
#include "lumivar_lite/options.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/utilities.hpp"
#include "../tests/support/materials.hpp"
#include "ray_tracing_busy_machine.hpp"

namespace {

using namespace lumivar;
using core::Value;

// What processing and multiplication have in common: calculate_RAT has to get the same structure,
// options and folder that process_structure was given.
struct Cell {
  std::shared_ptr<Structure> SC;
  std::shared_ptr<State> options;
  std::string folder;
};

// The static is initialised on the first call, so all thread and load combinations work on one
// processed cell and only the first of them waits for it.
Cell& cell() {
  static Cell c = [] {
    Cell out;
    auto si = std::make_shared<SimpleMaterial>();
    si->fields().set("n_path", std::string(LUMIVAR_TEST_DATA) + "/materials/Si_Green2008.csv");
    si->load_nk_data();
    // Builds one flat interface from a name and its coating layers; an empty list, as for the
    // rear, gives an uncoated one.
    const auto planar = [](const std::string& name, std::vector<Value> layers) {
      Keywords kw;
      kw.set("name", name);
      return std::make_shared<Interface>(Value("TMM"), Value(core::make_list(std::move(layers))),
                                         planar_surface().to_value(), Value(), true, kw);
    };
    const Value arc = std::make_shared<Layer>(Value(75e-9), Value(test_support::constant_material(2.0, 0.0)));
    Keywords kw;
    kw.set("incidence", Value(test_support::constant_material(1, 0)));
    kw.set("transmission", Value(test_support::constant_material(1, 0)));
    out.SC = std::make_shared<Structure>(
        Value(core::make_list({Value(planar("front", {arc})), Value(std::make_shared<BulkLayer>(Value(180e-6), Value(si))),
                               Value(planar("rear", {}))})),
        kw);
    out.options = std::make_shared<State>(*make_default_options());
    std::vector<double> wl;
    // Counting in whole nanometres keeps rounding errors from adding up, so 1200 is surely
    // reached: (1200 - 300) / 5 + 1 = 181 values.
    for (int n = 300; n <= 1200; n += 5) wl.push_back(n * 1e-9);
    out.options->set_item("wavelength", array_value(wl));
    out.options->set_item("only_incidence_angle", false);
    out.options->set_item("project_name", "bench_matrix_formalism");
    out.options->set_item("detailed", true);
    out.folder = (std::filesystem::temp_directory_path() / "bench_matrix_formalism").string();
    process_structure(*out.SC, *out.options, out.folder, true);
    return out;
  }();
  return c;
}

void BM_calculate_RAT(benchmark::State& state) {
  Cell& c = cell();
  const int threads = static_cast<int>(state.range(0));
  // Created after cell(), so the processing is not slowed by the busy processes. They run until
  // the function returns, and with a load of 0 none is started.
  const bench_support::BusyMachine load(state.range(1) != 0);
  std::ostringstream sink;
  // The old buffer is kept because std::cout must get it back before sink is destroyed; otherwise
  // later output would go to a dead buffer.
  auto* old = std::cout.rdbuf(sink.rdbuf());  // the scenario lines
  for (auto _ : state) {
    auto res = calculate_RAT(*c.SC, *c.options, c.folder, threads);
    benchmark::DoNotOptimize(res);
    // Emptied after each run so that the captured text does not grow with the number of
    // iterations.
    sink.str("");
  }
  std::cout.rdbuf(old);
  state.counters["threads"] = threads;
}

}  // namespace

// Four thread settings times two loads make eight runs. Real time is used because the CPU time of
// the calling thread would leave out the work of the other threads.
BENCHMARK(BM_calculate_RAT)
    ->ArgNames({"threads", "loaded"})
    ->ArgsProduct({{1, 4, omp_get_max_threads(), 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
