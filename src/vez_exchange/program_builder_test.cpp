/*
 * Checks how rows placed at absolute cycles are joined into one program and how that program is
 * closed. The joining tests append rows, then compare the words and the horizon, covering gaps,
 * overlaps, very long delays and refused rows. The last two tests run finish, which folds early
 * one-cycle teardowns into the words after them. Expected words are worked out from the cycle
 * fields of the delay, PIC and mux words, which hold the cycles minus one.
 */
#include "vez_exchange/program_builder.hpp"

#include <gtest/gtest.h>

#include "vez_exchange/testing.hpp"

namespace vez_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t send_one = 0x78000001;
// Lasts 141 cycles: 140 of delay and one for the single-word send.
const ExchangeRow sender_row{entry_word, delay_word(140), send_one, return_word};
// Mux at 113, teardown, PIC and delay: 171 cycles.
const ExchangeRow receive_row{entry_word, 0x641C0000, teardown_word, 0x61900000, delay_word(6), return_word};

// Appends the rows in the order given. The order matters, since each row is fitted against the
// horizon that the rows before it left.
PlanProgramBuilder builder_with(std::initializer_list<std::pair<ExchangeRow, std::uint32_t>> rows) {
  PlanProgramBuilder builder;
  for (const auto& [row, at] : rows) {
    auto appended = builder.append_scheduled_row_at(row, at);
    // The fatal ASSERT macros need a function returning void, so a refused row is recorded here
    // and the remaining rows are still tried.
    if (!appended) ADD_FAILURE() << vez_base::to_debug(appended.error());
  }
  return builder;
}

TEST(PlanProgramBuilder, PadsGapsAndAbsorbsOverlapIntoTheFirstEvent) {
  PlanProgramBuilder builder = builder_with({{sender_row, 0}});
  EXPECT_EQ(builder.words(), (Words{delay_word(140), send_one}));
  EXPECT_EQ(builder.horizon(), 141u);

  PlanProgramBuilder padded = builder;
  // The horizon stands at 141, so reaching cycle 200 takes a delay of 59, and the row's 171 cycles
  // end at 371.
  ASSERT_TRUE(padded.append_scheduled_row_at(receive_row, 200));
  EXPECT_EQ(padded.words(),
            (Words{delay_word(140), send_one, delay_word(59), 0x641C0000, teardown_word, 0x61900000, delay_word(6)}));
  EXPECT_EQ(padded.horizon(), 371u);

  // 100 padding cycles are absorbed and the mux event takes the remaining 41 off its 113.
  PlanProgramBuilder absorbed = builder;
  ASSERT_TRUE(absorbed.append_scheduled_row_at(receive_row, 100));
  // The mux word keeps 113 - 41 = 72 cycles, stored as 71. The row still ends at 100 + 171 = 271,
  // as if nothing had been cut.
  EXPECT_EQ(absorbed.words(),
            (Words{delay_word(140), send_one, 0x64000000 | (71 << 14), teardown_word, 0x61900000, delay_word(6)}));
  EXPECT_EQ(absorbed.horizon(), 271u);

  // A PIC first event is shortened the same way, and words without cost are passed over.
  PlanProgramBuilder pic_first = builder_with({{ExchangeRow{entry_word, delay_word(10), return_word}, 0}});
  ASSERT_TRUE(pic_first.append_scheduled_row_at(ExchangeRow{entry_word, entry_word, 0x61900000, return_word}, 0));
  // The PIC field of 50 means 51 cycles; the 10 already used leave 41, stored as 40.
  EXPECT_EQ(pic_first.words(), (Words{delay_word(10), entry_word, 0x60000000 | (40 << 19)}));
}

TEST(PlanProgramBuilder, LongGapsSplitIntoTheLargestDelays) {
  PlanProgramBuilder builder = builder_with({{sender_row, 600000}});
  // One delay covers at most 524288 cycles, so the gap needs a second one of 75712. The row's own
  // delay of 140 is not merged with them.
  EXPECT_EQ(builder.words(), (Words{delay_word(524288), delay_word(600000 - 524288), delay_word(140), send_one}));
  EXPECT_EQ(builder.horizon(), 600141u);
  EXPECT_EQ(plan_event_cycles(builder.words()), builder.horizon());
}

TEST(PlanProgramBuilder, WordsAfterTheReturnTakeNoTime) {
  PlanProgramBuilder builder =
      builder_with({{ExchangeRow{entry_word, delay_word(5), return_word, delay_word(100), send_one}, 0}});
  // Counting past the return would have given 5 + 100 + 1 = 106 cycles.
  EXPECT_EQ(builder.words(), (Words{delay_word(5)}));
  EXPECT_EQ(builder.horizon(), 5u);
}

