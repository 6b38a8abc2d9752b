// Lowering one ordered list of mid-level operations into fresh per-tile work, deferring the
// producers and conversions that their consumer can read through.
#include <chrono>

#include "vez_base/log.hpp"
#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidOperation;
using mid::MidValueId;

constexpr std::string_view kTarget = "vez_codegen::low";

// How often the region reads v: occurrences in every operation's inputs, and in the results.
std::size_t use_count(MidValueId v, std::span<const MidOperation> operations, std::span<const MidValueId> results) {
  // An operation that reads v at two inputs counts twice, and a region result counts as a use. The
  // deferrals rely on this: a count of 1, together with a reader already found, means that nothing
  // else needs the value in memory.
  std::size_t uses = std::count(results.begin(), results.end(), v);
  for (const MidOperation& operation : operations) {
    uses += std::count(operation.inputs.begin(), operation.inputs.end(), v);
  }
  return uses;
}

std::optional<std::uint32_t> source_number(const MidOperation& operation) {
  if (!operation.source) return std::nullopt;
  return operation.source->value;
}

// Whole milliseconds, rounded down: 1.9 ms gives 1. The steady clock never runs backwards, so the
// unsigned cast cannot wrap.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The shards stay in the table and their ids remain valid; only the origin changes, to show that
// the value has no materialized data of its own.
Lowered<void> mark_deferred(LoweringState& state, MidValueId value) {
  auto shards = state.shards_of(value);
  if (!shards) return std::unexpected(shards.error());
  for (LowShardId id : *shards) state.shards[id.value].origin = state.shards[id.value].origin.deferred();
  return {};
}

// A shard that the fused deferral can rearrange into row-major scratch.
bool fusable(const LowShard& shard, std::uint32_t parts) {
  // parts must not be zero, since it divides here; the caller rules that out first. The rank test
  // also has to precede the access to dimensions[2]. With parts 4, a last dimension of 64 passes
  // and 66 does not. The stored length of the shard's own last extent must be a multiple of 16 as
  // well.
  return shard.extents.size() == 3 && shard.tensor.format.precision == mid::Precision::F16 &&
         shard.tensor.format.layout.order.is_amp(mid::AmpOrder::Kind::Output) &&
         shard.tensor.shape.dimensions.size() >= 3 && shard.tensor.shape.dimensions[2] % parts == 0 &&
         shard.extents[2].stored() % 16 == 0;
}

// None means the walk goes on to the next way of lowering the operation; Deferred means it is
// finished with it. Failures travel separately, as the error of Lowered.
enum class Deferral { None, Deferred };

