// Benchmarks of the I-V kernel: element curves, a parallel combination with exactly evaluated
// diode and intrinsic children, a series string of 24 cell curves, and the thinning.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Quarnel/kernel/batch_driver.hpp"
#include "Quarnel/kernel/combination.hpp"
#include "Quarnel/kernel/element_curves.hpp"
#include "Quarnel/kernel/kernel_storage.hpp"
#include "Quarnel/kernel/remesh.hpp"
#include "tests/kernel/kernel_harness.hpp"

namespace qk = quarnel::kernel;
using kernel_test::Node;
using kernel_test::Tree;

namespace {

constexpr double kVT = 0.025693;

// Sets the tables and the charge that the kernel shares, so each benchmark with circuit elements
// calls it before building its tree. d and e are read pairwise, and the 5 must follow their
// length. They are static, so the pointers stay valid after the return.
void init_storage() {
  static const double d[] = {1e14, 1e15, 1e16, 1e17, 1e18};
  static const double e[] = {0.0005, 0.0012, 0.0031, 0.0080, 0.0190};
  qk::init_bgn_tables(d, e, 5);
  qk::init_kernel_q(1.602176634e-19);
}

// Element curves: one batch of diodes, intrinsic elements, resistors and sources.
void BM_ElementCurves(benchmark::State& state) {
  init_storage();
  const bool parallel = state.range(0) != 0;
  Tree t;
  std::vector<Node*> elems;
  // Four elements per round give 256 in the batch. The diodes' first argument runs from 1e-12 to
  // 6.4e-11, so no two of them are the same.
  for (int k = 0; k < 64; ++k) {
    elems.push_back(t.diode(1e-12 * (1 + k), 1.0, kVT));
    elems.push_back(t.intrinsic(1e15, kVT, 0.018, 9.65e9, false));
    elems.push_back(t.resistor(1e-3));
    elems.push_back(t.current_source(0.04));
  }
  qk::BatchSettings st;
  st.parallel = parallel;
  for (auto _ : state) benchmark::DoNotOptimize(t.run_batch(elems, st));
  // One item is one element curve, so the reported rate is curves per second and not batches per
  // second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(elems.size()));
}
BENCHMARK(BM_ElementCurves)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A parallel group of a source, two diodes, a shunt and an intrinsic diode.
void BM_ParallelCombination(benchmark::State& state) {
  init_storage();
  Tree t;
  Node* p = t.group(true, {t.current_source(0.04), t.diode(1e-12, 1, kVT), t.diode(1e-8, 2, kVT),
                           t.resistor(1e-3), t.intrinsic(1e15, kVT, 0.018, 9.65e9, false)});
  // The timed loop passes only the group to run_batch, so the whole tree is solved once
  // beforehand, outside the timing.
  t.solve(p, {});
  for (auto _ : state) benchmark::DoNotOptimize(t.run_batch({p}, {}));
  state.counters["points"] = static_cast<double>(p->V.size());
}
BENCHMARK(BM_ParallelCombination)->Unit(benchmark::kMicrosecond);

// A series string of 24 cell curves.
void BM_SeriesOf24Cells(benchmark::State& state) {
  init_storage();
  Tree t;
  std::vector<Node*> cells;
  for (int k = 0; k < 24; ++k) {
    // The source grows by 1e-4 per cell, from 0.04 to 0.0423, so the 24 curves differ and the
    // string is a mismatched one.
    Node* p = t.group(true, {t.current_source(0.04 + 1e-4 * k), t.diode(1e-12, 1, kVT),
                             t.diode(1e-8, 2, kVT), t.resistor(1e-3),
                             t.intrinsic(1e15, kVT, 0.018, 9.65e9, false)});
    cells.push_back(t.group(false, {p, t.resistor(2.0)}, qk::TYPE_CELL, 244.3));
  }
  // The first argument of group is true for a parallel group and false for a series one.
  Node* string = t.group(false, cells);
  t.solve(string, {});
  for (auto _ : state) benchmark::DoNotOptimize(t.run_batch({string}, {}));
  state.counters["points"] = static_cast<double>(string->V.size());
}
BENCHMARK(BM_SeriesOf24Cells)->Unit(benchmark::kMicrosecond);

// Thinning a 3000-point bent curve to about 300 points.
void BM_Remesh(benchmark::State& state) {
  const int n = 3000;
  std::vector<double> V0(n), I0(n);
  for (int i = 0; i < n; ++i) {
    V0[i] = -0.5 + 1.2 * i / (n - 1);
    I0[i] = -0.04 + 1e-12 * (std::exp(V0[i] / kVT) - 1.0) + 1e-3 * V0[i];
  }
  // The scratch struct holds bare pointers into these vectors, so they must keep their size and
  // outlive the loop.
  std::vector<double> V(n), I(n), turn(n), window(n);
  std::vector<int32_t> keep(n);
  const qk::RemeshScratch sc{turn.data(), window.data(), keep.data(), n};
  int32_t count = 0;
  for (auto _ : state) {
    V = V0;
    I = I0;
    count = n;
    qk::remesh_by_turning(0, 0, 1, false, 300, 0, V.data(), I.data(), &count, 0.005, 0.008726638, sc);
    benchmark::DoNotOptimize(count);
  }
  state.counters["kept"] = count;
}
BENCHMARK(BM_Remesh)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
