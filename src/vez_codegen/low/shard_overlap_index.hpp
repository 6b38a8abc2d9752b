// Finds the shards whose logical ranges meet a list of extents without testing every shard: a
// conversion pairs each of thousands of result shards with the few input shards it overlaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vez_codegen/low/shard_extents.hpp"

namespace vez_codegen::low {

class ShardOverlapIndex {
 public:
  // The extents of each shard, by position; they must outlive the index.
  explicit ShardOverlapIndex(std::vector<std::span<const ShardExtent>> shards);

  // The positions, ascending, of the shards of the same rank as `extents` whose logical ranges
  // overlap them on every axis (as `extents_overlap` decides).
  std::vector<std::size_t> overlapping(std::span<const ShardExtent> extents) const;

 private:
  struct Entry {
    std::uint32_t start = 0;  // along the indexed axis
    std::size_t position = 0;
  };

  std::vector<std::span<const ShardExtent>> shards_;
  std::size_t rank_ = 0;
  std::size_t axis_ = 0;          // the position along which `entries_` is sorted
  std::uint32_t longest_ = 0;     // the longest logical range along that axis
  std::vector<Entry> entries_;    // the shards of rank `rank_`, by start along the axis
  std::vector<std::size_t> others_;  // the shards of any other rank, tested one by one
};

}  // namespace vez_codegen::low
