/*
 * Estimates the peak memory of a region by visiting its operations in order with a set of live
 * values. One pass gathers what each value's allocation must satisfy, another maps streamed
 * conversion results to their inputs, and use counts decide when a value leaves the live set. The
 * walk samples before the first operation, during each one and after the last, and keeps running
 * maxima. Exchange rows are summed over the region and added once the walk is done, so no sample
 * contains them.
 */
#include "vez_codegen/estimate/region_peak_memory.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_codegen/estimate/memory_estimate.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"

namespace vez_codegen::estimate {

namespace {

using mid::MidValueId;
using vez_base::saturating_add;
using vez_base::saturating_mul;
using vez_base::saturating_sub;

// Indexing the map inserts a default entry (no tail, not aligned) for a value seen for the first
// time.
AllocationRequirement& touch(AllocationRequirements& requirements, MidValueId id) { return requirements[id]; }

// Several operations may name the same value, so the largest tail wins whatever their order: 16
// followed by 8 stays 16.
void raise_tail(AllocationRequirements& requirements, MidValueId id, std::uint64_t tail) {
  std::uint64_t& current = touch(requirements, id).access_tail_bytes;
  current = std::max(current, tail);
}

AllocationRequirements collect_requirements(std::span<const mid::MidOperation> operations) {
  AllocationRequirements requirements;
  for (const mid::MidOperation& op : operations) {
    // A repeat adds no entry of its own, so the values it names keep what the other operations ask
    // of them.
    if (std::holds_alternative<mid::MidOperationKind::Repeat>(op.kind)) continue;
    // The conversion plan is consulted only when there is no operator plan.
    if (op.operator_plan) {
      const mid::OperatorRequirements& r = op.operator_plan->requirements;
      // Stops at the shorter list: an input without a matching requirement gets no tail from this
      // operation.
      for (std::size_t i = 0; i < op.inputs.size() && i < r.inputs.size(); ++i) {
        raise_tail(requirements, op.inputs[i], r.inputs[i].access_tail_bytes);
      }
      // The plan describes a single output, which is matched with the first result; further
      // results get no entry here.
      if (!op.results.empty()) raise_tail(requirements, op.results[0], r.output.access_tail_bytes);
      // std::get throws when a relation holds another alternative, so this relies on every
      // relation being a DistinctElements.
      for (const mid::MemoryRelation& relation : r.memory_relations) {
        for (const mid::MemoryOperand& operand :
             std::get<mid::MemoryRelation::DistinctElements>(relation).operands) {
          if (operand.is_input()) {
            // An operand index past the operation's inputs is skipped. An operand that is not an
            // input stands for the first result.
            if (operand.index() < op.inputs.size()) touch(requirements, op.inputs[operand.index()]).granule_aligned = true;
          } else if (!op.results.empty()) {
            touch(requirements, op.results[0]).granule_aligned = true;
          }
        }
      }
    } else if (op.conversion_plan) {
      if (!op.inputs.empty()) raise_tail(requirements, op.inputs[0], op.conversion_plan->input.access_tail_bytes);
      if (!op.results.empty()) raise_tail(requirements, op.results[0], op.conversion_plan->output.access_tail_bytes);
    }
  }
  return requirements;
}

// A conversion streamed into its consumer has no buffer of its own: it keeps its input's alive.
std::map<MidValueId, MidValueId> collect_aliases(std::span<const mid::MidOperation> operations) {
  std::map<MidValueId, MidValueId> aliases;
  for (const mid::MidOperation& op : operations) {
    if (op.conversion_plan &&
        op.conversion_plan->output.materialization == mid::OperandMaterialization::DispatchSlices &&
        !op.inputs.empty() && !op.results.empty()) {
      // Chains are stored link by link: if b streams from a and c from b, the map holds b to a and
      // c to b, and PeakWalk::root follows them to a.
      aliases[op.results[0]] = op.inputs[0];
    }
  }
  return aliases;
}

// Keeps the running maxima over all samples. The values and the multiplicity map are borrowed and
// must outlive the walk, while the requirements and aliases are owned.
class PeakWalk {
 public:
  PeakWalk(std::span<const mid::MidValue> values, AllocationRequirements requirements,
           std::map<MidValueId, MidValueId> aliases, const std::map<MidValueId, std::uint32_t>& multiplicity,
           std::optional<std::uint64_t> standard_window)
      : values_(values),
        requirements_(std::move(requirements)),
        aliases_(std::move(aliases)),
        multiplicity_(multiplicity),
        standard_window_(standard_window) {}

