/*
 * Checks the scheduler diagnostics both through a whole lowering and by feeding PhaseDiagnostics
 * by hand. The lowering tests capture the JSON log lines of a small fixture and compare the fields
 * of the diagnostics event. The last test calls record directly, which lets it choose the blocking
 * tiles and times that decide the predecessor links and the ranking.
 */
#include "vez_codegen/exchange/phase_diagnostics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vez_base/log.hpp"
#include "vez_codegen/exchange/testing.hpp"

namespace vez_codegen::exchange {
namespace {

using vez_base::log::Filter;
using vez_base::log::Format;
using vez_base::log::ScopedSubscriber;
using vez_base::log::Subscriber;

// Lowers the fixture while a subscriber collects log lines, then keeps only the fields of events
// with the diagnostics message, so other info lines do not disturb the counts. The inner block
// ends the capture before the lines are parsed.
std::vector<nlohmann::json> diagnostics_events(const testing::Fixture& f, bool diagnostics) {
  std::vector<std::string> lines;
  {
    ScopedSubscriber scope(std::make_shared<Subscriber>(Filter::info(), Format::json,
                                                        [&lines](std::string_view line) { lines.emplace_back(line); }));
    auto lowered = f.lower(diagnostics, 4);
    EXPECT_TRUE(lowered) << vez_base::to_debug(lowered.error());
  }
  std::vector<nlohmann::json> events;
  for (const std::string& line : lines) {
    auto event = nlohmann::json::parse(line);
    if (event["fields"]["message"] == "exchange scheduler diagnostics") events.push_back(event["fields"]);
  }
  return events;
}

TEST(PhaseDiagnostics, OneMulticastPhase) {
  testing::Fixture f(10);
  low::LowShardId from = f.shard(3, 400, 0x60000);
  // 400 bytes are 100 words. Two receivers make 200 destination words, yet the lower bound stays
  // 100 because no single tile handles more than that.
  f.phase({{f.view(from), {f.view(f.shard(5, 400, 0x70000)), f.view(f.shard(9, 400, 0x70000))}}});
  // The same fixture lowered with diagnostics off must log no such event.
  EXPECT_TRUE(diagnostics_events(f, false).empty());
  std::vector<nlohmann::json> events = diagnostics_events(f, true);
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::json& e = events[0];
  std::vector<std::string> names;
  for (const auto& [name, value] : e.items()) names.push_back(name);
  EXPECT_EQ(e["phase"], 0);
  EXPECT_EQ(e["provenance"], "WorkProvenance { operation: None, value: None, reason: OperatorKernel }");
  EXPECT_EQ(e["scheduled_chunks"], 1);
  EXPECT_EQ(e["multicast_chunks"], 1);
  EXPECT_EQ(e["maximum_fanout"], 2);
  EXPECT_EQ(e["conflict_slots"], 1);
  EXPECT_EQ(e["source_words"], 100);
  EXPECT_EQ(e["destination_words"], 200);
  EXPECT_EQ(e["role_word_lower_bound_cycles"], 100);
  std::uint64_t horizon = e["scheduled_horizon_cycles"];
  EXPECT_EQ(e["scheduler_excess_cycles"], horizon - 100);
  EXPECT_EQ(e["critical_chain_length"], 1);
  // (chunk, sender, fanout, words, start, end, blocking tile): tile 3 is the lowest idle tile.
  EXPECT_EQ(e["critical_chain_tail"], vez_base::format("[(0, 3, 2, 100, 0, {}, 3)]", horizon));
  // Equal words on all three tiles: by busy cycle (all the transfer's end), then tile.
  std::string busiest = e["busiest_tiles"];
  // The leading fields are tile, sends, receives, source words and destination words. The busy
  // cycle and the fields after it are left unchecked.
  EXPECT_TRUE(busiest.starts_with("[(3, 1, 0, 100, 0, ")) << busiest;
  EXPECT_NE(busiest.find("), (5, 0, 1, 0, 100, "), std::string::npos) << busiest;
  EXPECT_NE(busiest.find("), (9, 0, 1, 0, 100, "), std::string::npos) << busiest;
}

// With no chunks and no traffic, the maxima keep their starting zeros, and the chain and the tile
// list print as empty lists.
TEST(PhaseDiagnostics, EmptyPhaseStillReports) {
  testing::Fixture f(2);
  f.phase({});
  std::vector<nlohmann::json> events = diagnostics_events(f, true);
  ASSERT_EQ(events.size(), 1u);
  for (const char* count : {"scheduled_chunks", "multicast_chunks", "maximum_fanout", "conflict_slots",
                            "source_words", "destination_words", "role_word_lower_bound_cycles",
                            "scheduled_horizon_cycles", "scheduler_excess_cycles", "critical_chain_length"}) {
    EXPECT_EQ(events[0][count], 0) << count;
  }
  EXPECT_EQ(events[0]["critical_chain_tail"], "[]");
  EXPECT_EQ(events[0]["busiest_tiles"], "[]");
}

// A chunk's predecessor is the last chunk of its blocking tile; an idle start has none.
TEST(PhaseDiagnostics, PredecessorsAndBusiestCut) {
  PhaseDiagnostics d(30);
  d.record(1, std::vector<TransferReceiver>{{2, 0}}, 10, 0, 200, 1);
  d.record(7, std::vector<TransferReceiver>{{8, 0}}, 10, 0, 200, 7);
  // Tile 7 sends, but tile 2 is the one that blocks. Tile 2 last took part in chunk 0, as its
  // receiver, so the predecessor is chunk 0 and not chunk 1, which tile 7 sent.
  d.record(7, std::vector<TransferReceiver>{{2, 0}}, 10, 201, 400, 2);
  d.record(4, std::vector<TransferReceiver>{{5, 0}}, 10, 0, 150, 4);
  EXPECT_EQ(d.chunks[0].predecessor, std::nullopt);
  EXPECT_EQ(d.chunks[2].predecessor, std::optional<std::uint32_t>{0});
  EXPECT_EQ(d.chunks[3].predecessor, std::nullopt);

  // Twenty active tiles: the busiest list holds eight.
  PhaseDiagnostics wide(20);
  // Each even tile sends one word to the odd tile after it, so ten chunks make all twenty tiles
  // active with equal traffic.
  for (std::uint16_t t = 0; t < 20; t += 2) wide.record(t, std::vector<TransferReceiver>{{std::uint16_t(t + 1), 0}}, 1, 0, 9, t);
  DeferredEvents events;
  std::vector<std::uint32_t> busy(20, 9);
  // All builders are left empty, so every entry shows builder horizon 0 and padding 9.
  std::vector<std::optional<vez_exchange::PlanProgramBuilder>> builders(20);
  std::vector<std::string> lines;
  {
    ScopedSubscriber scope(std::make_shared<Subscriber>(Filter::info(), Format::json,
                                                        [&lines](std::string_view line) { lines.emplace_back(line); }));
    // Both calls run inside the scope, so the event reaches the collected lines whichever of them
    // does the writing.
    wide.emit(low::ExchangePhaseId{4}, {}, 9, busy, 20, builders, events);
    events.emit();
  }
  ASSERT_EQ(lines.size(), 1u);
  std::string busiest = nlohmann::json::parse(lines[0])["fields"]["busiest_tiles"];
  // Each tile entry prints as one tuple, so opening brackets count the entries.
  EXPECT_EQ(std::count(busiest.begin(), busiest.end(), '('), 8) << busiest;
  // Words and busy cycles are equal everywhere, so the tile number alone decides the order and
  // tiles 0 and 1 lead.
  EXPECT_TRUE(busiest.starts_with("[(0, 1, 0, 1, 0, 9, 0, 9), (1, 0, 1, 0, 1, 9, 0, 9)")) << busiest;
}

}  // namespace
}  // namespace vez_codegen::exchange
