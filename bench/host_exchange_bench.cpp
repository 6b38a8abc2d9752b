// One host phase on the whole card: every one of the 1472 tiles receives a full 4096-byte slot
// (staged, then copied on) or sends one, its group leader requesting it, through the engine's
// two marks.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/card/host/host_exchange_engine.hpp"
#include "sim/card/host/host_phase_fixture.hpp"
#include "sim/card/runtime/host_routines.hpp"

namespace {

constexpr std::uint16_t card_tiles = 1472;
// The entry and code fields are used again for registers 3 and 4 below, so the tiles are started
// with the same addresses their phase was generated for.
constexpr vez_sim::testing::HostPhaseLayout layout{0x56000, 0x57000, 0x57800};

// Argument 0 makes every tile receive its slot and argument 1 makes every tile send one. Tile
// memories are written once before the loop; each pass then only begins the phase again and takes
// its marks.
void BM_HostPhase(benchmark::State& state) {
  const bool to_tile = state.range(0) == 0;
  std::vector<vez_sim::Tile> tiles(card_tiles);
  std::vector<std::uint16_t> loaded;
  for (std::uint16_t t = 0; t < card_tiles; ++t) {
    std::vector<std::uint16_t> targets;
    // Leaders are the 32 tiles below 64 with bit 1 clear. Masking with 0x3D drops bit 1 and
    // everything from bit 6 up, so each tile falls to exactly one leader: tile 5 leads 5, 7, 69,
    // 71 and so on, 46 tiles in all.
    if (t < 64 && (t & 2) == 0) {
      for (std::uint16_t u = 0; u < card_tiles; ++u) {
        if ((u & 0x3D) == t) targets.push_back(u);
      }
    }
    // Offsets start one slot in: tile 0 uses 4096 and tile 1471 ends at 1473 * 4096, which is the
    // size of the two buffers attached below added together.
    const vez_sim::testing::OwnTransfer own{to_tile, 0x60000, (t + 1u) * 4096u, 4096};
    for (const auto& [address, words] : vez_sim::testing::host_phase(t, own, targets, layout)) {
      for (std::size_t i = 0; i < words.size(); ++i) tiles[t].memory.store32(address + 4 * static_cast<std::uint32_t>(i), words[i]);
    }
    tiles[t].start(0x4C200);
    loaded.push_back(t);
  }
  std::vector<std::uint8_t> command(4096), slots(std::size_t{card_tiles} * 4096, 1);
  vez_sim::HostBuffers buffers;
  // The buffers are handed over as plain integer addresses, so both vectors must keep their
  // storage, unresized, until the last pass has finished.
  buffers.attach(0, reinterpret_cast<std::uintptr_t>(command.data()), 4096);
  buffers.attach(1, reinterpret_cast<std::uintptr_t>(slots.data()), card_tiles * 4096u);
  std::array<std::uint32_t, 16> registers{};
  registers[2] = 1, registers[3] = layout.entry, registers[4] = layout.code;
  for (auto _ : state) {
    for (auto& tile : tiles) vez_sim::begin_host_phases(tile, false, registers, vez_sim::testing::staging_address);
    vez_sim::take_host_mark(tiles, loaded, buffers);
    // The phase takes two marks, so the list of faulted tiles is examined after the second one,
    // when the transfers should be over.
    auto faulted = vez_sim::take_host_mark(tiles, loaded, buffers);
    if (!faulted.empty()) state.SkipWithError("a tile faulted");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * card_tiles * 4096);
}
BENCHMARK(BM_HostPhase)->Arg(0)->Arg(1)->ArgName("to_host")->Unit(benchmark::kMillisecond);

}  // namespace
