// The peak tile memory of a region of mid-level operations, found by walking the operations in
// order with the set of values that are still to be used.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/mid/memory_figures.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/mid/mid_value_id.hpp"

namespace vez_codegen::estimate {

// What the region's operand requirements ask of one value's allocation.
struct AllocationRequirement {
  std::uint64_t access_tail_bytes = 0;  // the largest any requirement asks
  bool granule_aligned = false;         // named by a DistinctElements relation: rounded to its class's granule
  friend bool operator==(const AllocationRequirement&, const AllocationRequirement&) = default;
};

void debug_fmt(std::string& out, const AllocationRequirement& requirement);

using AllocationRequirements = std::map<mid::MidValueId, AllocationRequirement>;

// Shard plus access tail, rounded to the granule when aligned; `id` indexes `values`.
std::uint64_t allocation_bytes(mid::MidValueId id, std::span<const mid::MidValue> values,
                               const AllocationRequirements& requirements);

// The largest single allocation among the standard-memory values of `ids`.
std::uint64_t maximum_standard_allocation(const std::set<mid::MidValueId>& ids, std::span<const mid::MidValue> values,
                                          const AllocationRequirements& requirements);

// The operation's inputs, and for a repeat every iterated input after them; repeats kept.
std::vector<mid::MidValueId> operation_value_inputs(const mid::MidOperation& operation);

// Every id must index `values`. A value's allocation counts `multiplicity` times (once when it is
// not in the map).
mid::MemoryPeaks region_peak_memory_with_multiplicity(std::span<const mid::MidValueId> arguments,
                                                      std::span<const mid::MidOperation> operations,
                                                      std::span<const mid::MidValueId> yields,
                                                      std::span<const mid::MidValue> values,
                                                      const std::map<mid::MidValueId, std::uint32_t>& multiplicity);

}  // namespace vez_codegen::estimate
