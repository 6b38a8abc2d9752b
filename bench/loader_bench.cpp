// The host side of a full-card load: framing 1472 tile images and streaming them through the
// transport in 23 batches, against a card that answers every hand-shake at once.
#include <benchmark/benchmark.h>

#include <memory>

#include "vez_driver/loader.hpp"
#include "vez_driver/testing/elf_image.hpp"
#include "vez_driver/testing/recording_backend.hpp"

namespace {

// Gives every tile one segment of the requested size. Each byte is the low eight bits of i ^ t, so
// neighbouring tiles differ, while tiles 256 apart, such as 0 and 256, hold the same bytes.
vez_package::Application full_card(std::uint32_t image_bytes) {
  vez_package::Application app;
  for (std::uint32_t t = 0; t < 1472; ++t) {
    std::vector<std::uint8_t> code(image_bytes);
    for (std::uint32_t i = 0; i < image_bytes; ++i) code[i] = static_cast<std::uint8_t>(i ^ t);
    app.tiles.push_back(vez_package::TileImage{t, 0x4C010, 0, 0, {vez_package::Segment{0x4C010, image_bytes, code, 0}}});
  }
  return app;
}

void BM_LoadFullCard(benchmark::State& state) {
  const auto app = full_card(static_cast<std::uint32_t>(state.range(0)));
  const auto elf = vez_driver::testing::elf_with(
      {{vez_driver::testing::pt_load, 0x4C000, 2048, std::vector<std::uint8_t>(2048, 0x5A)}});
  for (auto _ : state) {
    // Each pass gets a new backend, so nothing recorded in one load carries into the next. Its
    // answers must be set up before the device takes ownership of it.
    auto backend = std::make_unique<vez_driver::testing::RecordingBackend>();
    vez_driver::testing::answer_like_a_card(*backend);
    vez_driver::Device device(std::move(backend));
    auto loader = vez_driver::Loader::new_(device, elf);
    if (!loader || !loader->load(app, 0)) state.SkipWithError("load failed");
  }
  // Counts the tile images alone, without the ELF: at 16 KiB a tile, one pass is 24,117,248 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1472);
}
BENCHMARK(BM_LoadFullCard)->Arg(16 * 1024)->Arg(128 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
