/*
 * Turns a tile's work list into a profile plan and writes the addresses of the timing samples into
 * the matching program steps. instrument_profile walks the two side by side, opens one profile
 * step per run of mergeable work items and gives it the next 4-byte sample slot; one more slot
 * takes the end of the last program step. profile_binding lays out the same slots as one `u32`
 * array, so its count per tile must agree with the slots handed out, and for active tiles both
 * rest on profile_work_can_merge. Tiles numbered from low.tile_count on are inactive and share one
 * unmerged list from inactive_profile_work.
 */
#include "vez_codegen/package/profile_instrumentation.hpp"

#include <limits>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::package {

namespace {

using vez_package::ProfileStep;
using vez_package::ProfileStepCategory;
using Work = low::TileWorkRef;
namespace ref = low::tile_work_ref;

// Marks a step's `source` as an exchange phase id; the other steps store their work index there.
// Phase 3 becomes 0x80000003, so ids and indexes must stay below this bit to be told apart.
constexpr std::uint32_t exchange_source_bit = 0x80000000;


std::expected<std::uint32_t, PackageBuildError> to_u32(std::size_t value) {
  const auto narrowed = vez_base::narrow<std::uint32_t>(value);
  if (!narrowed) return integer_error();
  return *narrowed;
}

// The tile address of sample slot `slot`.
std::expected<std::uint32_t, PackageBuildError> sample_address(std::uint32_t base, std::size_t slot) {
  const auto index = to_u32(slot);
  if (!index) return std::unexpected(index.error());
  // Keeps the multiplication by 4 inside 32 bits: 0x3FFFFFFF * 4 is 0xFFFFFFFC, and one slot more
  // would wrap to 0. The sum with the base can still overflow and is checked on its own. Base
  // 0x1000 with slot 3 gives 0x100C.
  if (*index > 0x3FFFFFFF) return fail("profile address overflow");
  const auto address = vez_base::checked_add(base, *index * 4);
  if (!address) return fail("profile address overflow");
  return *address;
}

// The lambda is instantiated for each kind of step, so a new kind must have a `start_sample`
// field, and an `end_sample` field for the function below.
void set_start_sample(TileStep& step, std::uint32_t address) {
  std::visit([&](auto& s) { s.start_sample = address; }, static_cast<TileStep::variant&>(step));
}
void set_end_sample(TileStep& step, std::uint32_t address) {
  std::visit([&](auto& s) { s.end_sample = address; }, static_cast<TileStep::variant&>(step));
}

std::string operation_name(graph::OperationId operation) { return vez_base::format("operation.{}", operation.value); }

// The product over the view's axes of its logical length; saturates.
std::uint64_t view_elements(const low::ShardView& view) {
  // Starting from 1, a view without axes counts as one element. Axes 2..10 and 0..4 take the
  // product from 1 to 8 to 32.
  std::uint64_t elements = 1;
  for (const low::ShardExtent& extent : view.extents) {
    elements = vez_base::saturating_mul<std::uint64_t>(elements,
                                                       vez_base::saturating_sub(extent.logical_end, extent.start));
  }
  return elements;
}

void add_metadata(ProfileStep& step, std::string key, std::string value) {
  step.metadata.push_back(vez_package::ProfileMetadata{std::move(key), std::move(value)});
}

// Does not go through profile_description, so the step has no metadata at all, not even `reason`.
// Callers must not touch metadata.front() on it.
ProfileStep checkpoint_step(graph::OperationId operation, std::uint32_t source, ProfileStepCategory category) {
  ProfileStep step;
  step.name = operation_name(operation);
  step.kind = "diagnostic-checkpoint";
  step.source = source;
  step.category = category;
  return step;
}

std::expected<ProfileStep, PackageBuildError> local_copy_step(std::span<const Work> work, std::size_t k,
                                                              const low::LocalCopy& copy, const std::string& symbol) {
  // Named after the work the copy feeds: the first kernel run or repeat run after it.
  const low::WorkProvenance* fed = nullptr;
  // Skips over further copies, exchanges and checkpoints. In the list copy, exchange, kernel, the
  // copy at 0 takes its name and value from the kernel at 2. If the list ends first, `fed` stays
  // null and a default provenance is used.
  for (std::size_t j = k + 1; j < work.size() && fed == nullptr; ++j) {
    if (const auto* kernel = std::get_if<ref::Kernel>(&work[j])) fed = &kernel->run->metadata->provenance;
    if (const auto* repeat = std::get_if<ref::Repeat>(&work[j])) fed = &repeat->run->provenance;
  }
  auto step = profile_description(k, static_cast<std::uint32_t>(k), fed != nullptr ? *fed : low::WorkProvenance{},
                                  ProfileStepCategory::work, symbol);
  if (!step) return step;
  // Leaves just the `reason` entry, which profile_description puts first in each step it builds;
  // the next line then replaces its text.
  if (fed == nullptr) step->metadata.resize(1);
  step->metadata.front().value = "LocalCopy";
  add_metadata(*step, "bytes", vez_base::format("{}", copy.bytes));
  add_metadata(*step, "pattern", vez_base::to_debug(copy.pattern));
  return step;
}

std::expected<ProfileStep, PackageBuildError> kernel_step(std::size_t k, const low::KernelRun& run,
                                                          const std::string& symbol) {
  auto step = profile_description(k, static_cast<std::uint32_t>(k), run.metadata->provenance,
                                  ProfileStepCategory::work, symbol);
  if (!step) return step;
  add_metadata(*step, "kernelSpec", "Planned(" + vez_base::to_debug(run.metadata->kernel.spec()) + ")");
  add_metadata(*step, "outputElements", vez_base::format("{}", view_elements(run.output)));
  for (std::size_t operand = 0; operand < run.operands.size(); ++operand) {
    std::uint64_t elements = 0;
    // An operand may consist of several views, which are added up: views of 32 and 16 elements
    // give 48.
    for (const low::ShardView& view : run.operands[operand].views) {
      elements = vez_base::saturating_add(elements, view_elements(view));
    }
    add_metadata(*step, vez_base::format("input{}Elements", operand), vez_base::format("{}", elements));
  }
  return step;
}

std::expected<ProfileStep, PackageBuildError> exchange_step(const low::LowProgram& low,
                                                            std::span<const exchange::PhysicalExchangePhase> phases,
                                                            std::uint16_t logical_tile, std::size_t k,
                                                            low::ExchangePhaseId phase, const ExchangeStep& program) {
  const low::WorkProvenance& provenance = low.exchange_phases.at(phase.value).provenance;
  const std::uint32_t source = phase.value | exchange_source_bit;
  // A tile that takes no part in the phase still gets a step, marked as a barrier. It returns
  // before `phases` is read, so it carries no activity and no phase length.
  if (!program.participating) {
    auto step = profile_description(k, source, provenance, ProfileStepCategory::sync, "sync");
    if (step) step->metadata.front().value = "ExchangeBarrier";
    return step;
  }
  auto step = profile_description(k, source, provenance, ProfileStepCategory::exchange, "exchange");
  if (!step) return step;
  // `phases` is indexed by phase id and the activity inside it by logical tile. Both indexes are
  // checked first, as operator[] would not do it.
  if (phase.value >= phases.size()) return fail("profile exchange phase is missing");
  const exchange::PhysicalExchangePhase& physical = phases[phase.value];
  if (logical_tile >= physical.activity.size()) return fail("profile exchange tile is missing");
  for (const exchange::ExchangeActivity& activity : physical.activity[logical_tile]) {
    // The role is carried over by its number, so the two enums must give equal roles equal values.
    step->exchange_activity.push_back(vez_package::ProfileExchangeActivity{
        .role = static_cast<vez_package::ExchangeActivityRole>(activity.role),
        .start_cycle = activity.start,
        .cycle = activity.end});
  }
  step->phase_cycles = physical.horizon;
  return step;
}

std::unexpected<PackageBuildError> kind_mismatch() { return fail("tile profile work kind does not match finalized step"); }

// The profile step that work item k opens on an active tile.
std::expected<ProfileStep, PackageBuildError> active_step(const low::LowProgram& low,
                                                          std::span<const exchange::PhysicalExchangePhase> phases,
                                                          std::uint16_t logical_tile, std::span<const Work> work,
                                                          std::size_t k, const TileStep& program_step) {
  // Local copies and kernel runs both end up as Compute steps, so the lookup is shared. It is null
  // for other kinds of step, which those two lambdas report as a mismatch.
  const auto* compute = std::get_if<TileStep::Compute>(&program_step);
  return std::visit(
      vez_base::Overloaded{
          [&](const ref::Exchange& item) -> std::expected<ProfileStep, PackageBuildError> {
            const auto* exchange = std::get_if<TileStep::Exchange>(&program_step);
            if (exchange == nullptr) return kind_mismatch();
            return exchange_step(low, phases, logical_tile, k, item.phase, *exchange);
          },
          [&](const ref::LocalCopy& item) -> std::expected<ProfileStep, PackageBuildError> {
            if (compute == nullptr) return kind_mismatch();
            return local_copy_step(work, k, *item.copy, compute->symbol);
          },
          [&](const ref::Kernel& item) -> std::expected<ProfileStep, PackageBuildError> {
            if (compute == nullptr) return kind_mismatch();
            return kernel_step(k, *item.run, compute->symbol);
          },
          [&](const ref::Repeat& item) -> std::expected<ProfileStep, PackageBuildError> {
            if (!std::holds_alternative<TileStep::Repeat>(program_step)) return kind_mismatch();
            return profile_description(k, static_cast<std::uint32_t>(k), item.run->provenance,
                                       ProfileStepCategory::work, "repeat");
          },
          [&](const ref::Checkpoint& item) -> std::expected<ProfileStep, PackageBuildError> {
            if (!std::holds_alternative<TileStep::Checkpoint>(program_step)) return kind_mismatch();
            return checkpoint_step(item.operation, static_cast<std::uint32_t>(k), ProfileStepCategory::sync);
          },
      },
      work[k]);
}

// The profile step of item j on an inactive tile, which only waits for the others.
std::expected<ProfileStep, PackageBuildError> inactive_step(const low::LowProgram& low, const Work& item,
                                                            std::size_t j, const TileStep& program_step) {
  // Starts as the failure and is replaced only when the work item and the program step are of the
  // same waiting kind. A kernel run, a local copy or a mismatched pair therefore ends in this
  // error.
  std::expected<ProfileStep, PackageBuildError> step = fail("inactive tile contains executable work");
  const auto source = static_cast<std::uint32_t>(j);
  if (const auto* exchange = std::get_if<ref::Exchange>(&item);
      exchange != nullptr && std::holds_alternative<TileStep::Exchange>(program_step)) {
    step = profile_description(j, exchange->phase.value | exchange_source_bit,
                               low.exchange_phases.at(exchange->phase.value).provenance, ProfileStepCategory::idle,
                               "idle");
  } else if (const auto* repeat = std::get_if<ref::Repeat>(&item);
             repeat != nullptr && std::holds_alternative<TileStep::Repeat>(program_step)) {
    step = profile_description(j, source, repeat->run->provenance, ProfileStepCategory::idle, "idle");
  } else if (const auto* checkpoint = std::get_if<ref::Checkpoint>(&item);
             checkpoint != nullptr && std::holds_alternative<TileStep::Checkpoint>(program_step)) {
    // Leaves before the `reason` entry is overwritten below, since a checkpoint step has no
    // metadata to overwrite.
    return checkpoint_step(checkpoint->operation, source, ProfileStepCategory::idle);
  }
  if (step) step->metadata.front().value = "InactiveTile";
  return step;
}

// `steps` counts profile steps, so the address is the slot right after the last start sample.
// Three steps from base 0x1000 start at 0x1000, 0x1004 and 0x1008, and the end goes to 0x100C. An
// empty program has no step to carry an end sample and uses no slot.
std::expected<void, PackageBuildError> mark_end(TileProgram& program, std::uint32_t base, std::size_t steps) {
  if (program.steps.empty()) return {};
  const auto address = sample_address(base, steps);
  if (!address) return std::unexpected(address.error());
  set_end_sample(program.steps.back(), *address);
  return {};
}

}  // namespace

