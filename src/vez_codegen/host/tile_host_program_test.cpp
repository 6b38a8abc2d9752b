/*
 * Checks that plan_tile turns a list of transfer phases into one tile's code segments, descriptor
 * words and run-table entries, and that DataArena hands out and splits free ranges. The helpers
 * build transfers and then follow a finished plan: a phase gives a code address and a run-table
 * address, the segment there holds a three-word entry, and the entry's third word is the address
 * of the descriptor words. Expected code and descriptors come from the vez_exchange assemblers
 * instead of stored words, so the tests pin down placement and packing, not instruction encodings.
 */
#include "vez_codegen/host/tile_host_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vez_base/format.hpp"
#include "vez_codegen/host/data_arena.hpp"
#include "vez_codegen/host/words.hpp"
#include "vez_exchange/host_transfer.hpp"

namespace vez_codegen::host {
namespace {

using vez_package::Segment;

constexpr std::uint32_t code_base = 0x4D000;
const std::vector<DataRange> free_data{{0x60000, 0x70000}};

// Host data lands at staging_address and is copied to `destination` afterwards. `rank` spaces the
// host offsets: rank 0 starts at 4096 and rank 1 at 8192, so transfers of different ranks stay
// apart as long as none is longer than 4096 bytes.
Transfer receive(std::uint16_t tile, std::uint32_t destination, std::uint32_t length, std::uint32_t rank = 0) {
  return Transfer{.copy_destination = destination,
                  .tile_address = staging_address,
                  .host_offset = (rank + 1) * 4096,
                  .length = length,
                  .tile = tile,
                  .direction = TransferDirection::HostToTile};
}
// A send is read straight from `source`, so it has no copy destination and does not pass through
// the staging area.
Transfer send(std::uint16_t tile, std::uint32_t source, std::uint32_t length, std::uint32_t rank = 0) {
  return Transfer{.copy_destination = std::nullopt,
                  .tile_address = source,
                  .host_offset = (rank + 1) * 4096,
                  .length = length,
                  .tile = tile,
                  .direction = TransferDirection::TileToHost};
}

// Undoes words(). One to three trailing bytes would be dropped, so only segments made of whole
// words are compared in full.
std::vector<std::uint32_t> words_of(const Segment& segment) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i + 4 <= segment.data.size(); i += 4) {
    // Bytes promote to int, so the top one is cast first: 0x80 or more shifted left by 24 would
    // not fit a signed int.
    out.push_back(segment.data[i] | segment.data[i + 1] << 8 | segment.data[i + 2] << 16 |
                  static_cast<std::uint32_t>(segment.data[i + 3]) << 24);
  }
  return out;
}
// Finds a segment by its exact start address, not by an address inside it. The reference points
// into `segments`, so the plan must outlive it.
const Segment& at(const std::vector<Segment>& segments, std::uint32_t address) {
  const auto it = std::ranges::find(segments, address, &Segment::address);
  if (it == segments.end()) throw std::logic_error("no segment at that address");
  return *it;
}

TEST(HostTileProgram, TileWithoutWorkHasOnlyItsIdleProgram) {
  // Tile 1 leads the request group of tiles 1, 3, 65, ... but not of tile 8.
  const std::vector<Phase> phases{{{receive(8, 0x60000, 64)}}, {{send(8, 0x60000, 64)}}};
  // The odd base shows the rounding: code_base + 1 moves up to code_base + 8, the next multiple of
  // 8.
  const auto plan = plan_tile(1, phases, code_base + 1, free_data);
  ASSERT_TRUE(plan);
  for (const HostPhase& phase : plan->phases) {
    EXPECT_EQ(phase, (HostPhase{.run_table = std::nullopt, .code_address = code_base + 8, .active = false}));
  }
  ASSERT_EQ(plan->segments.size(), 1u);
  EXPECT_EQ(plan->segments[0], (Segment{.address = code_base + 8,
                                        .memory_size = 12,
                                        .data = words(idle_program),
                                        .flags = 5}));
  EXPECT_EQ(plan->code_end, code_base + 8 + 12);
}

