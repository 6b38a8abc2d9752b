#include "sim/card/fabric/exchange_fabric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "sim/card/fabric/paged_tile_memory.hpp"
#include "vez_base/debug.hpp"
#include "vez_exchange/program_builder.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_sim {
namespace {

using vez_exchange::ExchangeRow;
using vez_exchange::PlanProgramBuilder;
using vez_exchange::Topology;

const Topology k600 = Topology::k600();

// The programs of a phase on K600 logical tiles, built row by row as the compiler does.
struct Phase {
  std::vector<std::uint16_t> tiles;  // logical tiles taking part, fabric index = position
  std::vector<PlanProgramBuilder> builders;
  std::vector<std::uint32_t> control_words;

  explicit Phase(std::vector<std::uint16_t> logical)
      : tiles(std::move(logical)), builders(tiles.size()), control_words(tiles.size(), 0) {}

  std::size_t index(std::uint16_t logical) const {
    return static_cast<std::size_t>(std::ranges::find(tiles, logical) - tiles.begin());
  }
  void place(std::uint16_t logical, const ExchangeRow& row, std::uint32_t at) {
    ASSERT_TRUE(builders[index(logical)].append_scheduled_row_at(row, at));
  }
  // A transfer of `words` from `address` to each receiver's address; point to point (through the
  // control word) when there is one receiver and `point` is set. Returns the transfer's end cycle.
  std::uint32_t transfer(std::uint16_t sender, std::uint32_t address,
                         std::vector<std::pair<std::uint16_t, std::uint32_t>> receivers, std::uint32_t words,
                         std::uint32_t at, bool point = false) {
    std::uint32_t end = 0;
    auto placed = [&](std::uint16_t logical, const ExchangeRow& row) {
      place(logical, row, at);
      end = std::max(end, builders[index(logical)].horizon());
    };
    if (point) {
      auto rows = k600.point_to_point(sender, receivers[0].first, words).value();
      EXPECT_TRUE(vez_exchange::patch_sender_address(rows.sender, address));
      placed(sender, rows.sender);
      placed(receivers[0].first,
             vez_exchange::finalize_point_receiver(rows.receiver_patch_index, rows.receiver,
                                                   *k600.physical(sender))
                 .value());
      control_words[index(receivers[0].first)] = receivers[0].second;
      return end;
    }
    std::vector<std::uint16_t> to;
    for (auto [tile, a] : receivers) to.push_back(tile);
    auto rows = k600.multicast(sender, to, words, 0).value();
    EXPECT_TRUE(vez_exchange::patch_sender_address(rows.sender, address));
    placed(sender, rows.sender);
    for (std::size_t k = 0; k < receivers.size(); ++k) {
      EXPECT_TRUE(vez_exchange::patch_receiver_address(rows.receivers[k], receivers[k].second));
      placed(receivers[k].first, rows.receivers[k]);
    }
    return end;
  }

  std::vector<std::vector<std::uint32_t>> programs() const {
    std::vector<std::vector<std::uint32_t>> out;
    for (PlanProgramBuilder b : builders) out.push_back(std::move(b).finish().value());
    return out;
  }
  std::expected<FabricRun, FabricFault> run(PagedTileMemory& memory, std::vector<std::vector<std::uint32_t>> words,
                                            std::optional<FabricDrop> drop = std::nullopt) const {
    std::vector<FabricTile> fabric;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      fabric.push_back(FabricTile{*k600.physical(tiles[i]), words[i], control_words[i]});
    }
    return run_exchange_phase(fabric, memory, drop);
  }
  std::expected<FabricRun, FabricFault> run(PagedTileMemory& memory) const { return run(memory, programs()); }
};

void fill(PagedTileMemory& memory, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
          std::uint8_t seed) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  memory.write(tile, address, data);
}

std::vector<std::uint8_t> bytes(PagedTileMemory& memory, std::uint16_t tile, std::uint32_t address,
                                std::uint32_t count) {
  return memory.read(tile, address, count);
}

