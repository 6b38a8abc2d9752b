// Conversion traffic and memoized rearrangement prices between 1472-tile layouts of the SigLIP
// MLP's hidden activation (4 x 729 tokens by 4304), as the planner asks for them.
#include <benchmark/benchmark.h>

#include "vez_codegen/cost/memoized_cost_model.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/estimate/conversion_traffic.hpp"

namespace {

using vez_codegen::mid::Layout;
using vez_codegen::mid::Precision;
using vez_codegen::mid::TensorShape;

const TensorShape hidden{{4 * 729, 4304}};
constexpr std::uint16_t tiles = 1472;

// The first dense layer's output grid (23 row groups by 64 column groups) and the row split of
// the second layer's left operand.
const Layout output_grid = Layout::amp_output_grid(64, tiles, 23, 64, false);
const Layout left_rows = Layout::amp_left(64, tiles);
const Layout right_columns = Layout::amp_right(64, tiles);

void BM_ConversionTraffic(benchmark::State& state, const Layout& from, const Layout& to) {
  for (auto _ : state) {
    auto traffic = vez_codegen::estimate::conversion_traffic(hidden, Precision::F16, from, to);
    benchmark::DoNotOptimize(traffic);
  }
}
BENCHMARK_CAPTURE(BM_ConversionTraffic, grid_to_rows, output_grid, left_rows)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConversionTraffic, rows_to_columns, left_rows, right_columns)->Unit(benchmark::kMicrosecond);

void BM_MemoizedRearrangementCost(benchmark::State& state) {
  const vez_codegen::cost::Vez21CostModel inner;
  const vez_codegen::cost::MemoizedCostModel memoized(inner, tiles);
  benchmark::DoNotOptimize(memoized.rearrangement_cost(hidden, Precision::F16, output_grid, left_rows));
  for (auto _ : state) {
    auto cost = memoized.rearrangement_cost(hidden, Precision::F16, output_grid, left_rows);
    benchmark::DoNotOptimize(cost);
  }
}
BENCHMARK(BM_MemoizedRearrangementCost)->Unit(benchmark::kNanosecond);

void BM_RearrangementCostFirstCall(benchmark::State& state) {
  const vez_codegen::cost::Vez21CostModel inner;
  for (auto _ : state) {
    const vez_codegen::cost::MemoizedCostModel memoized(inner, tiles);
    auto cost = memoized.rearrangement_cost(hidden, Precision::F16, output_grid, left_rows);
    benchmark::DoNotOptimize(cost);
  }
}
BENCHMARK(BM_RearrangementCostFirstCall)->Unit(benchmark::kMicrosecond);

}  // namespace
