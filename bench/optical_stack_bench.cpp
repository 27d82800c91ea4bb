// Lookup tables at the server's size: 181 wavelengths (300 .. 1200 nm),
// 1000 angles, both sides, s and p, detailed, with profile coefficients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "lumivar_lite/state.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"
#include "lumivar_lite/utilities.hpp"
#include "tests/optical_stack/stack_fixture.hpp"

namespace {

using namespace lumivar;

// The 181 wavelengths and 1000 angles set here are repeated as plain numbers in the entry count of
// run_table, so both places must change together.
std::shared_ptr<State> server_options() {
  auto o = std::make_shared<State>();
  std::vector<double> wl;
  for (int i = 0; i <= 180; ++i) wl.push_back((300.0 + 5.0 * i) * 1e-9);
  o->set_item("wavelength", array_value(wl));
  o->set_item("lookuptable_angles", 1000);
  o->set_item("detailed", true);
  return o;
}

// Thickness grows with the position while the index cycles through 1.5, 1.8 and 2.1, so
// neighbouring layers always differ. Layer 3, for example, has thickness 85 and index 1.5 again. A
// count of 0 gives an empty list, the bare surface of the sweep.
std::vector<core::Value> coating(std::size_t count) {
  std::vector<core::Value> layers;
  for (std::size_t i = 0; i < count; ++i)
    layers.push_back(stack_test::layer(40.0 + 15.0 * static_cast<double>(i),
                                       stack_test::material(1.5 + 0.3 * static_cast<double>(i % 3), 0.02, 1.4, 0.0)));
  return layers;
}

void run_table(benchmark::State& state, std::size_t n_layers, int threads) {
  auto opts = server_options();
  const auto layers = coating(n_layers);
  LookupTableSettings s;
  s.save = false;
  s.include_unpol = false;
  s.num_threads = threads;
  // Layers 1 and 2 exist only from two layers on, so the sweep's runs with 0 and 1 layers ask for
  // no profile. From 3 to 8 layers the profile work stays at two layers and only the stack grows.
  if (n_layers >= 2) s.prof_layers = {1, 2};
  const core::Value air(stack_test::material(1.0, 0.0)), si(stack_test::material(3.9, 0.01));
  const std::string folder = std::filesystem::temp_directory_path().string();
  for (auto _ : state) {
    TMMLookupTable t = make_TMM_lookuptable(layers, air, si, "bench_surface", *opts, folder, s);
    benchmark::DoNotOptimize(t);
  }
  // Entries of the angle-resolved calculation: 2 sides x 2 polarisations x 1000 x 181.
  const double entries = 4.0 * 1000 * 181;
  // The count is per table, 724,000 entries; the flag multiplies it by the iterations and divides
  // by the time. A table that takes 0.1 s shows as 7.24 million entries per second.
  state.counters["entries_per_s"] = benchmark::Counter(entries, benchmark::Counter::kIsIterationInvariantRate);
  // A request of 0 means the default, so the counter shows the resolved number instead of 0.
  state.counters["threads"] = threads > 0 ? threads : tmm::default_threads();
}

void BM_ServerTable_AllThreads(benchmark::State& state) { run_table(state, 3, 0); }
void BM_ServerTable_OneThread(benchmark::State& state) { run_table(state, 3, 1); }
void BM_LayerSweep_AllThreads(benchmark::State& state) { run_table(state, static_cast<std::size_t>(state.range(0)), 0); }
void BM_LayerSweep_OneThread(benchmark::State& state) { run_table(state, static_cast<std::size_t>(state.range(0)), 1); }

}  // namespace

BENCHMARK(BM_ServerTable_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerTable_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time counts here, since the work is spread over threads whose CPU time the calling thread
// does not show.
BENCHMARK(BM_LayerSweep_AllThreads)->Arg(0)->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerSweep_OneThread)->Arg(0)->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
