// The host side of the GEMM smoke workload on the whole card: making the one-hot left operand and
// the patterned weights, and checking every element of the 1472 x 94208 output.
#include <benchmark/benchmark.h>

#include "tovarin/binding_data.hpp"
#include "tovarin/smoke_checks.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"

namespace {

constexpr std::uint16_t tiles = 1472;

vez_package::Binding binding(std::string name, std::uint64_t bytes_each) {
  vez_package::Binding b{.name = std::move(name)};
  for (std::uint32_t k = 0; k < tiles; ++k) b.slices.push_back({.tile = k, .offset = k * bytes_each, .size = bytes_each});
  return b;
}

const vez_package::Application& package() {
  static const vez_package::Application app = [] {
    vez_package::Application a;
    a.inputs = {binding("left", 128)};
    a.weights = {binding("right", 8192)};
    a.outputs = {binding("output.0", 2ull * 64 * tiles)};
    return a;
  }();
  return app;
}

// The output the card computes: element (0, c) of slice k is the weight its one-hot row selects.
const std::vector<std::uint8_t>& output() {
  static const std::vector<std::uint8_t> bytes = [] {
    constexpr std::uint16_t pattern[5] = {0xBC00, 0xB800, 0x0000, 0x3800, 0x3C00};
    std::vector<std::uint8_t> out(2ull * 64 * tiles * tiles);
    const std::uint32_t columns = 64u * tiles;
    for (std::uint32_t k = 0; k < tiles; ++k) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        auto index = vez_codegen::storage::amp_matrix_index(vez_codegen::mid::AmpOrder::Output,
                                                            vez_codegen::mid::Precision::F16, 1, columns, 0, c);
        const std::uint16_t bits = pattern[(c + 3 * (k % 64)) % 5];
        const std::uint64_t at = 2ull * 64 * tiles * k + 2ull * *index;
        out[at] = static_cast<std::uint8_t>(bits);
        out[at + 1] = static_cast<std::uint8_t>(bits >> 8);
      }
    }
    return out;
  }();
  return bytes;
}

void BM_GemmSmokeInputs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tovarin::gemm_smoke_inputs(package(), tiles, 1));
}
BENCHMARK(BM_GemmSmokeInputs)->Unit(benchmark::kMillisecond);

void BM_GemmSmokeCheck(benchmark::State& state) {
  const auto& bytes = output();
  for (auto _ : state) {
    auto line = tovarin::check_gemm_smoke(package(), tiles, 1, bytes);
    if (!line) state.SkipWithError(line.error().message().c_str());
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_GemmSmokeCheck)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
