/*
 * Checks the rows that Topology assembles for point-to-point and multicast transfers, word for
 * word against golden rows and by rules that hold over many tiles and counts. Assembly yields a
 * sender row and receive rows; a point-to-point receive row still lacks the sender's id until
 * finalize_point_receiver adds it, and the address patches then change a single word of a row.
 * Refusals are pinned too: the error returned and, for the patches, that the row is left as it
 * was. The last test captures the log lines that assembly writes.
 */
#include "vez_exchange/rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "vez_base/log.hpp"

#include "vez_exchange/testing.hpp"
#include "vez_exchange/timing.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_exchange {
namespace {

using Words8 = std::array<std::uint32_t, 8>;

TEST(PointToPoint, GoldenRowsFromLogical0To1) {
  // Latency -28 and direction 1: the sender waits 140 cycles so the send lands at cycle 112.
  struct Case {
    // A send moves up to 64 words and a continuation the rest, so 100 splits into 64 + 36 and 4148
    // into 64 + 4084. At 4148 the teardown also needs an advance of 4096, the most an XPIC word
    // can hold.
    std::uint32_t count;
    ExchangeRow sender;
    Words8 receiver;
  };
  // The counts straddle the points where the receive row changes shape. The teardown falls count
  // cycles after the mux event and the PIC event 52 cycles after it, so at count 1 the teardown
  // comes first and at 53 the PIC. At 52 both would share a cycle, and the PIC moves forward to
  // 51.
  const Case cases[] = {
      {1,
       {0x41800003, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0}},
      {52,
       {0x41800003, 0x40A0008B, 0x7E600001, 0x43A00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641C0000, 0x61900000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0}},
      {53,
       {0x41800003, 0x40A0008B, 0x7E800001, 0x43A00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0}},
      {100,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000, 0, 0, 0, 0},
       {0x41800003, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0}},
      {4148,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x766FC001, 0x43A00000, 0, 0, 0, 0},
       {0x41800003, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, 0x43A00000, 0, 0}},
  };
  Topology topology = Topology::k600();
  for (const Case& c : cases) {
    auto exchange = topology.point_to_point(0, 1, c.count);
    ASSERT_TRUE(exchange) << c.count;
    EXPECT_EQ(exchange->sender, c.sender) << c.count;
    // Word 1 is the mux word, the one whose low 13 bits select the sender.
    EXPECT_EQ(exchange->receiver_patch_index, 1u);
    EXPECT_EQ(exchange->receiver, c.receiver) << c.count;
  }
}

TEST(PointToPoint, ShortSenderIsPaddedToSixCycles) {
  // Logical 780 to 0 has the largest latency, 112, so the sender row has no leading delay.
  auto exchange = Topology::k600().point_to_point(780, 0, 2);
  ASSERT_TRUE(exchange);
  // delay_word stores cycles - 1, so a lead of zero cannot be encoded and its word is left out.
  // The send costs 2 cycles and the delay behind it (field 3) costs 4, which makes the 6.
  EXPECT_EQ(exchange->sender, (ExchangeRow{0x41800003, 0x78200002, 0x40A00003, 0x43A00000, 0, 0, 0, 0, 0}));
  EXPECT_EQ(plan_event_cycles(exchange->sender), 6u);
}

TEST(PointToPoint, RowDurationsHoldForEveryCount) {
  // The receive row lasts 2 * row + 57 + count cycles after its mux event at cycle 113, and the
  // sender row its lead delay and the count, at least 6 cycles.
  Topology topology = Topology::k600();
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {{0, 1}, {700, 5}, {5, 700}, {780, 0}, {46, 1471}};
  for (auto [sender, receiver] : pairs) {
    std::uint32_t row_field = *topology.physical(receiver) >> 6;
    // K600 latencies never exceed 112, so the difference cannot be negative and the cast keeps its
    // value: 0 to 1 gives 112 + 28 = 140, and 780 to 0 gives 0.
    auto lead = static_cast<std::uint32_t>(112 - time_to_mux(*topology.physical(sender), *topology.physical(receiver)));
    for (std::uint32_t count = 1; count <= max_exchange_count; ++count) {
      auto exchange = topology.point_to_point(sender, receiver, count);
      ASSERT_TRUE(exchange) << count;
      // The id only fills selection bits, which do not enter the word's cost, so 0 serves for
      // every pair here.
      auto row = finalize_point_receiver(exchange->receiver_patch_index, exchange->receiver, 0);
      // For 0 to 1 with count 1 the receive row lasts 113 + 0 + 57 + 1 = 171 cycles and the sender
      // row 140 + 1 = 141.
      ASSERT_EQ(plan_event_cycles(*row), 113 + 2 * row_field + 57 + count) << sender << " " << count;
      ASSERT_EQ(plan_event_cycles(exchange->sender), std::max<std::uint32_t>(lead + count, 6)) << sender;
    }
  }
}

