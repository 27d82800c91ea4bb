// The sparse products of the pass-by-pass multiplication at the server's
// sizes: 181 wavelengths, 200 incoming bins, matrices about 10 % full.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "lumivar_lite/sparse_arrays.hpp"

namespace {

using lumivar::COO;
using lumivar::NDArray;

constexpr std::size_t kW = 181, kN = 200;

// The fixed seed makes each run use the same numbers. The first draw decides whether an element is
// filled and a second one gives its value. With fill 1.0 the first test always passes, because the
// draws stay below 1.
NDArray random_dense(lumivar::Shape shape, double fill, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  NDArray a(core::DType::Float64, shape);
  for (double& v : a.f64()) v = u(gen) < fill ? u(gen) : 0.0;
  return a;
}

// Built on first use and then shared. Of its 181 x 200 x 200 = 7.24 million elements, about
// 724,000 are stored.
const COO& stack_matrix() {
  static const COO m = COO::from_dense(random_dense({kW, kN, kN}, 0.1, 1));
  return m;
}

// The same values in shuffled order, so that they are not grouped by wavelength.
const COO& shuffled_stack_matrix() {
  static const COO m = [] {
    const COO& s = stack_matrix();
    std::vector<std::size_t> order(s.nnz());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    std::vector<std::vector<std::int64_t>> rows(3, std::vector<std::int64_t>(s.nnz()));
    std::vector<double> data(s.nnz());
    for (std::size_t c = 0; c < s.nnz(); ++c) {
      // The coordinates lie in one flat array, row after row, each nnz long. With nnz = 10 and
      // order[c] = 4, the three indices come from places 4, 14 and 24. Data uses the same
      // order[c], so each value keeps its own coordinates.
      for (std::size_t r = 0; r < 3; ++r) rows[r][c] = s.coords()[r * s.nnz() + order[c]];
      data[c] = s.data().f64()[order[c]];
    }
    return COO(rows, NDArray(data), s.shape());
  }();
  return m;
}

void BM_StackForm(benchmark::State& st) {
  const COO& m = stack_matrix();
  const NDArray v = random_dense({kW, kN}, 1.0, 3);
  for (auto _ : st) benchmark::DoNotOptimize(lumivar::einsum_stack_dense(m, v));
  st.counters["nnz"] = static_cast<double>(m.nnz());
}
BENCHMARK(BM_StackForm)->Unit(benchmark::kMicrosecond);

// Uses the same values and the same v as BM_StackForm, so a difference in time comes from the
// order of the entries alone.
void BM_StackFormShuffled(benchmark::State& st) {
  const COO& m = shuffled_stack_matrix();
  const NDArray v = random_dense({kW, kN}, 1.0, 3);
  for (auto _ : st) benchmark::DoNotOptimize(lumivar::einsum_stack_dense(m, v));
}
BENCHMARK(BM_StackFormShuffled)->Unit(benchmark::kMicrosecond);

// The same product through the general einsum: for each wavelength i, k is summed over the
// incoming bins.
void BM_StackFormAsCOO(benchmark::State& st) {
  const COO& m = stack_matrix();
  const NDArray v = random_dense({kW, kN}, 1.0, 3);
  for (auto _ : st) benchmark::DoNotOptimize(lumivar::einsum("ijk,ik->ij", {m, v}));
}
BENCHMARK(BM_StackFormAsCOO)->Unit(benchmark::kMicrosecond);

// Only the diagonals are given, 181 x 200 = 36,200 values in place of full 200 x 200 matrices.
void BM_DiagStackForm(benchmark::State& st) {
  const lumivar::DiagStack d(random_dense({kW, kN}, 1.0, 4));
  const NDArray v = random_dense({kW, kN}, 1.0, 3);
  for (auto _ : st) benchmark::DoNotOptimize(lumivar::einsum_stack_dense(d, v));
}
BENCHMARK(BM_DiagStackForm)->Unit(benchmark::kMicrosecond);

void BM_SharedForm(benchmark::State& st) {
  // A bin-reversal matrix: one 1 per column.
  std::vector<std::int64_t> rows(kN), cols(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    // 7 and 200 have no common factor, so each row is also hit exactly once: i = 28 gives 196 and
    // i = 29 gives 3. A kN divisible by 7 would repeat rows.
    rows[i] = static_cast<std::int64_t>((i * 7) % kN);
    cols[i] = static_cast<std::int64_t>(i);
  }
  const COO p({rows, cols}, NDArray(std::vector<double>(kN, 1.0)), lumivar::Shape{kN, kN});
  const NDArray v = random_dense({kW, kN}, 1.0, 3);
  for (auto _ : st) benchmark::DoNotOptimize(lumivar::einsum_shared_dense(p, v));
}
BENCHMARK(BM_SharedForm)->Unit(benchmark::kMicrosecond);

// About 4,000 stored values, some 20 times as many as the 200 of BM_SharedForm, with the same v.
void BM_SharedFormTenPercent(benchmark::State& st) {
  const COO p = COO::from_dense(random_dense({kN, kN}, 0.1, 5));
  const NDArray v = random_dense({kW, kN}, 1.0, 3);
  for (auto _ : st) benchmark::DoNotOptimize(lumivar::einsum_shared_dense(p, v));
}
BENCHMARK(BM_SharedFormTenPercent)->Unit(benchmark::kMicrosecond);

// Shape, fill and seed are those of stack_matrix, so this times the building of that matrix,
// without the random numbers.
void BM_FromDense(benchmark::State& st) {
  const NDArray d = random_dense({kW, kN, kN}, 0.1, 1);
  for (auto _ : st) benchmark::DoNotOptimize(COO::from_dense(d));
}
BENCHMARK(BM_FromDense)->Unit(benchmark::kMillisecond);

// Each iteration produces a full array of 7.24 million doubles, about 58 MB, so memory allocation
// and filling are part of the time.
void BM_Todense(benchmark::State& st) {
  const COO& m = stack_matrix();
  for (auto _ : st) benchmark::DoNotOptimize(m.todense());
}
BENCHMARK(BM_Todense)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
