// The solar-cell fit of a measurement folder (light I-V at 1, 0.5 and 0.2 sun,
// a dark I-V and a Suns-Voc series of ten light currents; the folder of
// tests/data/fitting_commands): the starting estimate, the fit of 20 rounds of
// 8 parameters (172 evaluations) and both together, the evaluations on one
// thread (parallel:0) and those of a round on worker threads (parallel:1;
// min(processors, 9), OMP_NUM_THREADS sets the processors).
//
//   build/bench_fit [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "Quarnel/brannoc/brannoc_module.hpp"
#include "Quarnel/brannoc/iv_job_heap.hpp"
#include "Quarnel/circuit_model.hpp"
#include "Quarnel/data_fitting_routine.hpp"
#include "Quarnel/data_fitting_tandem_cell.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/measurement.hpp"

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
  load_device();
  load_measurement();
  load_data_fitting_tandem_cell();
  loaded = true;
}

SolarCellAnalysisOptions analysis_options(bool parallel) {
  SolarCellAnalysisOptions o;
  o.sample_info = SampleInfo{};
  o.sample_info->area = 2.0;
  o.sample_info->bottom_cell_thickness = 0.018;
  o.use_fit_dashboard = false;
  o.keywords.set("is_tandem", false);
  o.keywords.set("parallel", parallel);
  o.keywords.set("f_out", core::Value(Text_Stream::create([](std::string_view) {})));
  return o;
}

const std::string& folder() {
  static const std::string f = std::string(LUMIVAR_SOURCE_DIR) + "/tests/data/fitting_commands/cell";
  return f;
}

// The starting model alone (the estimate from the records' figures), which
// the analysis builds on the calling thread before the fit.
void BM_StartingModel(benchmark::State& state) {
  load_once();
  const MeasurementList records = get_measurements(folder());
  const SolarCellAnalysisOptions o = analysis_options(false);
  for (auto _ : state) benchmark::DoNotOptimize(solar_cell_starting_model(records, o).get());
}
BENCHMARK(BM_StartingModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fit alone: 20 rounds from the starting model, 172 evaluations.
void BM_SingleCellFit(benchmark::State& state) {
  load_once();
  SolarCellAnalysisOptions o = analysis_options(state.range(0) != 0);
  o.starting_guess = solar_cell_starting_model(get_measurements(folder()), o);
  for (auto _ : state) {
    state.PauseTiming();
    const MeasurementList records = get_measurements(folder());
    state.ResumeTiming();
    const Solar_Cell_Analysis r = analyze_solar_cell_measurements(records, o);
    benchmark::DoNotOptimize(r.fit->model.get());
  }
}
BENCHMARK(BM_SingleCellFit)->ArgName("parallel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What MAKESTARTINGGUESS runs: the starting model and the fit.
void BM_SingleCellAnalysis(benchmark::State& state) {
  load_once();
  const SolarCellAnalysisOptions o = analysis_options(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    const MeasurementList records = get_measurements(folder());
    state.ResumeTiming();
    const Solar_Cell_Analysis r = analyze_solar_cell_measurements(records, o);
    benchmark::DoNotOptimize(r.fit->model.get());
  }
}
BENCHMARK(BM_SingleCellAnalysis)->ArgName("parallel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
