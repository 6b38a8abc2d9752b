/*
 * Checks the completion wait and the failure dump against exact message texts. The wait tests
 * drive a simulated card from make_rig: they set or script its registers, run diagnose_completion
 * and then count the reads and sleeps the card recorded. The dump tests bypass the driver and give
 * failure_diagnostics a KnownCard, whose maps hold the contents of each tile. Since the texts are
 * compared whole, a change to a tuple's order or to a list limit shows up here.
 */
#include "tovarin/completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "tovarin/dump_forms.hpp"
#include "vez_base/format.hpp"
#include "vez_driver/testing/rig.hpp"

namespace tovarin {
namespace {

using vez_driver::DriverError;
using vez_driver::testing::Access;

// One register per tile holds the run states of its contexts, two bits each, with the supervisor
// in the lowest two. Tile 9 has its register at 0x30240.
constexpr std::uint32_t status_register(std::uint16_t tile) { return 0x30000 + 64 * tile; }

// The tiles have no segments, which is enough for the wait: it uses just their physical numbers.
vez_package::Application package_of_tiles(std::initializer_list<std::uint32_t> tiles) {
  vez_package::Application application;
  for (std::uint32_t tile : tiles) application.tiles.push_back({.physical_tile = tile});
  return application;
}

// Success gives an empty string, so a comparison with an expected message also fails when the wait
// wrongly succeeds.
std::string error_of(const std::expected<void, Error>& result) { return result ? "" : result.error().report(); }

// Registers left unset read as halted, so the first poll ends the wait before the deadline check
// or a sleep is reached.
TEST(Completion, HaltedAtFirstReadSucceedsWithoutSleepingEvenWithZeroTimeout) {
  auto rig = vez_driver::testing::make_rig();
  EXPECT_TRUE(diagnose_completion(rig.device, package_of_tiles({4, 9}), 0));
  EXPECT_EQ(rig.card->count(Access::Kind::sleep, 0), 0u);
}

TEST(Completion, ZeroTimeoutWithARunningTileFailsAfterOneRead) {
  auto rig = vez_driver::testing::make_rig();
  rig.card->registers[status_register(9)] = 1;  // supervisor active
  auto result = diagnose_completion(rig.device, package_of_tiles({4, 9}), 0);
  EXPECT_EQ(error_of(result), "supervisors did not halt: counts=[1, 1, 0, 0] firstUnexpected=[(9, 1)]");
  // One read of the register shows that the expired deadline is seen after the first round,
  // without a second poll.
  EXPECT_EQ(rig.card->count(Access::Kind::read, status_register(9)), 1u);
}

// A stopped supervisor never halts by itself: the first one, in package order, ends the wait at
// the poll that sees it, however long the timeout, and is named with its program counter.
TEST(Completion, AStoppedSupervisorEndsTheWaitAtOnceWithItsProgramCounter) {
  // The fixed seed repeats the same rounds on each run with a given standard library.
  std::mt19937 random(26);
  for (int round = 0; round < 8; ++round) {
    auto rig = vez_driver::testing::make_rig();
    const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 40)(random);
    // Shuffling 1472 distinct numbers and keeping the first `count` gives tiles without repeats; a
    // repeated tile would overwrite the register set for the earlier one.
    std::vector<std::uint16_t> tiles(1472);
    std::iota(tiles.begin(), tiles.end(), std::uint16_t{0});
    std::shuffle(tiles.begin(), tiles.end(), random);
    tiles.resize(count);
    vez_package::Application package;
    std::vector<TileState> states;
    const std::size_t first = std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    for (std::size_t i = 0; i < count; ++i) {
      package.tiles.push_back({.physical_tile = tiles[i]});
      // Before the first stopped tile: halted or still running; behind it: anything.
      std::uint32_t state = std::uniform_int_distribution<std::uint32_t>(0, i < first ? 1 : 3)(random);
      // Replaces the state drawn above with 2 or 3, so that position `first` is certain to hold
      // the first stopped tile.
      if (i == first) state = 2 + random() % 2;
      rig.card->registers[status_register(tiles[i])] = state;
      states.emplace_back(tiles[i], state);
    }
    const std::uint32_t pc = 0x4C000 + 4 * std::uniform_int_distribution<std::uint32_t>(0, 0x26FFF)(random);
    // The two scripted values are returned by successive reads of the same register, so their
    // order matters: the second is the one expected in the message.
    rig.card->script(status_register(tiles[first]) + 0x1C, {0x1234, pc});  // saved $m0, then the program counter
    auto result = diagnose_completion(rig.device, package, std::chrono::hours(1));
    // The summary is built with summarize_states itself; its wording is pinned by the summary
    // test, and this one checks the firstStopped part.
    EXPECT_EQ(error_of(result), vez_base::format("supervisors did not halt: {} firstStopped=({}, {}, Ok({}))",
                                                 summarize_states(states), tiles[first], states[first].second, pc));
    // No sleep is recorded although the timeout is an hour, so the stop was acted on in the first
    // round.
    EXPECT_EQ(rig.card->count(Access::Kind::sleep, 0), 0u);
  }
}

// One second divided by 100 microseconds allows at most 10000 sleeps. The lower bound leaves room
// for clock time spent outside the sleeps.
TEST(Completion, PollsEvery100MicrosecondsUntilTheDeadline) {
  auto rig = vez_driver::testing::make_rig();
  rig.card->registers[status_register(1)] = 1;
  auto result = diagnose_completion(rig.device, package_of_tiles({1}), 1);
  EXPECT_FALSE(result);
  const auto sleeps = rig.card->of_kind(Access::Kind::sleep);
  ASSERT_GT(sleeps.size(), 9000u);
  EXPECT_LT(sleeps.size(), 10001u);
  EXPECT_EQ(sleeps.front().value, 100'000u);
}

TEST(Completion, LargestTimeoutSaturatesAndStillWaitsForTheTile) {
  auto rig = vez_driver::testing::make_rig();
  // Three polls find the supervisor active and the fourth finds it halted, hence three sleeps. A
  // deadline that wrapped around would have ended the wait at the first poll.
  rig.card->script(status_register(2), {1, 1, 1, 0});
  EXPECT_TRUE(diagnose_completion(rig.device, package_of_tiles({2}), std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(rig.card->count(Access::Kind::sleep, 0), 3u);

  constexpr auto largest = std::chrono::nanoseconds::max();
  EXPECT_EQ(saturating_deadline(std::chrono::nanoseconds(5), std::numeric_limits<std::uint64_t>::max()), largest);
  // One second of room is left and two are asked for, so the result is held at the largest value.
  EXPECT_EQ(saturating_deadline(largest - std::chrono::seconds(1), 2), largest);
  EXPECT_EQ(saturating_deadline(std::chrono::nanoseconds(5), 3), std::chrono::nanoseconds(3'000'000'005));
}

TEST(Completion, StalledWorkersListTheFirstSixteenInTileThenContextOrder) {
  auto rig = vez_driver::testing::make_rig();
  // Supervisors halted; every worker of tiles 0 to 2 and workers 1-2 of tile 3 running: 20.
  for (std::uint16_t tile = 0; tile < 3; ++tile) rig.card->registers[status_register(tile)] = 0x1554;
  // Bits 2 and 4 set fields 1 and 2 to state 1, while 0x1554 above does so for fields 1 to 6. The
  // lowest field is 0 in both, so the supervisors count as halted and the wait moves on to the
  // workers.
  rig.card->registers[status_register(3)] = 0x0014;
  auto result = diagnose_completion(rig.device, package_of_tiles({0, 1, 2, 3}), 0);
  // Of the 20 running workers the list takes 6 + 6 + 4, ending at worker 4 of tile 2.
  EXPECT_EQ(error_of(result),
            "workers did not halt: [(0, 1, 1), (0, 2, 1), (0, 3, 1), (0, 4, 1), (0, 5, 1), (0, 6, 1), (1, 1, 1), "
            "(1, 2, 1), (1, 3, 1), (1, 4, 1), (1, 5, 1), (1, 6, 1), (2, 1, 1), (2, 2, 1), (2, 3, 1), (2, 4, 1)]");
}

TEST(Completion, TileIdsBeyondSixteenBitsAndUnreadableTilesAreErrors) {
  auto rig = vez_driver::testing::make_rig();
  // 70000 does not fit 16 bits, so the conversion fails before the card is read.
  EXPECT_EQ(error_of(diagnose_completion(rig.device, package_of_tiles({70000}), 0)),
            "out of range integral type conversion attempted");
  // 5120 fits 16 bits, but its register would be at 0x30000 + 64 * 5120 = 0x80000, which the
  // driver rejects.
  EXPECT_EQ(error_of(diagnose_completion(rig.device, package_of_tiles({5120}), 0)),
            "invalid device data: configuration offset 0x80000");
  // The dump turns the same failure into text, since it has no error result.
  EXPECT_EQ(device_failure_diagnostics(rig.device, package_of_tiles({5120})),
            "supervisor state read failed: invalid device data: configuration offset 0x80000");
}

TEST(Completion, SummaryCountsValidStatesAndListsEveryUnexpectedOne) {
  std::vector<TileState> states{{0, 0}, {5, 7}, {6, 3}};
  for (std::uint16_t tile = 100; tile < 120; ++tile) states.emplace_back(tile, 1);
  // State 7 of tile 5 is listed but has no counter. The 22 unexpected states are cut to 16: tiles
  // 5 and 6, then 100 to 113.
  EXPECT_EQ(summarize_states(states),
            "counts=[1, 20, 0, 1] firstUnexpected=[(5, 7), (6, 3), (100, 1), (101, 1), (102, 1), (103, 1), (104, 1), "
            "(105, 1), (106, 1), (107, 1), (108, 1), (109, 1), (110, 1), (111, 1), (112, 1), (113, 1)]");
}

// A card whose tiles hold known contents, read through the dump's reads.
struct KnownCard final : TileReads {
  // Keyed by (tile, context). A missing entry reads as 0, halted, so a test sets just the contexts
  // that are not.
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> states;
  // Supervisor program counters, or the error to return instead. A tile that gets dumped needs an
  // entry, because `at` throws for a missing one.
  std::map<std::uint16_t, std::expected<std::uint32_t, DriverError>> pcs;
  // A tile without an entry makes the read-back fail with a timeout. The requested address and
  // count are ignored and the whole vector is returned.
  std::map<std::uint16_t, std::vector<std::uint32_t>> memory;  // words of the tile's first segment
  // Shared by the workers of every tile.
  std::uint32_t worker_pc = 0x5000C;

  std::expected<std::uint32_t, DriverError> context_state(std::uint16_t tile, std::uint32_t ctx) const override {
    auto found = states.find({tile, ctx});
    return found == states.end() ? 0 : found->second;
  }
  std::expected<std::uint32_t, DriverError> program_counter(std::uint16_t tile, std::uint32_t ctx) const override {
    if (ctx != 0) return worker_pc;
    return pcs.at(tile);
  }
  std::expected<std::uint32_t, DriverError> m_register(std::uint16_t, std::uint32_t, std::uint32_t) const override {
    return 0;
  }
  std::expected<std::vector<std::uint32_t>, DriverError> words_from_inactive_context(
      std::uint16_t tile, std::uint32_t, std::uint32_t, std::uint32_t) const override {
    auto found = memory.find(tile);
    if (found == memory.end()) return std::unexpected(DriverError::timeout("TDI"));
    return found->second;
  }
  std::expected<std::pair<std::uint32_t, std::uint32_t>, DriverError> exchange_state(std::uint16_t) const override {
    return std::pair{0u, 0u};
  }
  std::expected<vez_driver::TileExchangeReceiveError, DriverError> exchange_receive_error(
      std::uint16_t) const override {
    return vez_driver::TileExchangeReceiveError::None;
  }
};

// Stores each word with its low byte first, the order le_word reads back. The memory size equals
// the data size, so a test that needs memory beyond the data must raise it afterwards.
vez_package::Segment words_segment(std::uint32_t address, std::vector<std::uint32_t> words) {
  vez_package::Segment segment{.address = address, .memory_size = static_cast<std::uint32_t>(words.size() * 4)};
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) segment.data.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return segment;
}

// The pc is 311312 - 311296 = 16 bytes into the segment, so the window starts at byte 8 and holds
// words 2 to 6. The package has 9 at word 4 where the card has 5, which gives the single
// difference (4, 9, 5). The symbol is None because the application has no debug regions.
TEST(FailureDump, WorkedExampleOfOneStoppedTile) {
  auto application = package_of_tiles({});
  application.tiles.push_back({.physical_tile = 5, .segments = {words_segment(311296, {1, 2, 3, 4, 9, 6, 7, 8})}});
  for (std::uint16_t tile = 0; tile < 1472; ++tile) {
    if (tile != 5) application.tiles.push_back({.physical_tile = tile});
  }
  KnownCard card;
  card.states[{5, 0}] = 2;
  card.pcs[5] = 311312;
  card.memory[5] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(failure_diagnostics(card, application),
            "counts=[1471, 0, 1, 0] firstUnexpected=[(5, 2)] contexts=[(5, 2, Ok(311312), None, "
            "Some((311296, 32, 8, [3, 4, 9, 6, 7])), Some(([1, 2, 3, 4, 5, 6, 7, 8], [(4, 9, 5)])), "
            "Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), Ok((0, 0)), Ok(None), Ok([0, 0, 0, 0, 0, 0]), [])]");
}

TEST(FailureDump, WindowsNearSegmentEdgesReadErrorsAndRunningWorkers) {
  KnownCard card;
  auto application = package_of_tiles({});
  // Tile 1: pc 4 bytes into the segment; card words agree. Tile 2: pc past the data but inside
  // the memory size. Tile 3: the pc cannot be read. Tile 4: read-back fails; worker 2 runs.
  application.tiles.push_back({.physical_tile = 1, .segments = {words_segment(0x50000, {10, 11, 12, 13})}});
  auto short_data = words_segment(0x50000, {10, 11});
  // The segment now covers 64 bytes of memory with 8 bytes of data. The pc at offset 32 finds the
  // segment but no window, so both the window and the read-back are None.
  short_data.memory_size = 64;
  application.tiles.push_back({.physical_tile = 2, .segments = {short_data}});
  application.tiles.push_back({.physical_tile = 3});
  application.tiles.push_back({.physical_tile = 4, .segments = {words_segment(0x50000, {10, 11, 12, 13})}});
  // One region for every tile gives the symbols their names: pc 0x50004 prints as main+0x4, and
  // tile 2 gets a symbol although it has no code window.
  application.debug_regions.push_back({.name = "main", .tile = vez_package::every_tile, .start = 0x50000, .size = 64});
  for (std::uint16_t tile = 1; tile <= 4; ++tile) card.states[{tile, 0}] = 1;
  card.pcs[1] = 0x50004;
  card.memory[1] = {10, 11, 12, 13};
  card.pcs[2] = 0x50020;
  card.pcs[3] = std::unexpected(DriverError::timeout("tile debug instruction did not complete"));
  // Offset 8 gives a window from 0 to min(16, 20) = 16, so all four words are shown. No memory
  // entry is set for this tile, hence the None after the window.
  card.pcs[4] = 0x50008;
  // Worker 2 is the second entry in the list of worker states and the one worker listed with a
  // program counter, 0x5000C or 327692.
  card.states[{4, 2}] = 1;
  const std::string dump = failure_diagnostics(card, application);
  EXPECT_EQ(dump,
            "counts=[0, 4, 0, 0] firstUnexpected=[(1, 1), (2, 1), (3, 1), (4, 1)] contexts=["
            "(1, 1, Ok(327684), Some(\"main+0x4\"), Some((327680, 16, 0, [10, 11, 12, 13])), "
            "Some(([10, 11, 12, 13], [])), Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), Ok((0, 0)), "
            "Ok(None), Ok([0, 0, 0, 0, 0, 0]), []), "
            "(2, 1, Ok(327712), Some(\"main+0x20\"), None, None, "
            "Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), Ok((0, 0)), Ok(None), Ok([0, 0, 0, 0, 0, 0]), []), "
            "(3, 1, Err(Timeout(\"tile debug instruction did not complete\")), None, None, None, "
            "Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), Ok((0, 0)), Ok(None), Ok([0, 0, 0, 0, 0, 0]), []), "
            "(4, 1, Ok(327688), Some(\"main+0x8\"), Some((327680, 16, 0, [10, 11, 12, 13])), None, "
            "Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), Ok((0, 0)), Ok(None), Ok([0, 1, 0, 0, 0, 0]), "
            "[(2, Ok((327692, Some(\"main+0xc\"))))])]");
}

// Prints one DumpError directly, without a card, to check that the system error's code, kind and
// message are nested inside the driver error. The message is the text the platform gives for
// ENOENT.
TEST(FailureDump, OperatingSystemErrorsPrintWhole) {
  std::string out;
  debug_fmt(out, DumpError{DriverError::io("open VEZ device", std::error_code(ENOENT, std::system_category()))});
  EXPECT_EQ(out,
            "Io { operation: \"open VEZ device\", source: Os { code: 2, kind: NotFound, message: \"No such file or "
            "directory\" } }");
}

}  // namespace
}  // namespace tovarin
