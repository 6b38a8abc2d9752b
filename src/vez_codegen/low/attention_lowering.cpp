/*
 * Lowers a blocked attention operation to shards, exchanges and kernel runs. Each result shard
 * becomes a task with its own scratch and staging buffers, reused for every key block. Deferred
 * inputs are gathered and rearranged first; then, block by block, an exchange phase supplies keys
 * and values and four kernels run per task. Work is appended to the shared ListSet in the order it
 * has to run, so moving a call changes what a kernel finds in its buffers. Errors are returned at
 * once, and shards pushed before them stay in the state.
 */
#include "vez_codegen/low/attention_lowering.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_codegen/kernel/device_kernels.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidValueId;
using Invalid = LowLoweringError::InvalidOperatorPlan;

// The tensor shape holds the logical size, while the extents carry both the logical and the
// physical end, so padding shows only in the extents. The origin starts as Scratch;
// lower_blocked_attention changes it for the key and value buffers.
LowShard attention_shard(std::uint16_t tile, std::uint32_t rows, std::uint32_t physical_rows, std::uint32_t columns,
                         std::uint32_t physical_columns, mid::ElementOrder order, mid::MemoryClass memory) {
  mid::TensorType tensor{graph::TensorShape{{rows, columns}},
                         mid::TensorFormat{mid::Precision::F16, mid::Layout{order, mid::TensorTiling{1, 1, {}}, memory}}};
  return LowShard{std::move(tensor),
                  {ShardExtent{0, 0, rows, physical_rows}, ShardExtent{1, 0, columns, physical_columns}},
                  ShardOrigin::Scratch(),
                  {},
                  tile};
}

// Views columns 0 to `end` (exclusive) of a buffer, which lets one wide buffer stand in for a
// narrower matrix.
Lowered<ShardView> narrow_columns(const LoweringState& state, LowShardId id, std::uint32_t end) {
  const ViewRange range{1, 0, end};
  return state.narrow_view(id, std::span(&range, 1));
}

// The gathers and rearrangements of a deferred query, one task after another.
Lowered<void> gather_deferred_query(LoweringState& state, const mid::MidOperation& operation,
                                    const std::vector<AttentionTask>& tasks, ListSet& lists) {
  const MidValueId query = operation.inputs[0];
  // Exchanges and copies are collected over all tasks first, so that one phase serves every query
  // gather.
  ExchangeMap exchanges;
  TileCopies copies;
  for (const AttentionTask& task : tasks) {
    // Without the flag, raw_query was never assigned and names no buffer of this task.
    if (!task.query_deferred) return std::unexpected(Invalid{});
    auto gathered = gather_deferred_panel(state, query, task.batch_head, task.row_start, task.rows, 0,
                                          task.head_dimension, task.raw_query, exchanges, copies);
    if (!gathered) return gathered;
  }
  if (auto done = state.append_local_copies(lists, copies); !done) return done;
  const WorkProvenance gather{operation.source, operation.inputs[1], WorkReason::OperatorInputs()};
  if (auto done = state.append_phase(std::move(exchanges), gather, lists); !done) return done;
  const WorkProvenance kernel{operation.source, operation.results[0], WorkReason::OperatorKernel()};
  // The rearranges need a loop of their own after the phase: they read raw_query, which is
  // complete only once the local copies and the exchanges are done.
  for (const AttentionTask& task : tasks) {
    if (!task.query_deferred) return std::unexpected(Invalid{});
    if (auto done = append_attention_rearrange(state, lists, task.tile, task.raw_query, task.query, kernel); !done) {
      return done;
    }
  }
  return {};
}

// The key and value panels of one key block. `rows` counts its real key rows, which may be below
// 64 in the last block, and is later handed to the softmax kernel.
struct PreparedBlock {
  std::vector<PreparedDistributedPanel> keys;
  std::vector<PreparedDistributedPanel> values;
  std::uint32_t rows = 0;
};

