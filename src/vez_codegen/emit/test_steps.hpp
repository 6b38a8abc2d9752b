// Small step builders shared by the emission tests.
#pragma once

#include <string>
#include <vector>

#include "vez_codegen/tile/tile_program.hpp"

namespace vez_codegen::testing {

// Builds tile steps and addresses from plain arguments, so that a test can write a program as
// nested calls. Each builder fills a default step, and fields it does not set keep their defaults.
// Whether an exchange participates is not passed in but follows from the length of its row.
inline constexpr std::uint32_t return_word = 0x43A00000;

inline ExchangeStep exchange(std::vector<std::uint32_t> program, std::uint32_t row_address,
                             std::uint32_t control_word = 0) {
  ExchangeStep step;
  // A row of one word is just the return, so the tile is idle; any other length, even zero, counts
  // as participating. The size must be read before the move below empties the vector.
  step.participating = program.size() != 1;
  step.program = std::move(program);
  step.row_address = row_address;
  step.control_word = control_word;
  return step;
}

// A participating row: one delay and the return word.
inline ExchangeStep active_exchange(std::uint32_t row_address) {
  return exchange({0x40A00004, return_word}, row_address);
}

inline ExchangeStep idle_exchange(std::uint32_t row_address) { return exchange({return_word}, row_address); }

inline TileStep::Compute compute(std::string symbol, std::vector<TileAddress> operands,
                                 std::vector<std::uint32_t> scalars, TileAddress output) {
  TileStep::Compute step;
  step.symbol = std::move(symbol);
  step.operands = std::move(operands);
  step.scalars = std::move(scalars);
  step.output = output;
  return step;
}

inline TileAddress absolute(std::uint32_t address) { return TileAddress::Absolute{address}; }
// The index selects a pointer of the enclosing repeat, so this has a meaning only inside a repeat
// body.
inline TileAddress pointer(std::uint16_t index, std::uint32_t offset = 0) { return TileAddress::Pointer{index, offset}; }

// The scalar 1 is fixed here; a copy with another value has to go through compute.
inline TileStep::Compute halfword_copy(std::uint32_t source, std::uint32_t destination) {
  return compute("corvane_static_copy_u16", {absolute(source)}, {1}, absolute(destination));
}

inline TileStep::Repeat repeat(std::uint32_t count, std::vector<RepeatPointer> pointers, std::vector<TileStep> body) {
  TileStep::Repeat step;
  step.count = count;
  step.pointers = std::move(pointers);
  step.body = std::move(body);
  return step;
}

inline TileStep::Checkpoint checkpoint(std::uint32_t operation, std::uint8_t breakpoint) {
  TileStep::Checkpoint step;
  step.operation = operation;
  step.breakpoint = breakpoint;
  return step;
}

}  // namespace vez_codegen::testing
