// A tile program: one tile's work as an ordered list of steps, the form between tile-program
// lowering and instruction encoding. Producers (lowering, the exchange stress, profiling) and
// consumers (validation, emission, the card's decoder tests) all use these records as they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vez_codegen {

// Slot k of a repeat holds `start` in the first iteration and grows by `stride` bytes after each.
struct RepeatPointer {
  std::uint32_t start = 0;
  std::uint32_t stride = 0;
  friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
};

namespace tile_address {
struct Absolute {
  std::uint32_t address = 0;
  friend bool operator==(const Absolute&, const Absolute&) = default;
};
// The current value of pointer slot `index` of the enclosing repeat, plus `offset` bytes.
struct Pointer {
  std::uint16_t index = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
}  // namespace tile_address

// The address operand of a compute step.
struct TileAddress : std::variant<tile_address::Absolute, tile_address::Pointer> {
  using variant::variant;
  using Absolute = tile_address::Absolute;
  using Pointer = tile_address::Pointer;
  friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// One row word that takes another value in every iteration of the enclosing repeat.
struct ExchangePatch {
  std::vector<std::uint32_t> values{};  // iteration 0 first; one per iteration
  std::uint32_t table_address = 0;    // where `values` lies in the exchange-row table
  std::uint32_t word_offset = 0;      // index of the row word that receives values[i]
  friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};

// The words of a shared, address-cleared row that one phase writes back before it runs:
// values[i] goes to row_address + offsets[i].
struct ExchangeSetupPatch {
  std::vector<std::uint32_t> offsets{};  // byte offsets into the row, ascending, multiples of 4
  std::uint32_t offsets_address = 0;
  std::vector<std::uint32_t> values{};
  std::uint32_t values_address = 0;
  friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};

// The tile's part in one exchange phase.
struct ExchangeStep {
  std::vector<std::uint32_t> program{};  // row words as they lie in the table, ending with the return word
  std::uint32_t row_address = 0;
  std::optional<ExchangeSetupPatch> setup{};
  std::vector<ExchangePatch> patches{};  // only inside repeat bodies
  std::optional<std::uint32_t> start_sample{};
  std::optional<std::uint32_t> end_sample{};
  // Receive address of the tile's single point-to-point incoming transfer, 0 otherwise.
  std::uint32_t control_word = 0;
  bool participating = false;  // exactly when `program` has more than one word
  friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

struct TileStep;

namespace tile_step {
// A call of `symbol`: register 2 holds `output`, registers 3 onward the operands, then the scalars.
struct Compute {
  std::string symbol{};
  std::vector<TileAddress> operands{};
  std::vector<std::uint32_t> scalars{};
  std::optional<std::uint32_t> start_sample{};
  std::optional<std::uint32_t> end_sample{};
  TileAddress output{};
  friend bool operator==(const Compute&, const Compute&) = default;
};
// `body` runs `count` times; a body never holds another repeat.
struct Repeat {
  std::vector<RepeatPointer> pointers{};
  std::vector<TileStep> body;  // no initializer: TileStep is incomplete here
  std::optional<std::uint32_t> start_sample{};
  std::optional<std::uint32_t> end_sample{};
  std::uint32_t count = 1;
  friend bool operator==(const Repeat&, const Repeat&);
};
// A diagnostic checkpoint after graph operation `operation`; breakpoint 1 stops for the host.
struct Checkpoint {
  std::optional<std::uint32_t> start_sample{};
  std::optional<std::uint32_t> end_sample{};
  std::uint32_t operation = 0;
  std::uint8_t breakpoint = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
}  // namespace tile_step

struct TileStep : std::variant<ExchangeStep, tile_step::Compute, tile_step::Repeat, tile_step::Checkpoint> {
  using variant::variant;
  using Exchange = ExchangeStep;
  using Compute = tile_step::Compute;
  using Repeat = tile_step::Repeat;
  using Checkpoint = tile_step::Checkpoint;
  // Out of line, with Repeat's: a recursive defaulted comparison is more than some compilers take.
  friend bool operator==(const TileStep&, const TileStep&);
};

struct TileProgram {
  std::vector<TileStep> steps{};  // execution order
  std::uint16_t tile = 0;       // the logical tile that runs the program
  friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

void debug_fmt(std::string& out, const RepeatPointer& pointer);
void debug_fmt(std::string& out, const TileAddress& address);
void debug_fmt(std::string& out, const ExchangePatch& patch);
void debug_fmt(std::string& out, const ExchangeSetupPatch& patch);
void debug_fmt(std::string& out, const ExchangeStep& step);
void debug_fmt(std::string& out, const TileStep& step);
void debug_fmt(std::string& out, const TileProgram& program);

}  // namespace vez_codegen
