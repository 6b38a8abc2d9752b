#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_package/utf8.hpp"

namespace vez_package {
namespace {

TEST(CheckUtf8, FindsTheFirstMalformedSequence) {
  struct Case {
    std::string_view bytes;
    std::optional<Utf8Error> error;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"ü € 𝄞 \xF4\x8F\xBF\xBF", std::nullopt},  // two, three and four bytes, U+10FFFF
      {"ab\xFF", Utf8Error{2, 1}},
      {"a\x80", Utf8Error{1, 1}},                 // lone continuation
      {"\xC0\xAF", Utf8Error{0, 1}},              // overlong lead
      {"\xE0\x80\x80", Utf8Error{0, 1}},          // overlong three-byte form
      {"\xED\xA0\x80", Utf8Error{0, 1}},          // surrogate
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},      // past U+10FFFF
      {"x\xE2\x82z", Utf8Error{1, 2}},            // broken in the third byte
      {"\xF0\x9D\x84", Utf8Error{0, std::nullopt}},  // cut short at the end
      {"nul\0inside"sv, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_utf8(c.bytes), c.error) << vez_base::to_debug(std::string(c.bytes));
}

TEST(CheckUtf8, ErrorsPrintWhereAndHowLong) {
  EXPECT_EQ(vez_base::to_display(Utf8Error{3, 1}), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(vez_base::to_display(Utf8Error{5, std::nullopt}), "incomplete utf-8 byte sequence from index 5");
}

}  // namespace
}  // namespace vez_package