// Gathers the deferred keys and values of every block in one phase, then rearranges each panel on
// its owner tile. The broadcast into the task buffers is left to the block loop, because those
// buffers hold one block at a time. Needs at least one task, since the dimensions are read from
// the first.
Lowered<std::vector<PreparedBlock>> prepare_deferred_key_value(LoweringState& state, const mid::MidOperation& operation,
                                                               const mid::OperatorDispatch::BlockedAttention& dispatch,
                                                               const std::vector<AttentionTask>& tasks,
                                                               std::uint32_t blocks, std::uint32_t key_rows,
                                                               ListSet& lists) {
  const MidValueId key = operation.inputs[1];
  const MidValueId value = operation.inputs[2];
  // A panel is 16 columns wide: a padded key width of 80 gives 5 chunks, and with a padded value
  // width of 48 giving 3, a block takes 8 slots.
  const std::uint32_t key_chunks = static_cast<std::uint32_t>(vez_base::div_ceil(dispatch.padded_query_dimension, 16u));
  const std::uint32_t value_chunks = static_cast<std::uint32_t>(vez_base::div_ceil(dispatch.padded_value_dimension, 16u));
  const std::uint32_t slots = key_chunks + value_chunks;
  std::map<std::uint32_t, std::vector<LowShardId>> key_groups, value_groups;
  for (const AttentionTask& task : tasks) {
    // Tasks of one batch-head need the same keys and values, so their buffers are grouped and a
    // panel is prepared once for the whole group.
    key_groups[task.batch_head].push_back(task.key_buffer);
    value_groups[task.batch_head].push_back(task.value_buffer);
  }
  ExchangeMap exchanges;
  std::vector<PreparedBlock> prepared;
  for (std::uint32_t j = 0; j < blocks; ++j) {
    // The product is taken in 64 bits so that it can't wrap before the comparison with key_rows.
    const std::uint64_t s = std::uint64_t{j} * kAttentionKeyBlockRows;
    // The comparison guards the unsigned subtraction. With 729 key rows, block 11 starts at 704
    // and gets 25 rows; the blocks before it get 64.
    const std::uint32_t m = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(key_rows > s ? key_rows - s : 0, kAttentionKeyBlockRows));
    // Slot bases don't overlap between blocks. With 5 key and 3 value chunks, block 2 starts its
    // keys at 16 and its values at 21. An overflow sticks at the largest value instead of wrapping
    // round to the slots of an early block.
    const std::uint32_t base = vez_base::checked_mul(j, slots).value_or(0xFFFFFFFFu);
    auto keys = prepare_distributed_attention_panels(state, key, key_groups, static_cast<std::uint32_t>(s), m,
                                                     tasks.front().head_dimension, dispatch.padded_query_dimension,
                                                     mid::AmpOrder::TransposedRight, base, exchanges, lists);
    if (!keys) return std::unexpected(keys.error());
    auto values = prepare_distributed_attention_panels(
        state, value, value_groups, static_cast<std::uint32_t>(s), m, tasks.front().value_dimension,
        dispatch.padded_value_dimension, mid::AmpOrder::RightBlocked(kAttentionKeyBlockRows),
        vez_base::saturating_add(base, key_chunks), exchanges, lists);
    if (!values) return std::unexpected(values.error());
    prepared.push_back(PreparedBlock{std::move(*keys), std::move(*values), m});
  }
  if (auto done = state.append_phase(std::move(exchanges), WorkProvenance{operation.source, key, WorkReason::OperatorInputs()}, lists);
      !done) {
    return std::unexpected(done.error());
  }
  const WorkProvenance kernel{operation.source, operation.results[0], WorkReason::OperatorKernel()};
  // This must follow the phase above, which fills the `gathered` shards that the conversions read.
  for (const PreparedBlock& block : prepared) {
    for (const auto* panels : {&block.keys, &block.values}) {
      for (const PreparedDistributedPanel& panel : *panels) {
        if (auto done = append_attention_rearrange(state, lists, panel.tile, panel.gathered, panel.panel, kernel); !done) {
          return std::unexpected(done.error());
        }
      }
    }
  }
  return prepared;
}

