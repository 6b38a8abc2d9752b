// The error of tile-program lowering and of the exchange-row layout.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vez_codegen/kernel/kernel_materialization_error.hpp"
#include "vez_codegen/low/shard.hpp"

namespace vez_codegen::tile {

namespace tile_lowering_error {
// Keeps the kernel error whole, so that its own text can be printed and its value compared.
struct Kernel {
  kernel::KernelMaterializationError error;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};
// Carries no phase id, so the message cannot tell which reference failed.
struct UnknownExchange {
  friend bool operator==(const UnknownExchange&, const UnknownExchange&) = default;
};
// `tile` is the tile that has no row; the phase is not recorded.
struct MissingExchangeRow {
  std::uint16_t tile = 0;
  friend bool operator==(const MissingExchangeRow&, const MissingExchangeRow&) = default;
};
// TileStep could represent a repeat within a repeat, so the restriction has to be reported as an
// error rather than kept by the types.
struct NestedRepeat {
  friend bool operator==(const NestedRepeat&, const NestedRepeat&) = default;
};
// A 32-bit address sum would wrap, as with a 12-byte table at 0xFFFFFFF8.
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
struct InvalidRepeat {
  friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
};
// Both fields are tile counts, not indices. A request for tile 3 of a three-tile execution is
// therefore reported as {4, 3}.
struct MissingExecutionTiles {
  std::uint16_t scheduled = 0;
  std::uint16_t execution = 0;
  friend bool operator==(const MissingExecutionTiles&, const MissingExecutionTiles&) = default;
};
// `end` is exclusive and may equal `limit` without error: a table that ends exactly at 0x80000
// still fits.
struct ExchangeCodeMemory {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const ExchangeCodeMemory&, const ExchangeCodeMemory&) = default;
};
// Gives both ends of the copy as shard plus offset, not as resolved addresses.
struct InvalidLocalCopy {
  std::uint16_t tile = 0;
  low::LowShardId source_shard;
  std::uint32_t source_offset = 0;
  low::LowShardId destination_shard;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const InvalidLocalCopy&, const InvalidLocalCopy&) = default;
};
}  // namespace tile_lowering_error

// A struct over the variant, not an alias, so alternatives can be named as
// TileLoweringError::Overflow. The inherited constructors let one alternative convert to the whole
// error, which the std::unexpected returns in the lowering rely on.
struct TileLoweringError
    : std::variant<tile_lowering_error::Kernel, tile_lowering_error::UnknownExchange, tile_lowering_error::MissingExchangeRow,
                   tile_lowering_error::NestedRepeat, tile_lowering_error::Overflow,
                   tile_lowering_error::InvalidRepeat, tile_lowering_error::MissingExecutionTiles,
                   tile_lowering_error::ExchangeCodeMemory, tile_lowering_error::InvalidLocalCopy> {
  using variant::variant;
  using Kernel = tile_lowering_error::Kernel;
  using UnknownExchange = tile_lowering_error::UnknownExchange;
  using MissingExchangeRow = tile_lowering_error::MissingExchangeRow;
  using NestedRepeat = tile_lowering_error::NestedRepeat;
  using Overflow = tile_lowering_error::Overflow;
  using InvalidRepeat = tile_lowering_error::InvalidRepeat;
  using MissingExecutionTiles = tile_lowering_error::MissingExecutionTiles;
  using ExchangeCodeMemory = tile_lowering_error::ExchangeCodeMemory;
  using InvalidLocalCopy = tile_lowering_error::InvalidLocalCopy;
  // Equal when both hold the same alternative and its fields match.
  friend bool operator==(const TileLoweringError&, const TileLoweringError&) = default;
};

void display_fmt(std::string& out, const TileLoweringError& error);
void debug_fmt(std::string& out, const TileLoweringError& error);

}  // namespace vez_codegen::tile