TEST(PointToPoint, Errors) {
  Topology k600 = Topology::k600();
  // Physical 2013 sits in row 31, which no K600 tile uses: its latency to physical 2 is 113.
  Topology far = *Topology::new_({2013, 2});
  struct Case {
    // Held by reference, so both topologies must be declared before the table and outlive it.
    const Topology& topology;
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // 4148 is the largest count, which makes 4149 the first one refused. When both tiles are out of
  // range, the error names the sender. On the far topology the lead would be 112 - 113 = -1, which
  // no delay can express.
  const Case cases[] = {
      {k600, 0, 1, 0, ExchangeError::Count{0}},
      {k600, 0, 1, 4149, ExchangeError::Count{4149}},
      {k600, 3, 3, 1, ExchangeError::DuplicateTile{}},
      {k600, 1472, 1473, 1, ExchangeError::Tile{1472}},
      {k600, 0, 1472, 1, ExchangeError::Tile{1472}},
      {far, 0, 1, 1, ExchangeError::Schedule{"sender delay"}},
  };
  for (const Case& c : cases) {
    auto exchange = c.topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(exchange) << c.sender << " " << c.receiver << " " << c.count;
    EXPECT_EQ(exchange.error(), c.error)
        << c.sender << " " << c.receiver << " " << c.count;
  }
}

TEST(Multicast, GoldenRows) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t schedule_offset;
    ExchangeRow sender_row;
    std::vector<ExchangeRow> receiver_rows;
  };
  // A mux word's advance field is the lead plus that receiver's latency: the first case gives 78 -
  // 78 = 0, 78 - 30 = 48 and 78 - 58 = 20, in the order the receivers were given. The PIC words
  // carry address field 0x14000 (byte address 0x50000), where the point-to-point rows carry 0.
  const Case cases[] = {
      // Latencies -78, -30 and -58: the send waits 78 cycles so the earliest receiver muxes at 0;
      // several receivers send in direction 3.
      {90,
       {136, 5, 700},
       100,
       0,
       {0x41800003, 0x40A0004D, 0x7FE00003, 0x74600003, 0x43A00000, 0, 0, 0, 0},
       {{0x41800003, 0x64000001, 0x62F94000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0},
        {0x41800003, 0x640C0001, 0x61B94000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0},
        {0x41800003, 0x64050001, 0x62A94000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0}}},
      // One receiver sends in that pair's direction; no lead and a short send pad to 6 cycles.
      {700,
       {5},
       3,
       0,
       {0x41800003, 0x78400002, 0x40A00002, 0x43A00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x6414445D, 0x64008640, 0x61A14000, 0x40A00007, 0x43A00000, 0, 0, 0}}},
      {700,
       {5, 6},
       3,
       0,
       {0x41800003, 0x78400003, 0x40A00002, 0x43A00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x6414445D, 0x64008640, 0x61A14000, 0x40A00007, 0x43A00000, 0, 0, 0},
        {0x41800003, 0x6414045D, 0x64008640, 0x61B14000, 0x40A00007, 0x43A00000, 0, 0, 0}}},
      // The schedule offset adds to the lead of latency -52.
      {0,
       {700},
       1,
       10,
       {0x41800003, 0x40A0003D, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x64028000, 0x64000640, 0x62A14000, 0x40A00005, 0x43A00000, 0, 0, 0}}},
  };
  Topology topology = Topology::k600();
  for (const Case& c : cases) {
    auto exchange = topology.multicast(c.sender, c.receivers, c.count, c.schedule_offset);
    ASSERT_TRUE(exchange) << c.sender;
    EXPECT_EQ(exchange->sender, c.sender_row) << c.sender;
    EXPECT_EQ(exchange->receivers, c.receiver_rows) << c.sender;
  }
}

