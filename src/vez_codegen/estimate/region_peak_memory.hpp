// The peak tile memory of a region of mid-level operations, found by walking the operations in
// order with the set of values that are still to be used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// The standard window's bytes for tensors and exchange rows, and how the rows are counted there.
struct StandardCapacity {
  std::uint64_t bytes = 0;
  std::uint64_t exchange_row_percent = 100;  // of the operations' row estimates
};

// Every id must index `values`. A value's allocation counts `multiplicity` times (once when it is
// not in the map), as one block: the iterations of a repeat's binding lie side by side. With a
// `standard_capacity`, the peaks also say how much standard storage must lie in the free top of
// the interleaved window.
mid::MemoryPeaks region_peak_memory_with_multiplicity(std::span<const mid::MidValueId> arguments,
                                                      std::span<const mid::MidOperation> operations,
                                                      std::span<const mid::MidValueId> yields,
                                                      std::span<const mid::MidValue> values,
                                                      const std::map<mid::MidValueId, std::uint32_t>& multiplicity,
                                                      std::optional<StandardCapacity> standard_capacity = std::nullopt);

// `rows` estimated exchange-row bytes counted at `percent`, saturating.
std::uint64_t counted_exchange_rows(std::uint64_t rows, std::uint64_t percent);

// The standard bytes of `blocks` (allocations live at once) that cannot all lie in `window`
// contiguous-range bytes: every block larger than the window, and what the others exceed it by.
// No placement can do with less room outside the window.
std::uint64_t standard_spill(std::span<const std::uint64_t> blocks, std::uint64_t window);

}  // namespace vez_codegen::estimate
