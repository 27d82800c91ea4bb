// Interface matrices of upright regular pyramids (54.74 degrees) under a
// two-layer coating (a dispersive high-index film over a low-index one, air
// above, a silicon-like substrate below), traced for every incoming bin.
//
//   bench_ray_tracing --benchmark_filter=RT/default   181 wavelengths (300 nm to 1200 nm),
//                                                     the default grid (50 polar bins per
//                                                     hemisphere: 351 incoming bins) and
//                                                     the default 300 lookup angles
//   bench_ray_tracing --benchmark_filter=RT/server    the server's grid: 30 polar bins
//                                                     (136 incoming bins), 1000 lookup angles
// The arguments are the thread count (0 = every free core, as the system
// runs; the machine's maximum forces the whole team) and the load (1:
// one busy-loop process per core while the benchmark runs). The lookup table
// is built once per configuration, outside the timing.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <map>
#include <memory>
#include <vector>

#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/options.hpp"
#include "lumivar_lite/ray_tracing/ray_tracing.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/utilities.hpp"
#include "ray_tracing_busy_machine.hpp"

namespace {

using namespace lumivar;

// n and k tabulated at 300 nm and 1200 nm, linear in between.
SimpleMaterialPtr material(double n_short, double n_long, double k_short, double k_long) {
  auto m = std::make_shared<SimpleMaterial>();
  auto table = [](double a, double b) {
    return std::make_shared<core::NDArray>(std::vector<double>{300e-9, 1200e-9, a, b}, core::NDArray::Shape{2, 2});
  };
  m->fields().set("n_data", core::Value(table(n_short, n_long)));
  m->fields().set("k_data", core::Value(table(k_short, k_long)));
  return m;
}

struct Setup {
  std::shared_ptr<default_options> opts = make_default_options();
  std::vector<core::Value> layers;
  core::Value air = core::Value(material(1, 1, 0, 0));
  core::Value si = core::Value(material(5.0, 3.6, 3.0, 0.0));
  TMMLookupTable table;
  core::Value group;

  Setup(std::int64_t n_theta_bins, std::int64_t lookup_angles) {
    std::vector<double> wl;
    for (int i = 0; i <= 180; ++i) wl.push_back((300.0 + 5.0 * i) * 1e-9);
    opts->set_item("wavelength", array_value(wl));
    opts->set_item("n_theta_bins", n_theta_bins);
    opts->set_item("lookuptable_angles", lookup_angles);
    opts->set_item("detailed", true);
    layers = {std::make_shared<Layer>(core::Value(75e-9), core::Value(material(2.1, 1.95, 0.02, 0.0))),
              std::make_shared<Layer>(core::Value(20e-9), core::Value(material(1.46, 1.45, 0.0, 0.0)))};
    LookupTableSettings ts;
    ts.save = false;
    ts.include_unpol = false;
    table = make_TMM_lookuptable(layers, air, si, "bench", *opts, "/tmp", ts);
    group = std::make_shared<RTgroup>(core::Value(core::make_list({regular_pyramids().to_value()})));
  }
};

Setup& setup(std::int64_t n_theta_bins, std::int64_t lookup_angles) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<Setup>> cache;
  auto& s = cache[{n_theta_bins, lookup_angles}];
  if (!s) s = std::make_unique<Setup>(n_theta_bins, lookup_angles);
  return *s;
}

void run(benchmark::State& state, std::int64_t n_theta_bins, std::int64_t lookup_angles) {
  Setup& s = setup(n_theta_bins, lookup_angles);
  RTSettings rs;
  rs.Fr_or_TMM = 1;
  rs.n_absorbing_layers = 2;
  rs.save = false;
  rs.overwrite = true;
  rs.analytical_approx = true;
  rs.lookuptable = &s.table;
  rs.num_threads = static_cast<int>(state.range(0));
  const bench_support::BusyMachine load(state.range(1) != 0);
  std::size_t stored = 0;
  for (auto _ : state) {
    State opts = *s.opts;  // a fresh grid every time, as structure processing has
    const InterfaceMatrixSet m = RT(s.group, s.air, s.si, "bench", opts, "/tmp", rs);
    stored = m.backscatter.nnz() + m.forwardscatter.nnz() + m.absorption.nnz();
    benchmark::DoNotOptimize(stored);
  }
  state.counters["stored_values"] = static_cast<double>(stored);
}

void RT_default(benchmark::State& state) { run(state, 50, 300); }
void RT_server(benchmark::State& state) { run(state, 30, 1000); }

}  // namespace

BENCHMARK(RT_default)
    ->Name("RT/default")
    ->ArgNames({"threads", "loaded"})
    ->ArgsProduct({{1, 0, omp_get_max_threads()}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(RT_server)
    ->Name("RT/server")
    ->ArgNames({"threads", "loaded"})
    ->ArgsProduct({{1, 0, omp_get_max_threads()}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