// The block shard of a key or value: batch-head on axis 0, block start on axis 1.
std::optional<LowShardId> block_shard(const LoweringState& state, std::span<const LowShardId> shards,
                                      std::uint32_t batch_head, std::uint32_t block_start) {
  for (LowShardId id : shards) {
    const auto& extents = state.shard(id).extents;
    // The starts have to match exactly, so a shard that begins before the block and reaches into
    // it is not found. Keys and values that aren't deferred must therefore be split at multiples
    // of 64 rows.
    if (extents.size() >= 2 && extents[0].start == batch_head && extents[1].start == block_start) return id;
  }
  return std::nullopt;
}

}  // namespace

Lowered<LowShardId> push_attention_buffer(LoweringState& state, std::uint16_t tile, std::uint32_t rows,
                                          std::uint32_t physical_rows, std::uint32_t columns,
                                          std::uint32_t physical_columns, mid::ElementOrder order) {
  return state.push_shard(
      attention_shard(tile, rows, physical_rows, columns, physical_columns, order, mid::MemoryClass::Vez21Standard));
}

Lowered<LowShardId> push_attention_scratch(LoweringState& state, std::uint16_t tile, std::uint32_t rows,
                                           std::uint32_t columns, mid::ElementOrder order, mid::MemoryClass memory) {
  return state.push_shard(attention_shard(tile, rows, rows, columns, columns, order, memory));
}