// Decides whether two neighbouring items share a profile step: two local copies do, whatever their
// size or pattern, and two kernel runs do when kernel and provenance are equal. Exchanges, repeats
// and checkpoints each stand alone. Slot counting and slot assignment both call this, so a changed
// rule reaches both at once.
bool profile_work_can_merge(const Work& earlier, const Work& later) {
  if (std::holds_alternative<ref::LocalCopy>(earlier) && std::holds_alternative<ref::LocalCopy>(later)) return true;
  const auto* a = std::get_if<ref::Kernel>(&earlier);
  const auto* b = std::get_if<ref::Kernel>(&later);
  return a != nullptr && b != nullptr && a->run->metadata->kernel == b->run->metadata->kernel &&
         a->run->metadata->provenance == b->run->metadata->provenance;
}

std::size_t profile_step_count(const low::LowProgram& low, const low::TileWorkList& list) {
  const std::vector<Work> work = low.work(list);
  // A step opens at the first item and at each item that cannot join its predecessor. Copy, copy,
  // kernel, exchange gives 1 + 0 + 1 + 1 = 3.
  std::size_t count = work.empty() ? 0 : 1;
  for (std::size_t k = 1; k < work.size(); ++k) count += profile_work_can_merge(work[k - 1], work[k]) ? 0 : 1;
  return count;
}

