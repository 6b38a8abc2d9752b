/*
 * Checks the host plan from both ends: what the driver is told to move, and what the tile programs
 * expect in the same phases. Small cases with hand-worked numbers pin down chunking, ranks, page
 * sizes, phase counts and exact error texts. Randomised cases compare whole plans with a simple
 * model written out in the test, and use fixed seeds so that a failure can be repeated. A few
 * tests call collect and batch directly, where the wanted edge is easier to reach than through
 * plan.
 */
#include "vez_codegen/host/host_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "vez_base/format.hpp"
#include "vez_codegen/host/tile_host_program.hpp"

namespace vez_codegen::host {
namespace {

using vez_package::Binding;
using vez_package::HostSlice;
using vez_package::RegionSlice;

// Deliberately not a multiple of 8, so a test can see the code start being rounded up to 0x4D008.
constexpr std::uint32_t code_base = 0x4D004;

// Only the slices vary between tests; the name, type and shape are fillers.
Binding binding(std::vector<RegionSlice> slices) {
  return Binding{.name = "x", .dtype = "f16", .shape = {1}, .slices = std::move(slices)};
}
RegionSlice slice(std::uint32_t tile, std::uint32_t address, std::uint64_t offset, std::uint64_t size) {
  return RegionSlice{.tile = tile, .address = address, .offset = offset, .size = size};
}

// One free range of 0x10000 bytes per tile. Tests about a lack of room replace single entries.
std::vector<std::vector<DataRange>> data_ranges(std::uint16_t tiles) {
  return std::vector<std::vector<DataRange>>(tiles, {{0x60000, 0x70000}});
}

// The ranges are a temporary viewed through a span, which is fine because it lives until plan has
// returned.
std::expected<HostPackagePlan, package::PackageBuildError> plan_of(const std::vector<Binding>& weights,
                                                                   const std::vector<Binding>& inputs,
                                                                   const std::vector<Binding>& outputs,
                                                                   std::uint16_t tiles = 16) {
  return plan(weights, inputs, outputs, tiles, code_base, data_ranges(tiles));
}

std::string message(const package::PackageBuildError& error) { return vez_base::to_display(error); }

TEST(HostPlan, NoBindingsMakeNoPagesNoCallsAndNoHostCode) {
  const auto result = plan_of({}, {}, {}, 3);
  ASSERT_TRUE(result) << message(result.error());
  EXPECT_EQ(result->exchange, vez_package::HostExchange{});
  EXPECT_EQ(result->staging_address, 0u);
  EXPECT_EQ(result->code_end, code_base);
  // Default programs, not idle ones: with no bindings at all, no tile gets host code.
  EXPECT_EQ(result->programs, std::vector<HostProgram>(3));
  EXPECT_EQ(result->segments, std::vector<std::vector<vez_package::Segment>>(3));
}

// A zero-size slice makes no chunk, yet its binding keeps the plan off the path for empty lists.
// The result is a full plan with no phases.
TEST(HostPlan, BindingsWithOnlyEmptySlicesStillGiveEveryTileItsIdleProgram) {
  const auto result = plan_of({}, {binding({slice(3, 0x60000, 0, 0)})}, {}, 4);
  ASSERT_TRUE(result) << message(result.error());
  const auto& exchange = result->exchange;
  ASSERT_EQ(exchange.pages.size(), 2u);
  // No tile has data, but the data page keeps its minimum of one slot.
  EXPECT_EQ(exchange.pages[1].size, 4096u);
  ASSERT_EQ(exchange.calls.size(), 1u);
  EXPECT_EQ(exchange.calls[0].name, "run");
  // The usual count of twice the phases less one does not apply to zero phases.
  EXPECT_EQ(exchange.calls[0].phases, 0u);
  EXPECT_TRUE(exchange.calls[0].inputs.empty());
  EXPECT_EQ(exchange.startup_mark, 23u);
  EXPECT_EQ(exchange.attach, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(result->staging_address, 0x50180u);
  // The code base aligned up to 8, then the three idle words.
  EXPECT_EQ(result->code_end, 0x4D008u + 12);
  for (const auto& segments : result->segments) {
    // The idle code is the only segment, as no phase asks for descriptors or run-table entries.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].address, 0x4D008u);
    EXPECT_EQ(segments[0].memory_size, 12u);
    EXPECT_EQ(segments[0].flags, 5u);
  }
}

// 10000 bytes split into 4096, 4096 and 1808. A tile moves one chunk per phase, so three phases
// are needed.
TEST(HostPlan, OneLargeInputSliceIsCutIntoSlotSizedChunksOverThreePhases) {
  const auto result = plan_of({}, {binding({slice(4, 0x60000, 0, 10000)})}, {});
  ASSERT_TRUE(result) << message(result.error());
  const auto& run = result->exchange.calls.at(0);
  // The fields are page, page offset, buffer offset and length. The page offset stays 0 because
  // the only tile with data has rank 0 and reuses its slot in each phase.
  EXPECT_EQ(run.inputs, (std::vector<HostSlice>{{1, 0, 0, 4096}, {1, 0, 4096, 4096}, {1, 0, 8192, 1808}}));
  EXPECT_EQ(run.input_batch_ends, (std::vector<std::uint32_t>{1, 2, 3}));
  // Three phases count as 2 * 3 - 1.
  EXPECT_EQ(run.phases, 5u);
  EXPECT_EQ(result->exchange.pages[1].size, 4096u);
  // Only tile 4 takes part, and it leads its own request group (4 AND 0x3D = 4).
  const auto& phases = result->programs[4].input_phases;
  ASSERT_EQ(phases.size(), 3u);
  for (const HostPhase& phase : phases) EXPECT_TRUE(phase.active);
  // Tile 1 moves nothing, but still has an entry for each phase so that all programs stay in step.
  for (const HostPhase& phase : result->programs[1].input_phases) EXPECT_FALSE(phase.active);
}

TEST(HostPlan, TilesAreRankedByNumberAndShareOnePhase) {
  // Tile 7 appears only in the outputs and still takes the rank between 5 and 9, which shows that
  // the ranks cover all lists together.
  const auto result = plan_of({}, {binding({slice(5, 0x60000, 0, 64)}), binding({slice(9, 0x60000, 0, 32)})},
                              {binding({slice(7, 0x61000, 0, 16)})});
  ASSERT_TRUE(result) << message(result.error());
  const auto& run = result->exchange.calls.at(0);
  // Ranks 5 -> 0, 7 -> 1, 9 -> 2; the second binding starts behind the first in the input buffer.
  EXPECT_EQ(run.inputs, (std::vector<HostSlice>{{1, 0, 0, 64}, {1, 8192, 64, 32}}));
  EXPECT_EQ(run.input_batch_ends, (std::vector<std::uint32_t>{2}));
  // The page offset is tile 7's slot, 1 * 4096. The buffer offset is 0 because outputs do not
  // count on from the inputs.
  EXPECT_EQ(run.outputs, (std::vector<HostSlice>{{1, 4096, 0, 16}}));
  EXPECT_EQ(run.output_batch_ends, (std::vector<std::uint32_t>{1}));
  // One input phase and one output phase give 2 * 2 - 1. The two input tiles share a phase, so
  // they do not add to it.
  EXPECT_EQ(run.phases, 3u);
  EXPECT_EQ(result->exchange.pages[1].size, 12288u);
}

TEST(HostPlan, WeightsMakeInitializeFirstAndOutputsAloneMakeNoInitialize) {
  // 8192 bytes on one tile need two weight phases, and "initialize" counts 2 * 2 = 4 where "run"
  // would count one less.
  const auto with_weights = plan_of({binding({slice(1, 0x60000, 0, 8192)})}, {}, {binding({slice(1, 0x61000, 0, 4)})});
  ASSERT_TRUE(with_weights) << message(with_weights.error());
  ASSERT_EQ(with_weights->exchange.calls.size(), 2u);
  const auto& initialize = with_weights->exchange.calls[0];
  EXPECT_EQ(initialize.name, "initialize");
  EXPECT_EQ(initialize.phases, 4u);
  EXPECT_EQ(initialize.input_batch_ends, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(initialize.outputs.empty());
  // The weights leave "run" with its single output phase, 2 * 1 - 1.
  EXPECT_EQ(with_weights->exchange.calls[1].phases, 1u);
  EXPECT_EQ(with_weights->programs[1].initialize_phases.size(), 2u);
  EXPECT_EQ(with_weights->programs[1].output_phases.size(), 1u);

  const auto outputs_only = plan_of({}, {}, {binding({slice(2, 0x61000, 0, 4096 * 3)})});
  ASSERT_TRUE(outputs_only) << message(outputs_only.error());
  // Without weights the call is left out altogether, so "run" moves to the front.
  ASSERT_EQ(outputs_only->exchange.calls.size(), 1u);
  const auto& run = outputs_only->exchange.calls[0];
  EXPECT_EQ(run.phases, 5u);
  EXPECT_TRUE(run.inputs.empty());
  EXPECT_TRUE(run.input_batch_ends.empty());
  EXPECT_EQ(run.output_batch_ends, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(HostPlan, BindingExtentIsTheLargestSliceEndZeroSizeSlicesIncluded) {
  // Slices out of offset order, and a zero-size slice whose end lies furthest out.
  std::uint64_t counter = 0;
  const std::vector<Binding> bindings{binding({slice(0, 0x60000, 100, 8), slice(1, 0x60000, 0, 4)}),
                                      binding({slice(2, 0x60000, 0, 4), slice(3, 0x60000, 500, 0)}),
                                      binding({slice(4, 0x60000, 0, 4)})};
  // The first binding reaches 108 through its first slice. The second starts there and extends 500
  // bytes through its empty slice, so the third starts at 608 and ends at 612.
  const auto pending = collect(bindings, TransferDirection::HostToTile, counter);
  ASSERT_TRUE(pending);
  // Five slices give four chunks, as the empty one moves the counter but makes none.
  ASSERT_EQ(pending->size(), 4u);
  EXPECT_EQ((*pending)[0].buffer_offset, 100u);
  EXPECT_EQ((*pending)[1].buffer_offset, 0u);
  EXPECT_EQ((*pending)[2].buffer_offset, 108u);
  EXPECT_EQ((*pending)[3].buffer_offset, 608u);
  EXPECT_EQ(counter, 612u);
}

TEST(HostPlan, StagedChunksCarryTheirRealDestination) {
  // 4104 bytes make a full chunk and one of 8 bytes, whose destination lies 4096 further on, at
  // 0x61004.
  const auto result = plan_of({}, {binding({slice(6, 0x60004, 0, 4096 + 8)})}, {});
  ASSERT_TRUE(result) << message(result.error());
  const auto& segments = result->segments[6];
  // Tile 6 is active in both phases: idle, then per phase code, descriptors (first time only), entry.
  std::vector<std::uint32_t> entries;
  for (const HostPhase& phase : result->programs[6].input_phases) {
    ASSERT_TRUE(phase.run_table);
    // The phase holds only the address of its run-table entry, so the bytes are found through the
    // segment placed there.
    const auto entry = std::ranges::find(segments, *phase.run_table, &vez_package::Segment::address);
    ASSERT_NE(entry, segments.end());
    // The first word of an entry is the copy destination, stored with the lowest byte first.
    entries.push_back(entry->data[0] | entry->data[1] << 8 | entry->data[2] << 16 | entry->data[3] << 24);
  }
  EXPECT_EQ(entries, (std::vector<std::uint32_t>{0x60004, 0x61004}));
}

// The cases stop at different stages: conversions and overflows while chunks are collected,
// alignment and tile limits in the encoder.
TEST(HostPlan, FailuresCarryTheirExactMessages) {
  struct Case {
    const char* name;
    std::vector<Binding> weights, inputs, outputs;
    std::string expected;
  };
  // Tile 4096 fits in 16 bits and gets as far as the encoder, while 65536 already fails the
  // conversion. A size of 0x100000000 is one more than 32 bits hold, and 0xFFFFF000 + 4096 is
  // exactly 2^32.
  const std::vector<Case> cases{
      {"unaligned output address", {}, {}, {binding({slice(1, 0x60002, 0, 8)})},
       "exchange encoding failed: host exchange address or length is not encodable"},
      {"unaligned input size", {}, {binding({slice(1, 0x60000, 0, 6)})}, {},
       "exchange encoding failed: host exchange address or length is not encodable"},
      {"tile beyond the encoder", {}, {binding({slice(4096, 0x60000, 0, 8)})}, {},
       "exchange encoding failed: host exchange address or length is not encodable"},
      {"slice tile beyond u16", {}, {binding({slice(65536, 0x60000, 0, 8)})}, {},
       "integer conversion failed: out of range integral type conversion attempted"},
      {"slice size beyond u32", {binding({slice(1, 0x60000, 0, 0x100000000)})}, {}, {},
       "integer conversion failed: out of range integral type conversion attempted"},
      {"tile address wraps", {}, {binding({slice(1, 0xFFFFF000, 0, 4096)})}, {},
       "invalid package build: host tile address overflow"},
      {"buffer position wraps", {}, {binding({slice(1, 0x60000, ~std::uint64_t{0} - 8, 16)})}, {},
       "invalid package build: host file offset overflow"},
  };
  for (const Case& c : cases) {
    const auto result = plan_of(c.weights, c.inputs, c.outputs);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(message(result.error()), c.expected) << c.name;
  }

  // The lists are empty, so this also shows that the range count is checked before the early
  // return.
  const auto missing = plan(std::vector<Binding>{}, {}, {}, 4, code_base, data_ranges(3));
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "invalid package build: host plan has no data ranges for every tile");
}

// Tiles are planned side by side, but the failure reported is the first tile's: tiles with no
// room for their host data ask for different sizes, and the lowest such tile names its size.
TEST(HostPlan, TheFirstTileThatFailsIsTheOneReported) {
  std::mt19937 random(12);
  for (int trial = 0; trial < 20; ++trial) {
    const std::uint16_t tiles = 48;
    std::vector<RegionSlice> slices;
    auto ranges = data_ranges(tiles);
    std::vector<std::uint16_t> starved;
    std::uint64_t offset = 0;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      // Sizes run from 64 to 12800 bytes, which is one to four chunks per tile.
      const std::uint64_t size = 64 * std::uniform_int_distribution<std::uint64_t>(1, 200)(random);
      slices.push_back(slice(tile, 0x60000, offset, size));
      offset += size;
      // About one tile in five is left without free memory. Tiles are visited in ascending order,
      // so the first entry of `starved` is the lowest.
      if (std::bernoulli_distribution(0.2)(random)) ranges[tile] = {}, starved.push_back(tile);
    }
    const std::vector<Binding> inputs{binding(slices)};
    const auto result = plan({}, inputs, {}, tiles, code_base, ranges);
    if (starved.empty()) {
      ASSERT_TRUE(result) << message(result.error());
      continue;
    }
    ASSERT_FALSE(result);
    auto alone = ranges;
    // Gives room back to every starved tile but the first, so the second plan can fail on that
    // tile alone. Equal messages then mean that the first plan reported the same one.
    for (std::size_t k = 1; k < starved.size(); ++k) alone[starved[k]] = data_ranges(1)[0];
    const auto first_only = plan({}, inputs, {}, tiles, code_base, alone);
    ASSERT_FALSE(first_only);
    EXPECT_EQ(message(result.error()), message(first_only.error())) << "first starved tile " << starved[0];
  }
}

// The same address fails as an output in the table of messages above. As an input it is only the
// destination of the tile's own copy, and the packet uses the staging address.
TEST(HostPlan, UnalignedInputAddressPassesTheEncoderCheck) {
  // Only the staging address goes to the encoder for host-to-tile chunks.
  const auto result = plan_of({}, {binding({slice(1, 0x60002, 0, 8)})}, {});
  ASSERT_TRUE(result) << message(result.error());
}

// What the driver moves in each phase of "run" must be what the tiles expect in that phase: replay
// the call's batches against every tile's input and output phases and their run-table entries.
TEST(HostPlan, CallBatchesAndTilePhasesAgreeOnEveryChunk) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<Binding> inputs, outputs;
    for (auto* list : {&inputs, &outputs}) {
      const int bindings = std::uniform_int_distribution(0, 3)(random);
      for (int b = 0; b < bindings; ++b) {
        std::vector<RegionSlice> slices;
        std::uint64_t offset = 0;
        const int count = std::uniform_int_distribution(1, 4)(random);
        for (int k = 0; k < count; ++k) {
          // Multiples of 4 up to 12000, as the encoder needs. Zero is included, so some slices
          // make no chunk.
          const std::uint32_t size = 4 * std::uniform_int_distribution(0, 3000)(random);
          const std::uint32_t tile = std::uniform_int_distribution(0, 99)(random);
          slices.push_back(slice(tile, 0x60000 + 4 * std::uniform_int_distribution(0, 1000)(random), offset, size));
          offset += size;
        }
        list->push_back(binding(std::move(slices)));
      }
    }
    const auto result = plan_of({}, inputs, outputs, 100);
    ASSERT_TRUE(result) << message(result.error());
    // A plan without bindings has no calls, and taking the last one below would be invalid.
    if (inputs.empty() && outputs.empty()) continue;

    // The expected chunks (tile, tile address, buffer offset, length) of each list.
    std::set<std::uint32_t> data_tiles;
    // A second, simpler account of the chunking: each binding starts where the extent of the one
    // before ended. It also notes which tiles have data, for the ranks.
    const auto chunks_of = [&](const std::vector<Binding>& bindings) {
      std::multiset<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>> chunks;
      std::uint64_t base = 0;
      for (const Binding& b : bindings) {
        std::uint64_t extent = 0;
        for (const RegionSlice& s : b.slices) {
          for (std::uint64_t done = 0; done < s.size; done += 4096) {
            chunks.emplace(s.tile, s.address + done, base + s.offset + done, std::min<std::uint64_t>(4096, s.size - done));
            data_tiles.insert(s.tile);
          }
          extent = std::max(extent, s.offset + s.size);
        }
        base += extent;
      }
      return chunks;
    };
    const auto expected_inputs = chunks_of(inputs);
    const auto expected_outputs = chunks_of(outputs);
    // Must follow both calls above, since each adds tiles. The set is ascending, so position in
    // this list equals rank.
    const std::vector<std::uint32_t> by_rank(data_tiles.begin(), data_tiles.end());

    const auto& run = result->exchange.calls.back();
    ASSERT_EQ(run.name, "run");
    // Walks the slices phase by phase as the batch ends divide them, and returns what was moved in
    // the same form as the expected chunks.
    const auto replay = [&](const std::vector<HostSlice>& slices, const std::vector<std::uint32_t>& ends,
                            auto phases_of, bool staged) {
      std::multiset<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>> moved;
      std::uint32_t first = 0;
      for (std::size_t phase = 0; phase < ends.size(); ++phase) {
        std::set<std::uint32_t> busy;
        for (std::uint32_t index = first; index < ends[phase]; ++index) {
          const HostSlice& s = slices[index];
          EXPECT_EQ(s.page, 1u);
          // A slot is 4096 bytes, so the page offset gives the rank and the rank gives the tile.
          const std::uint32_t tile = by_rank.at(s.page_offset / 4096);
          EXPECT_TRUE(busy.insert(tile).second) << "one chunk per tile and phase";
          const HostPhase& tile_phase = phases_of(result->programs[tile]).at(phase);
          EXPECT_TRUE(tile_phase.active);
          // Stays 0 for outputs, whose tile address is not read back here; the expected outputs
          // are given a 0 to match.
          std::uint32_t destination = 0;
          if (staged) {
            const auto& segments = result->segments[tile];
            const auto entry = std::ranges::find(segments, *tile_phase.run_table, &vez_package::Segment::address);
            const auto word = [&](int w) {
              return static_cast<std::uint32_t>(entry->data[4 * w] | entry->data[4 * w + 1] << 8 |
                                                entry->data[4 * w + 2] << 16 | entry->data[4 * w + 3] << 24);
            };
            destination = word(0);
            // The low 23 bits of the second word hold the length in 4-byte words.
            EXPECT_EQ(word(1) & 0x7FFFFF, s.length / 4);
          }
          moved.emplace(tile, destination, s.buffer_offset, s.length);
        }
        // A tile without a chunk takes part only as the leader of a request group.
        for (std::uint16_t tile = 0; tile < 100; ++tile) {
          if (busy.contains(tile)) continue;
          // With tile 7 busy, 7 & 0x3D is 5, so tile 5 has to be active even if it moves nothing.
          // Any other tile without a chunk must be inactive.
          const bool leads = std::ranges::any_of(busy, [&](std::uint32_t t) { return (t & 0x3D) == tile; });
          EXPECT_EQ(phases_of(result->programs[tile]).at(phase).active, leads) << tile;
        }
        first = ends[phase];
      }
      return moved;
    };
    const auto moved_in = replay(run.inputs, run.input_batch_ends, [](const HostProgram& p) -> const auto& { return p.input_phases; }, true);
    EXPECT_EQ(moved_in, expected_inputs);
    auto moved_out = replay(run.outputs, run.output_batch_ends, [](const HostProgram& p) -> const auto& { return p.output_phases; }, false);
    std::multiset<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>> expected_out;
    for (const auto& [tile, address, offset, length] : expected_outputs) expected_out.emplace(tile, 0, offset, length);
    EXPECT_EQ(moved_out, expected_out);
    // Tile 0 may have no data, but its phase lists must be as long as the call's batches.
    EXPECT_EQ(result->programs[0].input_phases.size(), run.input_batch_ends.size());
    EXPECT_EQ(result->programs[0].output_phases.size(), run.output_batch_ends.size());
  }
}

TEST(HostBatch, RanksBeyondThePageFail) {
  const std::vector<PendingTransfer> pending{{.tile_address = 0x60000, .length = 4, .tile = 3}};
  // Rank 0x100000 times 4096 is 2^32, so the page offset itself no longer fits.
  const auto beyond = batch(pending, {{3, 0x100000}});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(message(beyond.error()), "invalid package build: host page offset overflow");
  // Here the page offset is 0xFFFFF000 and fits, but the host offset lies one slot further and
  // reaches 2^32. The next rank down is therefore the highest that works.
  const auto last = batch(pending, {{3, 0xFFFFF}});
  ASSERT_FALSE(last);
  EXPECT_EQ(message(last.error()), "invalid package build: host exchange offset overflow");
  const auto fits = batch(pending, {{3, 0xFFFFE}});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->phases.at(0).transfers.at(0).host_offset, 0xFFFFF000u);
}

TEST(HostBatch, TilesWithFewerChunksDropOutOfLaterPhases) {
  std::uint64_t counter = 0;
  // Tile 8 needs three chunks, the last of 4 bytes, and tile 2 needs one. The phases hold 2, 1 and
  // 1 transfers, so the running ends are 2, 3 and 4. Tile 8 is listed first to show that the order
  // of slices does not decide the order within a phase.
  const std::vector<Binding> bindings{binding({slice(8, 0x60000, 0, 4096 * 2 + 4), slice(2, 0x60000, 0, 4)})};
  auto pending = collect(bindings, TransferDirection::HostToTile, counter);
  ASSERT_TRUE(pending);
  const auto batches = batch(std::move(*pending), {{2, 0}, {8, 1}});
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->phases.size(), 3u);
  EXPECT_EQ(batches->phases[0].transfers.size(), 2u);
  EXPECT_EQ(batches->phases[0].transfers[0].tile, 2u);
  EXPECT_EQ(batches->phases[1].transfers.size(), 1u);
  EXPECT_EQ(batches->phases[2].transfers[0].length, 4u);
  EXPECT_EQ(batches->batch_ends, (std::vector<std::uint32_t>{2, 3, 4}));
  // Slices follow the scheduling order: tile 2's chunk comes before tile 8's first.
  EXPECT_EQ(batches->slices[0], (HostSlice{1, 0, 0, 4}));
  // Both slices start at offset 0 of the binding, so both chunks name buffer offset 0 and differ
  // in their slots.
  EXPECT_EQ(batches->slices[1], (HostSlice{1, 4096, 0, 4096}));
}

}  // namespace
}  // namespace vez_codegen::host