// A reshaping operator whose single consumer reads through the reshape: its result is never
// materialized; the consumer reads row-major scratch copies of the operator's source instead.
Lowered<Deferral> defer_fused_output(LoweringState& state, const MidOperation& operation,
                                     std::span<const MidOperation> operations, std::span<const MidValueId> results,
                                     ListSet& lists) {
  if (!operation.operator_plan || !operation.operator_plan->deferred_output) return Deferral::None;
  const mid::DeferredOutputPlan& deferred = *operation.operator_plan->deferred_output;
  const std::uint32_t parts = std::get<mid::DeferredTransform::SplitLastAxisIntoLeading>(deferred.transform).parts;
  // source_input comes from the plan, so it is checked against the operation's inputs before it is
  // used as an index.
  if (operation.results.size() != 1 || deferred.source_input >= operation.inputs.size()) return Deferral::None;
  const MidValueId result = operation.results[0];
  const MidValueId source = operation.inputs[deferred.source_input];
  // Producer, source and parts must all agree with the consumer's plan, because the scratch copies
  // are made from this source and recorded with this split.
  const bool consumed_through_reshape = std::any_of(operations.begin(), operations.end(), [&](const MidOperation& o) {
    if (!o.operator_plan) return false;
    return std::any_of(o.operator_plan->deferred_inputs.begin(), o.operator_plan->deferred_inputs.end(),
                       [&](const std::optional<mid::DeferredInputPlan>& input) {
                         return input && input->producer == result && input->source == source &&
                                std::get<mid::DeferredTransform::SplitLastAxisIntoLeading>(input->transform).parts ==
                                    parts;
                       });
  });
  // A second reader, or a use as a region result, would need the real data, so the operator is
  // then lowered normally.
  if (!consumed_through_reshape || use_count(result, operations, results) != 1) return Deferral::None;

  auto source_shards = state.shards_of(source);
  if (!source_shards) return std::unexpected(source_shards.error());
  if (parts == 0) return Deferral::None;
  // Ids are copied out before push_shard changes the state, so the loops do not depend on the
  // range that shards_of returned.
  const std::vector<LowShardId> originals(source_shards->begin(), source_shards->end());
  // Every shard is tested before the first copy is made. One unsuitable shard therefore refuses
  // the whole deferral without leaving scratch shards or kernels behind for the others.
  for (LowShardId id : originals) {
    if (!fusable(state.shard(id), parts)) return Deferral::None;
  }

  DeferredValue value{{}, parts};
  for (LowShardId id : originals) {
    // Held by value because push_shard adds a shard while this one is still in use, and a
    // reference into the table could dangle.
    const LowShard original = state.shard(id);
    mid::TensorType scratch_type = original.tensor;
    // Shape and extents stay those of the source shard; only order, tiling and memory class
    // change. The split into parts is not applied here but recorded in the deferred value for the
    // consumer.
    scratch_type.format.layout = mid::Layout{mid::ElementOrder::RowMajor, mid::TensorTiling{1, 1, {}},
                                             mid::MemoryClass::Vez21Standard};
    scratch_type.format.precision = mid::Precision::F16;
    // The copy lives on the source shard's tile, where its kernel also runs, so no exchange is
    // needed.
    auto scratch = state.push_shard(LowShard{scratch_type, original.extents, ShardOrigin::Scratch(), {}, original.tile});
    if (!scratch) return std::unexpected(scratch.error());
    mid::Layout from = original.tensor.format.layout;
    from.order = mid::ElementOrder::Amp(mid::AmpOrder::Output);
    auto requirement = [](const mid::TensorFormat& format) {
      return mid::OperandRequirement{format, 4, 0, mid::LocalOperandStaging::Direct,
                                     mid::OperandMaterialization::Complete};
    };
    // The run reads the source shard but is attributed to the deferred result, so the work can be
    // traced to the operator it replaces.
    KernelRun run = KernelRun::new_(
        WorkProvenance{operation.source, result, WorkReason::OperatorKernel()},
        mid::TileKernelSpec::Rearrange{from, scratch_type.format.layout}, {KernelOperand{{original.full_view()}}},
        state.full_view(*scratch),
        KernelRequirements::Conversion{requirement(mid::TensorFormat{mid::Precision::F16, from}),
                                       requirement(scratch_type.format)});
    // Appended at the operator's own place in the walk, so the copies precede the work of
    // operations lowered later.
    if (auto appended = state.append_kernel(lists, original.tile, std::move(run)); !appended) {
      return std::unexpected(appended.error());
    }
    // Scratch ids keep the order of the source shards, so entry k is the copy of source shard k.
    value.shards.push_back(*scratch);
  }
  // Registered only once every source shard has its copy, so a consumer finds a complete set.
  state.deferred_values.insert_or_assign(result, std::move(value));
  if (auto marked = mark_deferred(state, result); !marked) return std::unexpected(marked.error());
  return Deferral::Deferred;
}

// A rearrangement whose only reader is the next operation, streaming slices of it: the reader
// takes the slices from the rearrangement's input instead.
Lowered<Deferral> defer_conversion(LoweringState& state, std::span<const MidOperation> operations, std::size_t i,
                                   std::span<const MidValueId> results) {
  const MidOperation& operation = operations[i];
  // The last operation has no following reader to stream to, so a final rearrangement is lowered
  // as an ordinary conversion.
  if (!std::holds_alternative<mid::MidOperationKind::Rearrange>(operation.kind) || i + 1 >= operations.size()) {
    return Deferral::None;
  }
  if (!operation.conversion_plan) return std::unexpected(LowLoweringError::MissingConversionPlan{});
  const mid::ConversionPlan& plan = *operation.conversion_plan;
  // Both sides must work in slices: the conversion here, and the reader's matching input below.
  // Otherwise the reader would expect a complete operand.
  if (plan.dispatch != mid::ConversionDispatch::Intersections ||
      plan.output.materialization != mid::OperandMaterialization::DispatchSlices) {
    return Deferral::None;
  }
  if (operation.inputs.size() != 1 || operation.results.size() != 1) return Deferral::None;
  const MidValueId result = operation.results[0];
  if (use_count(result, operations, results) != 1) return Deferral::None;
  const MidOperation& next = operations[i + 1];
  // Only the next operation is searched. Together with the single use checked above, finding the
  // result there proves that it is the sole reader.
  auto read = std::find(next.inputs.begin(), next.inputs.end(), result);
  if (read == next.inputs.end() || !next.operator_plan) return Deferral::None;
  // Requirements are matched to inputs by position: a result read as inputs[1] is checked against
  // requirements.inputs[1]. The size test below covers a requirement list shorter than the inputs.
  const auto q = static_cast<std::size_t>(read - next.inputs.begin());
  const auto& inputs = next.operator_plan->requirements.inputs;
  if (q >= inputs.size() || inputs[q].materialization != mid::OperandMaterialization::DispatchSlices) {
    return Deferral::None;
  }
  // No kernel is emitted here. The entry only maps the result to the conversion's input, from
  // which the reader's slices are to be taken.
  state.deferred_conversions.insert_or_assign(result, operation.inputs[0]);
  if (auto marked = mark_deferred(state, result); !marked) return std::unexpected(marked.error());
  return Deferral::Deferred;
}

