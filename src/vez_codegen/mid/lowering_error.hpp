// Errors of planning a compute graph into the mid-level program.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vez_codegen/graph/ids.hpp"

namespace vez_codegen::mid {

namespace lowering_error {
struct EmptyTileGroup {
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
// Carries only the id of the value concerned, so turning it into a name for a message needs the
// graph the id belongs to.
struct MissingInputType {
  graph::ValueId value;
  friend bool operator==(const MissingInputType&, const MissingInputType&) = default;
};
struct MissingShape {
  graph::ValueId value;
  friend bool operator==(const MissingShape&, const MissingShape&) = default;
};
struct NoCandidate {
  graph::OperationId operation;
  std::string reason;  // what the operation needs that no plan gives, where known; printed after the message
  // The reason takes part in the comparison, so two failures of the same operation with different
  // texts are unequal.
  friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
};
// The smallest peak among the rejected candidates, in bytes.
struct InsufficientMemory {
  graph::OperationId operation;
  std::uint64_t standard = 0;
  std::uint64_t standard_reservation = 0;
  std::uint64_t interleaved = 0;
  // MemoryPeaks defines its figure of this name as standard and interleaved bytes at one point, so
  // such a total can lie below the sum of two peaks reached at different points.
  std::uint64_t total = 0;
  // MemoryPeaks has a figure of the same name: the bytes by which the largest standard allocation
  // exceeds the largest contiguous standard space.
  std::uint64_t standard_contiguous_overflow = 0;
  friend bool operator==(const InsufficientMemory&, const InsufficientMemory&) = default;
};
struct UnsupportedGemmBatching {
  graph::OperationId operation;
  friend bool operator==(const UnsupportedGemmBatching&, const UnsupportedGemmBatching&) = default;
};
struct UnknownValue {
  graph::ValueId value;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
}  // namespace lowering_error

// Holds one case at a time. The inherited constructors let a case convert to the error, so code
// can return a NoCandidate where a LoweringError is expected. A default-constructed error holds
// EmptyTileGroup, the first alternative, so reordering the list changes that default.
struct LoweringError
    : std::variant<lowering_error::EmptyTileGroup, lowering_error::MissingInputType, lowering_error::MissingShape,
                   lowering_error::NoCandidate, lowering_error::InsufficientMemory,
                   lowering_error::UnsupportedGemmBatching, lowering_error::UnknownValue> {
  using variant::variant;
  using EmptyTileGroup = lowering_error::EmptyTileGroup;
  using MissingInputType = lowering_error::MissingInputType;
  using MissingShape = lowering_error::MissingShape;
  using NoCandidate = lowering_error::NoCandidate;
  using InsufficientMemory = lowering_error::InsufficientMemory;
  using UnsupportedGemmBatching = lowering_error::UnsupportedGemmBatching;
  using UnknownValue = lowering_error::UnknownValue;
  // Equal when both hold the same case and the fields of that case match.
  friend bool operator==(const LoweringError&, const LoweringError&) = default;
};

void display_fmt(std::string& out, const LoweringError& error);
void debug_fmt(std::string& out, const LoweringError& error);

}  // namespace vez_codegen::mid
