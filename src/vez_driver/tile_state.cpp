/*
 * Extracts a tile's exception code from a status value and turns exception and receive-error codes
 * into text. The names come from two tables indexed by the enum value, and the display and debug
 * forms append the same name.
 */
#include "vez_driver/tile_state.hpp"

#include <array>

namespace vez_driver {

namespace {
// Entries must stay in the order of the `TileException` values, since the value is the index.
constexpr std::array<std::string_view, 16> exception_names = {
    "TEXCPT_NONE",        "TEXCPT_RBRK",         "TEXCPT_PBRK0",       "TEXCPT_PBRK1",
    "TEXCPT_BOS",         "TEXCPT_FP",           "TEXCPT_CONFLICT",    "TEXCPT_EXCONF",
    "TEXCPT_INVALID_ADDR", "TEXCPT_INVALID_OP",  "TEXCPT_INVALID_PC",  "TEXCPT_DBRK",
    "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",      "TEXCPT_IBRK",
};
constexpr std::array<std::string_view, 8> receive_error_names = {
    "None", "InstructionClash", "InstructionFetchClash", "Address", "Workers", "DataBreak", "Configuration",
    "Modification",
};
}  // namespace

// For 0xE5 the shift leaves 0xE, which is `Memerr`.
TileException tile_exception_of_status(std::uint32_t status) { return TileException((status >> 4) & 0xF); }

std::string_view tile_exception_name(TileException exception) {
  // The mask keeps the index within the 16 entries even for a value cast from outside the enum.
  return exception_names[static_cast<std::size_t>(exception) & 0xF];
}
void display_fmt(std::string& out, TileException exception) { out += tile_exception_name(exception); }
void debug_fmt(std::string& out, TileException exception) { out += tile_exception_name(exception); }

std::string_view tile_exchange_receive_error_name(TileExchangeReceiveError error) {
  // Eight names, so masking with 7 likewise bounds the index.
  return receive_error_names[static_cast<std::size_t>(error) & 7];
}
void display_fmt(std::string& out, TileExchangeReceiveError error) { out += tile_exchange_receive_error_name(error); }
void debug_fmt(std::string& out, TileExchangeReceiveError error) { out += tile_exchange_receive_error_name(error); }

}  // namespace vez_driver
