// The host-exchange engine on bare tiles: the marks of a phase, the moves between the host pages
// and tile memory, and the faults of phases that do not fit the host pages or their requests.
#include "sim/card/host/host_exchange_engine.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "sim/card/host/host_phase_fixture.hpp"
#include "sim/card/runtime/host_routines.hpp"

namespace vez_sim {
namespace {

using testing::host_phase;
using testing::OwnTransfer;

// Used as the pc each tile starts at; the first test checks that a tile which has finished its
// phases is runnable with its pc here again.
constexpr std::uint32_t call_return = 0x4C200;
constexpr std::uint32_t idle_code = 0x55000;
// The fields are code, data and entry, in that order. The data words wait at 0x57000, outside the
// exchange aperture, so a test passes only if running the phase puts them at 0x50000 or 0x50008
// first.
constexpr testing::HostPhaseLayout layout{0x56000, 0x57000, 0x57800};

// A set of sixteen bare tiles and two host pages. The buffers hold the raw addresses of `command`
// and `slots`, so neither vector may be resized and a Card must not be copied and then outlive its
// source. `tiles` also keeps its size, which keeps the Tile references returned by the helpers
// valid.
struct Card {
  std::vector<Tile> tiles = std::vector<Tile>(16);
  std::vector<std::uint16_t> loaded;
  std::vector<std::uint8_t> command = std::vector<std::uint8_t>(4096);
  std::vector<std::uint8_t> slots = std::vector<std::uint8_t>(2 * 4096);
  HostBuffers buffers;

  // The two pages form one space: page 0 covers host offsets 0 to 4095 and page 1 covers 4096 to
  // 12287. Host offset 4096 is therefore slots[0], 8192 is slots[4096], and 12288 (3 * 4096) is
  // the first offset past the end.
  Card() {
    buffers.attach(0, reinterpret_cast<std::uintptr_t>(command.data()), 4096);
    buffers.attach(1, reinterpret_cast<std::uintptr_t>(slots.data()), 2 * 4096);
  }

