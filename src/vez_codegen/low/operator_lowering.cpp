// Operators: dispatch by plan, and the pointwise lowering (one kernel run per output shard,
// after one exchange phase that brings remote inputs next to the output shards).
#include "vez_base/overloaded.hpp"
#include "vez_codegen/low/attention_lowering.hpp"
#include "vez_codegen/low/gemm_lowering.hpp"
#include "vez_codegen/low/lowering_state.hpp"
#include "vez_codegen/low/split_heads_lowering.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidValueId;

// Looks at physical ends, so a shard of nothing but padding still counts as filled, and one
// without axes does too.
bool is_empty(const LowShard& shard) {
  return std::any_of(shard.extents.begin(), shard.extents.end(),
                     [](const ShardExtent& e) { return e.start == e.physical_end; });
}

}  // namespace

// Hands the operation to the lowering that its plan's dispatch names. A missing plan is refused
// before anything is added to the state or the lists.
Lowered<void> LoweringState::lower_operator(const mid::MidOperation& operation, ListSet& lists) {
  if (!operation.operator_plan) return std::unexpected(LowLoweringError::MissingOperatorPlan{});
  const mid::OperatorPlan& plan = *operation.operator_plan;
  using Dispatch = mid::OperatorDispatch;
  // There is no catch-all branch, so a new dispatch alternative fails to compile until it is
  // handled here.
  return std::visit(
      vez_base::Overloaded{
          [&](const Dispatch::Pointwise& pointwise) -> Lowered<void> {
            return lower_pointwise(operation, pointwise.kernel, pointwise.input_mapping, plan.requirements, lists);
          },
          [&](const Dispatch::BlockedGemm& gemm) -> Lowered<void> {
            const BlockedGemmPlan blocked{gemm.initialize,  gemm.accumulate,  gemm.inner_block,
                                          gemm.output_column_block, gemm.orientation, gemm.distribution};
            return lower_blocked_gemm(*this, operation, blocked, plan.requirements, lists);
          },
          [&](const Dispatch::BlockedAttention& attention) -> Lowered<void> {
            return lower_blocked_attention(*this, operation, attention, plan.requirements, lists);
          },
          [&](const Dispatch::SplitHeads&) -> Lowered<void> { return lower_split_heads(*this, operation, lists); },
      },
      static_cast<const Dispatch::variant&>(plan.dispatch));
}

// Gives the part of `source` that `output` needs when the axes are aligned from the last one
// backwards, or nullopt when this one shard can't supply all of it. A source of rank 1 against an
// output of rank 3 pairs source axis 0 with output axis 2.
std::optional<ShardView> LoweringState::broadcast_view_for_extents(LowShardId source, LowShardId output,
                                                                   std::span<const ShardExtent> output_extents) const {
  const LowShard& s = shard(source);
  const std::size_t c = s.extents.size();
  const std::size_t d = shard(output).extents.size();
  // A source of higher rank can't be broadcast, and the extents must reach every output axis that
  // is indexed below.
  if (d < c || output_extents.size() < d) return std::nullopt;
  ShardView view{source, s.extents};
  for (std::size_t i = 0; i < c; ++i) {
    ShardExtent& extent = view.extents[i];
    // The size comes from the whole tensor, since a shard of a longer axis may also hold a single
    // element and must not be stretched. An axis without a dimension counts as 0 and takes the
    // covering test.
    const std::uint32_t dimension = i < s.tensor.shape.dimensions.size() ? s.tensor.shape.dimensions[i] : 0;
    if (dimension == 1) {
      // The single element has to lie in this shard; a shard that starts later or holds only
      // padding can't serve.
      if (extent.start != 0 || extent.logical_end == 0) return std::nullopt;
      extent.start = 0;
      extent.logical_end = 1;
      extent.physical_end = 1;
      continue;
    }
    const ShardExtent& x = output_extents[d - c + i];
    // Compares logical ends, so the source's padding never passes for data.
    if (extent.start > x.start || extent.logical_end < x.logical_end) return std::nullopt;
    extent.start = x.start;
    extent.logical_end = x.logical_end;
    // The view stops at the last logical element: an output extent of 0 to 90, padded to 96, gives
    // a view of 0 to 90 without padding.
    extent.physical_end = x.logical_end;
  }
  return view;
}

