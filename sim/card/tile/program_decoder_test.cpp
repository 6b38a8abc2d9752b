/*
 * Checks decode_program on one hand-encoded program holding an exchange, a loop, both forms of the
 * halfword copy, a checkpoint and the final jump. The first test compares the decoded operations,
 * addresses included, with a list written by hand. The second swaps one word at a time in a fresh
 * copy and expects an error of the right kind and address, then tries truncated and over-nested
 * code. The cases name words by index, so inserting or removing a program word shifts them.
 */
#include "sim/card/tile/program_decoder.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"

namespace vez_sim {
namespace {

using Words = std::vector<std::uint32_t>;
using register_value::Constant;
using register_value::StackWord;
using instruction::CallForm;

const RoutineNames routines{{0x4C100, "corvane_static_complete"},
                            {0x4C200, "corvane_static_worker_barrier"},
                            {0x4C800, "corvane_static_copy_u16"},
                            {0x4D000, "kernel"}};

// Registers not listed stay empty, and equality compares those too, so an expected call also
// states which registers must not have been recorded.
Registers registers(std::initializer_list<std::pair<int, RegisterValue>> values) {
  Registers r;
  for (const auto& [index, value] : values) r[index] = value;
  return r;
}

// A program written word by word from the encoding tables: an exchange entry, a two-slot loop
// around a kernel call through its slots, a copy table of two entries, a plain call of the copy
// routine, a checkpoint and the final jump.
const Words program{
    0x19800000, 0x438080A4, 0x43F080A7, 0x18713080, 0x19800001, 0x438080A6, 0x41800003, 0x18A1C000,  // exchange
    0x22BBFFF0, 0x19000003, 0x4FB0F000,                                                              // frame, count 3
    0x19060000, 0x4FB0F001, 0x19000064, 0x4200A00C, 0x22000000, 0x4FB0F002,                          // slots
    0x01B2F001, 0x01B3F002, 0x22330010, 0x19412345, 0x18A13400,                                      // body
    0x01B0F001, 0x22000040, 0x4FB0F001, 0x01B0F002, 0x4FB0F002,                                      // strides
    0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13013021, 0x1904C044, 0x43000000, 0x22BB0010,              // loop end
    0x19400002, 0x18A13200, 0x00060000, 0x00061000, 0x00060002, 0x00061002,                          // table
    0x19261010, 0x19360010, 0x19400003, 0x18A13200,                                                  // plain copy
    0x41801001, 0x1904C100, 0x43000000};

TEST(ProgramDecoder, ReadsOperationsBack) {
  const std::uint32_t base = 0x4C000;
  auto ops = decode_program(program, base, routines);
  ASSERT_TRUE(ops) << vez_base::to_display(ops.error());
  // The loop starts at word 8, where the frame is taken: 0x4C000 + 4 · 8 = 0x4C020. The second
  // slot starts at 0x64 << 12 = 0x64000, and its stride is 0 because the loop stores it back
  // without an add.
  TileOperation::Loop loop{.address = 0x4C020, .frame = 16, .count = 3, .slots = {{0x60000, 0x40}, {0x64000, 0}}, .body = {}};
  loop.body = {TileOperation::Call{0x4C054, CallForm::kernel, 0x4D000, "kernel",
                                   registers({{2, StackWord{1, 0}}, {3, StackWord{2, 0x10}}, {4, Constant{0x12345}}}),
                                   {}}};
  // The exchange is placed at its phase-sync word, word 1, not at the word that sets register 8.
  // The second copy is a plain call because the word behind it, 0x41801001, is not below 0x100000.
  const std::vector<TileOperation> expected{
      TileOperation::Exchange{0x4C004, 0, true, 0x4C200, 0x70000},
      loop,
      TileOperation::Call{0x4C08C, CallForm::kernel, 0x4C800, "corvane_static_copy_u16", registers({{4, Constant{2}}}),
                          {{0x60000, 0x61000}, {0x60002, 0x61002}}},
      TileOperation::Call{0x4C0AC, CallForm::kernel, 0x4C800, "corvane_static_copy_u16",
                          registers({{2, Constant{0x61010}}, {3, Constant{0x60010}}, {4, Constant{3}}}), {}},
      TileOperation::Checkpoint{0x4C0B0, 1},
      TileOperation::Jump{0x4C0B8, 0x4C100},
  };
  ASSERT_EQ(ops->size(), expected.size()) << vez_base::to_debug(*ops);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ((*ops)[i], expected[i]) << i << ": " << vez_base::to_debug((*ops)[i]);
}

TEST(ProgramDecoder, RefusesBrokenSequences) {
  struct Case {
    const char* name;
    std::size_t word;          // index of the word to replace
    std::uint32_t replacement;
    DecodeError::Kind kind;
    std::size_t failing_word;  // index of the word the error names
  };
  // Word 30 must branch to word 33, the frame release: 0x13021 << 2 = 0x4C084, while 0x13020 lands
  // on the jump itself. A wrong loop start in word 31 is reported at word 32, the jump that uses
  // it. Register 5 is never set, so its shift has no known value. Slot 3 fits the 16-byte frame
  // but got no start value.
  const Case cases[] = {
      {"unknown word", 2, 0x12345678, DecodeError::Kind::unknown_word, 2},
      {"exchange without its wait", 2, 0x40C00000, DecodeError::Kind::unexpected, 2},
      {"row called in the runtime form", 7, 0x1891C000, DecodeError::Kind::unexpected, 7},
      {"loop branch to the wrong place", 30, 0x13013020, DecodeError::Kind::unexpected, 30},
      {"loop jump to the wrong start", 31, 0x1904C048, DecodeError::Kind::unexpected, 32},
      {"frame released short", 33, 0x22BB0008, DecodeError::Kind::unexpected, 33},
      {"shift of an unknown register", 14, 0x4255A00C, DecodeError::Kind::unknown_value, 14},
      {"stride of a missing slot", 25, 0x01B0F003, DecodeError::Kind::unexpected, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words broken = program;
    broken[c.word] = c.replacement;
    auto ops = decode_program(broken, 0x4C000, routines);
    ASSERT_FALSE(ops);
    EXPECT_EQ(ops.error().kind, c.kind) << vez_base::to_display(ops.error());
    EXPECT_EQ(ops.error().address, 0x4C000 + 4 * c.failing_word) << vez_base::to_display(ops.error());
  }
  // Cut short inside a loop, and a copy table longer than the code.
  EXPECT_EQ(decode_program(std::span(program).first(20), 0x4C000, routines).error().kind,
            DecodeError::Kind::out_of_code);
  // Loops nested deeper than generated code ever nests them.
  Words nested;
  // Each round opens a loop in three words, so word 24 is the ninth opening: eight levels are
  // accepted.
  for (int i = 0; i < 9; ++i) nested.insert(nested.end(), {0x22BBFFF8, 0x19000002, 0x4FB0F000});
  EXPECT_EQ(decode_program(nested, 0x4C000, routines).error(),
            (DecodeError{DecodeError::Kind::unexpected, 0x4C000 + 4 * 24, 0x22BBFFF8}));
  // Register 4 announces nine entries, which need 18 words, but only two follow the call.
  Words table{0x19400009, 0x18A13200, 0x00060000, 0x00061000};
  EXPECT_EQ(decode_program(table, 0x4C000, routines).error().kind, DecodeError::Kind::out_of_code);
}

}  // namespace
}  // namespace vez_sim