// Every receive-row shape (below, at and above 52 words; one send word or a continuation), with
// senders near and far, before and after their receivers (negative and largest latencies).
TEST(ExchangeFabric, DeliversEveryRowShapeAtTheReceiveAddress) {
  const std::vector<std::uint16_t> tiles{0, 1, 5, 700, 780, 1471};
  for (std::uint32_t words : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 200u, 4148u}) {
    for (auto [sender, receivers] : std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>>{
             {0, {1}}, {5, {700}}, {780, {0}}, {700, {5}}, {0, {1, 700, 1471}}, {1471, {780, 5}}}) {
      for (bool point : {true, false}) {
        if (point && receivers.size() > 1) continue;
        Phase phase(tiles);
        PagedTileMemory memory(tiles.size());
        const std::uint32_t bytes_moved = 4 * words;
        fill(memory, static_cast<std::uint16_t>(phase.index(sender)), 0x60000, bytes_moved, 3);
        std::vector<std::pair<std::uint16_t, std::uint32_t>> to;
        for (std::size_t k = 0; k < receivers.size(); ++k) to.emplace_back(receivers[k], 0x90000 + 0x8000 * k);
        phase.transfer(sender, 0x60000, to, words, 0, point);
        auto run = phase.run(memory);
        std::string what = vez_base::format("{} words from {} to {:?}{}", words, sender, receivers,
                                            point ? " point to point" : "");
        ASSERT_TRUE(run) << what << ": " << vez_base::to_display(run.error());
        EXPECT_EQ(run->words_landed, std::uint64_t{words} * receivers.size()) << what;
        auto sent = bytes(memory, static_cast<std::uint16_t>(phase.index(sender)), 0x60000, bytes_moved);
        for (auto [tile, address] : to) {
          EXPECT_EQ(bytes(memory, static_cast<std::uint16_t>(phase.index(tile)), address, bytes_moved), sent) << what;
        }
      }
    }
  }
}

// Rows placed back to back on shared tiles, each one cycle after the busiest of its tiles, as the
// compiler schedules them: a tile forwards what it received, and receives twice.
TEST(ExchangeFabric, BackToBackRowsOnSharedTiles) {
  Phase phase({0, 1, 2, 3});
  PagedTileMemory memory(4);
  fill(memory, 0, 0x60000, 400, 11);
  fill(memory, 2, 0x60000, 64, 29);
  std::uint32_t end = phase.transfer(0, 0x60000, {{1, 0x70000}}, 100, 0);
  end = phase.transfer(1, 0x70000, {{3, 0x70000}, {2, 0x80000}}, 100, end + 1);
  phase.transfer(2, 0x60000, {{1, 0x71000}}, 16, end + 1);
  auto run = phase.run(memory);
  ASSERT_TRUE(run) << vez_base::to_display(run.error());
  EXPECT_EQ(bytes(memory, 3, 0x70000, 400), bytes(memory, 0, 0x60000, 400));
  EXPECT_EQ(bytes(memory, 2, 0x80000, 400), bytes(memory, 0, 0x60000, 400));
  EXPECT_EQ(bytes(memory, 1, 0x71000, 64), bytes(memory, 2, 0x60000, 64));
  EXPECT_EQ(run->words_sent, 216u);
  EXPECT_EQ(run->words_landed, 316u);
}