TEST(Multicast, Errors) {
  Topology topology = Topology::k600();
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t schedule_offset;
    ExchangeError error;
  };
  // An unusable receiver list gives ReceiverSet whether it is empty, repeats a tile, names the
  // sender or leaves the table, so 1472 gives Tile only as the sender. Offset 4018 + 78 = 4096 is
  // one cycle too late. 0xFFFFFFFF + 78 would wrap to 77 in 32 bits and must still be refused.
  const Case cases[] = {
      {0, {1}, 0, 0, ExchangeError::Count{0}},
      {0, {1}, 4149, 0, ExchangeError::Count{4149}},
      {1472, {1}, 1, 0, ExchangeError::Tile{1472}},
      {0, {}, 1, 0, ExchangeError::ReceiverSet{}},
      {0, {1, 0}, 1, 0, ExchangeError::ReceiverSet{}},
      {0, {1, 2, 1}, 1, 0, ExchangeError::ReceiverSet{}},
      {0, {1, 1472}, 1, 0, ExchangeError::ReceiverSet{}},
      // Latency -78 from 90 to 136: the start cycle is the offset + 78, at most 4095.
      {90, {136}, 1, 4018, ExchangeError::Schedule{"multicast start cycle"}},
      {90, {136}, 1, 0xFFFFFFFF, ExchangeError::Schedule{"multicast start cycle"}},
      // Latency 81 from 700 to 5: the mux event falls at the offset + 81, at most 4095.
      {700, {5}, 1, 4015, ExchangeError::Schedule{"multicast receive cycle"}},
  };
  for (const Case& c : cases) {
    auto exchange = topology.multicast(c.sender, c.receivers, c.count, c.schedule_offset);
    ASSERT_FALSE(exchange) << c.sender << " " << c.schedule_offset;
    EXPECT_EQ(exchange.error(), c.error)
        << c.sender << " " << c.schedule_offset;
    auto muxes = topology.multicast_muxes(c.sender, c.receivers, c.count, c.schedule_offset);
    ASSERT_FALSE(muxes) << c.sender << " " << c.schedule_offset;
    EXPECT_EQ(muxes.error(), c.error) << c.sender << " " << c.schedule_offset;
  }
  // The last offsets that fit: 4017 + 78 and 4014 + 81 both reach 4095.
  auto latest_start = topology.multicast(90, std::vector<std::uint16_t>{136}, 1, 4017);
  ASSERT_TRUE(latest_start);
  EXPECT_EQ(latest_start->sender[1], delay_word(4095));
  auto latest_receive = topology.multicast(700, std::vector<std::uint16_t>{5}, 1, 4014);
  ASSERT_TRUE(latest_receive);
  // xpic_word takes the raw advance field, unlike delay_word, which takes cycles. 4095 fills the
  // 12-bit field and makes the event advance 4096 cycles.
  EXPECT_EQ(latest_receive->receivers[0][1], xpic_word(4095, *topology.physical(700)));
}

// Timing a send needs only its sender row and its receivers' mux words: they must be those of the
// assembled rows, for any sender, receiver set, count and offset.
TEST(Multicast, MuxesAreThoseOfTheAssembledRows) {
  Topology topology = Topology::k600();
  // A fixed seed repeats the same draws on each run, so the trial number in a failure message is
  // enough to find the case again.
  std::mt19937 random(1472);
  std::uniform_int_distribution<std::uint16_t> tile(0, k600_tile_count - 1);
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint16_t sender = tile(random);
    std::vector<std::uint16_t> receivers;
    // Every fourth trial may draw up to 1400 receivers, the others up to 5, so both small and
    // nearly full sets occur.
    const std::size_t wanted = std::uniform_int_distribution<std::size_t>(1, trial % 4 == 0 ? 1400 : 5)(random);
    std::vector<bool> taken(k600_tile_count, false);
    // Marking the sender first keeps it out of its own receiver set, which multicast would refuse.
    // The loop below ends because at most 1400 of the remaining 1471 tiles are wanted.
    taken[sender] = true;
    while (receivers.size() < wanted) {
      const std::uint16_t r = tile(random);
      if (!taken[r]) receivers.push_back(r);
      taken[r] = true;
    }
    const auto count = std::uniform_int_distribution<std::uint32_t>(1, max_exchange_count)(random);
    // An offset near 4000 can push a mux event past cycle 4095: a lone receiver at latency 112
    // would mux at 4112. Such a draw must fail in both calls with the same error.
    const auto offset = std::uniform_int_distribution<std::uint32_t>(0, 4000)(random);
    auto rows = topology.multicast(sender, receivers, count, offset);
    auto muxes = topology.multicast_muxes(sender, receivers, count, offset);
    ASSERT_EQ(rows.has_value(), muxes.has_value()) << trial;
    if (!rows) {
      EXPECT_EQ(rows.error(), muxes.error()) << trial;
      continue;
    }
    EXPECT_EQ(muxes->sender, rows->sender) << trial;
    ASSERT_EQ(muxes->receivers.size(), receivers.size()) << trial;
    for (std::size_t k = 0; k < receivers.size(); ++k) EXPECT_EQ(muxes->receivers[k], rows->receivers[k][1]) << trial;
  }
}

