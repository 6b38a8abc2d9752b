// The error of tile lowering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vez_codegen/mid/layout_error.hpp"
#include "vez_codegen/mid/mid_value_id.hpp"
#include "vez_codegen/storage/storage_error.hpp"

namespace vez_codegen::low {

namespace low_lowering_error {
// Given by `lower_to_tiles` for a config with a tile count of 0, before any lowering state is
// made.
struct EmptyTileGroup {
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
// `declared` is the tile count the value asks for and `scheduled` the count the schedule can hold.
// A value that declares 2000 tiles against a capacity of 1472 carries {value, 2000, 1472}, and the
// display text names all three.
struct TileCountMismatch {
  mid::MidValueId value;
  std::uint16_t declared = 0;
  std::uint16_t scheduled = 0;
  friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
};
// Comes from `LoweringState::shards_of` when the id is past the end of the value table or its
// shard list is empty, and from `local_shard` when the value has shards but none on the tile asked
// for.
struct UnknownValue {
  mid::MidValueId value;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
struct ResultArity {
  friend bool operator==(const ResultArity&, const ResultArity&) = default;
};
struct MissingOperatorPlan {
  friend bool operator==(const MissingOperatorPlan&, const MissingOperatorPlan&) = default;
};
// Among its sources is `LoweringState::narrow_view`, which gives it for a range that is empty,
// lies outside the shard's extent or names a position the shard does not have.
struct InvalidOperatorPlan {
  friend bool operator==(const InvalidOperatorPlan&, const InvalidOperatorPlan&) = default;
};
struct MissingConversionPlan {
  friend bool operator==(const MissingConversionPlan&, const MissingConversionPlan&) = default;
};
struct InvalidConversionPlan {
  friend bool operator==(const InvalidConversionPlan&, const InvalidConversionPlan&) = default;
};
struct InvalidRepeat {
  friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
};
struct RepeatRequiresInPlace {
  std::uint64_t index = 0;  // carried position
  friend bool operator==(const RepeatRequiresInPlace&, const RepeatRequiresInPlace&) = default;
};
struct InvalidIteratedBlocks {
  std::uint64_t index = 0;  // iterated-input position
  friend bool operator==(const InvalidIteratedBlocks&, const InvalidIteratedBlocks&) = default;
};
// A repeat updates its carried inputs in place, so an input that is read again after the repeat
// (or is a result of the region) would be read clobbered.
struct CarriedInputReadAfterRepeat {
  std::uint64_t index = 0;  // carried position
  friend bool operator==(const CarriedInputReadAfterRepeat&, const CarriedInputReadAfterRepeat&) = default;
};
// Covers more than record ids: it is given when a record table already holds 2^32 entries, and
// also when a flat block's element count or a shard's stride does not fit 32 bits.
struct IdOverflow {
  friend bool operator==(const IdOverflow&, const IdOverflow&) = default;
};
struct Layout {
  mid::LayoutError error;
  friend bool operator==(const Layout&, const Layout&) = default;
};
// Keeps the storage error whole. The display text puts "invalid tensor storage view: " before that
// error's own text.
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
}  // namespace low_lowering_error

// The inherited constructors let a lowering return any alternative directly, and the aliases let
// callers write `LowLoweringError::IdOverflow` without the inner namespace. The alternatives
// without fields stay separate types, so the active alternative alone tells them apart. A new kind
// of error needs its struct, an entry in the variant list and an alias here.
struct LowLoweringError
    : std::variant<low_lowering_error::EmptyTileGroup, low_lowering_error::TileCountMismatch,
                   low_lowering_error::UnknownValue, low_lowering_error::ResultArity,
                   low_lowering_error::MissingOperatorPlan, low_lowering_error::InvalidOperatorPlan,
                   low_lowering_error::MissingConversionPlan, low_lowering_error::InvalidConversionPlan,
                   low_lowering_error::InvalidRepeat, low_lowering_error::RepeatRequiresInPlace,
                   low_lowering_error::InvalidIteratedBlocks, low_lowering_error::CarriedInputReadAfterRepeat,
                   low_lowering_error::IdOverflow, low_lowering_error::Layout,
                   low_lowering_error::Storage> {
  using variant::variant;
  using EmptyTileGroup = low_lowering_error::EmptyTileGroup;
  using TileCountMismatch = low_lowering_error::TileCountMismatch;
  using UnknownValue = low_lowering_error::UnknownValue;
  using ResultArity = low_lowering_error::ResultArity;
  using MissingOperatorPlan = low_lowering_error::MissingOperatorPlan;
  using InvalidOperatorPlan = low_lowering_error::InvalidOperatorPlan;
  using MissingConversionPlan = low_lowering_error::MissingConversionPlan;
  using InvalidConversionPlan = low_lowering_error::InvalidConversionPlan;
  using InvalidRepeat = low_lowering_error::InvalidRepeat;
  using RepeatRequiresInPlace = low_lowering_error::RepeatRequiresInPlace;
  using InvalidIteratedBlocks = low_lowering_error::InvalidIteratedBlocks;
  using CarriedInputReadAfterRepeat = low_lowering_error::CarriedInputReadAfterRepeat;
  using IdOverflow = low_lowering_error::IdOverflow;
  using Layout = low_lowering_error::Layout;
  using Storage = low_lowering_error::Storage;
  // Compares the variant base, so two errors are equal when they hold the same alternative with
  // equal fields.
  friend bool operator==(const LowLoweringError&, const LowLoweringError&) = default;
};

void display_fmt(std::string& out, const LowLoweringError& error);
void debug_fmt(std::string& out, const LowLoweringError& error);

}  // namespace vez_codegen::low