TEST(ExchangeFabric, Faults) {
  using Kind = FabricFault::Kind;
  struct Case {
    std::string name;
    // Edits the finished programs (index = position in {0, 1, 2}).
    std::function<void(Phase&, std::vector<std::vector<std::uint32_t>>&)> edit;
    Kind kind;
    std::uint16_t tile;
    std::uint32_t address = 0;
  };
  auto transfer = [](Phase& p) { p.transfer(0, 0x60000, {{1, 0x70000}}, 100, 0, true); };
  // The sender's leading delay (word 0) made one cycle longer or shorter.
  auto shift = [](std::int32_t by) {
    return [by](Phase& p, std::vector<std::vector<std::uint32_t>>& w) {
      p.transfer(0, 0x60000, {{1, 0x70000}}, 100, 0, true);
      w = p.programs();
      w[0][0] = static_cast<std::uint32_t>(static_cast<std::int64_t>(w[0][0]) + by);
    };
  };
  const std::vector<Case> cases{
      {"send one cycle late", shift(1), Kind::Mistimed, 1},
      {"send one cycle early", shift(-1), Kind::Mistimed, 1},
      {"receiver without sender",
       [&](Phase& p, auto& w) {
         transfer(p);
         w = p.programs();
         w[0] = {vez_exchange::return_word};
       },
       Kind::UnmatchedMux, 1},
      {"sender without receiver",
       [&](Phase& p, auto& w) {
         transfer(p);
         w = p.programs();
         w[1] = {vez_exchange::return_word};
       },
       Kind::UnreceivedSend, 0},
      {"send towards the other side",
       [&](Phase& p, auto& w) {
         transfer(p);
         w = p.programs();
         w[0][1] ^= 3;  // direction 1 becomes 2
       },
       Kind::UnmatchedMux, 1},
      {"send outside tile memory",
       [](Phase& p, auto& w) {
         p.transfer(0, 0x4B000, {{1, 0x70000}}, 100, 0, true);
         w = p.programs();
       },
       Kind::OutsideMemory, 0, 0x4B000},
      {"landing past the end of tile memory",
       [](Phase& p, auto& w) {
         p.transfer(0, 0x60000, {{1, 0xE7F00}}, 100, 0);
         w = p.programs();
       },
       Kind::OutsideMemory, 1, 0xE7F00},
      {"point-to-point row without its control word",
       [&](Phase& p, auto& w) {
         transfer(p);
         p.control_words[1] = 0;
         w = p.programs();
       },
       Kind::OutsideMemory, 1, 0},
      // Both faults fall on the send's word at its first cycle: the range is checked first.
      {"send outside tile memory that nobody receives",
       [](Phase& p, auto& w) {
         p.transfer(0, 0x4B000, {{1, 0x70000}}, 100, 0, true);
         w = p.programs();
         w[1] = {vez_exchange::return_word};
       },
       Kind::OutsideMemory, 0, 0x4B000},
      {"unknown word",
       [&](Phase& p, auto& w) {
         transfer(p);
         w = p.programs();
         w[2] = {0x12345678, vez_exchange::return_word};
       },
       Kind::UnknownWord, 2},
      {"no return word",
       [&](Phase& p, auto& w) {
         transfer(p);
         w = p.programs();
         w[2] = {vez_exchange::delay_word(4)};
       },
       Kind::MissingReturn, 2},
  };
  for (const Case& c : cases) {
    Phase phase({0, 1, 2});
    PagedTileMemory memory(3);
    fill(memory, 0, 0x60000, 400, 5);
    std::vector<std::vector<std::uint32_t>> words;
    c.edit(phase, words);
    auto run = phase.run(memory, words);
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error().kind, c.kind) << c.name << ": " << vez_base::to_display(run.error());
    EXPECT_EQ(run.error().tile, c.tile) << c.name;
    EXPECT_EQ(run.error().address, c.address) << c.name;
    // Nothing moves when the phase faults.
    EXPECT_EQ(bytes(memory, 1, 0x70000, 400), std::vector<std::uint8_t>(400, 0)) << c.name;
  }
}

