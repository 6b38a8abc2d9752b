/*
 * Pins the model-call format from both sides. One test compares an encoded body byte by byte and
 * decodes it back; the other damages valid bodies one field at a time and expects the exact error
 * text. Because the decoder stops at its first failed check, each damaged body must pass the
 * checks before the one it targets.
 */
#include "sim/sdk/lib/model_call.hpp"

#include <gtest/gtest.h>

namespace vez_sim {
namespace {

void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(ModelCall, EncodesTheDocumentedLayoutAndDecodesItBack) {
  const ModelDescriptor d{"gemm_f16", {1, 0x58000}, {"ROWS=64", "SINGLE"}};
  // The strings take 9 + 8 + 7 = 24 bytes with their zeros, so the size word is 8 + 8 + 24 = 40.
  auto body = encode_model_call(d);
  // word, size, 2 parameters, 2 defines, 2 parameter words, "gemm_f16\0ROWS=64\0SINGLE\0" + 1 pad.
  ASSERT_EQ(body.size(), 16u + 8u + 24u);
  const std::vector<std::uint8_t> head(body.begin(), body.begin() + 24);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x11, 0xCA, 0x00, 0xF8, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
                                             1, 0, 0, 0, 0x00, 0x80, 0x05, 0x00}));
  EXPECT_EQ(std::string(body.begin() + 24, body.end()), std::string("gemm_f16\0ROWS=64\0SINGLE\0", 24));
  // Trailing bytes past the body are not part of it.
  body.insert(body.end(), {0xAA, 0xBB});
  auto decoded = decode_model_call(body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->descriptor, d);
  EXPECT_EQ(decoded->size, 48u);
  EXPECT_EQ(find_define(d, "ROWS"), "64");
  EXPECT_EQ(find_define(d, "SINGLE"), "1");
  EXPECT_EQ(find_define(d, "ROW"), std::nullopt);
}

TEST(ModelCall, RefusesMalformedBodies) {
  // This body is 32 bytes: a 16-byte header, 13 bytes of text and 3 of padding.
  const auto good = encode_model_call({"copy_u32", {}, {"A=1"}});
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"cut header", {good.begin(), good.begin() + 12}, "model call is cut short"});
  cases.push_back({"cut body", {good.begin(), good.end() - 4}, "model call is cut short"});
  auto other = good;
  put(other, 0, 0xF800CA12);
  cases.push_back({"other word", other, "word 0xf800ca12 is not a model call"});
  auto odd = good;
  put(odd, 4, 13);
  cases.push_back({"odd size", odd, "model call size 13 is invalid"});
  auto huge = good;
  put(huge, 4, 1 << 20);
  cases.push_back({"huge size", huge, "model call size 1048576 is invalid"});
  auto many = good;
  // After "A=1" the second define starts on a padding zero and reads as empty.
  put(many, 12, 2);
  cases.push_back({"missing define", many, "model call define 1 is missing"});
  auto no_name = good;
  no_name[16] = 0;
  cases.push_back({"empty name", no_name, "model call has no model name"});
  auto params = good;
  // Five parameters would put the text at 16 + 20 = 36, past the body's 32 bytes.
  put(params, 8, 5);
  cases.push_back({"parameters past the end", params, "model call has no model name"});
  auto longer = encode_model_call({"copy_u32", {}, {"A=1"}});
  // With no defines declared, reading stops at byte 25 and leaves 7 bytes, more than padding can
  // explain.
  put(longer, 12, 0);
  cases.push_back({"bytes past the defines", longer, "model call has bytes past its defines"});
  auto pad = encode_model_call({"copy_u32", {}, {}});
  // The name ends at byte 25 of 28, so the last byte is padding.
  pad.back() = 1;
  cases.push_back({"padding", pad, "model call padding is not zero"});
  for (const auto& c : cases) {
    auto r = decode_model_call(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace vez_sim
