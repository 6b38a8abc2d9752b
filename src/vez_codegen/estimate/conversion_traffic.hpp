// How much data a change of layout moves between tiles: the input of the rearrangement cost.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vez_codegen/mid/layout.hpp"
#include "vez_codegen/mid/precision.hpp"

namespace vez_codegen::estimate {

// A destination group is the set of destination tiles with equal element ranges, a piece its
// intersection with the ranges of one source group, and a remote transfer a piece sent by the
// lowest tile of its source group to a group not wholly inside that source group.
struct ConversionTraffic {
  std::uint64_t remote_bytes = 0;
  std::uint64_t maximum_source_bytes = 0;
  std::uint64_t remote_transfers = 0;
  std::uint64_t maximum_source_transfers = 0;
  // One step per piece when the element orders agree, else one per 4-byte word not held locally.
  std::uint64_t maximum_destination_copies = 0;
  std::uint64_t maximum_destination_bytes = 0;         // pieces of one destination group, local ones included
  std::uint64_t maximum_destination_remote_bytes = 0;  // a group's bytes less its largest local piece
  std::uint64_t maximum_local_bytes = 0;
  std::uint64_t maximum_destination_pieces = 0;
  std::uint64_t has_local_piece = 0;  // 1 or 0
  // A moved piece lies in row-major storage on both sides; each side breaks it into contiguous runs
  // (the piece's rows, unless it spans the shard's whole width), and the exchange receives and
  // sends one row per run. Per destination group the runs of its remote pieces, per source group
  // the runs of the pieces it sends; the largest of each.
  std::uint64_t maximum_destination_runs = 0;
  std::uint64_t maximum_source_runs = 0;

  friend bool operator==(const ConversionTraffic&, const ConversionTraffic&) = default;
};

void debug_fmt(std::string& out, const ConversionTraffic& traffic);

// The contiguous runs of a box of `piece` extents inside storage of `shard` extents in `order`:
// row-major, the product of the box's extents before its last dimension narrower than the
// shard's; the AMP forms split the matrix axes into groups of columns and rows first. A piece is
// taken to start on group boundaries.
std::uint64_t storage_runs(const mid::ElementOrder& order, mid::Precision precision,
                           std::span<const std::uint64_t> piece, std::span<const std::uint64_t> shard);

// Absent when either layout cannot hold the shape.
std::optional<ConversionTraffic> conversion_traffic(const mid::TensorShape& shape, mid::Precision precision,
                                                    const mid::Layout& from, const mid::Layout& to);

}  // namespace vez_codegen::estimate
