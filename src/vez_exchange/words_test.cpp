/*
 * Pins the encoding of 32-bit exchange words with literal values: a word yields a kind and a cycle
 * cost, and a plan's length is built from such costs. Further cases check which bits address
 * normalization may change and which offsets count as sends. The last test fixes the display and
 * debug text of the exchange errors, so a change of wording fails here too.
 */
#include "vez_exchange/words.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_exchange/testing.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_exchange {
namespace {

TEST(Words, ClassesAndCosts) {
  struct Case {
    std::uint32_t word;
    WordKind kind;
    std::uint32_t cost;
  };
  // Costs are stored as a field holding cycles minus one, so the pairs probe both ends: delay
  // 0x40A7FFFF has 0x7FFFF in its low 19 bits and costs 524287 + 1 = 524288. Likewise 0x61900000
  // has 50 in its advance field and costs 51.
  const Case cases[] = {
      {0x41800003, WordKind::entry, 0},       {0x43A00000, WordKind::return_, 0},
      {0x40A00000, WordKind::delay, 1},       {0x40A7FFFF, WordKind::delay, 524288},
      {0x61900000, WordKind::pic, 51},        {0x63FFFFFF, WordKind::pic, 128},
      {0x641C0000, WordKind::xpic, 113},      {0x67FFC640, WordKind::xpic, 4096},
      {0x74600001, WordKind::continuation, 36}, {0x766FC001, WordKind::continuation, 4084},
      {0x78000001, WordKind::send, 1},        {0x7FE00003, WordKind::send, 64},
      {0xFFFFFFFF, WordKind::other, 0},       {0, WordKind::other, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word_kind(c.word), c.kind) << std::hex << c.word;
    EXPECT_EQ(word_cost(c.word), c.cost) << std::hex << c.word;
  }
}

TEST(Words, PlanEventCycles) {
  auto exchange = Topology::k600().point_to_point(0, 1, 1);
  auto row = finalize_point_receiver(exchange->receiver_patch_index, exchange->receiver, 0);
  EXPECT_EQ(plan_event_cycles(*row), 113u + 1 + 51 + 6);
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{0x40A00000}), 1u);
  // An unrecognized word adds zero cycles and is no error.
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{0xFFFFFFFF}), 0u);
  EXPECT_EQ(plan_event_cycles({}), 0u);

  // 8191 delays of 524288 cycles plus one of 524287 make 4294967295, the largest 32-bit total; one
  // more cycle must give an error, not wrap to zero.
  std::vector<std::uint32_t> longest(8191, delay_word(max_delay_cycles));
  longest.push_back(delay_word(max_delay_cycles - 1));
  EXPECT_EQ(plan_event_cycles(longest), 0xFFFFFFFFu);
  longest.push_back(0x40A00000);
  EXPECT_EQ(plan_event_cycles(longest).error(), ExchangeError::Schedule{"plan event horizon overflow"});
}

TEST(Words, NormalizationClearsOnlyAddressFields) {
  const std::vector<std::uint32_t> words = {
      0x61914000,                      // PIC, advance field 50, receive address 0x50000
      0x7FE00001 | (0x60000u / 4) << 3,  // send of 64 words from 0x60000
      0x74600001, 0x641C0005, 0x40A0008B, 0x43A00000,
  };
  // The PIC word loses 0x50000 / 4 = 0x14000 from its low 19 bits but keeps its advance. The send
  // keeps its low three bits, because its address sits above them, and the remaining words pass
  // unchanged.
  EXPECT_EQ(normalized_exchange_address_words(words),
            (std::vector<std::uint32_t>{0x61900000, 0x7FE00001, 0x74600001, 0x641C0005, 0x40A0008B, 0x43A00000}));
}

TEST(Words, SenderInstructionOffsetsSkipContinuations) {
  const std::vector<std::uint32_t> words = {0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x78000002, 0x43A00000};
  // Offsets are word indices: the sends stand at 2 and 4, while the continuation at 3 is passed
  // over.
  EXPECT_EQ(sender_instruction_offsets(words), (std::vector<std::uint32_t>{2, 4}));
}

TEST(ExchangeError, MessagesAndDebugForms) {
  struct Case {
    ExchangeError error;
    std::string_view message;
    std::string_view debug;
  };
  const Case cases[] = {
      {ExchangeError::Tile{1472}, "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::DuplicateTile{}, "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::Count{0}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::ReceiverSet{}, "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::Schedule{"sender delay"}, "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::Address{0x100000}, "tile address 0x100000 is not encodable", "Address(1048576)"},
      {ExchangeError::HostPacket{}, "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vez_base::to_display(c.error), c.message);
    EXPECT_EQ(vez_base::to_debug(c.error), c.debug);
  }
  // Errors of the same kind still differ when their payloads do.
  EXPECT_NE(ExchangeError(ExchangeError::Count{1}), ExchangeError(ExchangeError::Count{2}));
}

}  // namespace
}  // namespace vez_exchange
