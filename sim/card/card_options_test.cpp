// The fault-planting options: their forms, and the exact refusal of anything else.
#include "sim/card/card_options.hpp"

#include <gtest/gtest.h>

namespace vez_sim {
namespace {

// Covers accepted forms first, then refusals together with their exact error text.
TEST(CardOptions, PlantedFaultsTakeTheirFieldsAndRefuseMalformedOnes) {
  auto options = parse_card_options("wrong-value=0x5c1:gelu_exact_f16,drop-word=896:3:0x10");
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->wrong_value, (WrongValue{0x5C1, "gelu_exact_f16", 0}));
  EXPECT_EQ(options->dropped_word, (DroppedWord{896, 3, 16}));
  // The run here is the largest 32-bit value, and the refused list below holds the next one,
  // 4294967296. Tiles are bounded the same way at 16 bits, so 65536 is refused.
  options = parse_card_options("wrong-value=7:attention_blocks_f16:4294967295,poison");
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->wrong_value, (WrongValue{7, "attention_blocks_f16", 4294967295u}));
  EXPECT_TRUE(options->poison);

  // An entry with a comma repeats an option whose first use is valid, so the refusal must come
  // from the second.
  for (const char* bad : {
           "wrong-value", "wrong-value=", "wrong-value=0", "wrong-value=0:", "wrong-value=0:gemm_f16:",
           "wrong-value=0:gemm_f16:1:2", "wrong-value=65536:gemm_f16", "wrong-value=-1:gemm_f16",
           "wrong-value=0:copy_u32",  // a runtime copy computes nothing to spoil
           "wrong-value=0:GEMM_F16", "wrong-value=0:gemm_f16:4294967296",
           "wrong-value=0:gemm_f16,wrong-value=1:gemm_f16",
           "drop-word", "drop-word=1:2", "drop-word=1:2:3:4", "drop-word=1::3", "drop-word=65536:0:0",
           "drop-word=1:4294967296:0", "drop-word=1:2:x", "drop-word=1:2:3,drop-word=1:2:3"}) {
    auto refused = parse_card_options(bad);
    ASSERT_FALSE(refused) << bad;
    // The message names the item that does not parse.
    const std::string text = bad;
    // Takes what follows the comma, or the whole text without one. For
    // "drop-word=1:2:3,drop-word=1:2:3" the error must therefore quote one item and not the full
    // string.
    const std::string item = text.substr(text.find(',') == std::string::npos ? 0 : text.find(',') + 1);
    EXPECT_EQ(refused.error(), "bad simulated card option \"" + item + "\"") << bad;
  }
}

}  // namespace
}  // namespace vez_sim