// Common base for all steps but checkpoints. `index` is not set from the work index here;
// instrument_profile fills it in later.
std::expected<ProfileStep, PackageBuildError> profile_description(std::size_t first_work_index, std::uint32_t source,
                                                                  const low::WorkProvenance& provenance,
                                                                  ProfileStepCategory category, std::string_view kind) {
  ProfileStep step;
  // Has to remain the first entry and be added in every case: callers replace its text through
  // metadata.front().
  add_metadata(step, "reason", vez_base::to_debug(provenance.reason));
  if (provenance.value) add_metadata(step, "value", vez_base::format("{}", provenance.value->value));
  // Callers cast the same index to 32 bits for `source` without a check; this turns an index that
  // does not fit into an error, so no shortened number gets out.
  if (!to_u32(first_work_index)) return integer_error();
  if (provenance.operation) step.name = operation_name(*provenance.operation);
  step.kind = std::string(kind);
  step.source = source;
  step.category = category;
  return step;
}

// Derived from the first tile's work list alone, so all inactive tiles share one list. A program
// without tiles gives an empty one.
low::TileWorkList inactive_profile_work(const low::LowProgram& low) {
  if (low.tile_work.empty()) return {};
  return low.inactive_profile_work(low.tile_work.front());
}

// Needs exactly one program step per work item, in the same order. Addresses are written into
// `program` during the walk, so after a failure it may already hold some of them.
std::expected<vez_package::TileProfilePlan, PackageBuildError> instrument_profile(
    const low::LowProgram& low, std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t logical_tile,
    std::uint32_t physical_tile, TileProgram& program, std::uint32_t sample_base) {
  vez_package::TileProfilePlan plan{.tile = physical_tile, .steps = {}};

  if (logical_tile >= low.tile_count) {
    const std::vector<Work> work = low.work(inactive_profile_work(low));
    if (work.size() != program.steps.size()) return fail("inactive tile profile does not match finalized steps");
    for (std::size_t j = 0; j < work.size(); ++j) {
      const auto address = sample_address(sample_base, j);
      if (!address) return std::unexpected(address.error());
      // Nothing is merged on an inactive tile: item j takes slot j, in line with profile_binding,
      // which counts the whole inactive list.
      set_start_sample(program.steps[j], *address);
      auto step = inactive_step(low, work[j], j, program.steps[j]);
      if (!step) return std::unexpected(std::move(step.error()));
      step->index = static_cast<std::uint32_t>(j);
      plan.steps.push_back(std::move(*step));
    }
  } else {
    const std::vector<Work> work = low.work(low.tile_work.at(logical_tile));
    if (work.size() != program.steps.size()) return fail("tile profile work does not match finalized steps");
    for (std::size_t k = 0; k < work.size(); ++k) {
      // This item already belongs to the step opened before it, so it gets no plan entry and no
      // start sample.
      if (k > 0 && profile_work_can_merge(work[k - 1], work[k])) continue;
      // Slots follow the plan, not the work list. With copy, copy, kernel, the kernel is item 2
      // but takes slot 1 at sample_base + 4, while its `source` remains 2.
      const std::size_t index = plan.steps.size();
      const auto address = sample_address(sample_base, index);
      if (!address) return std::unexpected(address.error());
      set_start_sample(program.steps[k], *address);
      if (!to_u32(k)) return integer_error();
      auto step = active_step(low, phases, logical_tile, work, k, program.steps[k]);
      if (!step) return std::unexpected(std::move(step.error()));
      std::size_t invocations = 1;
      // Compares neighbours just as the skip above does, so the items counted here are exactly the
      // ones that later turns pass over. Three equal kernel runs in a row give 3.
      while (k + invocations < work.size() && profile_work_can_merge(work[k + invocations - 1], work[k + invocations])) {
        ++invocations;
      }
      add_metadata(*step, "invocations", vez_base::format("{}", invocations));
      step->index = static_cast<std::uint32_t>(index);
      plan.steps.push_back(std::move(*step));
    }
  }
  // Must come after the walk, when the number of profile steps, and with it the end slot, is
  // known.
  if (auto marked = mark_end(program, sample_base, plan.steps.size()); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return plan;
}

// Describes one 4-byte value per logical tile, at the same address on each. The topology's table
// turns the logical number into the slice's tile and must have at least `count` entries. The value
// of logical tile 5 lies at byte 20 of the array.
vez_package::Binding cycle_binding(std::string name, std::uint32_t address, std::uint16_t count,
                                   const vez_exchange::Topology& topology) {
  vez_package::Binding binding{.name = std::move(name), .dtype = "u32", .shape = {count}, .slices = {}};
  binding.slices.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    binding.slices.push_back(vez_package::RegionSlice{
        .tile = topology.table()[i], .address = address, .offset = std::uint64_t{i} * 4, .size = 4});
  }
  return binding;
}