// Checks the operation, builds one task per result shard, prepares deferred inputs, then streams
// the key blocks through the tasks. Inputs are query, key and value in that order. A plan that
// doesn't fit gives InvalidOperatorPlan, and errors from the helpers are passed on unchanged.
Lowered<void> lower_blocked_attention(LoweringState& state, const mid::MidOperation& operation,
                                      const mid::OperatorDispatch::BlockedAttention& dispatch,
                                      const mid::OperatorRequirements& requirements, ListSet& lists) {
  if (operation.inputs.size() != 3) return std::unexpected(Invalid{});
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  // The buffers and the kernel views below are sized with the constant, so a plan made for another
  // key block size can't be lowered here.
  if (dispatch.query_block_rows == 0 || dispatch.key_block_rows != kAttentionKeyBlockRows) {
    return std::unexpected(Invalid{});
  }
  const MidValueId query = operation.inputs[0];
  const MidValueId key = operation.inputs[1];
  const MidValueId value = operation.inputs[2];
  const MidValueId result = operation.results[0];
  std::vector<LowShardId> outputs, keys, values;
  // The ids are copied into local vectors, which stay usable while the task loop pushes new shards
  // into the state.
  for (auto [id, list] : {std::pair{result, &outputs}, std::pair{key, &keys}, std::pair{value, &values}}) {
    auto shards = state.shards_of(id);
    if (!shards) return std::unexpected(shards.error());
    list->assign(shards->begin(), shards->end());
  }
  if (keys.size() != values.size()) return std::unexpected(Invalid{});
  // May be null when there is no plan or it holds another operator; the task loop tests for that
  // before going on.
  const auto* attention = operation.operator_plan
                              ? std::get_if<mid::MidOperator::FlashAttention>(&operation.operator_plan->operator_)
                              : nullptr;
  const bool query_deferred = state.has_deferred_value(query);
  const bool key_deferred = state.has_deferred_value(key);
  // Key and value take the same branch in the block loop, so either both are deferred or neither
  // is.
  if (key_deferred != state.has_deferred_value(value)) return std::unexpected(Invalid{});

  std::vector<AttentionTask> tasks;
  for (LowShardId out : outputs) {
    AttentionTask task;
    task.tile = state.shard(out).tile;
    task.output = out;
    // The fields needed from this shard are copied into the task before any buffer is pushed, as a
    // push changes the state's shard list.
    const LowShard& o = state.shard(out);
    if (o.extents.size() != 3 || o.tensor.shape.dimensions.empty()) return std::unexpected(Invalid{});
    task.rows = o.extents[1].stored();
    // The plan's kernels are laid out for at most query_block_rows rows; a last, shorter block of
    // query rows is fine, an empty one is not.
    if (task.rows < 1 || task.rows > dispatch.query_block_rows) return std::unexpected(Invalid{});
    task.value_dimension = o.tensor.shape.dimensions.back();
    task.batch_head = o.extents[0].start;
    task.row_start = o.extents[1].start;
    auto local_query = state.local_shard(query, task.tile);
    if (!local_query) return std::unexpected(local_query.error());
    const LowShard& q = state.shard(*local_query);
    if (q.tensor.shape.dimensions.empty()) return std::unexpected(Invalid{});
    task.head_dimension = q.tensor.shape.dimensions.back();
    // Options such as masking or a different scale would change the result, so they are refused
    // when the kernels can't express them.
    if (!attention || !kernel::blocked_attention_expresses(attention->options, task.head_dimension)) return std::unexpected(Invalid{});
    if (query_deferred) {
      // A deferred query needs two buffers. The unpadded row-major one receives the gathered
      // pieces, and the padded one, for example 72 columns stored as 80, receives the rearranged
      // copy that the kernels read.
      auto amp = push_attention_buffer(state, task.tile, task.rows, task.rows, task.head_dimension,
                                       dispatch.padded_query_dimension, mid::ElementOrder::Amp(mid::AmpOrder::Left));
      if (!amp) return std::unexpected(amp.error());
      auto raw = push_attention_buffer(state, task.tile, task.rows, task.rows, task.head_dimension, task.head_dimension,
                                       mid::ElementOrder::RowMajor);
      if (!raw) return std::unexpected(raw.error());
      task.query = *amp;
      task.raw_query = *raw;
      task.query_deferred = true;
    } else if (q.origin.kind() == ShardOrigin::Kind::Deferred) {
      // Its producer was fused into another reader: nothing ever fills this shard.
      return std::unexpected(Invalid{});
    } else {
      // The query shard on the task's own tile is read in place, with no copy.
      task.query = *local_query;
    }
    // This buffer is used twice per block: first for 64 columns of scores, then for the product
    // with the values. A padded value width of 48 still needs 64 columns, while one of 80 needs
    // 80.
    const std::uint32_t score_columns = std::max(dispatch.padded_value_dimension, kAttentionKeyBlockRows);
    auto score = push_attention_scratch(state, task.tile, task.rows, score_columns,
                                        mid::ElementOrder::Amp(mid::AmpOrder::Output), mid::MemoryClass::Vez21Interleaved);
    if (!score) return std::unexpected(score.error());
    auto probabilities = push_attention_scratch(state, task.tile, task.rows, kAttentionProbabilityColumns,
                                                mid::ElementOrder::Amp(mid::AmpOrder::Left),
                                                mid::MemoryClass::Vez21Standard);
    if (!probabilities) return std::unexpected(probabilities.error());
    // Sized for a full block even if the last one is shorter, because the same buffer takes every
    // block in turn.
    auto key_buffer = push_attention_buffer(state, task.tile, kAttentionKeyBlockRows, kAttentionKeyBlockRows,
                                            task.head_dimension, dispatch.padded_query_dimension,
                                            mid::ElementOrder::Amp(mid::AmpOrder::TransposedRight));
    if (!key_buffer) return std::unexpected(key_buffer.error());
    // Key and value buffers receive their contents by exchange or broadcast, not from a kernel of
    // the task, so Staging replaces the Scratch origin they were pushed with.
    state.shards[key_buffer->value].origin = ShardOrigin::Staging();
    auto value_buffer = push_attention_buffer(state, task.tile, kAttentionKeyBlockRows, kAttentionKeyBlockRows,
                                              task.value_dimension, dispatch.padded_value_dimension,
                                              mid::ElementOrder::Amp(mid::AmpOrder::RightBlocked(kAttentionKeyBlockRows)));
    if (!value_buffer) return std::unexpected(value_buffer.error());
    state.shards[value_buffer->value].origin = ShardOrigin::Staging();
    task.score = *score;
    task.probabilities = *probabilities;
    task.key_buffer = *key_buffer;
    task.value_buffer = *value_buffer;
    tasks.push_back(task);
  }

  const auto& key_shape = state.shard(keys.front()).tensor.shape.dimensions;
  // Axis 1 counts the key rows; axis 0 is the batch-head.
  const std::uint32_t key_rows = key_shape.size() > 1 ? key_shape[1] : 0;
  if (key_rows == 0) return std::unexpected(Invalid{});
  // Rounded up so that a partial block is kept: 729 rows make 12 blocks.
  const std::uint32_t blocks = static_cast<std::uint32_t>(vez_base::div_ceil(key_rows, kAttentionKeyBlockRows));
  // The query stays on its tile for the whole operation, so it is gathered once, ahead of the
  // block loop.
  if (query_deferred) {
    if (auto done = gather_deferred_query(state, operation, tasks, lists); !done) return done;
  }
  std::vector<PreparedBlock> prepared;
  if (key_deferred && !tasks.empty()) {
    auto made = prepare_deferred_key_value(state, operation, dispatch, tasks, blocks, key_rows, lists);
    if (!made) return std::unexpected(made.error());
    prepared = std::move(*made);
  }

  const WorkProvenance supply{operation.source, key, WorkReason::OperatorInputs()};
  const WorkProvenance kernel{operation.source, result, WorkReason::OperatorKernel()};
  // The order inside a pass matters. The supply phase overwrites the task's key and value buffers,
  // so it has to come after the previous block's kernels and before this block's.
  for (std::uint32_t j = 0; j < blocks; ++j) {
    const std::uint32_t s = j * kAttentionKeyBlockRows;
    ExchangeMap exchanges;
    struct Supply {
      LowShardId key, value;
      std::uint32_t rows;
    };
    // Runs parallel to `tasks`: both branches push one entry per task in task order, and the
    // kernel loop pairs them by index.
    std::vector<Supply> supplies;
    if (key_deferred) {
      if (!prepared.empty()) {
        if (auto done = append_prepared_panel_broadcasts(state, prepared[j].keys, exchanges, lists); !done) return done;
        if (auto done = append_prepared_panel_broadcasts(state, prepared[j].values, exchanges, lists); !done) return done;
      }
      // Without tasks `prepared` is empty, but then this loop has no passes and prepared[j] isn't
      // read.
      for (const AttentionTask& task : tasks) supplies.push_back({task.key_buffer, task.value_buffer, prepared[j].rows});
    } else {
      for (const AttentionTask& task : tasks) {
        const auto key_block = block_shard(state, keys, task.batch_head, s);
        const auto value_block = block_shard(state, values, task.batch_head, s);
        if (!key_block || !value_block) return std::unexpected(Invalid{});
        for (LowShardId id : {*key_block, *value_block}) {
          // A deferred shard holds no data to send or to read in place.
          if (state.shard(id).origin.kind() == ShardOrigin::Kind::Deferred) return std::unexpected(Invalid{});
        }
        // The logical end leaves out padding rows. The last of 729 keys gives 729 - 704 = 25 real
        // rows for the block that starts at 704.
        const std::uint32_t end = state.shard(*key_block).extents[1].logical_end;
        Supply supply{*key_block, *value_block, end > s ? end - s : 0};
        // A block already on the task's tile is read where it lies. Otherwise it is sent to the
        // task's buffer; the map is keyed by the source view, so tasks that share a block become
        // destinations of one exchange. Key and value are tested apart, as they may lie on
        // different tiles.
        if (state.shard(*key_block).tile != task.tile) {
          exchanges[state.full_view(*key_block)].push_back(state.full_view(task.key_buffer));
          supply.key = task.key_buffer;
        }
        if (state.shard(*value_block).tile != task.tile) {
          exchanges[state.full_view(*value_block)].push_back(state.full_view(task.value_buffer));
          supply.value = task.value_buffer;
        }
        supplies.push_back(supply);
      }
    }
    if (auto done = state.append_phase(std::move(exchanges), supply, lists); !done) return done;

    for (std::size_t t = 0; t < tasks.size(); ++t) {
      const AttentionTask& task = tasks[t];
      const Supply& block = supplies[t];
      // The score and partial views cover the same memory. That works because the softmax has
      // consumed the scores before the next product overwrites them.
      auto score_view = narrow_columns(state, task.score, kAttentionKeyBlockRows);
      if (!score_view) return std::unexpected(score_view.error());
      auto probability_view = narrow_columns(state, task.probabilities, kAttentionKeyBlockRows);
      if (!probability_view) return std::unexpected(probability_view.error());
      auto partial_view = narrow_columns(state, task.score, dispatch.padded_value_dimension);
      if (!partial_view) return std::unexpected(partial_view.error());
      const KernelRequirements planned = KernelRequirements::Operator{requirements};
      // The four runs form a chain, and each reads what an earlier one wrote. Query times key
      // gives scores; the softmax, told the block's real row count, writes the whole probability
      // buffer; its first 64 columns times the values give a partial result; the merge brings that
      // into the output, reading the full probability buffer with its running state. The first and
      // last blocks are flagged to the merge, and with a single block both flags are set.
      KernelRun runs[] = {
          KernelRun::new_(kernel, dispatch.query_key,
                          {KernelOperand{{state.full_view(task.query)}}, KernelOperand{{state.full_view(block.key)}}},
                          *score_view, planned),
          KernelRun::new_(kernel, mid::TileKernelSpec::AttentionSoftmax{task.head_dimension, block.rows},
                          {KernelOperand{{*score_view}}}, state.full_view(task.probabilities), planned),
          KernelRun::new_(kernel, dispatch.probability_value,
                          {KernelOperand{{*probability_view}}, KernelOperand{{state.full_view(block.value)}}},
                          *partial_view, planned),
          KernelRun::new_(kernel,
                          mid::TileKernelSpec::AttentionMerge{task.value_dimension, dispatch.padded_value_dimension,
                                                              kAttentionKeyBlockRows, j == 0, j + 1 == blocks},
                          {KernelOperand{{*partial_view}}, KernelOperand{{state.full_view(task.probabilities)}}},
                          state.full_view(task.output), planned),
      };
      // Appended in array order, which keeps the chain intact on the task's tile.
      for (KernelRun& run : runs) {
        if (auto done = state.append_kernel(lists, task.tile, std::move(run)); !done) return done;
      }
    }
  }
  return {};
}

Lowered<void> append_attention_rearrange(LoweringState& state, ListSet& lists, std::uint16_t tile, LowShardId source,
                                         LowShardId destination, const WorkProvenance& provenance) {
  // Both layouts are taken from the shards themselves, so the conversion always agrees with how
  // the two buffers were pushed.
  const mid::TensorFormat& from = state.shard(source).tensor.format;
  const mid::TensorFormat& to = state.shard(destination).tensor.format;
  auto requirement = [](const mid::TensorFormat& format) {
    return mid::OperandRequirement{format, 2, 0, mid::LocalOperandStaging::Direct, mid::OperandMaterialization::Complete};
  };
  KernelRun run = KernelRun::new_(provenance, mid::TileKernelSpec::Rearrange{from.layout, to.layout},
                                  {KernelOperand{{state.full_view(source)}}}, state.full_view(destination),
                                  KernelRequirements::Conversion{requirement(from), requirement(to)});
  return state.append_kernel(lists, tile, std::move(run));
}

}  // namespace vez_codegen::low