// Tile memory ends are exact for sends and landings alike: an access that starts at the first
// byte or ends at the last one moves, one word further (addresses are whole words) is a fault and
// moves nothing.
TEST(ExchangeFabric, TileMemoryEdgesAreExact) {
  using Kind = FabricFault::Kind;
  std::mt19937 random(27);
  const std::vector<std::uint16_t> tiles{0, 1, 700, 1471};
  for (int round = 0; round < 8; ++round) {
    const std::uint32_t words = std::uniform_int_distribution<std::uint32_t>(1, 300)(random);
    const std::uint32_t bytes_moved = 4 * words;
    const std::uint32_t top = tile_memory_end - bytes_moved;
    const std::size_t from = random() % tiles.size();
    const std::uint16_t sender = tiles[from];
    const std::uint16_t receiver = tiles[(from + 1 + random() % (tiles.size() - 1)) % tiles.size()];
    const bool point = random() % 2 == 0;
    struct Edge {
      const char* what;
      std::uint32_t send_at;
      std::uint32_t land_at;
      std::optional<std::uint16_t> faulting;  // the logical tile reported, when it faults
    };
    const Edge edges[] = {
        {"send ending at the end", top, 0x80000, std::nullopt},
        {"send one word past the end", top + 4, 0x80000, sender},
        {"send from the start", tile_memory_start, 0x80000, std::nullopt},
        {"send one word below the start", tile_memory_start - 4, 0x80000, sender},
        {"landing ending at the end", 0x60000, top, std::nullopt},
        {"landing one word past the end", 0x60000, top + 4, receiver},
        {"landing at the start", 0x60000, tile_memory_start, std::nullopt},
        {"landing one word below the start", 0x60000, tile_memory_start - 4, receiver},
    };
    for (const Edge& edge : edges) {
      const std::string what =
          vez_base::format("{}: {} words from {} to {}{}", edge.what, words, sender, receiver, point ? " point" : "");
      Phase phase(tiles);
      PagedTileMemory memory(tiles.size());
      const auto at = [&](std::uint16_t logical) { return static_cast<std::uint16_t>(phase.index(logical)); };
      const std::uint32_t readable = std::max(edge.send_at, tile_memory_start);
      fill(memory, at(sender), readable, std::min(bytes_moved, tile_memory_end - readable),
           static_cast<std::uint8_t>(random()));
      phase.transfer(sender, edge.send_at, {{receiver, edge.land_at}}, words, 0, point);
      auto run = phase.run(memory);
      if (!edge.faulting) {
        ASSERT_TRUE(run) << what << ": " << vez_base::to_display(run.error());
        EXPECT_EQ(bytes(memory, at(receiver), edge.land_at, bytes_moved),
                  bytes(memory, at(sender), edge.send_at, bytes_moved))
            << what;
        continue;
      }
      ASSERT_FALSE(run) << what;
      EXPECT_EQ(run.error().kind, Kind::OutsideMemory) << what << ": " << vez_base::to_display(run.error());
      EXPECT_EQ(run.error().tile, at(*edge.faulting)) << what;
      const std::uint32_t reported = *edge.faulting == sender ? edge.send_at : edge.land_at;
      EXPECT_GE(run.error().address, reported) << what;
      EXPECT_LT(run.error().address, reported + bytes_moved) << what;
      const std::uint32_t held = std::clamp(edge.land_at, tile_memory_start, top);
      EXPECT_EQ(bytes(memory, at(receiver), held, bytes_moved), std::vector<std::uint8_t>(bytes_moved, 0)) << what;
    }
  }
}

// Of faults on many tiles the earliest is reported, by cycle, then tile, then word, however the
// tiles are shared out among the workers.
TEST(ExchangeFabric, TheEarliestOfManyFaultsIsReported) {
  using Kind = FabricFault::Kind;
  constexpr std::uint16_t count = 600;
  std::vector<std::vector<std::uint32_t>> programs(count);
  std::vector<FabricTile> tiles(count);
  for (std::uint16_t t = 0; t < count; ++t) {
    // Word 3001 is unknown; it runs at cycle 3001 on tiles 43, 93, ..., at 3002 on tiles 16, 66,
    // ... The leading delays give every worker some tiles.
    programs[t].assign(3000, vez_exchange::delay_word(1));
    programs[t].insert(programs[t].begin(), vez_exchange::delay_word(1 + ((t + 7u) * 37u) % 50u));
    programs[t].insert(programs[t].end(), {0x12345678, vez_exchange::return_word});
    tiles[t] = FabricTile{t, programs[t], 0};
  }
  // An entry word past word 0 costs nothing: it faults in the same cycle as the word after it.
  programs[143].insert(programs[143].begin() + 3001, vez_exchange::entry_word);
  tiles[143].program = programs[143];
  auto clear = [&](std::uint16_t t) {
    programs[t] = {vez_exchange::return_word};
    tiles[t].program = programs[t];
  };
  PagedTileMemory memory(count);
  auto run = run_exchange_phase(tiles, memory);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), (FabricFault{Kind::UnknownWord, 43, 3001, 3001, 0}));
  for (std::uint16_t t = 43; t < count; t += 50) {
    if (t != 143) clear(t);
  }
  run = run_exchange_phase(tiles, memory);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), (FabricFault{Kind::UnknownWord, 143, 3001, 3001, 0}));
  clear(143);
  run = run_exchange_phase(tiles, memory);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), (FabricFault{Kind::UnknownWord, 16, 3001, 3002, 0}));
}