  // Shared by active and idle tiles: starts the tile, stores the three-word idle program and lists
  // the tile as loaded. Call it once per id, since a second call would list the tile twice and
  // restart it.
  Tile& add(std::uint16_t id) {
    Tile& tile = tiles[id];
    tile.start(call_return);
    for (std::uint32_t i = 0; i < 3; ++i) tile.memory.store32(idle_code + 4 * i, testing::idle_program_words[i]);
    loaded.push_back(id);
    return tile;
  }
  // One host_run phase laid out as the builder lays it out.
  Tile& active(std::uint16_t id, std::optional<OwnTransfer> own, std::vector<std::uint16_t> targets) {
    return active(id, host_phase(id, own, targets, layout));
  }
  // Takes the phase's words ready made, so that a test can alter a descriptor before it is stored.
  // The words must be in memory before the marks begin, because the phase is read from there.
  Tile& active(std::uint16_t id, const testing::Writes& phase) {
    Tile& tile = add(id);
    for (const auto& [address, words] : phase) {
      for (std::size_t i = 0; i < words.size(); ++i) tile.memory.store32(address + 4 * static_cast<std::uint32_t>(i), words[i]);
    }
    std::array<std::uint32_t, 16> r{};
    // The register values an active tile enters with: r2 is the number of phases, r3 the address
    // of the run-table entry and r4 the address of the operation's code.
    r[2] = 1, r[3] = layout.entry, r[4] = layout.code;
    begin_host_phases(tile, false, r, testing::staging_address);
    return tile;
  }
  Tile& idle(std::uint16_t id, std::uint32_t phases) {
    Tile& tile = add(id);
    std::array<std::uint32_t, 16> r{};
    // An idle tile has no run-table entry, so r3 carries the address of the idle program instead
    // and no staging address is needed.
    r[2] = phases, r[3] = idle_code;
    begin_host_phases(tile, true, r, 0);
    return tile;
  }
  // Raises one mark for the loaded tiles and hands back those that faulted. A phase takes two
  // calls: the first opens it and the second moves its data.
  std::vector<std::uint16_t> mark() { return take_host_mark(tiles, loaded, buffers); }
};

// Counts up from `first` and wraps after 255. pattern(200, 1) runs from 1 to 200 and holds no
// zero, so memory that was never written cannot match it; pattern(300, 77) reaches 255 at index
// 178 and goes on from 0.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

std::vector<std::uint8_t> tile_bytes(Tile& tile, std::uint32_t address, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  EXPECT_TRUE(tile.memory.read(address, bytes));
  return bytes;
}

TEST(HostExchangeEngine, MovesEachPhaseOnItsSecondMark) {
  Card card;
  // Tile 5 receives 200 bytes through slot 0 and requests for itself and tile 7, which sends 300
  // bytes through slot 1; tile 9 sits out two phases.
  Tile& receiver = card.active(5, OwnTransfer{true, 0x60000, 4096, 200}, {5, 7});
  // The sender's target list is empty, so its own operation requests nothing; it may move data
  // because tile 5's request names it. Host offset 8192 lies 4096 bytes into page 1, which is
  // where the output is looked for below.
  Tile& sender = card.active(7, OwnTransfer{false, 0x61000, 8192, 300}, {});
  Tile& bystander = card.idle(9, 2);
  const auto input = pattern(200, 1);
  const auto output = pattern(300, 77);
  std::copy(input.begin(), input.end(), card.slots.begin());
  sender.memory.write(0x61000, output);

  EXPECT_TRUE(card.mark().empty());  // opens the phase: nothing moves yet
  EXPECT_EQ(tile_bytes(receiver, 0x60000, 200), std::vector<std::uint8_t>(200));
  EXPECT_EQ(std::vector<std::uint8_t>(card.slots.begin() + 4096, card.slots.begin() + 4396), std::vector<std::uint8_t>(300));
  ASSERT_TRUE(receiver.host_wait && sender.host_wait && bystander.host_wait);

  EXPECT_TRUE(card.mark().empty());
  EXPECT_EQ(tile_bytes(receiver, 0x60000, 200), input);  // staged, then copied on
  // The staging area still holds the input after the copy to 0x60000, which shows that the chunk
  // went through it.
  EXPECT_EQ(tile_bytes(receiver, testing::staging_address, 200), input);
  EXPECT_EQ(std::vector<std::uint8_t>(card.slots.begin() + 4096, card.slots.begin() + 4396), output);
  EXPECT_FALSE(receiver.host_wait);
  EXPECT_FALSE(sender.host_wait);
  EXPECT_GT(receiver.cycles, 50u);
  EXPECT_EQ(receiver.supervisor().pc, call_return);
  EXPECT_TRUE(receiver.supervisor().runnable());

  // Two phases take four marks and two have been raised, so the idle tile must still be waiting
  // here and be released by the next two.
  ASSERT_TRUE(bystander.host_wait);  // one of its two phases left
  card.mark(), card.mark();
  EXPECT_FALSE(bystander.host_wait);
  EXPECT_TRUE(bystander.supervisor().runnable());
}

// Each case prepares a phase that opens normally and fails on its second mark. The expected text
// pins down which check stops the tile, so that a fault from some other check does not pass as the
// right one.
TEST(HostExchangeEngine, StopsTilesWhosePhaseCannotRun) {
  struct Case {
    const char* name;
    std::function<void(Card&)> set_up;
    std::uint16_t tile;
    Exception exception;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a transfer nobody requested",
       [](Card& c) {
         c.idle(5, 1);
         c.active(7, OwnTransfer{false, 0x61000, 8192, 64}, {});
       },
       7, Exception::exerr, "host transfer of tile 7 was not requested in this phase"},
      {"a slot beyond the attached pages",
       [](Card& c) { c.active(5, OwnTransfer{true, 0x60000, 3 * 4096, 64}, {5}); }, 5, Exception::memerr,
       "host exchange range 0x3000+64 lies outside the attached host pages"},
      {"a staged copy outside tile memory",
       [](Card& c) { c.active(5, OwnTransfer{true, 0x10, 4096, 64}, {5}); }, 5, Exception::invalid_addr,
       "staged copy of 16 words to 0x10 is outside tile memory"},
      {"a send from outside tile memory",
       [](Card& c) { c.active(5, OwnTransfer{false, 0xF0000, 4096, 64}, {5}); }, 5, Exception::memerr,
       "tile-to-host chunk 0xf0000+64 is outside tile memory"},
      {"a run-table entry outside tile memory",
       [](Card& c) { c.active(5, OwnTransfer{true, 0x60000, 4096, 64}, {5}).host_wait->run_table = 0x100; }, 5,
       Exception::invalid_addr, "run-table entry at 0x100 is outside tile memory"},
      {"an idle program that is not one",
       [](Card& c) { c.idle(9, 1).memory.store32(idle_code + 4, 0); }, 9, Exception::exerr,
       "idle host program at 0x55000 is not the idle program"},
  };
  for (const Case& c : cases) {
    Card card;
    c.set_up(card);
    EXPECT_TRUE(card.mark().empty()) << c.name;
    // The comparison is with a list of one: in the first case tile 5 is loaded as well and must
    // get through its idle phase while tile 7 faults.
    EXPECT_EQ(card.mark(), std::vector<std::uint16_t>{c.tile}) << c.name;
    Tile& tile = card.tiles[c.tile];
    EXPECT_FALSE(tile.host_wait) << c.name;
    EXPECT_TRUE(tile.supervisor().stopped) << c.name;
    EXPECT_EQ(tile.supervisor().exception, c.exception) << c.name;
    ASSERT_TRUE(tile.last_fault) << c.name;
    EXPECT_EQ(tile.last_fault->detail, c.detail) << c.name;
  }
}

// The aperture's end is exact: a host-to-tile chunk that ends at its last byte lands, one that
// runs on past it (a word further, or its start a step up) stops the tile and writes nothing.
TEST(HostExchangeEngine, HostToTileChunksEndInsideTheAperture) {
  // The aperture starts at 0x50000, and a descriptor gives the landing place as a nine-bit count
  // of 32-byte steps: 512 * 32 = 0x4000 bytes, hence 0x54000.
  constexpr std::uint32_t aperture_end = 0x54000;
  // The seed is fixed, so the tile ids and input bytes are the same in each run and a failure can
  // be repeated.
  std::mt19937 random(27);
  struct Case {
    const char* name;
    std::uint32_t landing, length;
    std::uint32_t header_step = 0;  // added to the descriptor's aperture offset (32-byte steps)
    std::uint32_t count_step = 0;   // added to its count (words of a narrow chunk)
    std::string refusal{};
  };
  // A step up moves the wide chunk from 0x53C00 to 0x53C20, so its 1024 bytes would end at
  // 0x54020. One more word makes the narrow chunk 36 bytes from 0x53FE0, ending at 0x54004.
  const Case cases[] = {
      {"a wide chunk ending at the end", aperture_end - 1024, 1024},
      {"a narrow chunk ending at the end", aperture_end - 32, 32},
      {"the wide chunk a step up", aperture_end - 1024, 1024, 1, 0,
       "host-to-tile chunk 0x53c20+1024 leaves the host exchange aperture"},
      {"the narrow chunk a word longer", aperture_end - 32, 32, 0, 1,
       "host-to-tile chunk 0x53fe0+36 leaves the host exchange aperture"},
  };
  for (const Case& c : cases) {
    Card card;
    const auto id = static_cast<std::uint16_t>(random() % card.tiles.size());
    auto writes = host_phase(id, OwnTransfer{true, 0x60000, 4096, c.length, c.landing}, {id}, layout);
    std::vector<std::uint32_t>& descriptor = writes[1].second;  // the request masks, then the chunk
    // With two mask words in front, word 2 is the first descriptor's header and word 3 its control
    // word. Adding one is enough because neither field overflows into its neighbour: the offset
    // goes from 480 to 481 of at most 511, the narrow count from 8 to 9 of at most 15.
    descriptor[2] += c.header_step;
    descriptor[3] += c.count_step;
    Tile& receiver = card.active(id, writes);
    // Covers the bytes the altered descriptor asks for, including the extra word, so a chunk that
    // wrongly landed would leave random bytes for the last check to find.
    std::vector<std::uint8_t> input(c.length + 4 * c.count_step);
    for (std::uint8_t& byte : input) byte = static_cast<std::uint8_t>(random());
    std::copy(input.begin(), input.end(), card.slots.begin());

    EXPECT_TRUE(card.mark().empty()) << c.name;
    const auto faulted = card.mark();
    const std::uint32_t landed_at = c.landing + 32 * c.header_step;
    if (c.refusal.empty()) {
      EXPECT_TRUE(faulted.empty()) << c.name;
      EXPECT_EQ(tile_bytes(receiver, landed_at, input.size()), input) << c.name;
      continue;
    }
    EXPECT_EQ(faulted, std::vector<std::uint16_t>{id}) << c.name;
    EXPECT_EQ(receiver.supervisor().exception, Exception::memerr) << c.name;
    ASSERT_TRUE(receiver.last_fault) << c.name;
    EXPECT_EQ(receiver.last_fault->detail, c.refusal) << c.name;
    // The range read includes the part inside the aperture, so a chunk cut off at the end instead
    // of being refused whole would show up here.
    EXPECT_EQ(tile_bytes(receiver, landed_at, input.size()), std::vector<std::uint8_t>(input.size())) << c.name;
  }
}

}  // namespace
}  // namespace vez_sim
