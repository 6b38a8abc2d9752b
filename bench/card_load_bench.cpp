// The simulated card brought up and loaded as a run does it: open, replay of the generated
// capture, the loader's 23 batches of 1472 tiles, the start of every tile and its run to the halt.
#include <benchmark/benchmark.h>

#include "sim/card/capture.hpp"
#include "sim/card/simulated_card.hpp"
#include "sim/card/tile_image_fixture.hpp"
#include "vez_runtime/runtime.hpp"

namespace {

void BM_LoadAndRunFullCard(benchmark::State& state) {
  const auto app = vez_sim::testing::package_of(1472, vez_sim::testing::TileProgram::halting());
  const auto bootloader = vez_sim::testing::bootloader_elf();
  const auto capture = vez_sim::encode_capture(vez_sim::simulated_card_configuration());
  for (auto _ : state) {
    auto device = vez_driver::Device::attach(std::make_unique<vez_sim::SimulatedCard>(), "sim:").value();
    if (!device.initialize() || !device.replay_configuration(capture)) state.SkipWithError("bring-up failed");
    if (!vez_runtime::Runtime::load(device, app, bootloader, 0)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(device.tile_context_state(1471, 0));
  }
}
BENCHMARK(BM_LoadAndRunFullCard)->Unit(benchmark::kMillisecond);

}  // namespace
