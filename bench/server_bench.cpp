// Statement parsing and the text forms of large values, at the sizes of the
// faults clients met: 100,000 keyword arguments in one call, and the text of
// an optical run's results in an error reply.
#include <benchmark/benchmark.h>

#include <string>

#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "server/statements.hpp"

namespace {

std::string call_with_keywords(std::int64_t n) {
  std::string s = "t = planar_surface(";
  for (std::int64_t i = 0; i < n; ++i) s += (i ? ", k" : "k") + std::to_string(i) + "=" + std::to_string(i);
  return s + ")";
}

// Parsing grows linearly with the number of keywords.
void BM_ParseKeywordArguments(benchmark::State& state) {
  const std::string text = call_with_keywords(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(server::parse_statement(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseKeywordArguments)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The text of ten arrays of 181 x 30 x 30 numbers, as a key error shows them.
void BM_ReprOfLargeArrays(benchmark::State& state) {
  auto list = core::make_list();
  for (int i = 0; i < 10; ++i)
    list->items.emplace_back(std::make_shared<core::NDArray>(core::DType::Float64, core::NDArray::Shape{181, 30, 30}));
  const core::Value v(list);
  std::size_t length = 0;
  for (auto _ : state) length = core::repr(v).size();
  state.counters["characters"] = static_cast<double>(length);
}
BENCHMARK(BM_ReprOfLargeArrays)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