  // The live values, and while an operation runs its results and temporaries too.
  void sample(const std::set<MidValueId>& live, const mid::MidOperation* op = nullptr) {
    // The scratch vectors are members so that clearing them keeps their capacity from one sample
    // to the next.
    roots_.clear();
    for (MidValueId id : live) roots_.push_back(root(id));
    if (op) {
      for (MidValueId id : op->results) roots_.push_back(root(id));
    }
    // Sorting brings equal roots together so that unique can drop them. Without this, a streamed
    // conversion and its live input would count the same buffer twice.
    std::sort(roots_.begin(), roots_.end());
    roots_.erase(std::unique(roots_.begin(), roots_.end()), roots_.end());
    std::uint64_t standard = 0;
    std::uint64_t interleaved = 0;
    std::uint64_t largest = 0;
    blocks_.clear();
    for (MidValueId id : roots_) {
      auto factor = multiplicity_.find(id);
      const std::uint64_t bytes = allocation_bytes(id, values_, requirements_);
      // With a multiplicity of 4, an allocation of 1000 bytes counts as 4000, and enters both the
      // largest block and the block list as one piece.
      const std::uint64_t counted = saturating_mul<std::uint64_t>(bytes, factor == multiplicity_.end() ? 1 : factor->second);
      // Every memory class other than Vez21Standard is counted as interleaved.
      if (values_[id.value].tensor_type.format.layout.memory_class == mid::MemoryClass::Vez21Standard) {
        standard = saturating_add(standard, counted);
        largest = std::max(largest, counted);
        blocks_.push_back(counted);
      } else {
        interleaved = saturating_add(interleaved, counted);
      }
    }
    if (op) {
      standard = saturating_add(standard, op->memory.temporary.standard);
      interleaved = saturating_add(interleaved, op->memory.temporary.interleaved);
      largest = std::max(largest, op->memory.maximum_standard_temporary_allocation);
      // The temporaries: their largest block as it is, the rest as one more block.
      const std::uint64_t biggest = op->memory.maximum_standard_temporary_allocation;
      if (biggest > 0) blocks_.push_back(biggest);
      // With 100 bytes of standard temporaries whose largest is 60, the blocks are 60 and 40. With
      // a largest of 0, all 100 form one block.
      if (op->memory.temporary.standard > biggest) blocks_.push_back(op->memory.temporary.standard - biggest);
    }
    // Without a window the top demand is never raised and keeps its initial value.
    if (standard_window_) {
      peaks_.interleaved_top_demand =
          std::max(peaks_.interleaved_top_demand, standard_spill(blocks_, *standard_window_));
    }
    peaks_.standard = std::max(peaks_.standard, standard);
    peaks_.interleaved = std::max(peaks_.interleaved, interleaved);
    // The maximum of the sums, not the sum of the maxima: samples of 10 standard with 2
    // interleaved and then 4 with 7 give a total of 12, not 17.
    peaks_.total = std::max(peaks_.total, saturating_add(standard, interleaved));
    peaks_.maximum_standard_allocation = std::max(peaks_.maximum_standard_allocation, largest);
    // Interleaved allocations take whole granules from the top of the interleaved window; what
    // is left of it is one contiguous space that standard allocations may also use.
    const std::uint64_t interleaved_used = round_up_saturating(peaks_.interleaved, interleaved_granule);
    const std::uint64_t contiguous = std::max(standard_window, saturating_sub(interleaved_window, interleaved_used));
    // Derived afresh from the running maxima, so the last sample's figure holds for the whole
    // walk. It pairs the largest block with the highest interleaved use even when they occur at
    // different operations, and is zero when the block fits.
    peaks_.standard_contiguous_overflow = saturating_sub(peaks_.maximum_standard_allocation, contiguous);
  }