void log_deferral(std::string_view message, std::size_t position, const MidOperation& operation,
                  std::chrono::steady_clock::time_point start) {
  // Tested first so that the fields are not formatted when info logging is off.
  if (!vez_base::log::enabled(vez_base::log::Level::info, kTarget)) return;
  vez_base::log::info(kTarget, message,
                      {{"operation", position},
                       {"source", vez_base::to_debug(source_number(operation))},
                       {"elapsed_ms", elapsed_ms(start)}});
}

}  // namespace

// The returned lists start empty for each call, while shards, phases, kernel runs and deferred
// values accumulate in the shared state. Operations are taken strictly in order, and the first
// error ends the walk.
Lowered<ListSet> LoweringState::lower_region(std::span<const MidOperation> operations,
                                             std::span<const MidValueId> results, bool diagnostic) {
  ListSet lists = empty_lists();
  // Alternates between successive checkpoints: three checkpointed operations get 0, 1 and 0.
  // Deferred operations, and those without a source, leave it unchanged.
  std::uint8_t checkpoint_bit = 0;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const MidOperation& operation = operations[i];
    const auto start = std::chrono::steady_clock::now();
    // Both deferrals are tried before normal lowering, and a deferred operation skips the rest of
    // the loop body, including its checkpoint. This one may already have added rearrangement
    // kernels to lists.
    auto fused = defer_fused_output(*this, operation, operations, results, lists);
    if (!fused) return std::unexpected(fused.error());
    if (*fused == Deferral::Deferred) {
      log_deferral("deferred fused-operator materialization", i, operation, start);
      continue;
    }
    auto converted = defer_conversion(*this, operations, i, results);
    if (!converted) return std::unexpected(converted.error());
    if (*converted == Deferral::Deferred) {
      log_deferral("deferred low-level conversion", i, operation, start);
      continue;
    }

    // Kinds other than Operator and Repeat fall through to lower_conversion, so a newly added kind
    // would also land there unless it gets a branch. The cast passes visit the variant base of the
    // kind.
    Lowered<void> lowered = std::visit(
        [&]<class Kind>(const Kind&) -> Lowered<void> {
          if constexpr (std::is_same_v<Kind, mid::MidOperationKind::Operator>) {
            return lower_operator(operation, lists);
          } else if constexpr (std::is_same_v<Kind, mid::MidOperationKind::Repeat>) {
            // A repeat also receives the operations after it and the region's results, the places
            // where its values can still be read. The subspan is empty when the repeat comes last.
            return lower_repeat(operation, operations.subspan(i + 1), results, lists);
          } else {
            return lower_conversion(operation, lists);
          }
        },
        static_cast<const mid::MidOperationKind::variant&>(operation.kind));
    if (!lowered) return std::unexpected(lowered.error());

    const bool checkpointed = !std::holds_alternative<mid::MidOperationKind::CastPrecision>(operation.kind) &&
                              !std::holds_alternative<mid::MidOperationKind::Rearrange>(operation.kind);
    if (diagnostic && checkpointed && operation.source) {
      // Each tile's list gets the same bit and source, even where this operation placed no work,
      // so the checkpoint sequence is the same on all tiles.
      for (TileWorkList& list : lists) list.work.push_back(TileWork::Checkpoint(checkpoint_bit, *operation.source));
      checkpoint_bit ^= 1;
    }
    if (vez_base::log::enabled(vez_base::log::Level::info, kTarget)) {
      // The shard and phase counts are running totals of the whole state, not the share of this
      // operation.
      vez_base::log::info(kTarget, "lowered mid operation to tile work",
                          {{"operation", i},
                           {"source", vez_base::to_debug(source_number(operation))},
                           {"elapsed_ms", elapsed_ms(start)},
                           {"shards", shards.size()},
                           {"exchange_phases", phases.size()}});
    }
  }
  return lists;
}

}  // namespace vez_codegen::low
