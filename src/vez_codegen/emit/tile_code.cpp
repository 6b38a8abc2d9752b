/*
 * Appends encoded instructions to a growing list of words. Operands are checked before anything is
 * pushed, so a refused instruction leaves the list as it was. A forward branch is reserved with
 * brz_placeholder and completed by fill_brz once address can tell where its target lies.
 */
#include "vez_codegen/emit/tile_code.hpp"

#include <limits>

namespace vez_codegen {

namespace {

constexpr std::uint32_t setzi_limit = 0x100000;
constexpr std::uint32_t stack_slot_limit = 0xFFF;
// The largest positive value of a signed 16-bit immediate; a bigger chunk would be taken as
// negative.
constexpr std::uint32_t add_chunk = 0x7FFF;

std::unexpected<CodegenError> operand_error(std::string_view text) {
  return std::unexpected(CodegenError::operand(text));
}

constexpr std::uint32_t reg(std::uint8_t r, int shift) { return std::uint32_t{r} << shift; }

// A target must be a multiple of 4 below 0x200000, so that target >> 2 fits the 19 bits left for
// it in the word.
constexpr bool code_target_ok(std::uint32_t target) { return (target & 0xFFE00003u) == 0; }

constexpr std::uint32_t add_word(std::uint8_t r, std::int32_t value) {
  return 0x22000000u | reg(r, 20) | reg(r, 16) | (static_cast<std::uint32_t>(value) & 0xFFFFu);
}

}  // namespace

// Values below 0x100000 take one word, others three: load the upper 20 bits, shift left by 12, add
// the low 12. 0x12345678 becomes 0x12345, then 0x12345000, then plus 0x678. Callers that work out
// addresses must allow for both lengths.
TileCode::Result TileCode::setzi(std::uint8_t register_, std::uint32_t value) {
  if (register_ > 15) return operand_error("setzi operand");
  if (value < setzi_limit) {
    words.push_back(0x19000000u | reg(register_, 20) | value);
  } else {
    words.push_back(0x19000000u | reg(register_, 20) | (value >> 12));
    words.push_back(0x4200A00Cu | reg(register_, 20) | reg(register_, 16));
    words.push_back(0x22000000u | reg(register_, 20) | reg(register_, 16) | (value & 0xFFFu));
  }
  return {};
}

// Overwrites r0, so no value can be kept there across a jump.
TileCode::Result TileCode::jump(std::uint32_t target) {
  if (auto r = setzi(0, target); !r) return r;
  words.push_back(tile_word::jump);
  return {};
}

TileCode::Result TileCode::add_immediate(std::uint8_t register_, std::int32_t value) {
  if (register_ > 15 || value < std::numeric_limits<std::int16_t>::min() ||
      value > std::numeric_limits<std::int16_t>::max())
    return operand_error("add immediate operand");
  words.push_back(add_word(register_, value));
  return {};
}

// Splits the value into as many adds as it needs: 0x10000 gives 0x7FFF, 0x7FFF and 2. Zero emits
// no word.
TileCode::Result TileCode::add(std::uint8_t register_, std::uint32_t value) {
  if (register_ > 15) return operand_error("add immediate operand");
  while (value > 0) {
    std::uint32_t chunk = value < add_chunk ? value : add_chunk;
    words.push_back(add_word(register_, static_cast<std::int32_t>(chunk)));
    value -= chunk;
  }
  return {};
}

TileCode::Result TileCode::stack_adjust(std::int32_t bytes) { return add_immediate(stack_register, bytes); }

TileCode::Result TileCode::ld32(std::uint8_t register_, std::uint32_t slot) {
  if (register_ > 15 || slot > stack_slot_limit) return operand_error("ld32 operand");
  words.push_back(0x01B0F000u | reg(register_, 16) | slot);
  return {};
}

TileCode::Result TileCode::st32(std::uint32_t slot) {
  if (slot > stack_slot_limit) return operand_error("st32 operand");
  words.push_back(tile_word::store_r0_stack0 | slot);
  return {};
}

TileCode::Result TileCode::call(CallForm form, std::uint32_t target) {
  if (!code_target_ok(target)) return operand_error("call operand");
  words.push_back(static_cast<std::uint32_t>(form) | (target >> 2));
  return {};
}

TileCode::Result TileCode::brz(std::uint32_t target) {
  if (!code_target_ok(target)) return operand_error("brz operand");
  words.push_back(tile_word::brz_placeholder | (target >> 2));
  return {};
}

// Returns an index rather than a pointer, since later pushes may move the words.
std::size_t TileCode::brz_placeholder() {
  words.push_back(tile_word::brz_placeholder);
  return words.size() - 1;
}

// The index must come from brz_placeholder; it is not checked against the size. A refused target
// leaves the placeholder in place.
TileCode::Result TileCode::fill_brz(std::size_t index, std::uint32_t target) {
  if (!code_target_ok(target)) return operand_error("brz operand");
  words[index] = tile_word::brz_placeholder | (target >> 2);
  return {};
}

void TileCode::checkpoint(std::uint8_t breakpoint) { words.push_back(tile_word::checkpoint | breakpoint); }

// The address of the next word to be pushed: base 0x5C400 with 3 words gives 0x5C40C. The sum is
// made in 64 bits so that an overflow is seen instead of wrapping.
std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint32_t base) const {
  auto invalid = [](const char* text) { return std::unexpected(CodegenError::Invalid{text}); };
  if (words.size() > std::numeric_limits<std::uint32_t>::max()) return invalid("generated code exceeds u32");
  if (words.size() > 0x3FFFFFFF) return invalid("generated code size overflow");
  std::uint64_t end = std::uint64_t{base} + 4 * static_cast<std::uint64_t>(words.size());
  if (end > std::numeric_limits<std::uint32_t>::max()) return invalid("generated code address overflow");
  return static_cast<std::uint32_t>(end);
}

}  // namespace vez_codegen
