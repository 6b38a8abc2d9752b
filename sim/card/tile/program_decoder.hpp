// Reads a tile's code words back into the operations they perform: calls with the registers and
// scalars set for them, exchange entries, loops with their stack slots, copy tables, checkpoints
// and the final jump.
//
// Calls are named through the routine table of the tile's linked image (call target to name); a
// call of corvane_static_copy_u16 followed by a word below 0x100000 is the table form, whose
// entries follow the call word (docs/runtime-routines.md).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sim/card/tile/instruction.hpp"

namespace vez_sim {

namespace register_value {
struct Constant {
  std::uint32_t value = 0;
  friend bool operator==(const Constant&, const Constant&) = default;
};
// Stack word `slot` of the innermost loop frame, plus `offset`.
struct StackWord {
  std::uint16_t slot = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const StackWord&, const StackWord&) = default;
};
}  // namespace register_value

using RegisterValue = std::variant<register_value::Constant, register_value::StackWord>;
using Registers = std::array<std::optional<RegisterValue>, 16>;

struct CopyEntry {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  friend bool operator==(const CopyEntry&, const CopyEntry&) = default;
};

// One stack slot of a loop: its value in the first iteration and its growth per iteration.
struct LoopSlot {
  std::uint32_t start = 0;
  std::uint32_t stride = 0;
  friend bool operator==(const LoopSlot&, const LoopSlot&) = default;
};

struct TileOperation;

namespace tile_operation {
struct Call {
  std::uint32_t address = 0;
  instruction::CallForm form = instruction::CallForm::kernel;
  std::uint32_t target = 0;
  std::string routine{};        // empty when the routine table does not name the target
  Registers registers{};        // the registers written since the previous call
  std::vector<CopyEntry> table{};  // the entries of a halfword copy table
  friend bool operator==(const Call&, const Call&) = default;
};
// A tile's entry into an exchange phase and the call of its row; `address` is its phase-sync word.
struct Exchange {
  std::uint32_t address = 0;
  std::uint32_t control_word = 0;  // register 8: the point-to-point receive address, or 0
  bool participating = false;
  std::optional<std::uint32_t> barrier{};  // the worker barrier called by a participating tile
  std::uint32_t row_address = 0;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
struct Checkpoint {
  std::uint32_t address = 0;
  std::uint8_t breakpoint = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
// A counted loop over a stack frame: word 0 counts the remaining iterations, word k + 1 holds
// slots[k].
struct Loop {
  std::uint32_t address = 0;
  std::uint32_t frame = 0;
  std::uint32_t count = 0;
  std::vector<LoopSlot> slots{};
  std::vector<TileOperation> body;  // no initializer: TileOperation is incomplete here
  friend bool operator==(const Loop&, const Loop&);
};
struct Jump {
  std::uint32_t address = 0;
  std::uint32_t target = 0;
  friend bool operator==(const Jump&, const Jump&) = default;
};
}  // namespace tile_operation

struct TileOperation : std::variant<tile_operation::Call, tile_operation::Exchange, tile_operation::Checkpoint,
                                    tile_operation::Loop, tile_operation::Jump> {
  using variant::variant;
  using Call = tile_operation::Call;
  using Exchange = tile_operation::Exchange;
  using Checkpoint = tile_operation::Checkpoint;
  using Loop = tile_operation::Loop;
  using Jump = tile_operation::Jump;
  // Out of line, with Loop's: a recursive defaulted comparison is more than some compilers take.
  friend bool operator==(const TileOperation&, const TileOperation&);
};

// Call target to routine name, from the tile's linked symbols.
using RoutineNames = std::map<std::uint32_t, std::string>;

inline constexpr std::string_view halfword_copy_routine = "corvane_static_copy_u16";

std::expected<std::vector<TileOperation>, DecodeError> decode_program(std::span<const std::uint32_t> code,
                                                                     std::uint32_t base, const RoutineNames& routines);

// The little-endian words of code bytes (a trailing partial word is dropped).
std::vector<std::uint32_t> code_words(std::span<const std::uint8_t> bytes);

void debug_fmt(std::string& out, const TileOperation& operation);

}  // namespace vez_sim
