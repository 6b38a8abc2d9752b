// How much data a change of layout moves between tiles: the input of the rearrangement cost.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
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

  friend bool operator==(const ConversionTraffic&, const ConversionTraffic&) = default;
};

void debug_fmt(std::string& out, const ConversionTraffic& traffic);

// Absent when either layout cannot hold the shape.
std::optional<ConversionTraffic> conversion_traffic(const mid::TensorShape& shape, mid::Precision precision,
                                                    const mid::Layout& from, const mid::Layout& to);

}  // namespace vez_codegen::estimate