// Bytes move in cycle order: a send takes its tile's bytes as they are when its first word
// leaves, so it carries what landed there before and not what lands after, and a later stream
// lands over an earlier one. A dropped word leaves the bytes below it as they were, and a tile
// that forwards them sends those.
TEST(ExchangeFabric, BytesMoveInCycleOrder) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "a word dropped" : "nothing dropped");
    Phase phase({0, 1, 2, 3});
    PagedTileMemory memory(4);
    fill(memory, 0, 0x60000, 400, 11);
    fill(memory, 1, 0x70000, 400, 23);
    fill(memory, 2, 0x60000, 64, 29);
    const auto before = [&] {
      std::vector<std::vector<std::uint8_t>> out;
      for (std::uint16_t t = 0; t < 4; ++t) out.push_back(bytes(memory, t, 0x60000, 0x20000));
      return out;
    }();
    auto held = [&](std::uint16_t tile, std::uint32_t address, std::uint32_t count) {
      const std::vector<std::uint8_t>& all = before[tile];
      return std::vector<std::uint8_t>(all.begin() + (address - 0x60000), all.begin() + (address - 0x60000 + count));
    };
    std::uint32_t end = phase.transfer(1, 0x70000, {{2, 0x80000}}, 100, 0);  // tile 1's own bytes
    end = phase.transfer(0, 0x60000, {{1, 0x70000}}, 100, end + 1);           // land over them
    end = phase.transfer(1, 0x70000, {{3, 0x70000}}, 100, end + 1);           // and are forwarded
    phase.transfer(2, 0x60000, {{1, 0x70040}}, 16, end + 1);                  // land over part of them
    std::optional<FabricDrop> dropped;
    if (drop) dropped = FabricDrop{*k600.physical(0), 5};
    auto run = phase.run(memory, phase.programs(), dropped);
    ASSERT_TRUE(run) << vez_base::to_display(run.error());

    std::vector<std::uint8_t> landed = held(0, 0x60000, 400);
    if (drop) std::copy_n(held(1, 0x70014, 4).begin(), 4, landed.begin() + 20);
    EXPECT_EQ(bytes(memory, 2, 0x80000, 400), held(1, 0x70000, 400));
    EXPECT_EQ(bytes(memory, 3, 0x70000, 400), landed);
    std::copy_n(held(2, 0x60000, 64).begin(), 64, landed.begin() + 0x40);
    EXPECT_EQ(bytes(memory, 1, 0x70000, 400), landed);
    EXPECT_EQ(run->missed.size(), drop ? 1u : 0u);
    EXPECT_EQ(run->words_landed, drop ? 315u : 316u);
  }
}

// A one-word row's mux teardown is folded away when its program is finished, so its mux stays on
// the sender: the sender's next stream, to other tiles, passes that mux too and must not land.
TEST(ExchangeFabric, AWindowTakesOnlyTheStreamItOpensFor) {
  Phase phase({0, 1, 2, 3});
  PagedTileMemory memory(4);
  fill(memory, 0, 0x60000, 400, 11);
  fill(memory, 3, 0x60000, 400, 17);
  std::uint32_t end = phase.transfer(0, 0x60000, {{1, 0x70000}}, 1, 0);
  end = phase.transfer(0, 0x60020, {{2, 0x70010}, {3, 0x70000}}, 100, end + 1);
  phase.transfer(3, 0x60000, {{1, 0x70010}}, 100, end + 1);
  auto run = phase.run(memory);
  ASSERT_TRUE(run) << vez_base::to_display(run.error());
  EXPECT_EQ(bytes(memory, 1, 0x70000, 4), bytes(memory, 0, 0x60000, 4));
  EXPECT_EQ(bytes(memory, 1, 0x70004, 12), std::vector<std::uint8_t>(12, 0));
  EXPECT_EQ(bytes(memory, 1, 0x70010, 400), bytes(memory, 3, 0x60000, 400));
  EXPECT_EQ(run->words_landed, 301u);
}

