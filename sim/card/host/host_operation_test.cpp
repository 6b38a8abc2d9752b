// Host operations as the exchange library frames them, read back into the chunks they move.
#include "sim/card/host/host_operation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/card/host/host_phase_fixture.hpp"

namespace vez_sim {
namespace {

using testing::host_phase;
using testing::OwnTransfer;

constexpr std::uint32_t code = 0x56000;
// Shares `code` with the reads below, so the operation is decoded from where it was stored.
constexpr testing::HostPhaseLayout layout{code, 0x57000, 0x57800};

// Stores the phase's words with its data words where the run-table entry says they belong.
void store(Tile& tile, const testing::Writes& writes) {
  // host_phase returns code, data and entry in that order, so index 2 is the run-table entry and
  // its second word holds the counts and the no-request flag.
  const auto& entry = writes[2].second;
  // Iterates over copies, because the address of the data words is changed in the loop.
  for (auto [address, words] : writes) {
    // Stands in for the copy made when a phase runs. With a request, the two masks fill 0x50000
    // and 0x50004 and the descriptors follow at 0x50008; without one, bit 23 is set and they go
    // straight to 0x50008. Descriptors thus sit at the same address in both shapes.
    if (address == layout.data) address = (entry[1] >> 23) & 1u ? 0x50008 : 0x50000;
    for (std::size_t i = 0; i < words.size(); ++i) tile.memory.store32(address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
}

TEST(HostOperation, ReadsTheChunksOfEveryOperationShape) {
  const auto to_tile = HostDirection::to_tile;
  const auto to_host = HostDirection::to_host;
  struct Case {
    const char* name;
    std::optional<OwnTransfer> own;
    std::vector<std::uint16_t> targets;
    std::optional<std::uint32_t> masks;
    std::vector<HostMove> moves;
  };
  // Chunks follow one another on both sides. For 200 bytes, three 64-byte units land at 0x50180,
  // and the last 8 bytes land 192 further on, at 0x50240, from host offset 4096 + 192 = 4288. A
  // send of 300 bytes splits into 256, the most one send carries, and 44. Received chunks show
  // their staging address, not 0x60000, since the later copy is not part of the operation.
  const std::vector<Case> cases = {
      {"receive: a wide and a narrow chunk", OwnTransfer{true, 0x60000, 4096, 200}, {}, std::nullopt,
       {{to_tile, 0x50180, 4096, 192}, {to_tile, 0x50240, 4288, 8}}},
      {"receive: a whole slot in 1024-byte chunks", OwnTransfer{true, 0x60000, 8192, 4096}, {}, std::nullopt,
       {{to_tile, 0x50180, 8192, 1024}, {to_tile, 0x50580, 9216, 1024}, {to_tile, 0x50980, 10240, 1024},
        {to_tile, 0x50D80, 11264, 1024}}},
      {"send: a wide and a narrow chunk", OwnTransfer{false, 0x60000, 4096, 300}, {}, std::nullopt,
       {{to_host, 0x60000, 4096, 256}, {to_host, 0x60100, 4352, 44}}},
      {"request only", std::nullopt, {7, 69}, 0x50000, {}},
      {"request and receive", OwnTransfer{true, 0x60000, 4096, 64}, {5, 7}, 0x50000, {{to_tile, 0x50180, 4096, 64}}},
      {"request and send", OwnTransfer{false, 0x61004, 4096, 8}, {5}, 0x50000, {{to_host, 0x61004, 4096, 8}}},
  };
  for (const Case& c : cases) {
    Tile tile;
    store(tile, host_phase(5, c.own, c.targets, layout));
    auto op = read_host_operation(tile, 5, code);
    // Must be an assertion, as the lines after it read through the result.
    ASSERT_TRUE(op) << c.name << ": " << op.error().detail;
    EXPECT_EQ(op->request_masks, c.masks) << c.name;
    EXPECT_EQ(op->moves, c.moves) << c.name;
  }
}

// Starts from a well-formed operation and replaces one word, so that each refusal comes from the
// check named in its message.
TEST(HostOperation, RefusesMalformedOperations) {
  struct Case {
    const char* name;
    bool to_tile;
    std::uint32_t word_index;  // in the operation
    std::uint32_t value;
    std::string detail;
  };
  // Receive of 200 bytes: 3 framing words, the count and put words, the descriptor selection,
  // one continuation, the end word, then the closing words.
  const std::vector<Case> cases = {
      {"another tile's selection", true, 0, 0x19800604, "host operation at 0x56000: it does not select tile 5"},
      {"unknown operand", true, 2, 0x41800003,
       "host operation at 0x56000: its operand is neither a target nor a request operand"},
      {"no program header", true, 4, 0x438080A0, "host operation at 0x56000: its target program has no header"},
      {"a foreign word", true, 6, 0x12345678,
       "host operation at 0x56000: word 0x12345678 is not part of a target program"},
      {"no end word", true, 7, 0x40A00000, "host operation at 0x56000: its target program has no end word"},
      {"a send shorter than its chunk", false, 6, 0x78000003 + (62u << 21) + 2 * 0x60000,
       "host operation at 0x56000: a send of 252 bytes carries a chunk of 256 bytes"},
  };
  for (const Case& c : cases) {
    Tile tile;
    // Both lengths need more than one chunk. In the send of 300 bytes, word 5 selects the first
    // descriptor and word 6 is its 256-byte send, which the last case swaps for one of 63 words,
    // 252 bytes.
    auto writes = host_phase(5, OwnTransfer{c.to_tile, 0x60000, 4096, c.to_tile ? 200u : 300u}, {}, layout);
    writes[0].second.at(c.word_index) = c.value;
    store(tile, writes);
    auto op = read_host_operation(tile, 5, code);
    ASSERT_FALSE(op) << c.name;
    EXPECT_EQ(op.error().detail, c.detail) << c.name;
    // The fault points at the start of the operation even when the bad word comes later.
    EXPECT_EQ(op.error().pc, code) << c.name;
  }

  Tile blank;  // zeros all the way: the operation never ends
  EXPECT_EQ(read_host_operation(blank, 5, code).error().detail, "host operation at 0x56000: it has no return word");

  Tile foreign;  // descriptors of tile 7 in tile 5's operation
  auto writes = host_phase(5, OwnTransfer{true, 0x60000, 4096, 64}, {}, layout);
  // Swaps the data words alone and leaves tile 5's code as it is. Tiles 5 and 7 have the same
  // selecting word, since they differ only in bit 1, so it takes the id inside the descriptor to
  // tell them apart.
  writes[1].second = host_phase(7, OwnTransfer{true, 0x60000, 4096, 64}, {}, layout)[1].second;
  store(foreign, writes);
  EXPECT_EQ(read_host_operation(foreign, 5, code).error().detail,
            "host operation at 0x56000: descriptor 0xec03820c 0x80000401 at 0x50008 is not a transfer of this tile");
}

// A round trip: the exchange library turns tile ids into two masks and requested_tiles must turn
// them back into the same ids.
TEST(HostOperation, RequestMasksNameTheirTargetsBack) {
  // The ids in a list agree in the bits under 0x3D, as one request can name no others: 5, 7, 69
  // and 1413 all give 5. The lists reach into both masks, 1413 being bit 20 of the second, and are
  // sorted for the comparison.
  for (std::vector<std::uint16_t> targets : {std::vector<std::uint16_t>{0, 2, 64, 130, 768},
                                             std::vector<std::uint16_t>{5, 7, 69, 1413}, std::vector<std::uint16_t>{61, 1471}}) {
    auto request = vez_exchange::assemble_host_xreq_program_for_targets(targets, 0x50000).value();
    // Only the bits under 0x3D of the requester count, so the first target can supply them in
    // place of a real requesting tile.
    auto named = requested_tiles(targets[0] & 0x3D, request.second[0], request.second[1]);
    std::ranges::sort(named);
    EXPECT_EQ(named, targets);
  }
}

}  // namespace
}  // namespace vez_sim