  mid::MemoryPeaks& peaks() { return peaks_; }

 private:
  MidValueId root(MidValueId id) const {
    // Each step leads to an earlier value; the bound only guards a malformed cycle.
    for (std::size_t steps = 0; steps <= aliases_.size(); ++steps) {
      // A chain through all n aliases takes n steps and one last lookup that finds nothing, which
      // is why the bound is inclusive.
      auto next = aliases_.find(id);
      if (next == aliases_.end()) break;
      id = next->second;
    }
    return id;
  }

  std::span<const mid::MidValue> values_;
  AllocationRequirements requirements_;
  std::map<MidValueId, MidValueId> aliases_;
  const std::map<MidValueId, std::uint32_t>& multiplicity_;
  std::optional<std::uint64_t> standard_window_;
  mid::MemoryPeaks peaks_;
  std::vector<MidValueId> roots_;
  std::vector<std::uint64_t> blocks_;
};

}  // namespace

void debug_fmt(std::string& out, const AllocationRequirement& r) {
  vez_base::debug_record(out, "AllocationRequirement", "access_tail_bytes", r.access_tail_bytes, "granule_aligned",
                         r.granule_aligned);
}

// The tail is added before rounding, so an aligned allocation covers it too: with a granule of
// 1024, a shard of 1000 and a tail of 40 make 1040 bytes, rounded to 2048. A value without an
// entry has no tail and is not rounded. A shard size that cannot be computed stays at the maximum
// because the addition saturates.
std::uint64_t allocation_bytes(MidValueId id, std::span<const mid::MidValue> values,
                               const AllocationRequirements& requirements) {
  const mid::TensorType& type = values[id.value].tensor_type;
  auto found = requirements.find(id);
  const AllocationRequirement requirement = found == requirements.end() ? AllocationRequirement{} : found->second;
  const std::uint64_t bytes = saturating_add<std::uint64_t>(maximum_shard_bytes(type), requirement.access_tail_bytes);
  return requirement.granule_aligned ? round_up_saturating(bytes, granule(type.format.layout.memory_class)) : bytes;
}

// Applies neither multiplicity nor aliases, unlike the walk, and returns 0 when no id lies in
// standard memory.
std::uint64_t maximum_standard_allocation(const std::set<MidValueId>& ids, std::span<const mid::MidValue> values,
                                          const AllocationRequirements& requirements) {
  std::uint64_t largest = 0;
  for (MidValueId id : ids) {
    if (values[id.value].tensor_type.format.layout.memory_class != mid::MemoryClass::Vez21Standard) continue;
    largest = std::max(largest, allocation_bytes(id, values, requirements));
  }
  return largest;
}

std::uint64_t counted_exchange_rows(std::uint64_t rows, std::uint64_t percent) {
  // Returning early keeps very large row counts exact; multiplying by 100 could saturate, and the
  // division would then shrink the result. Other percentages round up: 10 rows at 25 percent count
  // as 3.
  if (percent == 100) return rows;
  return vez_base::div_ceil<std::uint64_t>(saturating_mul(rows, percent), 100);
}

// For a window of 100 and blocks of 120, 60 and 70, the 120 spills whole and the other two exceed
// the window by 30, giving 150. An oversized block uses none of the window, so the rest may fill
// all of it.
std::uint64_t standard_spill(std::span<const std::uint64_t> blocks, std::uint64_t window) {
  std::uint64_t oversized = 0;
  std::uint64_t rest = 0;
  for (std::uint64_t bytes : blocks) {
    if (bytes > window) {
      oversized = saturating_add(oversized, bytes);
    } else {
      rest = saturating_add(rest, bytes);
    }
  }
  return saturating_add(oversized, saturating_sub(rest, window));
}

// A value listed twice must appear twice, since the region walk counts one use per entry and later
// releases one per entry.
std::vector<MidValueId> operation_value_inputs(const mid::MidOperation& operation) {
  std::vector<MidValueId> ids = operation.inputs;
  if (const auto* repeat = std::get_if<mid::MidOperationKind::Repeat>(&operation.kind)) {
    for (const std::vector<MidValueId>& list : repeat->repeat.iterated_inputs) ids.insert(ids.end(), list.begin(), list.end());
  }
  return ids;
}

mid::MemoryPeaks region_peak_memory_with_multiplicity(std::span<const MidValueId> arguments,
                                                      std::span<const mid::MidOperation> operations,
                                                      std::span<const MidValueId> yields,
                                                      std::span<const mid::MidValue> values,
                                                      const std::map<MidValueId, std::uint32_t>& multiplicity,
                                                      std::optional<StandardCapacity> standard_capacity) {
  // Computed once and used for both counting and releasing, so the two passes agree on every use.
  std::vector<std::vector<MidValueId>> inputs_of;
  inputs_of.reserve(operations.size());
  std::map<MidValueId, std::uint32_t> uses;
  for (const mid::MidOperation& op : operations) {
    inputs_of.push_back(operation_value_inputs(op));
    for (MidValueId id : inputs_of.back()) ++uses[id];
  }
  // No operation consumes this use, so a yielded value's count never runs out and it stays live up
  // to the last sample.
  for (MidValueId id : yields) ++uses[id];

  // The rows take their share of the standard window for the whole region.
  std::uint64_t rows = 0;
  for (const mid::MidOperation& op : operations) rows = saturating_add(rows, op.memory.exchange_row_bytes);
  std::optional<std::uint64_t> tensor_window;
  if (standard_capacity) {
    // With a capacity of 1000 bytes and 300 row bytes counted at 50 percent, 850 bytes remain for
    // tensors. Rows that exceed the capacity leave a window of 0.
    tensor_window =
        saturating_sub(standard_capacity->bytes, counted_exchange_rows(rows, standard_capacity->exchange_row_percent));
  }
  // Requirements come from the whole region before the walk starts, because a later operation can
  // enlarge a value that is already live.
  PeakWalk walk(values, collect_requirements(operations), collect_aliases(operations), multiplicity, tensor_window);
  // Only reading a value as an input can release it, so an argument that nothing uses stays live
  // throughout.
  std::set<MidValueId> live(arguments.begin(), arguments.end());
  walk.sample(live);
  std::uint64_t exchange_rows = 0;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const mid::MidOperation& op = operations[i];
    // Sampled before the inputs are released, since inputs, results and temporaries exist together
    // while the operation runs.
    walk.sample(live, &op);
    for (MidValueId id : inputs_of[i]) {
      auto count = uses.find(id);
      if (count == uses.end()) continue;
      // An input listed twice with no later use starts at 2: the first pass lowers it to 1, the
      // second erases it.
      if (count->second <= 1) live.erase(id);
      if (count->second > 0) --count->second;
    }
    for (MidValueId id : op.results) {
      auto count = uses.find(id);
      // A result that nothing uses is counted during its own operation only.
      if (count != uses.end() && count->second > 0) live.insert(id);
    }
    exchange_rows = saturating_add(exchange_rows, op.memory.exchange_row_bytes);
  }
  walk.sample(live);

  mid::MemoryPeaks peaks = walk.peaks();
  peaks.exchange_rows = exchange_rows;
  // The rows lie in standard memory, so they raise the standard and total peaks but not the
  // interleaved one: a standard peak of 1000 with 64 row bytes becomes 1064.
  peaks.standard = saturating_add(peaks.standard, exchange_rows);
  peaks.total = saturating_add(peaks.total, exchange_rows);
  return peaks;
}

}  // namespace vez_codegen::estimate
