/*
 * Gathers what the allocator must know about shards before it picks addresses. One recursive walk
 * over a work list joins shards that must share storage into a disjoint-set forest and records the
 * iterated groups of repeats. A second walk raises what copies and kernels demand of each shard's
 * storage. Both descend into repeat bodies and write into storage the caller owns. The parallel
 * form runs the second walk once per tile and merges the results afterwards, which works because
 * raising only takes maxima and logical ors.
 */
#include "vez_codegen/place/placement_analysis.hpp"

#include <algorithm>
#include <map>
#include <numeric>

#include "vez_base/checked.hpp"
#include "vez_base/overloaded.hpp"
#include "vez_base/parallel_indices.hpp"

namespace vez_codegen::place {

// Each index starts as its own parent, which is how a root is recognised and what ends the climb
// in find.
DisjointSets::DisjointSets(std::size_t count) : parent_(count) {
  std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
}

// The first loop climbs to the root, the second points every index on the path straight at it.
// With parents 3 to 2 to 1, find(3) returns 1 and leaves 3 under 1. Lookups write to parent_, so
// threads must not share one object without a lock.
std::uint32_t DisjointSets::find(std::uint32_t index) {
  std::uint32_t root = index;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[index] != root) {
    // The old parent must be read before it is overwritten, or the rest of the path would be lost.
    const std::uint32_t next = parent_[index];
    parent_[index] = root;
    index = next;
  }
  return root;
}

// The root of the parent's set stays the root of the merged set, so the caller's argument order
// decides which shard represents the group.
void DisjointSets::attach(std::uint32_t parent, std::uint32_t child) {
  const std::uint32_t parent_root = find(parent);
  const std::uint32_t child_root = find(child);
  if (parent_root != child_root) parent_[child_root] = parent_root;
}

namespace {

// Checks a pair of shards that must share storage and joins root(other) under root(base).
std::expected<void, PlacementError> join(const low::LowProgram& program, DisjointSets& sets, low::LowShardId base,
                                         low::LowShardId other) {
  // Both ids are checked before either indexes program.shards, and the error carries the id that
  // is out of range.
  for (const low::LowShardId id : {base, other}) {
    if (id.value >= program.shards.size()) return std::unexpected(PlacementError::InvalidAlias{id.value});
  }
  // Only tiles are compared here; the memory class plays no part in this check.
  if (program.shards[base.value].tile != program.shards[other.value].tile) {
    return std::unexpected(PlacementError::IncompatibleAlias{});
  }
  sets.attach(base.value, other.value);
  return {};
}

// Zero means no demand, and for powers of two the larger alignment also satisfies the smaller: 4
// and 8 give 8.
void raise(Requirement& requirement, std::uint32_t alignment, std::uint32_t access_tail_bytes) {
  requirement.alignment = std::max(requirement.alignment, alignment);
  requirement.access_tail_bytes = std::max(requirement.access_tail_bytes, access_tail_bytes);
}

// Merges two accumulated requirements; once distinct_elements is set, no later raise clears it.
void raise(Requirement& requirement, const Requirement& other) {
  raise(requirement, other.alignment, other.access_tail_bytes);
  requirement.distinct_elements = requirement.distinct_elements || other.distinct_elements;
}

void raise(Requirement& requirement, const mid::OperandRequirement& operand) {
  raise(requirement, operand.alignment, operand.access_tail_bytes);
}

// The operand index must be in range, which callers check first. An operand may consist of several
// views, and the shard of each one is visited.
template <class F>
void for_operand_shards(const low::KernelRun& run, std::size_t operand, const F& f) {
  for (const low::ShardView& view : run.operands[operand].views) f(view.shard.value);
}

// `requirements(shard)` is the requirement to raise.
template <class Requirements>
void kernel_requirements(const low::KernelRun& run, const Requirements& requirements) {
  const std::uint32_t output = run.output.shard.value;
  std::visit(vez_base::Overloaded{
                 [&](const low::KernelRequirements::Operator& op) {
                   const mid::OperatorRequirements& r = op.requirements;
                   for (const mid::MemoryRelation& relation : r.memory_relations) {
                     // std::get throws if the relation holds another alternative, so a new kind of
                     // relation needs its own handling here.
                     const auto& distinct = std::get<mid::MemoryRelation::DistinctElements>(relation);
                     for (const mid::MemoryOperand& operand : distinct.operands) {
                       if (!operand.is_input()) {
                         requirements(output).distinct_elements = true;
                       } else if (operand.index() < run.operands.size()) {
                         // An input index beyond the run's operands is skipped, and the output has
                         // no index at all, hence the separate branch above.
                         for_operand_shards(run, operand.index(),
                                            [&](std::uint32_t s) { requirements(s).distinct_elements = true; });
                       }
                     }
                   }
                   // Taking the smaller count keeps both subscripts in range: three requirements
                   // and two operands visit inputs 0 and 1 only.
                   const std::size_t inputs = std::min(r.inputs.size(), run.operands.size());
                   for (std::size_t i = 0; i < inputs; ++i) {
                     for_operand_shards(run, i, [&](std::uint32_t s) { raise(requirements(s), r.inputs[i]); });
                   }
                   raise(requirements(output), r.output);
                 },
                 [&](const low::KernelRequirements::Conversion& conversion) {
                   // A conversion reads its input from operand 0; without operands only the output
                   // is raised.
                   if (!run.operands.empty()) {
                     for_operand_shards(run, 0, [&](std::uint32_t s) { raise(requirements(s), conversion.input); });
                   }
                   raise(requirements(output), conversion.output);
                 },
             },
             run.metadata->requirements);
}

}  // namespace

