// Why a layout cannot hold a tensor of a given shape.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vez_codegen/mid/tensor_axis.hpp"

namespace vez_codegen::mid {

namespace layout_error {
// Covers a tile count of zero as well as a replica count of zero; the layout tests expect this one
// error for both.
struct EmptyTileGroup {
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
// Carries no axis, so the text cannot say which entry was at fault. An explicit tile stride of
// zero is reported this way too.
struct EmptyAxisTiling {
  friend bool operator==(const EmptyAxisTiling&, const EmptyAxisTiling&) = default;
};
// The product of replicas and partitions left the range of 32 bits, as 65535 * 65535 * 2 does.
struct TileCountOverflow {
  friend bool operator==(const TileCountOverflow&, const TileCountOverflow&) = default;
};
// Keeps the axis in its unresolved form, since counting from the start or the end finds no
// dimension within the rank.
struct AxisOutOfRange {
  TensorAxis axis;
  std::uint64_t rank = 0;
  friend bool operator==(const AxisOutOfRange&, const AxisOutOfRange&) = default;
};
// Holds the dimension after resolution: at rank 2, FromStart(1) and FromEnd(1) both mean dimension
// 1 and so collide.
struct DuplicateAxis {
  std::uint64_t dimension = 0;
  friend bool operator==(const DuplicateAxis&, const DuplicateAxis&) = default;
};
struct IndivisibleAxis {
  std::uint64_t axis = 0;  // dimension index
  std::uint32_t extent = 0;
  std::uint32_t block_size = 0;
  friend bool operator==(const IndivisibleAxis&, const IndivisibleAxis&) = default;
};
// Rounding up to the block size left 32 bits: 4294967290 with blocks of 64 would become
// 4294967296.
struct ExtentOverflow {
  std::uint64_t dimension = 0;
  friend bool operator==(const ExtentOverflow&, const ExtentOverflow&) = default;
};
// The implied count is wider than the declared one, so that a product such as 65535 * 2 = 131070
// can be reported whole.
struct TileCountMismatch {
  std::uint16_t declared = 0;
  std::uint32_t implied = 0;
  friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
};
struct InvalidTileMapping {
  friend bool operator==(const InvalidTileMapping&, const InvalidTileMapping&) = default;
};
}  // namespace layout_error

// The alternatives live in their own namespace because the base class needs them before this body
// begins; the aliases then let callers write LayoutError::DuplicateAxis. The inherited
// constructors let an alternative convert directly to a LayoutError. A default-constructed one
// holds EmptyTileGroup, the first in the list.
struct LayoutError
    : std::variant<layout_error::EmptyTileGroup, layout_error::EmptyAxisTiling, layout_error::TileCountOverflow,
                   layout_error::AxisOutOfRange, layout_error::DuplicateAxis, layout_error::IndivisibleAxis,
                   layout_error::ExtentOverflow, layout_error::TileCountMismatch, layout_error::InvalidTileMapping> {
  using variant::variant;
  using EmptyTileGroup = layout_error::EmptyTileGroup;
  using EmptyAxisTiling = layout_error::EmptyAxisTiling;
  using TileCountOverflow = layout_error::TileCountOverflow;
  using AxisOutOfRange = layout_error::AxisOutOfRange;
  using DuplicateAxis = layout_error::DuplicateAxis;
  using IndivisibleAxis = layout_error::IndivisibleAxis;
  using ExtentOverflow = layout_error::ExtentOverflow;
  using TileCountMismatch = layout_error::TileCountMismatch;
  using InvalidTileMapping = layout_error::InvalidTileMapping;

  friend bool operator==(const LayoutError&, const LayoutError&) = default;
};

void display_fmt(std::string& out, const LayoutError& error);
void debug_fmt(std::string& out, const LayoutError& error);

}  // namespace vez_codegen::mid
