/*
 * Turns a resolved value into bits of an image. apply_relocation picks the rule by type number,
 * checks range and alignment, scales the value where the type needs it, and passes the result to
 * write_le for whole bytes or to merge_word for a field inside a 32-bit word. Bytes are handled
 * one at a time in little-endian order, so neither the host's byte order nor the alignment of the
 * position matters.
 */
#include "vez_elf/relocation.hpp"

#include "vez_base/format.hpp"

namespace vez_elf {
namespace {

ElfError outside() { return ElfError::link("relocation outside section"); }

ElfError unrepresentable(std::uint32_t type, std::uint64_t number) {
  return ElfError::link(vez_base::format("unrepresentable relocation type {} value 0x{:x}", type, number));
}

// Compares the room left, not position + width, which could wrap: 0xFFFFFFFFFFFFFFFE + 4 would
// give 2. The first test keeps the subtraction from wrapping in turn.
bool fits(std::span<const std::uint8_t> image, std::uint64_t position, std::uint64_t width) {
  return position <= image.size() && image.size() - position >= width;
}

std::expected<void, ElfError> write_le(std::span<std::uint8_t> image, std::uint64_t position, std::uint64_t value,
                                       unsigned width) {
  // The full width is checked before the first byte is stored, so a failure cannot leave half a
  // field behind.
  if (!fits(image, position, width)) return std::unexpected(outside());
  for (unsigned i = 0; i < width; ++i) image[position + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return {};
}

// Replaces the bits of `mask` in the word at `position` with those of `bits`.
std::expected<void, ElfError> merge_word(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t mask,
                                         std::uint32_t bits) {
  // Bits outside the mask survive: 0x12345678 with mask 0xFFFFF and bits 0xABCDE becomes
  // 0x123ABCDE.
  auto word = read_u32(image, position);
  if (!word) return std::unexpected(word.error());
  return write(image, position, (*word & ~mask) | (bits & mask));
}

// Scaled 16-bit field: v a multiple of `scale`, v / scale at most 0xFFFF.
std::expected<void, ElfError> scaled16(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t type,
                                       std::uint64_t v, std::uint64_t scale) {
  // A misaligned value is reported as given, a value out of range after scaling: with scale 8, 4
  // reports 0x4 and 0x80000 reports 0x10000.
  if (v % scale != 0) return std::unexpected(unrepresentable(type, v));
  if (v / scale > 0xFFFF) return std::unexpected(unrepresentable(type, v / scale));
  return write_le(image, position, v / scale, 2);
}

// Word field of `bits` bits holding v / 4.
std::expected<void, ElfError> word_scaled4(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t type,
                                           std::uint64_t v, unsigned bits) {
  if (v % 4 != 0) return std::unexpected(unrepresentable(type, v));
  // With 18 bits the largest v is 0xFFFFC; 0x100000 gives 0x40000, one too many.
  if (v / 4 >= (std::uint64_t{1} << bits)) return std::unexpected(unrepresentable(type, v / 4));
  return merge_word(image, position, (std::uint32_t{1} << bits) - 1, static_cast<std::uint32_t>(v / 4));
}

}  // namespace

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t position) {
  if (!fits(image, position, 4)) return std::unexpected(outside());
  std::uint32_t word = 0;
  // The byte is widened to unsigned first; as an int, a top byte of 0x80 or more would be shifted
  // into the sign bit.
  for (unsigned i = 0; i < 4; ++i) word |= std::uint32_t{image[position + i]} << (8 * i);
  return word;
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t word) {
  return write_le(image, position, word, 4);
}

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t position,
                                               std::uint32_t type, std::uint64_t v, std::uint32_t base) {
  const std::uint64_t b = base;
  switch (type) {
    case 0:
      return {};
    case 1:
      // For this type a position past the end is reported as unrepresentable, with the value, not
      // as outside the section.
      if (v > 0xFF || position >= image.size()) return std::unexpected(unrepresentable(type, v));
      return write_le(image, position, v, 1);
    case 2:
      if (v > 0xFFFF) return std::unexpected(unrepresentable(type, v));
      return write_le(image, position, v, 2);
    case 14:
      return scaled16(image, position, type, v, 8);
    case 15:
      return scaled16(image, position, type, v, 16);
    case 16:
      return scaled16(image, position, type, v, 32);
    case 6: {
      // Must precede the subtraction, which would wrap to a huge number for a value below the
      // base.
      if (v < b) return std::unexpected(unrepresentable(type, v));
      const std::uint64_t d = v - b;
      if (d % 4 != 0) return std::unexpected(unrepresentable(type, d));
      if (d / 4 > 0xFFFF) return std::unexpected(unrepresentable(type, d / 4));
      return write_le(image, position, d / 4, 2);
    }
    case 3:
      // merge_word masks its input, so without this test the excess high bits would be lost
      // silently.
      if (v >= (std::uint64_t{1} << 20)) return std::unexpected(unrepresentable(type, v));
      return merge_word(image, position, 0xFFFFF, static_cast<std::uint32_t>(v));
    case 17:
      if (v >= (std::uint64_t{1} << 21)) return std::unexpected(unrepresentable(type, v));
      return merge_word(image, position, 0x1FFFFF, static_cast<std::uint32_t>(v));
    case 7:
      return word_scaled4(image, position, type, v, 18);
    case 8:
      return word_scaled4(image, position, type, v, 19);
    case 9: {
      if (v % 4 != 0 || v < b) return std::unexpected(unrepresentable(type, v));
      const std::uint64_t d = v - b;
      // 0x3FFFF is the largest distance whose quarter still fits 16 bits.
      if (d > 0x3FFFF) return std::unexpected(unrepresentable(type, d / 4));
      const auto w = static_cast<std::uint32_t>(d / 4);
      // The 16-bit w is split around bits 12 to 15, which stay as they were. A distance of 0x10004
      // gives w 0x4001: 0x001 goes to bits 0 to 11 and 4 to bits 16 to 19, together 0x00040001.
      return merge_word(image, position, 0x000F0FFF, (w & 0xFFF) | ((w >> 12 & 0xF) << 16));
    }
    case 4:
      if (v > 0xFFFFFFFF) return std::unexpected(unrepresentable(type, v));
      return write_le(image, position, v, 4);
    case 5:
      // No range test is needed, since eight bytes hold any v.
      return write_le(image, position, v, 8);
    default:
      return std::unexpected(ElfError::link(vez_base::format("unknown VEZ relocation {}", type)));
  }
}

}  // namespace vez_elf
