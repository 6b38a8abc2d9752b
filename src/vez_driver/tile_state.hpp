// What a tile's debug block reports about its contexts and its exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vez_driver {

// Context 0 is the supervisor, 1 to 6 are workers.
inline constexpr std::uint32_t tile_context_count = 7;

// The 2-bit run state of a context.
inline constexpr std::uint32_t run_state_idle = 0;  // halted
inline constexpr std::uint32_t run_state_active = 1;

// Bits 4 to 7 of a context's status value.
enum class TileException : std::uint8_t {
  None = 0,
  Rbrk = 1,
  Pbrk0 = 2,
  Pbrk1 = 3,
  Bos = 4,
  Fp = 5,
  Conflict = 6,
  Exconf = 7,
  InvalidAddr = 8,
  InvalidOp = 9,
  InvalidPc = 10,
  Dbrk = 11,
  InvalidInstr = 12,
  Exerr = 13,
  Memerr = 14,
  Ibrk = 15,
};

TileException tile_exception_of_status(std::uint32_t status);
std::string_view tile_exception_name(TileException exception);  // "TEXCPT_NONE" ...
void display_fmt(std::string& out, TileException exception);
void debug_fmt(std::string& out, TileException exception);

// Bits 27 to 29 of the context status register.
enum class TileExchangeReceiveError : std::uint8_t {
  None = 0,
  InstructionClash = 1,
  InstructionFetchClash = 2,
  Address = 3,
  Workers = 4,
  DataBreak = 5,
  Configuration = 6,
  Modification = 7,
};

std::string_view tile_exchange_receive_error_name(TileExchangeReceiveError error);  // "None" ...
void display_fmt(std::string& out, TileExchangeReceiveError error);
void debug_fmt(std::string& out, TileExchangeReceiveError error);

}  // namespace vez_driver