std::expected<vez_package::Binding, PackageBuildError> profile_binding(const low::LowProgram& low,
                                                                       std::span<const std::uint16_t> tiles,
                                                                       std::uint32_t sample_base) {
  // Taken once before the loop, as the count is the same for each inactive tile.
  const std::size_t inactive_count = inactive_profile_work(low).work.size();
  vez_package::Binding binding{.name = "profile.cycles", .dtype = "u32", .shape = {}, .slices = {}};
  std::uint64_t offset = 0;
  std::uint32_t samples = 0;
  for (std::size_t p = 0; p < tiles.size(); ++p) {
    // The slice names the tile by its position p, while the entry `l` only selects which work list
    // is counted.
    const std::uint16_t l = tiles[p];
    const std::size_t count = l < low.tile_count ? profile_step_count(low, low.tile_work.at(l)) : inactive_count;
    // A tile without steps has no end sample either, so it takes no slice and no room in the
    // array.
    if (count == 0) continue;
    // The extra slot holds the end sample. Tiles with 3 and 5 steps take 4 and 6 slots, so their
    // slices are 16 and 24 bytes at offsets 0 and 16, and the shape is {10}.
    const auto slots = vez_base::narrow<std::uint32_t>(std::uint64_t{count} + 1);
    const auto tile = vez_base::narrow<std::uint32_t>(p);
    if (!slots || !tile) return integer_error();
    const std::uint64_t size = std::uint64_t{*slots} * 4;
    binding.slices.push_back(vez_package::RegionSlice{.tile = *tile, .address = sample_base, .offset = offset, .size = size});
    const auto next_offset = vez_base::checked_add(offset, size);
    if (!next_offset) return fail("profile binding offset overflow");
    offset = *next_offset;
    // The sum over many tiles can pass 32 bits even when each tile's own count fits.
    const auto next_samples = vez_base::checked_add(samples, *slots);
    if (!next_samples) return fail("profile binding sample count overflow");
    samples = *next_samples;
  }
  binding.shape = {samples};
  return binding;
}

}  // namespace vez_codegen::package
