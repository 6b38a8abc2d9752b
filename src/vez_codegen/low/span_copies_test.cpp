/*
 * Drives `append_byte_span_copies` with hand-written span lists and compares the copies it
 * appends, including their order and pattern. A table covers pairing, merging and the cases where
 * merging must not happen; a second test covers lists whose byte totals differ.
 */
#include "vez_codegen/low/span_copies.hpp"

#include <gtest/gtest.h>

namespace vez_codegen::low {
namespace {

using storage::ByteSpan;
using Strided = LocalCopyPattern::Strided;

constexpr LowShardId kSource{1};
constexpr LowShardId kDestination{2};

LocalCopy contiguous(std::uint32_t from, std::uint32_t to, std::uint32_t bytes) {
  return LocalCopy{kSource, from, kDestination, to, bytes, LocalCopyPattern::Contiguous{}};
}

// `rows` spans of `length` bytes, `stride` apart from `offset` on.
std::vector<ByteSpan> rows(std::uint32_t count, std::uint32_t length, std::uint32_t stride, std::uint32_t offset = 0) {
  std::vector<ByteSpan> spans;
  for (std::uint32_t r = 0; r < count; ++r) spans.push_back({offset + r * stride, length});
  return spans;
}

// Starts from an empty list, and checks that the tile given, 3, is attached to each copy before
// dropping it from the result.
std::vector<LocalCopy> copies_of(const std::vector<ByteSpan>& source, const std::vector<ByteSpan>& destination) {
  TileCopies copies;
  auto made = append_byte_span_copies(kSource, kDestination, 3, source, destination, copies);
  EXPECT_TRUE(made.has_value());
  std::vector<LocalCopy> result;
  for (const auto& [tile, copy] : copies) {
    EXPECT_EQ(tile, 3);
    result.push_back(copy);
  }
  return result;
}

TEST(SpanCopies, PairingAndMerging) {
  struct Case {
    const char* name;
    std::vector<ByteSpan> source;
    std::vector<ByteSpan> destination;
    std::vector<LocalCopy> expected;
  };
  std::vector<LocalCopy> twenty;
  for (std::uint32_t r = 0; r < 20; ++r) twenty.push_back(contiguous(r * 32, r * 64, 32));
  std::vector<LocalCopy> twelves;
  // 12 is not a multiple of 8, so these rows stay apart even though they are only 36 bytes in all.
  for (std::uint32_t r = 0; r < 3; ++r) twelves.push_back(contiguous(r * 12, r * 16, 12));
  // In the broken run the source offsets are 0, 16, 40 and 56: the step of 24 ends the first run
  // after two rows, and the piece at 40 starts a new one with stride 16 again. The equal-stride
  // case has 16-byte rows 16 apart on both sides, so it becomes one plain copy of 64.
  const std::vector<Case> cases = {
      {"one span each", {{8, 40}}, {{16, 40}}, {contiguous(8, 16, 40)}},
      {"split destination merges strided",
       {{0, 64}},
       {{0, 32}, {128, 32}},
       {LocalCopy{kSource, 0, kDestination, 0, 64, Strided{2, 32, 32, 128}}}},
      {"512 bytes merge", rows(16, 32, 32), rows(16, 32, 64), {LocalCopy{kSource, 0, kDestination, 0, 512, Strided{16, 32, 32, 64}}}},
      {"640 bytes stay apart", rows(20, 32, 32), rows(20, 32, 64), twenty},
      {"rows of 12 bytes never merge", rows(3, 12, 12), rows(3, 12, 16), twelves},
      {"equal strides become contiguous", rows(4, 16, 16), rows(4, 16, 16, 64), {contiguous(0, 64, 64)}},
      {"decreasing offsets", {{64, 16}, {0, 16}}, {{0, 32}}, {contiguous(64, 0, 16), contiguous(0, 16, 16)}},
      {"a broken run restarts",
       {{0, 8}, {16, 8}, {40, 8}, {56, 8}},
       {{0, 32}},
       {LocalCopy{kSource, 0, kDestination, 0, 16, Strided{2, 8, 16, 8}},
        LocalCopy{kSource, 40, kDestination, 16, 16, Strided{2, 8, 16, 8}}}},
      {"both empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copies_of(c.source, c.destination), c.expected);
  }
}

TEST(SpanCopies, UnequalTotalsFailAndAppendNothing) {
  // The copy already in the list shows that a failure neither adds to the list nor clears it.
  TileCopies copies{{0, contiguous(0, 0, 4)}};
  const auto invalid = std::unexpected(LowLoweringError{LowLoweringError::InvalidConversionPlan{}});
  // 48 source bytes meet 64 destination bytes, so pairing stops halfway through the second
  // destination span.
  EXPECT_EQ(append_byte_span_copies(kSource, kDestination, 0, rows(3, 16, 16), rows(2, 32, 32), copies), invalid);
  EXPECT_EQ(append_byte_span_copies(kSource, kDestination, 0, {}, rows(1, 8, 8), copies), invalid);
  EXPECT_EQ(copies.size(), 1u);
}

}  // namespace
}  // namespace vez_codegen::low
