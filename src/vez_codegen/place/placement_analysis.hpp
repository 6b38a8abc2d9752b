// What placement learns about the shards before it allocates: which shards share storage (alias
// groups), what their storage must satisfy, and when on their tile they are live.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/place/placement_error.hpp"

namespace vez_codegen::place {

// A disjoint-set forest over shard indices with full path compression. Joining attaches the root
// of one set under the root of the other, in the direction the caller names.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t count);
  std::uint32_t find(std::uint32_t index);
  // Attaches root(child) under root(parent).
  void attach(std::uint32_t parent, std::uint32_t child);
  std::size_t size() const { return parent_.size(); }

 private:
  std::vector<std::uint32_t> parent_;
};

struct Requirement {
  std::uint32_t alignment = 0;
  std::uint32_t access_tail_bytes = 0;  // bytes kernels may read past the end
  bool distinct_elements = false;       // the storage occupies whole granules of its own
  friend bool operator==(const Requirement&, const Requirement&) = default;
};

// An inclusive range of steps of the tile's work walk.
struct Lifetime {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool touched = false;
  // Widens to cover `step`; the first touch sets both ends.
  void touch(std::uint32_t step) {
    if (!touched) {
      first = last = step;
      touched = true;
    } else if (step < first) {
      first = step;
    } else if (step > last) {
      last = step;
    }
  }
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

// The blocks of one iterated repeat binding, laid out `stride` bytes apart.
struct IteratedGroup {
  std::vector<low::LowShardId> sources;
  std::uint32_t stride = 0;
  std::uint32_t alignment = 0;
  std::uint16_t tile = 0;  // the tile whose work list holds the repeat
  friend bool operator==(const IteratedGroup&, const IteratedGroup&) = default;
};

// Joins the bindings of every repeat of the list (bodies included) and appends one iterated group
// per iterated binding.
std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& list, DisjointSets& sets,
                                                               std::vector<IteratedGroup>& iterated);

// Raises the per-shard requirements (index = shard) with what the list's copies and kernels need.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          std::vector<Requirement>& requirements);
// The requirements of every shard (index = shard) from every tile's list, on `workers` threads.
std::vector<Requirement> shard_requirements(const low::LowProgram& program, std::size_t workers);

// Every shard's lifetime (index = shard): inputs live from step 0; each tile's work list walked
// with a step counter from 1, every item touching the shards it uses; every output shard live
// until the end of its own tile's walk; untouched shards other than deferred ones at step 0.
// Tiles are walked on `workers` threads; the result does not depend on the count.
std::vector<Lifetime> shard_lifetimes(const low::LowProgram& program, std::size_t workers);

}  // namespace vez_codegen::place