TEST(HostTileProgram, GroupLeaderIssuesTheRequestForItsTargets) {
  // 7 AND 0x3D = 5 and 69 AND 0x3D = 5: tile 5 requests for both without a transfer of its own.
  const std::vector<Phase> phases{{{receive(7, 0x60000, 64, 0), receive(69, 0x60000, 64, 1)}}};
  const auto leader = plan_tile(5, phases, code_base, free_data);
  ASSERT_TRUE(leader);
  ASSERT_TRUE(leader->phases[0].active);
  // 0x50000 lies outside free_data, where the plan puts its own mask words. The code is still
  // expected to match, so it must not depend on where the descriptors are placed.
  const auto request = vez_exchange::assemble_host_xreq_program_for_targets(std::vector<std::uint16_t>{7, 69}, 0x50000);
  ASSERT_TRUE(request);
  const auto code = vez_exchange::wrap_host_xreq_operation(5, request->first);
  ASSERT_TRUE(code);
  EXPECT_EQ(words_of(at(leader->segments, leader->phases[0].code_address)), *code);
  // An entry is the copy destination (0 for none), a packed word and the descriptor address. The
  // packed word holds the descriptor word count from bit 24 up, a flag in bit 23 and the number of
  // staged words below it.
  const auto entry = words_of(at(leader->segments, *leader->phases[0].run_table));
  ASSERT_EQ(entry.size(), 3u);
  EXPECT_EQ(entry[0], 0u);
  EXPECT_EQ(entry[1], 2u << 24);  // two mask words, masks first, nothing staged
  EXPECT_EQ(words_of(at(leader->segments, entry[2])),
            (std::vector<std::uint32_t>{request->second[0], request->second[1]}));

  // The targets run their receive programs without a request of their own.
  for (const std::uint16_t tile : {7, 69}) {
    const auto target = plan_tile(tile, phases, code_base, free_data);
    ASSERT_TRUE(target);
    const auto target_entry = words_of(at(target->segments, *target->phases[0].run_table));
    EXPECT_EQ(target_entry[0], 0x60000u);
    // Bit 23 is set when the descriptors do not begin with request masks. The low bits count
    // words, not bytes: 64 / 4 = 16.
    EXPECT_EQ(target_entry[1] & (1u << 23), 1u << 23) << tile;
    EXPECT_EQ(target_entry[1] & 0x7FFFFF, 16u) << tile;
  }
  // Tile 2 (bit 1 set) and tile 64 (above 63) never lead a group.
  for (const std::uint16_t tile : {2, 64}) {
    // The receivers are tiles 3 and 65, and both give 1 under AND 0x3D, so tile 1 leads them and
    // the planned tile has nothing to do.
    const std::vector<Phase> theirs{{{receive(static_cast<std::uint16_t>(tile + 1), 0x60000, 64)}}};
    const auto plan = plan_tile(tile, theirs, code_base, free_data);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->phases[0].active) << tile;
  }
}

TEST(HostTileProgram, OwnTransferAndTargetsMakeOneCombinedOperation) {
  const std::vector<Phase> phases{{{receive(0, 0x61000, 4096), receive(4, 0x60000, 64, 1)}}};
  const auto plan = plan_tile(0, phases, code_base, free_data);
  ASSERT_TRUE(plan);
  // The target descriptors follow the two mask words, hence 0x50000 + 8.
  const auto target = vez_exchange::assemble_host_to_tile_target_program(0, staging_address, 4096, 4096, 0x50008);
  const auto request = vez_exchange::assemble_host_xreq_program_for_targets(std::vector<std::uint16_t>{0, 4}, 0x50000);
  ASSERT_TRUE(target && request);
  const auto code = vez_exchange::wrap_combined_host_operation(0, target->first, 0x50000);
  ASSERT_TRUE(code);
  EXPECT_EQ(words_of(at(plan->segments, plan->phases[0].code_address)), *code);
  const auto entry = words_of(at(plan->segments, *plan->phases[0].run_table));
  std::vector<std::uint32_t> data{request->second[0], request->second[1]};
  // The order matters: masks first, then the target descriptors, in one block that a single entry
  // points to.
  data.insert(data.end(), target->second.begin(), target->second.end());
  EXPECT_EQ(entry[0], 0x61000u);
  // 4096 bytes are 1024 words, and bit 23 stays clear because the masks lead the block.
  EXPECT_EQ(entry[1], (static_cast<std::uint32_t>(data.size()) << 24) + 1024);
  EXPECT_EQ(words_of(at(plan->segments, entry[2])), data);
}

