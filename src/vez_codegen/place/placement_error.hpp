// The error of shard placement.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vez_codegen/mid/layout.hpp"
#include "vez_codegen/storage/storage_error.hpp"

namespace vez_codegen::place {

namespace placement_error {
// Carries an error of the storage layer; its display text is passed on unchanged.
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
struct InvalidAlias {
  // The id that names no shard, not the shard holding the reference: an alias to shard 7 in a
  // program of one shard reports 7.
  std::uint32_t shard = 0;
  friend bool operator==(const InvalidAlias&, const InvalidAlias&) = default;
};
// Raised for shards that must share storage but lie on different tiles or in different memory
// classes.
struct IncompatibleAlias {
  friend bool operator==(const IncompatibleAlias&, const IncompatibleAlias&) = default;
};
// Raised, for example, when two iterated bindings reach the same alias group through their source
// blocks.
struct IteratedOverlap {
  friend bool operator==(const IteratedOverlap&, const IteratedOverlap&) = default;
};
// Covers a block larger than its stride as well as a binding with no blocks.
struct IteratedStride {
  friend bool operator==(const IteratedStride&, const IteratedStride&) = default;
};
struct OutOfMemory {
  std::uint16_t tile = 0;
  mid::MemoryClass class_ = mid::MemoryClass::Vez21Standard;
  std::uint32_t bytes = 0;
  std::string tensors;  // which shards asked and which were live, when placement knows them
  friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
};
// The standard ranges handed to placement leave it nothing to place in.
struct UnusableStandardRanges {
  // Completes the display message after its colon, so it is a phrase rather than a full sentence.
  std::string reason;
  friend bool operator==(const UnusableStandardRanges&, const UnusableStandardRanges&) = default;
};
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
}  // namespace placement_error

// Inheriting the variant's constructors lets an alternative convert to the error directly, and the
// aliases let callers write PlacementError::InvalidAlias without naming the inner namespace.
struct PlacementError
    : std::variant<placement_error::Storage, placement_error::InvalidAlias, placement_error::IncompatibleAlias,
                   placement_error::IteratedOverlap, placement_error::IteratedStride, placement_error::OutOfMemory,
                   placement_error::Overflow, placement_error::UnusableStandardRanges> {
  using variant::variant;
  using Storage = placement_error::Storage;
  using InvalidAlias = placement_error::InvalidAlias;
  using IncompatibleAlias = placement_error::IncompatibleAlias;
  using IteratedOverlap = placement_error::IteratedOverlap;
  using IteratedStride = placement_error::IteratedStride;
  using OutOfMemory = placement_error::OutOfMemory;
  using Overflow = placement_error::Overflow;
  using UnusableStandardRanges = placement_error::UnusableStandardRanges;
  // Two errors are equal when they hold the same alternative with equal fields.
  friend bool operator==(const PlacementError&, const PlacementError&) = default;
};

void display_fmt(std::string& out, const PlacementError& error);
void debug_fmt(std::string& out, const PlacementError& error);

}  // namespace vez_codegen::place
