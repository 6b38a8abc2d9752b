#include <gtest/gtest.h>

#include <random>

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

// Where the bytes are checked a block at a time, a sequence is still found at any offset: after
// ASCII runs of every length around a block, and among other sequences.
TEST(CheckUtf8, SequencesAreFoundAfterAsciiRunsOfAnyLength) {
  std::mt19937 random(0x5EED0112);
  const std::string_view tails[] = {"\xFF", "\x80", "\xE2\x82z", "\xF0\x9D\x84", "\xC3\xBC", "\xF0\x9D\x84\x9E"};
  const std::optional<Utf8Error> errors[] = {Utf8Error{0, 1}, Utf8Error{0, 1}, Utf8Error{0, 2},
                                             Utf8Error{0, std::nullopt}, std::nullopt, std::nullopt};
  for (std::size_t run = 0; run < 40; ++run) {
    for (std::size_t t = 0; t < std::size(tails); ++t) {
      std::string bytes(run, 'a');
      for (char& c : bytes) c = static_cast<char>(' ' + random() % 95);
      bytes += tails[t];
      std::optional<Utf8Error> expected = errors[t];
      if (expected) expected->valid_up_to = run;
      const std::size_t after = random() % 20;
      // A sequence cut short is broken by what follows it.
      if (t == 3 && after != 0) expected->error_len = 3;
      bytes += std::string(after, 'b');
      if (!expected) bytes += "\xFE";  // past a sound sequence, the next fault is found
      if (!expected) expected = Utf8Error{run + tails[t].size() + after, 1};
      EXPECT_EQ(check_utf8(bytes), expected) << vez_base::to_debug(bytes);
    }
  }
}

TEST(CheckUtf8, ErrorsPrintWhereAndHowLong) {
  EXPECT_EQ(vez_base::to_display(Utf8Error{3, 1}), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(vez_base::to_display(Utf8Error{5, std::nullopt}), "incomplete utf-8 byte sequence from index 5");
}

}  // namespace
}  // namespace vez_package