TEST(PlanProgramBuilder, RefusesRowsThatOverlapOrCannotBeRead) {
  const ExchangeRow send_64_first{entry_word, 0x7FE00001, return_word};  // send of 64 words
  const ExchangeRow send_8_first{entry_word, 0x78E00001, return_word};   // send of 8 words
  const ExchangeRow delays_only{entry_word, delay_word(4), delay_word(5), return_word};
  const ExchangeRow delay_then_send{entry_word, delay_word(10), send_one, return_word};
  const ExchangeRow pic_first{entry_word, 0x60000000 | (9 << 19), return_word};  // 10 cycles
  ExchangeRow no_entry = sender_row;
  no_entry[0] = 0;
  // An entry word and eight delays, so the search for the return word runs off the end of the row.
  ExchangeRow no_return{entry_word, delay_word(1), delay_word(1), delay_word(1), delay_word(1),
                        delay_word(1), delay_word(1), delay_word(1), delay_word(1)};
  struct Case {
    ExchangeRow row;
    std::uint32_t at;
    const char* text;
  };
  // Each row meets a horizon of 10. A leading send cannot be shortened, and its length picks the
  // message: 64 cycles reach past the horizon, 8 lie wholly within it. The two delays last 9
  // cycles, one too few to use up the horizon, and the PIC lasts exactly 10, which leaves it no
  // cycle of its own.
  const Case cases[] = {
      {send_64_first, 0, "first scheduled event is not a delay"},
      {send_8_first, 0, "overlapping tile exchange roles"},
      {delays_only, 0, "overlapping tile exchange roles"},
      // The delay brings the horizon to 0 exactly and the send would start with the last row's end.
      {delay_then_send, 0, "first scheduled event is not a delay"},
      {pic_first, 0, "overlapping tile exchange roles"},
      {no_entry, 20, "exchange row entry"},
      {no_return, 20, "exchange row return"},
      {sender_row, 0xFFFFFFFF - 140, "exchange row offset overflow"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder = builder_with({{ExchangeRow{entry_word, delay_word(10), return_word}, 0}});
    const PlanProgramBuilder before = builder;
    auto appended = builder.append_scheduled_row_at(c.row, c.at);
    ASSERT_FALSE(appended) << c.text;
    EXPECT_EQ(appended.error(), ExchangeError::Schedule{c.text});
    // Equality compares the words and the horizon, so a refused row must change neither.
    EXPECT_EQ(builder, before) << c.text;
  }
  // The 141-cycle row ends exactly at 0xFFFFFFFF here; starting one cycle later, as in the last
  // case above, overflows 32 bits.
  EXPECT_TRUE(PlanProgramBuilder().append_scheduled_row_at(sender_row, 0xFFFFFFFF - 141));
}

TEST(PlanProgramBuilder, FinishFoldsEarlierOneCycleTeardowns) {
  constexpr std::uint32_t pic = 0x61900000;
  constexpr std::uint32_t mux = 0x641C0000;
  // A field of 5 makes this teardown last 6 cycles. As the last teardown in its cases it stays,
  // and the one-cycle teardowns before it are folded.
  constexpr std::uint32_t long_teardown = teardown_word | (5 << 14);
  struct Case {
    Words words;
    Words program;
  };
  const Case cases[] = {
      {{}, {return_word}},
      {{mux, teardown_word, pic}, {mux, teardown_word, pic, return_word}},
      // Teardowns at 1 and 5: the first goes into the delay after it, the last stays.
      {{mux, teardown_word, delay_word(3), pic, mux, teardown_word, pic},
       {mux, delay_word(4), pic, mux, teardown_word, pic, return_word}},
      // Bit 13 is ignored; consecutive teardowns fold into the first word that survives.
      {{teardown_word | (1 << 13), teardown_word, pic, long_teardown},
       {pic + (2 << 19), long_teardown, return_word}},
      {{teardown_word, mux, long_teardown}, {mux + (1 << 14), long_teardown, return_word}},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder;
    // Words enter only through rows; a fresh builder takes a row of up to seven body words.
    ExchangeRow row{entry_word};
    ASSERT_LE(c.words.size(), 7u);
    std::copy(c.words.begin(), c.words.end(), row.begin() + 1);
    row[c.words.size() + 1] = return_word;
    // The empty case finishes a builder that has never taken a row.
    if (!c.words.empty()) {
      ASSERT_TRUE(builder.append_scheduled_row_at(row, 0));
    }
    std::uint32_t cost = builder.horizon();
    auto program = std::move(builder).finish();
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, c.program);
    // Folding moves a teardown's cycle into the next word, so the total must not change.
    EXPECT_EQ(plan_event_cycles(*program), cost);
  }
}

TEST(PlanProgramBuilder, FinishRefusesFoldsThatDoNotFit) {
  struct Case {
    std::uint32_t follower;
    const char* text;
  };
  const Case cases[] = {
      {delay_word(max_delay_cycles), "delay advance overflow"},
      {0x63F80000, "PIC delay advance overflow"},
      {0x67FFC000, "XPIC delay advance overflow"},
      {send_one, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder;
    // The second teardown is needed: a lone one would be the last and stay, and no fold would be
    // tried. The first three followers already hold the largest value of their cycle field, and a
    // send has no such field to raise.
    ASSERT_TRUE(builder.append_scheduled_row_at(
        ExchangeRow{entry_word, teardown_word, c.follower, teardown_word, return_word}, 0));
    EXPECT_EQ(std::move(builder).finish().error(), ExchangeError::Schedule{c.text});
  }
}

}  // namespace
}  // namespace vez_exchange
