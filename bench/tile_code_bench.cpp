// Exchange-row layout and emission at the card's 1472 tiles, on synthetic programs shaped like a
// blocked GEMM's: one exchange phase per inner block followed by its kernel runs and copies.
#include <benchmark/benchmark.h>

#include <thread>

#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/emit/emit.hpp"
#include "vez_codegen/tile/exchange_rows.hpp"

namespace {

using namespace vez_codegen;

// Times tile code generation on made-up input, without planning a real workload. A shared list of
// exchange phases is built once; one benchmark computes the compact table size from it, and the
// other lays out each tile's rows, wraps them in a synthetic program and emits its code. The
// layout must come first, because the program takes its row addresses and setup from it.
constexpr std::uint16_t tiles = 1472;
constexpr std::uint32_t phases = 64;
constexpr std::uint32_t kernels_per_phase = 24;

struct RowPatch {
  std::vector<std::uint32_t> values;
  std::uint32_t word_offset = 0;
};

// The outer vectors hold one entry per tile, indexed by tile number. The layout functions are
// templates that reach these fields by name, so renaming one can break them.
struct Phase {
  low::ExchangePhaseId phase;
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<bool> participating;
  std::vector<std::uint32_t> control_words;
  std::vector<std::vector<RowPatch>> row_patches;
};

// Every tile sends one block per phase from a phase-dependent address, so rows share per tile.
const std::vector<Phase>& synthetic_phases() {
  static const std::vector<Phase> result = [] {
    std::vector<Phase> list;
    for (std::uint32_t p = 0; p < phases; ++p) {
      Phase phase{{p}, {}, {}, std::vector<std::uint32_t>(tiles, 0), std::vector<std::vector<RowPatch>>(tiles)};
      for (std::uint16_t t = 0; t < tiles; ++t) {
        // The address repeats after 32 phases, from 0x60000 up to 0x67C00, so a tile's 64 rows
        // hold only 32 different ones: phase 32 equals phase 0.
        std::uint32_t address = 0x60000 + 0x400 * (p % 32);
        // Addresses go in as word indexes. For phase 1, 0x60400 >> 2 is 0x18100, which shifted
        // left by 3 and combined gives 0x780C0801.
        phase.rows.push_back({0x40A00000u + t % 64, 0x78000001u | (address >> 2 << 3), 0x60000000u | (0x61000 >> 2),
                              0x40A00005, 0x43A00000});
        phase.participating.push_back(true);
      }
      list.push_back(std::move(phase));
    }
    return list;
  }();
  return result;
}

// The map is ordered by phase id, so the steps follow phase order. Each phase adds one exchange
// and 24 kernel runs, so 64 phases make 1600 steps.
TileProgram synthetic_program(std::uint16_t tile, const std::map<low::ExchangePhaseId, tile::PlacedExchange>& rows) {
  TileProgram program{.steps = {}, .tile = tile};
  for (const auto& [id, placed] : rows) {
    ExchangeStep step{.program = placed.program, .row_address = placed.row_address, .setup = placed.setup};
    step.participating = placed.participating;
    program.steps.emplace_back(std::move(step));
    for (std::uint32_t k = 0; k < kernels_per_phase; ++k) {
      TileStep::Compute compute{.symbol = "gemm_f16_accumulate",
                                .operands = {TileAddress::Absolute{0x60000 + 0x100 * k}, TileAddress::Absolute{0x70000}},
                                .scalars = {64, 3},
                                .output = TileAddress::Absolute{0x90000 + 0x100 * k}};
      program.steps.emplace_back(std::move(compute));
    }
  }
  return program;
}

// The last entry must match the symbol named in the compute steps of synthetic_program.
const RuntimeSymbols symbols{{"corvane_static_complete", 0x4C100},  {"corvane_static_worker_barrier", 0x4C200},
                             {"corvane_static_patch_row", 0x4C300}, {"gemm_f16_accumulate", 0x4D000}};

void BM_CompactExchangeTableBytes(benchmark::State& state) {
  const auto& list = synthetic_phases();
  for (auto _ : state) {
    auto bytes = tile::compact_exchange_table_bytes(std::span<const Phase>(list), tiles, tiles);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CompactExchangeTableBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Row layout and emission of every tile on `workers` threads (1, then all cores).
void BM_LayoutAndEmitAllTiles(benchmark::State& state) {
  const auto& list = synthetic_phases();
  auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Each tile writes only its own element, so the worker threads need no lock.
    std::vector<std::size_t> sizes(tiles);
    vez_base::parallel_indices(tiles, workers, [&](std::size_t, std::size_t t) {
      auto tile = static_cast<std::uint16_t>(t);
      auto layout = tile::layout_exchange_rows(std::span<const Phase>(list), tile, tiles, 0x60000);
      auto generated = emit(synthetic_program(tile, layout->rows), symbols, {}, EmitOptions{.base = 0x5C400});
      sizes[t] = generated->code.size();
    });
    benchmark::DoNotOptimize(sizes);
  }
  state.counters["workers"] = static_cast<double>(workers);
}
// The argument becomes the worker count read through state.range(0). Real time is used because CPU
// time of the main thread alone would miss work done on other threads.
BENCHMARK(BM_LayoutAndEmitAllTiles)
    ->Arg(1)
    ->Arg(static_cast<long>(vez_base::worker_count(tiles)))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