// A dropped word lands nowhere: its bytes stay as they were on every receiver of its stream, and
// each of those receivers' windows is reported by its mux word; everything else lands.
TEST(ExchangeFabric, ADroppedWordIsMissedByEveryWindowOfItsStream) {
  struct Case {
    const char* what;
    std::uint16_t sender;  // logical
    std::uint32_t word;
    std::vector<std::uint16_t> missing;  // logical receivers, in phase order
  };
  const Case cases[] = {
      {"multicast word", 0, 37, {1, 700}},
      {"first word of the sender's second send", 0, 100, {5}},
      {"last word of the second send", 0, 119, {5}},
      {"past the sender's words", 0, 120, {}},
      {"a tile that sends nothing", 1, 0, {}},
  };
  for (const Case& c : cases) {
    Phase phase({0, 1, 5, 700});
    PagedTileMemory memory(4);
    fill(memory, 0, 0x60000, 480, 9);
    const std::uint32_t end = phase.transfer(0, 0x60000, {{1, 0x70000}, {700, 0x80000}}, 100, 0);
    phase.transfer(0, 0x60190, {{5, 0x70000}}, 20, end + 1, true);
    const auto programs = phase.programs();
    auto run = phase.run(memory, programs, FabricDrop{*k600.physical(c.sender), c.word});
    ASSERT_TRUE(run) << c.what << ": " << vez_base::to_display(run.error());
    std::vector<std::uint16_t> missing;
    for (const MissedWord& m : run->missed) {
      missing.push_back(phase.tiles[m.tile]);
      EXPECT_EQ(vez_exchange::word_kind(programs[m.tile].at(m.word)), vez_exchange::WordKind::xpic) << c.what;
    }
    EXPECT_EQ(missing, c.missing) << c.what;
    EXPECT_EQ(run->words_sent, 120u) << c.what;
    EXPECT_EQ(run->words_landed, 220u - c.missing.size()) << c.what;
    auto sent = bytes(memory, 0, 0x60000, 480);
    for (auto [tile, address, from, words] : {std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t>{
                                                  1, 0x70000, 0, 100},
                                              {700, 0x80000, 0, 100},
                                              {5, 0x70000, 100, 20}}) {
      std::vector<std::uint8_t> expected(sent.begin() + 4 * from, sent.begin() + 4 * (from + words));
      if (std::ranges::find(c.missing, tile) != c.missing.end()) {
        std::fill_n(expected.begin() + 4 * (c.word - from), 4, 0);
      }
      EXPECT_EQ(bytes(memory, static_cast<std::uint16_t>(phase.index(tile)), address, 4 * words), expected)
          << c.what << ", tile " << tile;
    }
  }
}

}  // namespace
}  // namespace vez_sim

namespace vez_sim {
namespace {

// What a phase gives: its run or fault, and every tile's bytes where the transfers land.
struct Outcome {
  std::expected<FabricRun, FabricFault> run;
  std::vector<std::vector<std::uint8_t>> landed;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A card runs its phases one after another on one thread, which keeps what the last phase held:
// phases of any size, after larger and smaller ones and after one that faulted, give what they
// give on a thread that ran nothing before.
TEST(ExchangeFabric, APhaseGivesTheSameAfterAnyPhasesBefore) {
  std::mt19937 random(21);
  struct Case {
    Phase phase;
    std::vector<std::vector<std::uint32_t>> programs;
  };
  std::vector<Case> cases;
  for (std::size_t tiles : {40u, 3u, 700u, 12u, 1472u, 5u, 200u}) {
    std::vector<std::uint16_t> logical(1472);
    std::iota(logical.begin(), logical.end(), std::uint16_t{0});
    std::shuffle(logical.begin(), logical.end(), random);
    logical.resize(tiles);
    Case c{Phase(logical), {}};
    std::uint32_t end = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(tiles, 24); ++k) {
      const std::uint16_t sender = logical[random() % tiles];
      std::uint16_t receiver = logical[random() % tiles];
      if (receiver == sender) continue;
      const std::uint32_t words = 1 + random() % 300;
      end = c.phase.transfer(sender, 0x60000 + 4 * (random() % 256), {{receiver, 0x90000 + 4 * (random() % 256)}},
                             words, end + 1, random() % 2 == 0);
    }
    c.programs = c.phase.programs();
    // One phase in three has a word that is no exchange word on its last tile.
    if (random() % 3 == 0) c.programs.back().insert(c.programs.back().begin() + 1, 0x12345678);
    cases.push_back(std::move(c));
  }
  auto outcome = [](const Case& c) {
    PagedTileMemory memory(c.phase.tiles.size());
    for (std::uint16_t t = 0; t < c.phase.tiles.size(); ++t) fill(memory, t, 0x60000, 0x800, static_cast<std::uint8_t>(t));
    Outcome out{c.phase.run(memory, c.programs), {}};
    for (std::uint16_t t = 0; t < c.phase.tiles.size(); ++t) out.landed.push_back(bytes(memory, t, 0x90000, 0x1600));
    return out;
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Outcome here = outcome(cases[k]);
      std::optional<Outcome> fresh;
      std::thread([&] { fresh = outcome(cases[k]); }).join();
      EXPECT_TRUE(here == *fresh) << "phase " << k << " of " << cases[k].phase.tiles.size() << " tiles, pass " << pass;
    }
  }
}

}  // namespace
}  // namespace vez_sim
