/*
 * Pins the exact instruction words that the TileCode encoders append and the errors for operands
 * they refuse. A table runs each case on a fresh buffer through a callback, then compares both the
 * result and the whole buffer. A second test follows one buffer through a deferred branch, where
 * the placeholder's index, the address of the next word and the later fill have to agree.
 */
#include "vez_codegen/emit/tile_code.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "vez_base/format.hpp"

namespace vez_codegen {
namespace {

using Words = std::vector<std::uint32_t>;

TEST(TileCode, EncodingGoldens) {
  struct Case {
    const char* name;
    std::function<TileCode::Result(TileCode&)> emit;
    Words words;
    const char* error = nullptr;  // message of the failure; the buffer must stay empty
  };
  // Call and brz targets are stored as word addresses: 0x58000 >> 2 gives the 0x16000 in the
  // kernel call, and the largest target 0x1FFFFC gives 0x7FFFF. A setzi value of 0x100000 or more
  // is split, 0x64000640 into 0x64000 in the first word and 0x640 in the last. Adding 0x10000
  // takes 0x7FFF + 0x7FFF + 2.
  const Case cases[] = {
      {"setzi r2 0x58004", [](TileCode& c) { return c.setzi(2, 0x58004); }, {0x19258004}},
      {"setzi r2 0xFFFFF", [](TileCode& c) { return c.setzi(2, 0xFFFFF); }, {0x192FFFFF}},
      {"setzi r2 0x100000", [](TileCode& c) { return c.setzi(2, 0x100000); }, {0x19200100, 0x4222A00C, 0x22220000}},
      {"setzi r3 0x64000640", [](TileCode& c) { return c.setzi(3, 0x64000640); },
       {0x19364000, 0x4233A00C, 0x22330640}},
      {"setzi r16", [](TileCode& c) { return c.setzi(16, 1); }, {}, "setzi operand"},
      {"jump 0x4C010", [](TileCode& c) { return c.jump(0x4C010); }, {0x1904C010, 0x43000000}},
      {"call kernel form 0x58000", [](TileCode& c) { return c.call(CallForm::kernel, 0x58000); }, {0x18A16000}},
      {"call runtime form", [](TileCode& c) { return c.call(CallForm::runtime, 0x4C100); }, {0x18913040}},
      {"call barrier form", [](TileCode& c) { return c.call(CallForm::barrier, 0x4C100); }, {0x18713040}},
      {"call 0x200000", [](TileCode& c) { return c.call(CallForm::kernel, 0x200000); }, {}, "call operand"},
      {"call unaligned", [](TileCode& c) { return c.call(CallForm::kernel, 0x4C012); }, {}, "call operand"},
      {"call largest", [](TileCode& c) { return c.call(CallForm::kernel, 0x1FFFFC); }, {0x18A7FFFF}},
      {"brz 0x4C010", [](TileCode& c) { return c.brz(0x4C010); }, {0x13013004}},
      {"brz 0x200000", [](TileCode& c) { return c.brz(0x200000); }, {}, "brz operand"},
      {"reserve 16", [](TileCode& c) { return c.stack_adjust(-16); }, {0x22BBFFF0}},
      {"reserve 8, release 8",
       [](TileCode& c) {
         // A failed reserve returns at once; otherwise the result of the release would hide it.
         if (auto r = c.stack_adjust(-8); !r) return r;
         return c.stack_adjust(8);
       },
       {0x22BBFFF8, 0x22BB0008}},
      {"reserve 0x8000", [](TileCode& c) { return c.stack_adjust(-0x8000); }, {0x22BB8000}},
      {"release 0x8000", [](TileCode& c) { return c.stack_adjust(0x8000); }, {}, "add immediate operand"},
      {"add 0x10000 to r0", [](TileCode& c) { return c.add(0, 0x10000); }, {0x22007FFF, 0x22007FFF, 0x22000002}},
      {"add 0", [](TileCode& c) { return c.add(0, 0); }, {}},
      {"add 0x7FFF to r5", [](TileCode& c) { return c.add(5, 0x7FFF); }, {0x22557FFF}},
      {"ld32 r4 slot 0", [](TileCode& c) { return c.ld32(4, 0); }, {0x01B4F000}},
      {"ld32 r0 slot 0xFFF", [](TileCode& c) { return c.ld32(0, 0xFFF); }, {0x01B0FFFF}},
      {"ld32 slot 0x1000", [](TileCode& c) { return c.ld32(0, 0x1000); }, {}, "ld32 operand"},
      {"ld32 r16", [](TileCode& c) { return c.ld32(16, 0); }, {}, "ld32 operand"},
      {"st32 slot 3", [](TileCode& c) { return c.st32(3); }, {0x4FB0F003}},
      {"st32 slot 0x1000", [](TileCode& c) { return c.st32(0x1000); }, {}, "st32 operand"},
      {"checkpoint 1",
       [](TileCode& c) {
         c.checkpoint(0);
         c.checkpoint(1);
         // checkpoint returns void, so the case supplies the success value itself.
         return TileCode::Result{};
       },
       {0x41801000, 0x41801001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    auto result = c.emit(code);
    if (c.error) {
      // Must stop the test on failure, because error() may not be read from a result that holds
      // success.
      ASSERT_FALSE(result);
      EXPECT_EQ(vez_base::to_display(result.error()),
                vez_base::format("exchange encoding failed: exchange schedule is not encodable: {}", c.error));
    } else {
      EXPECT_TRUE(result) << vez_base::to_display(result.error());
    }
    // Checked on both paths: refused cases list no words, which proves that nothing was appended
    // before the error.
    EXPECT_EQ(code.words, c.words);
  }
}

TEST(TileCode, BranchFilledLaterAndAddresses) {
  TileCode code;
  code.word(0x40C00000);
  auto at = code.brz_placeholder();
  EXPECT_EQ(code.words[at], 0x13000000u);
  // Two words are in the buffer, so the address is 0x4C000 + 2 * 4 = 0x4C008 and the branch
  // targets the word right after itself.
  ASSERT_TRUE(code.fill_brz(at, *code.address(0x4C000)));
  EXPECT_EQ(code.words, (Words{0x40C00000, 0x13000000 | (0x4C008 >> 2)}));
  // 0x4C00A is not a multiple of 4 and cannot be stored as a word address.
  EXPECT_FALSE(code.fill_brz(at, 0x4C00A));
  EXPECT_EQ(*code.address(0), 8u);
  // Two words past 0xFFFFFFFC no longer fit in 32 bits.
  EXPECT_EQ(vez_base::to_display(code.address(0xFFFFFFFC).error()),
            "invalid tile program: generated code address overflow");
}

}  // namespace
}  // namespace vez_codegen
