// The growing buffer of one tile program's instruction words, with one encoder per word kind.
//
// Registers sit in 4-bit fields; register 11 is the stack pointer and register 0 the scratch
// register of jumps, loop counters and repeat pointers. Every encoder checks its operands before
// it appends anything, so a failed call leaves the buffer as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "vez_codegen/emit/codegen_error.hpp"

namespace vez_codegen {

// Call forms; the form is fixed per callee.
enum class CallForm : std::uint32_t {
  kernel = 0x18A00000,   // kernels, exchange rows, the cycle sample, the halfword copy table
  runtime = 0x18900000,  // the row patches and the host routines
  barrier = 0x18700000,  // the worker barrier
};

namespace tile_word {
inline constexpr std::uint32_t jump = 0x43000000;
inline constexpr std::uint32_t brz_placeholder = 0x13000000;
inline constexpr std::uint32_t checkpoint = 0x41801000;
inline constexpr std::uint32_t exchange_sync_a = 0x438080A4;
inline constexpr std::uint32_t exchange_sync_b = 0x43F080A7;
inline constexpr std::uint32_t exchange_sync_participating = 0x438080A6;
inline constexpr std::uint32_t exchange_idle = 0x40C00000;
inline constexpr std::uint32_t exchange_entry_idle = 0x41800001;
inline constexpr std::uint32_t exchange_entry = 0x41800003;
inline constexpr std::uint32_t set_r8_one = 0x19800001;
inline constexpr std::uint32_t load_r4_stack0 = 0x01B4F000;
inline constexpr std::uint32_t load_r0_stack0 = 0x01B0F000;
inline constexpr std::uint32_t decrement_r0 = 0x2200FFFF;
inline constexpr std::uint32_t store_r0_stack0 = 0x4FB0F000;
}  // namespace tile_word

inline constexpr std::uint8_t stack_register = 11;
inline constexpr std::uint32_t code_address_limit = 0x200000;

class TileCode {
 public:
  using Result = std::expected<void, CodegenError>;

  std::vector<std::uint32_t> words;

  // register := value: one word below 0x100000, three words above.
  Result setzi(std::uint8_t register_, std::uint32_t value);
  // Continue at target; overwrites register 0.
  Result jump(std::uint32_t target);
  // register := register + value, value a signed 16-bit field.
  Result add_immediate(std::uint8_t register_, std::int32_t value);
  // register := register + value, in words of at most 0x7FFF; nothing for 0.
  Result add(std::uint8_t register_, std::uint32_t value);
  // The stack pointer moves by `bytes` (negative reserves).
  Result stack_adjust(std::int32_t bytes);
  // register := stack word `slot`.
  Result ld32(std::uint8_t register_, std::uint32_t slot);
  // stack word `slot` := register 0.
  Result st32(std::uint32_t slot);
  Result call(CallForm form, std::uint32_t target);
  Result brz(std::uint32_t target);
  // Appends a branch whose target comes later; returns its index for fill_brz.
  std::size_t brz_placeholder();
  Result fill_brz(std::size_t index, std::uint32_t target);
  void checkpoint(std::uint8_t breakpoint);
  void word(std::uint32_t word) { words.push_back(word); }

  // The address of the next word when the code starts at `base`.
  std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;
};

}  // namespace vez_codegen