TEST(FinalizePointReceiver, FillsTheSenderIdIntoThePatchedWord) {
  auto exchange = Topology::k600().point_to_point(0, 1, 1);
  ASSERT_TRUE(exchange);
  // The eight-word row comes back with nine words, the last one zero.
  auto row = finalize_point_receiver(1, exchange->receiver, 0);
  EXPECT_EQ(row, (ExchangeRow{0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0, 0}));
  // 8191 is 0x1FFF, the largest id the 13 selection bits hold; the advance bits above them stay as
  // they were.
  EXPECT_EQ(finalize_point_receiver(1, exchange->receiver, 8191).value()[1], 0x641C1FFFu);
  // Index 8 lies just past the eight receiver words, and id 8192 below needs a 14th bit. Both give
  // the same error.
  EXPECT_EQ(finalize_point_receiver(8, exchange->receiver, 0).error(),
            ExchangeError::Schedule{"point receiver patch index"});
  EXPECT_EQ(finalize_point_receiver(1, exchange->receiver, 8192).error(),
            ExchangeError::Schedule{"point receiver patch index"});
}

TEST(Patches, SenderAddress) {
  const ExchangeRow sender = Topology::k600().point_to_point(0, 1, 100)->sender;
  ExchangeRow row = sender;
  ASSERT_TRUE(patch_sender_address(row, 0xE8000 - 4));
  // The word address sits in bits 3 to 20 of a send word, above the three direction bits, hence
  // the division by 4 and the shift by 3.
  EXPECT_EQ(row[2], 0x7FE00001u | ((0xE8000u - 4) / 4) << 3);
  EXPECT_EQ(row[3], sender[3]) << "the continuation keeps its fields";

  ExchangeRow no_send{entry_word, delay_word(3), return_word};
  // The three refusals are an address above 0xFFFFC, one that is not a multiple of 4, and a row
  // without a send word, where the address itself would fit.
  for (auto [target, address] : {std::pair{sender, 0x100000u}, {sender, 0x4C002u}, {no_send, 0x50000u}}) {
    ExchangeRow before = target;
    EXPECT_EQ(patch_sender_address(target, address).error(), ExchangeError::Address{address});
    EXPECT_EQ(target, before);
  }
}

TEST(Patches, ReceiverAddress) {
  // With 100 words the PIC word comes before the teardown, at word 2; a 1-word transfer would have
  // it at word 3.
  const ExchangeRow receiver = Topology::k600().multicast(0, std::vector<std::uint16_t>{1}, 100, 0)->receivers[0];
  ExchangeRow row = receiver;
  ASSERT_TRUE(patch_receiver_address(row, 0xFFFFC));
  // 0xFFFFC / 4 = 0x3FFFF sets all 18 address bits. The old field is replaced, not merged, while
  // the advance above it is kept.
  EXPECT_EQ(row[2], (receiver[2] & 0xFFFC0000u) | 0x3FFFF);

  ExchangeRow no_pic{entry_word, delay_word(3), return_word};
  for (auto [target, address] : {std::pair{receiver, 0x100000u}, {receiver, 0x50002u}, {no_pic, 0x50000u}}) {
    ExchangeRow before = target;
    EXPECT_EQ(patch_receiver_address(target, address).error(), ExchangeError::Address{address});
    EXPECT_EQ(target, before);
  }
}

TEST(Assembly, LogsEachAssembledTransferAtDebug) {
  using namespace vez_base::log;
  std::vector<std::string> lines;
  // The callback holds a reference to lines, which is declared first so that it is destroyed after
  // the subscriber's scope.
  ScopedSubscriber scope(std::make_shared<Subscriber>(
      Filter::parse("vez_exchange=debug").value(), Format::json,
      [&lines](std::string_view line) { lines.emplace_back(line); }));
  Topology topology = Topology::k600();
  ASSERT_TRUE(topology.point_to_point(0, 1, 7));
  ASSERT_TRUE(topology.multicast(0, std::vector<std::uint16_t>{1, 2}, 9, 4));
  // A refused transfer logs nothing at this level, so two lines remain from three calls.
  ASSERT_FALSE(topology.multicast(0, std::vector<std::uint16_t>{}, 9, 4));
  ASSERT_EQ(lines.size(), 2u);

  auto point = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(point["level"], "DEBUG");
  EXPECT_EQ(point["target"], "vez_exchange");
  EXPECT_EQ(point["fields"]["message"], "assembled point-to-point exchange");
  EXPECT_EQ(point["fields"]["sender_logical"], 0);
  EXPECT_EQ(point["fields"]["receiver_logical"], 1);
  EXPECT_EQ(point["fields"]["count"], 7);

  auto multicast = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(multicast["fields"]["message"], "assembled multicast exchange");
  // The receivers are logged as one string, not as a JSON array, unlike the number in the
  // point-to-point record.
  EXPECT_EQ(multicast["fields"]["receiver_logical"], "[1, 2]");
  EXPECT_EQ(multicast["fields"]["count"], 9);
  EXPECT_EQ(multicast["fields"]["schedule_offset"], 4);
}

}  // namespace
}  // namespace vez_exchange
