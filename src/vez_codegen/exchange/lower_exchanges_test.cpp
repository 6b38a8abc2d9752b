/*
 * Exercises exchange lowering through a fixture that places shards at chosen addresses, adds
 * phases and lowers them. The first tests check transfer cutting and merging, exact row words,
 * control words, horizons and repeat patches on a few tiles. Then come one table of failing inputs
 * with their messages and a case of disjoint accesses that must pass. The last tests compare one
 * worker with eight on large and mixed phases and check which log lines appear and in what order.
 * Shard addresses are picked so that a test hits just the merge, overlap or range condition it is
 * about.
 */
#include "vez_codegen/exchange/lower_exchanges.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/exchange/testing.hpp"
#include "vez_exchange/words.hpp"

namespace vez_codegen::exchange {
namespace {

using low::LowShardId;
using low::ShardOrigin;
using testing::Fixture;
using vez_exchange::return_word;

// Reduces transfers to their lengths in words, enough to see where they were cut or merged.
std::vector<std::uint32_t> words_of(const std::vector<PendingTransfer>& transfers) {
  std::vector<std::uint32_t> words;
  for (const PendingTransfer& t : transfers) words.push_back(t.words);
  return words;
}

// Even without exchanges each tile gets a row, the lone return word, so the per-tile vectors have
// four entries and not zero.
TEST(ExchangeLowering, PhaseWithoutExchangesLeavesEveryTileIdle) {
  Fixture f(4);
  f.phase({});
  auto phases = f.lower();
  ASSERT_TRUE(phases);
  ASSERT_EQ(phases->size(), 1u);
  const PhysicalExchangePhase& p = (*phases)[0];
  EXPECT_EQ(p.participating, std::vector<bool>(4, false));
  EXPECT_EQ(p.rows, std::vector<std::vector<std::uint32_t>>(4, {return_word}));
  EXPECT_EQ(p.control_words, std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(p.horizons, std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(p.activity, std::vector<std::vector<ExchangeActivity>>(4));
  EXPECT_EQ(p.row_patches, std::vector<std::vector<ExchangeRowPatch>>(4));
  EXPECT_EQ(p.horizon, 0u);
  EXPECT_EQ(inactive_exchange_program(), std::vector<std::uint32_t>{return_word});
}

// 40,000 contiguous bytes need three rows; the three transfers share both tiles, so they run one
// after another, each starting one cycle after the previous one ended.
TEST(ExchangeLowering, LongTransferIsCutAtTheRowLimitAndRunsBackToBack) {
  Fixture f(2);
  LowShardId source = f.shard(0, 40000, 0x60000);
  LowShardId destination = f.shard(1, 40000, 0x70000);
  auto id = f.phase({{f.view(source), {f.view(destination)}}});

  std::vector<PendingTransfer> transfers = f.transfers(id);
  // 40,000 bytes are 10,000 words: two full rows of 4148 leave 10,000 - 8296 = 1704.
  EXPECT_EQ(words_of(transfers), (std::vector<std::uint32_t>{4148, 4148, 1704}));
  ASSERT_EQ(transfers.size(), 3u);
  // Each cut moves sender address, source offset and receiver address by the same 4148 * 4 =
  // 16,592 bytes.
  EXPECT_EQ(transfers[1].sender_address, 0x60000u + 16592);
  EXPECT_EQ(transfers[2].source_offset, 2u * 16592);
  EXPECT_EQ(transfers[2].receivers, (std::vector<TransferReceiver>{{1, 0x70000 + 2 * 16592}}));

  auto phases = f.lower();
  ASSERT_TRUE(phases) << vez_base::to_debug(phases.error());
  const PhysicalExchangePhase& p = (*phases)[0];
  // Tile 1 receives three transfers: no control word, multicast rows with one receiver.
  EXPECT_EQ(p.control_words, (std::vector<std::uint32_t>{0, 0}));
  ASSERT_EQ(p.activity[1].size(), 3u);
  // Starts one cycle after the previous end, so the intervals neither overlap nor leave a longer
  // gap.
  for (std::size_t k = 1; k < 3; ++k) EXPECT_EQ(p.activity[1][k].start, p.activity[1][k - 1].end + 1);
  EXPECT_EQ(p.activity[0][0].start, 0u);
  // The phase lasts until its last receiver is done, which here is the third transfer on tile 1.
  EXPECT_EQ(p.horizon, p.activity[1][2].end);
  EXPECT_EQ(p.horizons[1], p.horizon);
  EXPECT_EQ(p.rows[0].back(), return_word);
}

// Merging needs the source and every receiver to continue: both halves are adjacent on tiles 0, 1
// and 2, so two multicasts of 1024 bytes become one.
TEST(ExchangeLowering, NeighbouringExchangesCoalesce) {
  Fixture f(3);
  LowShardId source = f.shard(0, 2048, 0x60000);
  LowShardId first = f.shard(1, 2048, 0x70000);
  LowShardId second = f.shard(2, 2048, 0x64000);
  auto id = f.phase({{f.view(source, 0, 1024), {f.view(first, 0, 1024), f.view(second, 0, 1024)}},
                     {f.view(source, 1024, 2048), {f.view(first, 1024, 2048), f.view(second, 1024, 2048)}}});
  std::vector<PendingTransfer> transfers = f.transfers(id);
  ASSERT_EQ(transfers.size(), 1u);
  // 2048 bytes are 512 words, and the merged transfer keeps the first half's addresses.
  EXPECT_EQ(transfers[0].words, 512u);
  EXPECT_EQ(transfers[0].receivers, (std::vector<TransferReceiver>{{1, 0x70000}, {2, 0x64000}}));

  // Destinations that do not continue each other on one receiver stay apart.
  Fixture g(3);
  source = g.shard(0, 2048, 0x60000);
  first = g.shard(1, 2048, 0x70000);
  // The source continues from byte 1024, but both halves are written to the start of `first`, so
  // merging would change where the second one lands.
  id = g.phase({{g.view(source, 0, 1024), {g.view(first, 0, 1024)}},
                {g.view(source, 1024, 2048), {g.view(first, 0, 1024)}}});
  EXPECT_EQ(words_of(g.transfers(id)), (std::vector<std::uint32_t>{256, 256}));
}

// A tile whose one incoming transfer goes point to point receives at its control word; its PIC
// address stays 0. Rows from logical tile 0 to 1 (latency -28, direction 1) for one word.
TEST(ExchangeLowering, PointToPointRowsTakeTheReceiveAddressFromTheControlWord) {
  Fixture f(2);
  LowShardId source = f.shard(0, 4, 0x60010);
  LowShardId destination = f.shard(1, 4, 0x70020);
  f.phase({{f.view(source), {f.view(destination)}}});
  auto phases = f.lower();
  ASSERT_TRUE(phases) << vez_base::to_debug(phases.error());
  const PhysicalExchangePhase& p = (*phases)[0];
  // Tile 1 has one incoming transfer with one receiver, so its address becomes the control word.
  // Tile 0 receives nothing and keeps 0.
  EXPECT_EQ(p.control_words, (std::vector<std::uint32_t>{0, 0x70020}));
  // The send word holds the address in words, shifted left by 3: 0x60010 / 4 = 0x18004. Its length
  // field stays 0 for one word, as it stores the length less one.
  EXPECT_EQ(p.rows[0], (std::vector<std::uint32_t>{vez_exchange::delay_word(140),
                                                   0x78000001u | ((0x60010u / 4) << 3), return_word}));
  EXPECT_EQ(p.rows[1], (std::vector<std::uint32_t>{0x641C0000, 0x64000640, vez_exchange::pic_word(50, 0),
                                                   vez_exchange::delay_word(6), return_word}));
  // The sender is done at cycle 141, one after its delay of 140, while the receiver runs until
  // 171, which becomes the phase horizon.
  EXPECT_EQ(p.horizons, (std::vector<std::uint32_t>{141, 171}));
  EXPECT_EQ(p.activity[0], (std::vector<ExchangeActivity>{{0, 141, ExchangeRole::Sender}}));
  EXPECT_EQ(p.activity[1], (std::vector<ExchangeActivity>{{0, 171, ExchangeRole::Receiver}}));
  EXPECT_EQ(p.participating, (std::vector<bool>{true, true}));
  EXPECT_EQ(p.horizon, 171u);
}

// Two senders aim at different addresses on tile 1. One control word cannot serve both, so each
// address must appear in the rows themselves.
TEST(ExchangeLowering, TileReceivingTwiceGetsMulticastRowsWithTheirOwnAddresses) {
  Fixture f(3);
  LowShardId a = f.shard(0, 64, 0x60000);
  LowShardId b = f.shard(2, 64, 0x60000);
  LowShardId into_a = f.shard(1, 64, 0x70000);
  LowShardId into_b = f.shard(1, 64, 0x71000);
  f.phase({{f.view(a), {f.view(into_a)}}, {f.view(b), {f.view(into_b)}}});
  auto phases = f.lower();
  ASSERT_TRUE(phases) << vez_base::to_debug(phases.error());
  const PhysicalExchangePhase& p = (*phases)[0];
  EXPECT_EQ(p.control_words, (std::vector<std::uint32_t>{0, 0, 0}));
  std::set<std::uint32_t> receive_addresses;
  for (std::uint32_t w : p.rows[1]) {
    // A PIC word carries its address in words in the low 18 bits, so the masked value is
    // multiplied by 4 to compare with byte addresses.
    if (vez_exchange::word_kind(w) == vez_exchange::WordKind::pic) receive_addresses.insert((w & 0x3FFFF) * 4);
  }
  EXPECT_EQ(receive_addresses, (std::set<std::uint32_t>{0x70000, 0x71000}));
  ASSERT_EQ(p.activity[1].size(), 2u);
  // One tile takes in one transfer at a time, so the second must start after the first has ended.
  EXPECT_GT(p.activity[1][1].start, p.activity[1][0].end);
}

// A phase inside a repeat that sends an iterated argument: the send word in every iteration.
TEST(ExchangeLowering, IteratedSourcesGiveRowPatches) {
  Fixture f(2);
  // The three iterations read blocks 0x40 bytes apart, and the argument is placed on the first of
  // them, as the patches require.
  std::vector<LowShardId> blocks{f.shard(0, 64, 0x60000), f.shard(0, 64, 0x60040), f.shard(0, 64, 0x60080)};
  LowShardId argument = f.shard(0, 64, 0x60000, ShardOrigin::Staging());
  LowShardId destination = f.shard(1, 64, 0x70000);
  f.program.repeat_runs.push_back(low::RepeatRun{{}, {}, {low::RepeatIterated{blocks, argument, 64, 4}}, {}, {}, 3});
  // Sends bytes 16 to 32 of the argument, so the offset of 0x10 has to show up in every patched
  // address.
  f.phase({{f.view(argument, 16, 32), {f.view(destination, 0, 16)}}});
  auto phases = f.lower();
  ASSERT_TRUE(phases) << vez_base::to_debug(phases.error());
  const PhysicalExchangePhase& p = (*phases)[0];
  const std::vector<std::uint32_t>& row = p.rows[0];
  // Builds the expected send word: the 3 in the length field is the four words of the payload less
  // one.
  auto send = [](std::uint32_t address) { return 0x78000000u | (3u << 21) | ((address / 4) << 3) | 1; };
  ASSERT_EQ(row, (std::vector<std::uint32_t>{vez_exchange::delay_word(140), send(0x60010), return_word}));
  EXPECT_EQ(p.row_patches[0],
            (std::vector<ExchangeRowPatch>{{{send(0x60010), send(0x60050), send(0x60090)}, 1}}));
  // The patch points at word 1 of the row, after the delay, and its first value equals the word
  // already there. Tile 1 only receives, so it needs no patch.
  EXPECT_TRUE(p.row_patches[1].empty());

  // The first iteration's block must be where the row sends from.
  f.placement.addresses.set(argument, 0x60100);
  EXPECT_EQ(f.lower().error(), ExchangeLoweringError{ExchangeLoweringError::IncompatibleRepeatRows{}});
}

// Each case builds a phase or program with one defect and compares the displayed message. The
// fixture is made afresh per case, so a defect cannot leak into the next.
TEST(ExchangeLowering, ErrorVariants) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> build;
    std::string message;
  };
  // One exchange from a whole shard to another whole shard, the shape most address and size cases
  // need.
  auto single = [](Fixture& f, LowShardId from, LowShardId to) { f.phase({{f.view(from), {f.view(to)}}}); };
  // Shards given address 0 count as unplaced in these cases.
  const std::vector<Case> cases{
      {"unplaced source", [&](Fixture& f) { single(f, f.shard(0, 64, 0), f.shard(1, 64, 0x70000)); },
       "exchange refers to an unplaced shard"},
      {"unplaced destination", [&](Fixture& f) { single(f, f.shard(0, 64, 0x60000), f.shard(1, 64, 0)); },
       "exchange refers to an unplaced shard"},
      {"alias destination",
       [&](Fixture& f) {
         // The alias sits at a valid address and has the right size, so only its origin can cause
         // the failure.
         LowShardId payload = f.shard(1, 64, 0x70000);
         single(f, f.shard(0, 64, 0x60000), f.shard(1, 64, 0x70000, ShardOrigin::Alias(payload)));
       },
       "exchange destination is not writable"},
      {"destination span boundary at 2 bytes",
       [&](Fixture& f) {
         // The payload matches the source's 4 bytes in total, but the view does not cover the
         // matrix contiguously and breaks after 2 bytes, which is not a whole word.
         LowShardId to = f.matrix(1, 2, 4, 0x70000);
         low::ShardView corner = f.view(to);
         corner.extents[1] = low::ShardExtent{1, 0, 2, 2};
         f.phase({{f.view(f.shard(0, 4, 0x60000)), {corner}}});
       },
       "exchange payload is not a nonempty whole number of words"},
      {"source span of 6 bytes", [&](Fixture& f) { single(f, f.shard(0, 6, 0x60000), f.shard(1, 6, 0x70000)); },
       "exchange payload is not a nonempty whole number of words"},
      {"64 bytes into 60", [&](Fixture& f) { single(f, f.shard(0, 64, 0x60000), f.shard(1, 60, 0x70000)); },
       "exchange source and destination byte counts differ"},
      {"no destination", [&](Fixture& f) { f.phase({{f.view(f.shard(0, 64, 0x60000)), {}}}); },
       "exchange source and destination byte counts differ"},
      {"view outside its shard",
       [&](Fixture& f) {
         // Source view and destination both have 128 bytes, so the sizes agree and only the
         // 64-byte source shard is exceeded.
         LowShardId from = f.shard(0, 64, 0x60000);
         f.phase({{f.view(from, 0, 128), {f.view(f.shard(1, 128, 0x70000))}}});
       },
       "view extents are not a valid subset of the shard"},
      {"address beyond 32 bits",
       [&](Fixture& f) { single(f, f.shard(0, 40000, 0xFFFFF000), f.shard(1, 40000, 0x70000)); },
       "exchange address arithmetic overflowed"},
      {"address the send word cannot hold",
       [&](Fixture& f) { single(f, f.shard(0, 64, 0x100000), f.shard(1, 64, 0x70000)); },
       "tile address 0x100000 is not encodable"},
      {"one argument iterated over two source lists",
       [&](Fixture& f) {
         // No phase is added: the conflict is found while the repeat bindings are collected,
         // before any phase is looked at.
         LowShardId a = f.shard(0, 64, 0x60000);
         LowShardId b = f.shard(0, 64, 0x61000);
         LowShardId argument = f.shard(0, 64, 0x60000);
         f.program.repeat_runs.push_back(low::RepeatRun{{}, {}, {low::RepeatIterated{{a}, argument, 64, 4}}, {}, {}, 1});
         f.program.repeat_runs.push_back(low::RepeatRun{{}, {}, {low::RepeatIterated{{b}, argument, 64, 4}}, {}, {}, 1});
       },
       "structured-repeat exchange rows have incompatible shapes"},
      // Tile 1 forwards the bytes it receives in the same phase: which value leaves is undefined.
      {"exchange reads what another writes",
       [&](Fixture& f) {
         // Bytes 32 to 64 of `middle` are read by the second exchange and written by the first, so
         // overlapping in part is enough to fail.
         LowShardId middle = f.shard(1, 64, 0x70000);
         f.phase({{f.view(f.shard(0, 64, 0x60000)), {f.view(middle)}},
                  {f.view(middle, 32, 64), {f.view(f.shard(2, 32, 0x70000))}}});
       },
       "exchange phase writes bytes that another of its exchanges reads"},
  };
  for (const Case& c : cases) {
    Fixture f(3);
    c.build(f);
    auto lowered = f.lower();
    ASSERT_FALSE(lowered) << c.name;
    EXPECT_EQ(vez_base::to_display(lowered.error()), c.message) << c.name;
  }
}

// Reading and writing different bytes of one tile, or two exchanges reading the same bytes, is
// fine; so is an exchange whose destination lies on its own sender tile beside the source.
TEST(ExchangeLowering, DisjointReadsAndWritesOfOneTilePass) {
  Fixture f(3);
  // Tile 1 reads 0x70000 to 0x70080 and writes 0x71000 to 0x71040. Two exchanges read the first 64
  // bytes of `shared`, and tile 0 likewise sends from 0x60000 while receiving at 0x62000.
  LowShardId shared = f.shard(1, 128, 0x70000);
  LowShardId incoming = f.shard(1, 64, 0x71000);
  f.phase({{f.view(f.shard(0, 64, 0x60000)), {f.view(incoming)}},
           {f.view(shared), {f.view(f.shard(2, 128, 0x70000))}},
           {f.view(shared, 0, 64), {f.view(f.shard(0, 64, 0x62000))}}});
  auto lowered = f.lower();
  EXPECT_TRUE(lowered) << vez_base::to_debug(lowered.error());
}

// A phase large enough to be lowered on all workers, with multicasts, shared senders and tiles
// that both send and receive: the result does not depend on the worker count.
TEST(ExchangeLowering, SameResultOnOneOrManyWorkers) {
  // That is 67,340 views, above the 65,536 from which a phase is lowered on all workers. Fewer
  // than 257 tiles would send the phase down the side-by-side path instead.
  constexpr std::uint16_t tiles = 260;  // 260 × 259 destination views
  Fixture f(tiles);
  std::vector<LowShardId> sources;
  for (std::uint16_t t = 0; t < tiles; ++t) sources.push_back(f.shard(t, 256, 0x60000));
  std::vector<low::LogicalExchange> exchanges;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    low::LogicalExchange e{f.view(sources[t]), {}};
    for (std::uint16_t r = 0; r < tiles; ++r) {
      // Each sender has its own 256-byte slot on every receiver, 0x100 apart and starting above
      // the sources, so no bytes are both read and written.
      if (r != t) e.destinations.push_back(f.view(f.shard(r, 256, 0x61000 + 0x100 * t)));
    }
    exchanges.push_back(std::move(e));
  }
  f.phase(std::move(exchanges));
  // A second phase with a single destination goes through the side-by-side path, so both paths are
  // compared. Its target may overlap slots of the first phase, because overlap is checked within
  // one phase.
  f.phase({{f.view(sources[3], 0, 128), {f.view(f.shard(9, 128, 0x70000))}}});
  auto one = f.lower(true, 1);
  ASSERT_TRUE(one) << vez_base::to_debug(one.error());
  auto many = f.lower(true, 8);
  ASSERT_TRUE(many);
  EXPECT_TRUE(*one == *many);
  // Tile 0 sends one multicast and receives from the 259 other tiles: 260 activities.
  EXPECT_EQ((*one)[0].activity[0].size(), std::size_t{tiles});
}

// Phases lowered side by side are taken largest first; what comes out, results and log lines,
// stays in program order.
TEST(ExchangeLowering, PhasesOfMixedSizesComeOutInProgramOrder) {
  using namespace vez_base::log;
  Fixture f(4);
  // Both shards are sized for the largest phase, 1200 transfers, and reused by all six.
  LowShardId from = f.shard(0, 4 * 1200, 0x60000);
  LowShardId to = f.shard(1, 8 * 1200, 0x70000);
  // Small and large phases alternate. By size the order would be phases 3, 1, 5, 4, 0, 2, so a
  // result stored or logged in the order of work would be noticed.
  for (const std::uint32_t transfers : {3u, 1100u, 1u, 1200u, 40u, 1050u}) {
    std::vector<low::LogicalExchange> exchanges;
    for (std::uint32_t i = 0; i < transfers; ++i) {
      // Sources are adjacent, but destinations leave a 4-byte gap after each word. Without the gap
      // the transfers would merge and the phase would no longer count as large.
      exchanges.push_back({f.view(from, 4 * i, 4 * i + 4), {f.view(to, 8 * i, 8 * i + 4)}});
    }
    f.phase(std::move(exchanges));
  }
  auto lowered = [&](std::size_t workers) {
    std::vector<std::string> lines;
    ScopedSubscriber scope(std::make_shared<Subscriber>(
        Filter::info(), Format::text,
        [&lines](std::string_view line) { lines.emplace_back(line.substr(line.find("INFO"))); }));  // no time
    auto phases = f.lower(false, workers);
    EXPECT_TRUE(phases);
    return std::pair(std::move(*phases), std::move(lines));
  };
  const auto [one, one_lines] = lowered(1);
  const auto [many, many_lines] = lowered(8);
  EXPECT_TRUE(one == many);
  EXPECT_EQ(many_lines, one_lines);
  // Phases 1, 3 and 5 have more than 1000 transfers and log two lines each; the other three log
  // nothing.
  ASSERT_EQ(many_lines.size(), 6u);
  for (const auto& [line, phase] : {std::pair{0, 1}, {2, 3}, {4, 5}}) {
    EXPECT_NE(many_lines[static_cast<std::size_t>(line)].find(vez_base::format("phase phase={} ", phase)), std::string::npos)
        << many_lines[static_cast<std::size_t>(line)];
  }
}

// The two log lines have different conditions: preparation is logged for many transfers or for
// repeated destinations, the result only for many transfers.
TEST(ExchangeLowering, LargePhasesLogPreparationAndResult) {
  using namespace vez_base::log;
  auto logged = [](const Fixture& f) {
    std::vector<std::string> lines;
    ScopedSubscriber scope(std::make_shared<Subscriber>(
        Filter::info(), Format::text, [&lines](std::string_view line) { lines.emplace_back(line); }));
    EXPECT_TRUE(f.lower(false, 4));
    return lines;
  };
  // 1001 transfers of one word from tile 0, each to its own address on tile 1.
  Fixture large(2);
  std::vector<low::LogicalExchange> exchanges;
  LowShardId from = large.shard(0, 4 * 1001, 0x60000);
  LowShardId to = large.shard(1, 8 * 1001, 0x70000);
  // 1001 is the smallest count over the limit of 1000, and the 8-byte destination stride keeps the
  // transfers from merging below it.
  for (std::uint32_t i = 0; i < 1001; ++i) {
    exchanges.push_back({large.view(from, 4 * i, 4 * i + 4), {large.view(to, 8 * i, 8 * i + 4)}});
  }
  large.phase(std::move(exchanges));
  std::vector<std::string> lines = logged(large);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("prepared large physical exchange phase phase=0 transfers=1001 "
                          "maximum_identical_destinations=1"),
            std::string::npos)
      << lines[0];
  // The tile named here is the one with the longest row, which is the receiver, tile 1.
  EXPECT_NE(lines[1].find("finished large physical exchange phase phase=0 tile=1 row_words="), std::string::npos)
      << lines[1];

  // Two transfers to the same tile, address and length: only the preparation is logged.
  Fixture twice(3);
  LowShardId into = twice.shard(2, 64, 0x70000);
  // Writing the same bytes twice is no read-write overlap, so the phase lowers and the repeated
  // destination is only reported.
  twice.phase({{twice.view(twice.shard(0, 64, 0x60000)), {twice.view(into)}},
               {twice.view(twice.shard(1, 64, 0x60000)), {twice.view(into)}}});
  lines = logged(twice);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("transfers=2 maximum_identical_destinations=2"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vez_codegen::exchange
