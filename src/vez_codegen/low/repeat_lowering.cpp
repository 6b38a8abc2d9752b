// Counted loops: the body lowered once, then one run per tile binding the body's arguments to
// the shards of the repeat's inputs, results and per-iteration values.
#include <algorithm>
#include <limits>

#include "vez_base/overloaded.hpp"
#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidOperation;
using mid::MidValueId;

// A nested repeat keeps its per-iteration values outside its ordinary inputs, so they are searched
// separately. Without that, a value used just as one iteration's weights would look dead.
bool reads(const MidOperation& operation, MidValueId value) {
  if (std::find(operation.inputs.begin(), operation.inputs.end(), value) != operation.inputs.end()) return true;
  if (const auto* repeat = std::get_if<mid::MidOperationKind::Repeat>(&operation.kind)) {
    for (const auto& iteration_values : repeat->repeat.iterated_inputs) {
      if (std::find(iteration_values.begin(), iteration_values.end(), value) != iteration_values.end()) return true;
    }
  }
  return false;
}

// The largest alignment and access tail that any body operation asks of an iterated argument.
std::pair<std::uint32_t, std::uint32_t> iterated_access(MidValueId argument, std::span<const MidOperation> body) {
  // An argument that no operation reads keeps these defaults: alignment 8 and no tail.
  std::uint32_t alignment = 8;
  std::uint32_t tail = 0;
  for (const MidOperation& operation : body) {
    // Every position is visited, since one operation may read the argument twice with different
    // requirements. For readers asking for 16 and 64, the result is 64.
    for (std::size_t p = 0; p < operation.inputs.size(); ++p) {
      if (operation.inputs[p] != argument) continue;
      const mid::OperandRequirement* requirement = nullptr;
      if (operation.operator_plan && p < operation.operator_plan->requirements.inputs.size()) {
        requirement = &operation.operator_plan->requirements.inputs[p];
      } else if (operation.conversion_plan) {
        requirement = &operation.conversion_plan->input;
      }
      // A reader with neither plan entry places no demand on the argument.
      if (!requirement) continue;
      alignment = std::max(alignment, requirement->alignment);
      tail = std::max(tail, requirement->access_tail_bytes);
    }
  }
  return {alignment, tail};
}

// The first shard of a body argument on the tile, or nothing.
Lowered<std::optional<LowShardId>> argument_shard(const LoweringState& state, MidValueId argument,
                                                  std::uint16_t tile) {
  // An argument absent from this tile is a normal outcome and gives an empty optional. The error
  // is kept for a failed lookup of the value's shards.
  auto shards = state.shards_of(argument);
  if (!shards) return std::unexpected(shards.error());
  for (LowShardId id : *shards) {
    if (state.shard(id).tile == tile) return std::optional<LowShardId>(id);
  }
  return std::optional<LowShardId>();
}

}  // namespace