// Works in two passes: the loop collects exchanges and kernel runs for all outputs, then the phase
// is appended and after it the runs. An error inside the loop leaves the work lists as they were,
// though staging shards may already have been added to the state.
Lowered<void> LoweringState::lower_pointwise(const mid::MidOperation& operation, const mid::TileKernelSpec& kernel,
                                             mid::PointwiseInputMapping mapping,
                                             const mid::OperatorRequirements& requirements, ListSet& lists) {
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  const MidValueId result = operation.results[0];
  auto result_shards = shards_of(result);
  if (!result_shards) return std::unexpected(result_shards.error());
  const std::vector<LowShardId> outputs(result_shards->begin(), result_shards->end());

  ExchangeMap exchanges;
  std::vector<std::pair<std::uint16_t, KernelRun>> runs;
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    const LowShardId output = outputs[index];
    if (is_empty(shard(output))) continue;
    const std::uint16_t tile = shard(output).tile;
    // Copied, because push_shard below adds shards and a reference into them should not be held
    // across that.
    const std::vector<ShardExtent> output_extents = shard(output).extents;

    std::vector<ShardView> views;
    for (MidValueId input : operation.inputs) {
      if (mapping == mid::PointwiseInputMapping::TileLocal) {
        // An input of the output's tiling holds the same part in the shard of the same index,
        // which may lie on another tile: a value whose layout the planner chose starts its
        // shards where they balance memory. That shard is brought over; any other input is
        // read where it lies.
        auto input_shards = shards_of(input);
        if (!input_shards) return std::unexpected(input_shards.error());
        if (input_shards->size() == outputs.size()) {
          views.push_back(full_view((*input_shards)[index]));
          continue;
        }
        // With another number of shards there is no pairing by index, so the shard is looked up by
        // the output's tile.
        auto local = local_shard(input, tile);
        if (!local) return std::unexpected(local.error());
        views.push_back(full_view(*local));
        continue;
      }
      auto candidates = shards_of(input);
      if (!candidates) return std::unexpected(candidates.error());
      std::optional<ShardView> found;
      // The first shard that covers the whole need wins. Pieces of several shards are not joined,
      // so an output that straddles two input shards ends in InvalidOperatorPlan.
      for (LowShardId candidate : *candidates) {
        if ((found = broadcast_view_for_extents(candidate, output, output_extents))) break;
      }
      if (!found) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
      views.push_back(std::move(*found));
    }

    std::vector<KernelOperand> operands;
    for (const ShardView& view : views) {
      ShardView working = view;
      if (mapping == mid::PointwiseInputMapping::BroadcastToOutput) {
        auto again = broadcast_view_for_extents(view.shard, output, output_extents);
        if (!again) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        working = std::move(*again);
      }
      if (shard(working.shard).tile == tile) {
        operands.push_back(KernelOperand{{std::move(working)}});
        continue;
      }
      // The staging shard has exactly the extents of the source view, so its full view matches
      // that view element for element.
      auto staging = push_shard(LowShard{shard(working.shard).tensor, working.extents, ShardOrigin::Staging(), {}, tile});
      if (!staging) return std::unexpected(staging.error());
      // Keyed by source view: when tiles 1 and 2 need the same bias, the map holds one exchange
      // with two destinations.
      exchanges[working].push_back(full_view(*staging));
      operands.push_back(KernelOperand{{full_view(*staging)}});
    }
    runs.emplace_back(tile, KernelRun::new_(WorkProvenance{operation.source, result, WorkReason::OperatorKernel()},
                                            kernel, std::move(operands), full_view(output),
                                            KernelRequirements::Operator{requirements}));
  }
  // When each output shard is empty, not even an exchange phase is added.
  if (runs.empty()) return {};
  if (auto appended =
          append_phase(std::move(exchanges), WorkProvenance{operation.source, std::nullopt, WorkReason::OperatorInputs()}, lists);
      !appended) {
    return appended;
  }
  // Kernels follow the phase in each tile's list, since their staged operands are filled by it.
  for (auto& [tile, run] : runs) {
    if (auto appended = append_kernel(lists, tile, std::move(run)); !appended) return appended;
  }
  return {};
}

}  // namespace vez_codegen::low
