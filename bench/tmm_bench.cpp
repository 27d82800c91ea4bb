// Throughput of the vectorised transfer-matrix core on the flat entry axis of
// a lookup table: 181 wavelengths (300 nm to 1200 nm) x 1000 angles.
//
//   bench_tmm --benchmark_filter=CohTmm        coh_tmm, s and p, by layer count
//   bench_tmm --benchmark_filter=LookupTable   both sides, s and p, with the
//                                              per-layer absorptance and the
//                                              profile coefficients
// The second argument is the thread count (0 = every free core).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"

namespace {

using namespace lumivar::tmm;

constexpr std::size_t kWavelengths = 181;
constexpr std::size_t kAngles = 1000;

struct Stack {
  CTable n;
  std::vector<double> d;
  std::vector<cd> th;
  std::vector<double> lam;
};

// Air | `layers` films | silicon-like substrate; films cycle through a
// low-index, a high-index and a weakly absorbing material with dispersion.
Stack make_stack(std::size_t layers) {
  const std::size_t N = kWavelengths * kAngles;
  const std::size_t L = layers + 2;
  Stack s;
  s.n = CTable(L, N);
  s.d.assign(L, INFINITY);
  for (std::size_t i = 1; i <= layers; ++i) s.d[i] = 40.0 + 25.0 * static_cast<double>(i % 4);
  s.th.resize(N);
  s.lam.resize(N);
  for (std::size_t a = 0; a < kAngles; ++a) {
    const double angle = (std::numbers::pi / 2 - 0.001) * static_cast<double>(a) / (kAngles - 1);
    for (std::size_t w = 0; w < kWavelengths; ++w) {
      const std::size_t e = a * kWavelengths + w;
      const double lam = 300.0 + 5.0 * static_cast<double>(w);
      s.th[e] = angle;
      s.lam[e] = lam;
      const double x = 500.0 / lam;
      s.n(0, e) = 1.0;
      for (std::size_t i = 1; i <= layers; ++i) {
        switch (i % 3) {
          case 1: s.n(i, e) = cd(1.38 + 0.01 * x, 0.0); break;
          case 2: s.n(i, e) = cd(2.0 + 0.1 * x * x, 1e-4 * x); break;
          default: s.n(i, e) = cd(2.5 + 0.4 * x, 0.3 * x * x * x); break;
        }
      }
      s.n(L - 1, e) = cd(3.5 + 0.6 * x * x, 0.5 * std::pow(x, 4));
    }
  }
  return s;
}

void BM_CohTmm(benchmark::State& state) {
  const Stack s = make_stack(static_cast<std::size_t>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    for (const char* pol : {"s", "p"}) {
      CohTmmResult r = coh_tmm(pol, s.n, s.d, s.th, s.lam, true, {}, {}, threads);
      benchmark::DoNotOptimize(r.R.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(s.th.size()));
}

// One lookup table's optics: front and rear side, s and p, with absorptance
// per layer and the analytic profile coefficients of every layer.
void BM_LookupTable(benchmark::State& state) {
  const Stack s = make_stack(3);
  const int threads = static_cast<int>(state.range(0));
  std::vector<std::size_t> layers{1, 2, 3};
  for (auto _ : state) {
    for (const char* pol : {"s", "p"}) {
      for (int side = 0; side < 2; ++side) {
        CohTmmResult r = side == 0 ? coh_tmm(pol, s.n, s.d, s.th, s.lam, true, {}, {}, threads)
                                   : coh_tmm_reverse(pol, s.n, s.d, s.th, s.lam, threads);
        RTable A = absorp_in_each_layer(r, threads);
        AbsorpAnalyticFn f;
        f.fill_in(r, layers);
        PositionResolved at0 = position_resolved(1, 0.0, r, threads);
        benchmark::DoNotOptimize(A.data().data());
        benchmark::DoNotOptimize(f.A1.data().data());
        benchmark::DoNotOptimize(at0.absor.data().data());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 4 * static_cast<std::int64_t>(s.th.size()));
}

}  // namespace

BENCHMARK(BM_CohTmm)
    ->ArgsProduct({{0, 1, 3, 8}, {1, 0}})
    ->ArgNames({"layers", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LookupTable)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