namespace {

// Each step moves to an earlier producer, so a well-formed list ends within its length; the bound
// keeps a list in which an operation reads its own result from recursing forever.
bool aliases_within(MidValueId value, MidValueId target, std::span<const MidOperation> operations,
                    std::size_t steps_left) {
  // Compared before the step budget is tested, so a yield that is the argument itself matches even
  // in an empty body, and a chain that uses its last step can still succeed.
  if (value == target) return true;
  if (steps_left == 0) return false;
  auto producer = std::find_if(operations.begin(), operations.end(), [&](const MidOperation& o) {
    return std::find(o.results.begin(), o.results.end(), value) != o.results.end();
  });
  // The chain ends at a value made outside the list, such as a body argument, or by an operation
  // without an operator plan, such as a conversion.
  if (producer == operations.end() || !producer->operator_plan) return false;
  std::vector<std::uint16_t> positions;
  std::visit(vez_base::Overloaded{
                 [&](const mid::OutputAliasing::Fresh&) {},
                 [&](const mid::OutputAliasing::MayAliasInputs& may) { positions = may.inputs; },
                 [&](const mid::OutputAliasing::MustAliasInput& must) { positions = {must.input}; },
             },
             static_cast<const mid::OutputAliasing::variant&>(producer->operator_plan->requirements.output_aliasing));
  // One alias path is enough. A position past the end of the inputs is ignored.
  for (std::uint16_t x : positions) {
    if (x < producer->inputs.size() && aliases_within(producer->inputs[x], target, operations, steps_left - 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The budget equals the number of operations, enough for a chain that passes each one once. With
// hy made from t and t made from ha, the budget goes from 2 to 1 to 0, and ha is matched at 0.
bool value_can_alias(MidValueId value, MidValueId target, std::span<const MidOperation> operations) {
  return aliases_within(value, target, operations, operations.size());
}

// Matches shards by extents and prefers the one on the reference's tile. Failing that, it returns
// the first match on another tile, so callers must not assume the result is local. If no extents
// match, the value is reported as unknown even though it has shards.
Lowered<LowShardId> LoweringState::corresponding_shard(MidValueId value, LowShardId like) const {
  auto list = shards_of(value);
  if (!list) return std::unexpected(list.error());
  const LowShard& reference = shard(like);
  std::optional<LowShardId> first;
  for (LowShardId id : *list) {
    if (shard(id).extents != reference.extents) continue;
    if (shard(id).tile == reference.tile) return id;
    if (!first) first = id;
  }
  if (!first) return std::unexpected(LowLoweringError::UnknownValue{value});
  return *first;
}

// Works in three stages: check the shape and the storage rules, lower the body once, then append
// one run to each tile's list. The checks come first so that a refused repeat adds no body work.
// Body arguments are ordered carried, invariant, iterated, and the offsets below rely on that
// order.
Lowered<void> LoweringState::lower_repeat(const MidOperation& operation, std::span<const MidOperation> later_operations,
                                          std::span<const MidValueId> region_results, ListSet& lists) {
  const mid::MidRepeat& repeat = std::get<mid::MidOperationKind::Repeat>(operation.kind).repeat;
  const mid::MidRegion& body = repeat.body;
  const std::uint64_t carried = repeat.carried_inputs;
  const std::uint64_t invariant = repeat.invariant_inputs;
  const std::uint64_t iterated = repeat.iterated_inputs.size();
  // Ordinary inputs cover the carried and invariant values, while iterated values come in lists of
  // exactly one entry per iteration. With count 2, a list of one value is refused here.
  if (operation.inputs.size() != carried + invariant || operation.results.size() != carried ||
      body.arguments.size() != carried + invariant + iterated || body.yields.size() != carried ||
      std::any_of(repeat.iterated_inputs.begin(), repeat.iterated_inputs.end(),
                  [&](const auto& values) { return values.size() != repeat.count; })) {
    return std::unexpected(LowLoweringError::InvalidRepeat{});
  }

  // The yield is placed in the argument's storage. That works if the yield already aliases the
  // argument, or if no operation from the yield's producer onward reads it.
  for (std::uint64_t j = 0; j < carried; ++j) {
    const MidValueId yield = body.yields[j];
    const MidValueId argument = body.arguments[j];
    if (value_can_alias(yield, argument, body.operations)) continue;
    auto producer = std::find_if(body.operations.begin(), body.operations.end(), [&](const MidOperation& o) {
      return std::find(o.results.begin(), o.results.end(), yield) != o.results.end();
    });
    // The scan starts at the producer itself, because writing its output could overwrite an
    // argument it is still reading. A yield that no body operation produces is refused as well.
    if (producer == body.operations.end() ||
        std::any_of(producer, body.operations.end(), [&](const MidOperation& o) { return reads(o, argument); })) {
      return std::unexpected(LowLoweringError::RepeatRequiresInPlace{j});
    }
  }
  // The result shares the carried input's storage, so the input must be dead once the repeat
  // starts: nothing after it, and no other input of the repeat, may read it.
  for (std::uint64_t j = 0; j < carried; ++j) {
    const MidValueId input = operation.inputs[j];
    // A count above 1 catches the same value passed in two places, for instance as both carried
    // and invariant.
    const bool read_later =
        std::any_of(later_operations.begin(), later_operations.end(), [&](const MidOperation& o) { return reads(o, input); }) ||
        std::find(region_results.begin(), region_results.end(), input) != region_results.end() ||
        std::count(operation.inputs.begin(), operation.inputs.end(), input) > 1 ||
        std::any_of(repeat.iterated_inputs.begin(), repeat.iterated_inputs.end(), [&](const auto& values) {
          return std::find(values.begin(), values.end(), input) != values.end();
        });
    if (read_later) return std::unexpected(LowLoweringError::CarriedInputReadAfterRepeat{j});
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> access;
  for (std::uint64_t k = 0; k < iterated; ++k) {
    access.push_back(iterated_access(body.arguments[carried + invariant + k], body.operations));
  }

  // Passing false leaves checkpoints out of the body. The yields count as region results, so they
  // are treated as read at the end.
  auto body_lists = lower_region(body.operations, body.yields, false);
  if (!body_lists) return std::unexpected(body_lists.error());

  // Without carried values there is no first result to name, so the provenance holds none.
  const WorkProvenance provenance{operation.source,
                                  carried > 0 ? std::optional<MidValueId>(operation.results[0]) : std::nullopt,
                                  WorkReason::Repeat()};
  // A tile that holds none of the arguments still gets a run, with empty bindings, so all tiles
  // count the same iterations.
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    RepeatRun run;
    for (std::uint64_t j = 0; j < carried; ++j) {
      auto a = argument_shard(*this, body.arguments[j], t);
      if (!a) return std::unexpected(a.error());
      if (!*a) continue;
      auto in = corresponding_shard(operation.inputs[j], **a);
      if (!in) return std::unexpected(in.error());
      auto yd = corresponding_shard(body.yields[j], **a);
      if (!yd) return std::unexpected(yd.error());
      auto res = corresponding_shard(operation.results[j], **a);
      if (!res) return std::unexpected(res.error());
      // The input shard is the root of the storage: argument and result alias it, and the yield is
      // written in place of the argument. A yield equal to its argument is skipped, as it would
      // otherwise point at itself.
      shards[a->value().value].origin = ShardOrigin::Alias(*in);
      shards[res->value].origin = ShardOrigin::Alias(*in);
      if (*yd != **a) shards[yd->value].origin = ShardOrigin::InPlace(**a);
      run.carried.push_back(RepeatCarried{*in, **a, *yd, *res});
    }
    for (std::uint64_t j = 0; j < invariant; ++j) {
      auto a = argument_shard(*this, body.arguments[carried + j], t);
      if (!a) return std::unexpected(a.error());
      if (!*a) continue;
      auto in = corresponding_shard(operation.inputs[carried + j], **a);
      if (!in) return std::unexpected(in.error());
      // Invariants are just paired up; their origins stay as they are.
      run.invariants.push_back(RepeatInvariant{*in, **a});
    }
    for (std::uint64_t k = 0; k < iterated; ++k) {
      auto a = argument_shard(*this, body.arguments[carried + invariant + k], t);
      if (!a) return std::unexpected(a.error());
      if (!*a) continue;
      RepeatIterated binding{{}, **a, 0, access[k].first};
      std::optional<std::uint32_t> common;
      bool equal = true;
      // Sources are pushed in iteration order, so entry n belongs to iteration n.
      for (MidValueId value : repeat.iterated_inputs[k]) {
        auto source = corresponding_shard(value, **a);
        if (!source) return std::unexpected(source.error());
        binding.sources.push_back(*source);
      }
      for (LowShardId source : binding.sources) {
        auto stride = shard_stride(source, access[k].first, access[k].second);
        if (!stride) return std::unexpected(stride.error());
        // One stride has to serve all iterations, and a single mismatch is remembered to the end.
        // A 4 × 16 block takes 128 bytes in F16 but 256 in F32, so mixing the two is refused.
        if (common && *common != *stride) equal = false;
        common = *stride;
      }
      // With a count of 0 the list is empty and gives no stride, which is refused too.
      if (!common || !equal) return std::unexpected(LowLoweringError::InvalidIteratedBlocks{k});
      binding.stride = *common;
      run.iterated.push_back(std::move(binding));
    }
    run.body = (*body_lists)[t];
    run.provenance = provenance;
    run.count = repeat.count;
    if (repeat_runs.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(LowLoweringError::IdOverflow{});
    }
    // The index is taken before the run is appended, so it names the run stored on the next line.
    // The check above keeps it within 32 bits.
    lists[t].work.push_back(TileWork::Repeat(static_cast<std::uint32_t>(repeat_runs.size())));
    repeat_runs.push_back(std::move(run));
  }
  return {};
}

}  // namespace vez_codegen::low
