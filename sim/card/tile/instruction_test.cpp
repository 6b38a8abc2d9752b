/*
 * Pins down the instruction decoder through three independent tests: a table of words with their
 * decoded form, a list of words that must be refused, and lookups by address in a small code
 * array. The tests share no state and can run in any order.
 */
#include "sim/card/tile/instruction.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"

namespace vez_sim {
namespace {

using namespace instruction;

TEST(TileInstruction, DecodesEveryEncoding) {
  struct Case {
    std::uint32_t word;
    Instruction expected;
  };
  // Call and branch targets are held in words, so 0x18A16000 carries 0x16000 and decodes to
  // 0x16000 * 4 = 0x58000. An addition's low 16 bits are signed, so 0xFFF0 gives -16.
  const Case cases[] = {
      {0x19258004, SetImmediate{2, 0x58004}},
      {0x19E00000, SetImmediate{14, 0}},  // the word the host writes over a checkpoint
      {0x19800001, SetImmediate{8, 1}},
      {0x4233A00C, ShiftLeft12{3}},
      {0x22330640, AddImmediate{3, 0x640}},
      {0x22BBFFF0, AddImmediate{11, -16}},
      {0x22BB8000, AddImmediate{11, -32768}},
      {0x2200FFFF, AddImmediate{0, -1}},
      {0x01B4F000, LoadStack{4, 0}},
      {0x01B0FFFF, LoadStack{0, 0xFFF}},
      {0x4FB0F003, StoreStack{3}},
      {0x18A16000, Call{CallForm::kernel, 0x58000}},
      {0x18913040, Call{CallForm::runtime, 0x4C100}},
      {0x18713040, Call{CallForm::barrier, 0x4C100}},
      {0x18A7FFFF, Call{CallForm::kernel, 0x1FFFFC}},
      {0x13013004, BranchZero{0x4C010}},
      {0x43000000, JumpRegister{}},
      {0x41801000, Checkpoint{0}},
      {0x41801001, Checkpoint{1}},
      {0x438080A4, Sync{SyncKind::phase_sync}},
      {0x43F080A7, Sync{SyncKind::phase_wait}},
      {0x438080A6, Sync{SyncKind::participating_sync}},
      {0x40C00000, Sync{SyncKind::idle}},
      {0x41800001, Sync{SyncKind::idle_entry}},
      {0x41800003, Sync{SyncKind::row_entry}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_instruction(c.word);
    ASSERT_TRUE(decoded) << vez_base::format("{:#x}", c.word);
    EXPECT_EQ(*decoded, c.expected) << vez_base::format("{:#x}: {:?}", c.word, *decoded);
  }
}

TEST(TileInstruction, RefusesWordsOutsideEveryEncoding) {
  // 0x22340000 has 3 and 4 in its register digits, while accepted additions such as 0x22330640
  // repeat the same one; 0x4234A00C fails likewise as a shift.
  for (std::uint32_t word : {0x00000000u, 0x43A00000u, 0x41801002u, 0x22340000u, 0x4234A00Cu, 0x18B00000u, 0xFFFFFFFFu}) {
    auto decoded = decode_instruction(word, 0x4C010);
    ASSERT_FALSE(decoded) << vez_base::format("{:#x}", word);
    EXPECT_EQ(decoded.error(), (DecodeError{DecodeError::Kind::unknown_word, 0x4C010, word}));
  }
  EXPECT_EQ(vez_base::to_display(decode_instruction(0x43A00000, 0x4C010).error()),
            "unknown instruction word 0x43a00000 at 0x4c010");
}

TEST(TileInstruction, DecodesAtAnAddress) {
  const std::uint32_t code[] = {0x19258004, 0x43000000};
  EXPECT_EQ(*decode_instruction_at(code, 0x4C000, 0x4C004), Instruction(JumpRegister{}));
  // The two words occupy 0x4C000 to 0x4C007, so these addresses lie one word before the code, just
  // past its end, and between two word boundaries.
  for (std::uint32_t address : {0x4BFFCu, 0x4C008u, 0x4C002u})
    EXPECT_EQ(decode_instruction_at(code, 0x4C000, address).error().kind, DecodeError::Kind::out_of_code);
}

}  // namespace
}  // namespace vez_sim
