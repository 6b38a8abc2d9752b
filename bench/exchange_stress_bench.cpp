// The exchange stress's generation at its default settings: 128 cases drawn from the seed, their
// rows scheduled and every one of the card's 1472 tile programs built.
#include <benchmark/benchmark.h>

#include "tovarin/exchange_stress/stress_package.hpp"

namespace {

void BM_GenerateStressCases(benchmark::State& state) {
  for (auto _ : state) {
    auto cases = tovarin::exchange_stress::generate_cases(0x4950553231000001, 128, 256, 2048);
    benchmark::DoNotOptimize(cases);
  }
}
BENCHMARK(BM_GenerateStressCases)->Unit(benchmark::kMillisecond);

}  // namespace