TEST(HostTileProgram, EqualDescriptorsArePlacedOnceButCodeAndEntriesNever) {
  // Tile 66 leads no request group, so none of its phases issues a request.
  const std::vector<Phase> phases{
      {{receive(66, 0x60000, 256)}}, {{receive(66, 0x60100, 256)}}, {{send(66, 0x62000, 256)}}};
  const auto plan = plan_tile(66, phases, code_base, free_data);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->phases.size(), 3u);
  const auto first = words_of(at(plan->segments, *plan->phases[0].run_table));
  const auto second = words_of(at(plan->segments, *plan->phases[1].run_table));
  const auto third = words_of(at(plan->segments, *plan->phases[2].run_table));
  // The two receives differ only in their destination, which is kept in the entry, so their
  // descriptor words are equal and share one address.
  EXPECT_EQ(first[2], second[2]);
  EXPECT_NE(plan->phases[0].code_address, plan->phases[1].code_address);
  EXPECT_NE(plan->phases[0].run_table, plan->phases[1].run_table);
  // idle, then code + data + entry, code + entry, code + data + entry.
  EXPECT_EQ(plan->segments.size(), 1u + 3 + 2 + 3);
  // A send stages nothing.
  EXPECT_EQ(third[0], 0u);
  EXPECT_EQ(third[1] & 0x7FFFFF, 0u);
  EXPECT_EQ(third[1] & (1u << 23), 1u << 23);
  // Code follows the idle program at 8-byte alignment, segment after segment.
  EXPECT_EQ(plan->phases[0].code_address, code_base + 16);
  const Segment& last_code = at(plan->segments, plan->phases[2].code_address);
  // No padding is added after the last code segment.
  EXPECT_EQ(plan->code_end, last_code.address + last_code.memory_size);
  EXPECT_EQ(last_code.flags, 5u);
}

TEST(HostTileProgram, FailuresCarryTheirExactMessages) {
  const std::vector<Phase> phases{{{receive(66, 0x60000, 64)}}};
  // Room for the descriptor words, none left for the run-table entry.
  const auto target = vez_exchange::assemble_host_to_tile_target_program(66, staging_address, 4096, 64, 0x50008);
  ASSERT_TRUE(target);
  const auto descriptor_bytes = static_cast<std::uint32_t>(target->second.size() * 4);
  // The range is used up by the descriptors, so the next request, the 12-byte entry, is the one
  // that fails.
  const std::vector<DataRange> tiny{{0x60000, 0x60000 + descriptor_bytes}};
  const auto no_room = plan_tile(66, phases, code_base, tiny);
  ASSERT_FALSE(no_room);
  EXPECT_EQ(vez_base::to_display(no_room.error()), "invalid package build: insufficient tile SRAM for 12 host-data bytes");
  // Rounding 0xFFFFFFF9 up to a multiple of 8 gives 2^32, one past the largest 32-bit address.
  const auto high = plan_tile(66, phases, 0xFFFFFFF9, free_data);
  ASSERT_FALSE(high);
  EXPECT_EQ(vez_base::to_display(high.error()), "invalid package build: host plan address overflow");
}

TEST(DataArena, BestFitPrefersTheSmallestSlack) {
  DataArena arena({{0x586E0, 0x586E0 + 16}, {0x60000, 0x70000}});
  // The 16-byte range leaves a slack of 4 bytes, far less than the 64 KiB range would.
  const auto address = arena.allocate(12);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, 0x586E0u);
  EXPECT_EQ(arena.ranges(), (std::vector<DataRange>{{0x586E0 + 12, 0x586E0 + 16}, {0x60000, 0x70000}}));

  // An unaligned start is rounded up and the gap before it stays free.
  DataArena unaligned({{0x60002, 0x60010}});
  const auto rounded = unaligned.allocate(8);
  ASSERT_TRUE(rounded);
  EXPECT_EQ(*rounded, 0x60004u);
  EXPECT_EQ(unaligned.ranges(), (std::vector<DataRange>{{0x60002, 0x60004}, {0x6000C, 0x60010}}));

  DataArena full({{0x60000, 0x60008}});
  const auto refused = full.allocate(12);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vez_base::to_display(refused.error()), "invalid package build: insufficient tile SRAM for 12 host-data bytes");
}

}  // namespace
}  // namespace vez_codegen::host
