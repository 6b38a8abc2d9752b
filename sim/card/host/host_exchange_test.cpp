// Host phases against descriptors and programs made by the exchange library's own assemblers, as
// the package builder places them.
#include "sim/card/host/host_exchange.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vez_exchange/host_transfer.hpp"

namespace vez_sim {
namespace {

constexpr std::uint16_t tile_id = 5;
// The data words are stored at `data`, away from the addresses the operation reads them from, so
// the run-table entry has to be followed for the descriptors to be found.
constexpr std::uint32_t run_table = 0x58100, data = 0x58200, code = 0x4D000;

// One tile with two host pages, for calling move_host_chunk directly, without marks or other
// tiles. Page 1 holds three slots and covers host offsets 4096 to 16383. The page vectors must
// keep their storage, as `host` was given their raw addresses.
struct Fixture {
  Tile tile;
  std::vector<std::uint8_t> page0 = std::vector<std::uint8_t>(4096), page1 = std::vector<std::uint8_t>(3 * 4096);
  HostBuffers host;

  Fixture() {
    host.attach(0, reinterpret_cast<std::uintptr_t>(page0.data()), static_cast<std::uint32_t>(page0.size()));
    host.attach(1, reinterpret_cast<std::uintptr_t>(page1.data()), static_cast<std::uint32_t>(page1.size()));
  }
  void words(std::uint32_t at, const std::vector<std::uint32_t>& ws) {
    for (std::size_t i = 0; i < ws.size(); ++i) tile.memory.store32(at + 4 * static_cast<std::uint32_t>(i), ws[i]);
  }
  // One active phase: its entry, its data words (masks first unless `no_request`) and its code.
  void phase(std::uint32_t destination, std::uint32_t staged_words, const std::vector<std::uint32_t>& data_words,
             bool no_request, const std::vector<std::uint32_t>& operation) {
    // Packs the entry's second word: the number of data words from bit 24 up, the no-request flag
    // in bit 23 and the staged word count below it. Four data words with a request and 16 staged
    // words give 0x04000010. The data count has eight bits, and the staged count must stay below
    // bit 23 or it would set the flag.
    const std::uint32_t counts = static_cast<std::uint32_t>(data_words.size()) << 24 | (no_request ? 1u << 23 : 0) | staged_words;
    words(run_table, {destination, counts, data});
    words(data, data_words);
    words(code, operation);
    // Fills in the wait record by hand, in place of begin_host_phases, so the tile stands inside
    // its one active phase.
    tile.host_wait = HostWait{.phases = 1, .active = true, .run_table = run_table, .code = code, .moved = false};
  }
};

TEST(HostExchange, HostToTileChunksLandInStagingAndMoveToTheirDestination) {
  for (std::uint32_t bytes : {4096u, 1500u, 64u}) {
    Fixture f;
    for (std::size_t i = 0; i < f.page1.size(); ++i) f.page1[i] = static_cast<std::uint8_t>(i * 3 + 1);
    const std::uint32_t host_offset = 2 * 4096;  // page 1, second slot
    auto [program, descriptors] =
        vez_exchange::assemble_host_to_tile_target_program(tile_id, host_staging_address, host_offset, bytes, 0x50008)
            .value();
    // With a request: the two mask words come first.
    std::vector<std::uint32_t> data_words = {0x11, 0x22};
    // The masks take 0x50000 and 0x50004 once in place, which puts the first descriptor at
    // 0x50008, the address the program was assembled for.
    data_words.insert(data_words.end(), descriptors.begin(), descriptors.end());
    // The staged length is given in words: 4096, 1500 and 64 bytes become 1024, 375 and 16.
    f.phase(0x60000, bytes / 4, data_words, false,
            vez_exchange::wrap_combined_host_operation(tile_id, program, 0x50000).value());
    ASSERT_TRUE(move_host_chunk(f.tile, f.host)) << bytes;
    std::vector<std::uint8_t> landed(bytes);
    ASSERT_TRUE(f.tile.memory.read(0x60000, landed));
    // Host offset 8192 less the 4096 bytes of page 0 is byte 4096 of page 1.
    EXPECT_EQ(landed, std::vector<std::uint8_t>(f.page1.begin() + 4096, f.page1.begin() + 4096 + bytes)) << bytes;
  }
}

TEST(HostExchange, TileToHostChunksLeaveFromTheirSendAddresses) {
  // A send carries at most 64 words, so 4096 bytes take several sends, 1028 is four full sends and
  // one word over, and 8 fits in one.
  for (std::uint32_t bytes : {4096u, 1028u, 8u}) {
    Fixture f;
    std::vector<std::uint8_t> source(bytes);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 5 + 2);
    f.tile.memory.write(0x70000, source);
    const std::uint32_t host_offset = 3 * 4096;
    auto sent = vez_exchange::assemble_tile_to_host_target_program(tile_id, 0x70000, host_offset, bytes, 0x50008,
                                                                   0x50160)
                    .value();
    // Destination and staged count are zero because a send has nothing to copy on from staging.
    // The descriptors come without masks, yet the program still expects them at 0x50008; the
    // no-request flag says so.
    f.phase(0, 0, sent.descriptors, true, vez_exchange::wrap_host_target_operation(tile_id, sent.program).value());
    ASSERT_TRUE(move_host_chunk(f.tile, f.host)) << bytes;
    EXPECT_EQ(std::vector<std::uint8_t>(f.page1.begin() + 2 * 4096, f.page1.begin() + 2 * 4096 + bytes), source)
        << bytes;
  }
}

TEST(HostExchange, ChunksOutsideTheAttachedPagesFaultTheTile) {
  Fixture f;
  // Host offset 16384 is the first byte after page 1 (4096 + 3 * 4096), so the chunk lies wholly
  // outside although it is otherwise well formed.
  auto [program, descriptors] =
      vez_exchange::assemble_host_to_tile_target_program(tile_id, host_staging_address, 4 * 4096, 1024, 0x50008).value();
  f.phase(0x60000, 256, descriptors, true, vez_exchange::wrap_host_target_operation(tile_id, program).value());
  auto moved = move_host_chunk(f.tile, f.host);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().exception, Exception::exerr);
}

}  // namespace
}  // namespace vez_sim
