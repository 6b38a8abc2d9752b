/*
 * Lowers a split of the channel axis into heads by mapping views. For each result shard it
 * computes the input region that shard reads, finds the input shards holding parts of it, and
 * shifts each part back into the result's coordinates. The source and destination pairs are
 * gathered for the whole operation and handed to the state in one call. Malformed plans and
 * overflowing offsets are returned as errors before that call.
 */
#include "vez_codegen/low/split_heads_lowering.hpp"

#include "vez_base/checked.hpp"
#include "vez_codegen/low/input_views.hpp"

namespace vez_codegen::low {

using Invalid = LowLoweringError::InvalidOperatorPlan;

Lowered<std::pair<std::vector<ShardExtent>, std::uint32_t>> split_head_source_extents(
    std::span<const ShardExtent> extents, std::uint32_t heads, std::uint32_t head_width) {
  // A single row is required because two rows belong to different heads, and so to separate input
  // regions. A shard narrower than a head is accepted.
  if (extents.size() != 3 || heads == 0 || extents[0].logical_end - extents[0].start != 1 ||
      extents[2].logical_end > head_width) {
    return std::unexpected(Invalid{});
  }
  const std::uint32_t row = extents[0].start;
  // Row 35 with 16 heads of 72 channels is batch 2, head 3, offset 216, so channels 0..72 are read
  // from 216..288.
  const std::uint32_t batch = row / heads;
  auto offset = vez_base::checked_mul(row % heads, head_width);
  if (!offset) return std::unexpected(LowLoweringError::IdOverflow{});
  auto shifted = [&](std::uint32_t at) { return vez_base::checked_add(at, *offset); };
  auto start = shifted(extents[2].start);
  auto end = shifted(extents[2].logical_end);
  if (!start || !end) return std::unexpected(LowLoweringError::IdOverflow{});
  std::vector<ShardExtent> source{
      ShardExtent{0, batch, batch + 1, batch + 1},
      ShardExtent{1, extents[1].start, extents[1].logical_end, extents[1].logical_end},
      ShardExtent{2, *start, *end, *end},
  };
  return std::pair{std::move(source), *offset};
}

Lowered<void> lower_split_heads(LoweringState& state, const mid::MidOperation& operation, ListSet& lists) {
  const auto* split =
      operation.operator_plan ? std::get_if<mid::MidOperator::SplitHeads>(&operation.operator_plan->operator_) : nullptr;
  if (!split || operation.inputs.size() != 1) return std::unexpected(Invalid{});
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  const mid::MidValueId input = operation.inputs[0];
  const mid::MidValueId result = operation.results[0];
  auto input_shards = state.shards_of(input);
  if (!input_shards) return std::unexpected(input_shards.error());
  for (LowShardId id : *input_shards) {
    // Its producer was deferred into another reader: nothing ever fills it.
    if (state.shard(id).origin.kind() == ShardOrigin::Kind::Deferred) return std::unexpected(Invalid{});
  }
  const auto& shape = state.shard(input_shards->front()).tensor.shape.dimensions;
  const std::uint32_t heads = split->options.heads;
  // `heads > shape[2]` also rejects an input without channels, so `head_width` is at least 1
  // below.
  if (shape.size() != 3 || heads == 0 || heads > shape[2] || shape[2] % heads != 0) return std::unexpected(Invalid{});
  const std::uint32_t head_width = shape[2] / heads;
  auto result_shards = state.shards_of(result);
  if (!result_shards) return std::unexpected(result_shards.error());
  const std::vector<LowShardId> outputs(result_shards->begin(), result_shards->end());

  std::vector<std::pair<ShardView, ShardView>> pairs;
  for (LowShardId out : outputs) {
    const std::vector<ShardExtent> extents = state.shard(out).extents;
    if (extents.size() != 3 || extents[0].logical_end - extents[0].start != 1) return std::unexpected(Invalid{});
    auto region = split_head_source_extents(extents, heads, head_width);
    if (!region) return std::unexpected(region.error());
    const auto& [source_extents, offset] = *region;
    auto pieces = intersecting_shards(state, input, source_extents, state.shard(out).tile);
    if (!pieces) return std::unexpected(pieces.error());
    for (auto& [piece, holder] : *pieces) {
      // The pieces come in input channels, and taking off the head's offset gives result channels:
      // with offset 216, a piece 240..288 becomes 24..72. This relies on the piece starting inside
      // the requested region, or the unsigned subtraction would wrap.
      const std::uint32_t start = piece[2].start - offset;
      const std::uint32_t end = piece[2].logical_end - offset;
      // The row axis keeps the result shard's own extents, because axis 0 of the piece counts
      // batches, not batch-head rows.
      std::vector<ShardExtent> destination{extents[0], piece[1], ShardExtent{2, start, end, end}};
      pairs.emplace_back(ShardView{holder, piece}, ShardView{out, std::move(destination)});
    }
  }
  return state.lower_mapped_views(std::move(pairs), true,
                                  WorkProvenance{operation.source, result, WorkReason::OperatorInputs()}, lists);
}

}  // namespace vez_codegen::low