// Stops at the first error, leaving the sets and groups gathered so far in place, so the caller
// must not use them after a failure.
std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& list, DisjointSets& sets,
                                                               std::vector<IteratedGroup>& iterated) {
  for (const low::TileWork& entry : list.work) {
    if (entry.kind() != low::TileWork::Kind::Repeat) continue;
    const low::RepeatRun& run = program.repeat_runs[entry.index()];
    for (const low::RepeatCarried& binding : run.carried) {
      // Argument, yield and result all join the input, so the four share one address and a yielded
      // value already lies where the next iteration reads it.
      for (const low::LowShardId other : {binding.argument, binding.yield, binding.result}) {
        if (auto joined = join(program, sets, binding.input, other); !joined) return joined;
      }
    }
    for (const low::RepeatInvariant& binding : run.invariants) {
      if (auto joined = join(program, sets, binding.input, binding.argument); !joined) return joined;
    }
    for (const low::RepeatIterated& binding : run.iterated) {
      // Must come before the join below, which reads sources[0].
      if (binding.sources.empty()) return std::unexpected(PlacementError::IteratedStride{});
      // Only the first block shares the argument's address; the others are tied to it through the
      // stride recorded in the group.
      if (auto joined = join(program, sets, binding.sources[0], binding.argument); !joined) return joined;
      iterated.push_back(IteratedGroup{binding.sources, binding.stride, binding.alignment, list.tile});
    }
    if (auto body = collect_repeat_constraints(program, run.body, sets, iterated); !body) return body;
  }
  return {};
}

namespace {

// The callback returns a reference to the requirement to raise, so the same walk can write to a
// plain vector or to a per-list map.
template <class Requirements>
void walk_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                       const Requirements& requirements) {
  for (const low::TileWork& entry : list.work) {
    switch (entry.kind()) {
      case low::TileWork::Kind::LocalCopy: {
        const low::LocalCopy& copy = program.local_copies[entry.index()];
        // Both ends of a local copy need 8-byte alignment and no readable tail.
        raise(requirements(copy.source.value), 8, 0);
        raise(requirements(copy.destination.value), 8, 0);
        break;
      }
      case low::TileWork::Kind::Kernel:
        kernel_requirements(program.kernel_runs[entry.index()], requirements);
        break;
      case low::TileWork::Kind::Repeat:
        walk_requirements(program, program.repeat_runs[entry.index()].body, requirements);
        break;
      case low::TileWork::Kind::Exchange:
      case low::TileWork::Kind::Checkpoint:
        break;
    }
  }
}

}  // namespace

// The vector must already cover every shard index the list names, since it is indexed without a
// check or growth.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          std::vector<Requirement>& requirements) {
  walk_requirements(program, list, [&](std::uint32_t shard) -> Requirement& { return requirements[shard]; });
}

// Raising is a maximum, so the order of the lists does not matter: each tile's list is walked on
// one worker, writing the shards of its tile; the rare shards of other tiles are merged after.
// The shards of neighbouring tiles lie side by side, so each worker walks runs of them.
std::vector<Requirement> shard_requirements(const low::LowProgram& program, std::size_t workers) {
  std::vector<Requirement> requirements(program.shards.size());
  // One map per work list, so no two lists write to the same map during the parallel walk.
  std::vector<std::map<std::uint32_t, Requirement>> foreign(program.tile_work.size());
  const std::size_t tiles = program.tile_work.size();
  vez_base::parallel_index_runs(tiles, workers, vez_base::tile_runs_per_worker, [&](std::size_t, std::size_t t) {
    walk_requirements(program, program.tile_work[t], [&](std::uint32_t shard) -> Requirement& {
      // A slot of the shared vector is written only by the list of the shard's own tile, which
      // needs no lock as long as tile_work[t] is the list of tile t.
      return program.shards[shard].tile == t ? requirements[shard] : foreign[t][shard];
    });
  });
  for (const auto& tile : foreign) {
    for (const auto& [shard, requirement] : tile) raise(requirements[shard], requirement);
  }
  return requirements;
}

}  // namespace vez_codegen::place
