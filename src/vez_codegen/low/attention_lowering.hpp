// Blocked attention: every result shard (a block of query rows of one batch-head) stays on its
// tile while the keys and values stream through it in blocks of 64 rows, four kernels a block.
// Query, key and value may be deferred split-heads results, gathered from the split's producer.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {

inline constexpr std::uint32_t kAttentionKeyBlockRows = 64;
// Columns of the probability buffer: 64 probabilities and the kernels' running state.
inline constexpr std::uint32_t kAttentionProbabilityColumns = 80;

struct AttentionTask {
  bool query_deferred = false;
  LowShardId raw_query;  // only when the query is deferred
  std::uint32_t batch_head = 0;
  std::uint32_t row_start = 0;
  std::uint32_t rows = 0;
  std::uint32_t head_dimension = 0;
  std::uint32_t value_dimension = 0;
  LowShardId query;
  LowShardId output;
  LowShardId score;
  LowShardId probabilities;
  LowShardId key_buffer;
  LowShardId value_buffer;
  std::uint16_t tile = 0;
};

// One 16-column chunk of a key or value block, gathered and rearranged on its owner tile, then
// broadcast into the buffers of every task of the batch-head.
struct PreparedDistributedPanel {
  std::vector<LowShardId> buffers;
  std::uint32_t chunk = 0;
  LowShardId gathered;
  LowShardId panel;
  std::uint16_t tile = 0;
};

Lowered<void> lower_blocked_attention(LoweringState& state, const mid::MidOperation& operation,
                                      const mid::OperatorDispatch::BlockedAttention& dispatch,
                                      const mid::OperatorRequirements& requirements, ListSet& lists);

// An F16 [rows, columns] task buffer stored as [physical_rows, physical_columns], standard memory.
Lowered<LowShardId> push_attention_buffer(LoweringState& state, std::uint16_t tile, std::uint32_t rows,
                                          std::uint32_t physical_rows, std::uint32_t columns,
                                          std::uint32_t physical_columns, mid::ElementOrder order);
// An F16 [rows, columns] buffer without padding.
Lowered<LowShardId> push_attention_scratch(LoweringState& state, std::uint16_t tile, std::uint32_t rows,
                                           std::uint32_t columns, mid::ElementOrder order, mid::MemoryClass memory);

// Fills `destination` (row-major [rows, columns]) with a slice of one batch-head of a deferred
// value, from the producer's row-major copies: local pieces by copies, the others by exchange.
Lowered<void> gather_deferred_panel(LoweringState& state, mid::MidValueId value, std::uint32_t batch_head,
                                    std::uint32_t row_start, std::uint32_t rows, std::uint32_t column_start,
                                    std::uint32_t columns, LowShardId destination, ExchangeMap& exchanges,
                                    TileCopies& copies);

Lowered<std::vector<PreparedDistributedPanel>> prepare_distributed_attention_panels(
    LoweringState& state, mid::MidValueId value, const std::map<std::uint32_t, std::vector<LowShardId>>& groups,
    std::uint32_t block_start, std::uint32_t block_rows, std::uint32_t columns, std::uint32_t padded_columns,
    mid::AmpOrder order, std::uint32_t slot_base, ExchangeMap& exchanges, ListSet& lists);

Lowered<void> append_prepared_panel_broadcasts(LoweringState& state, const std::vector<PreparedDistributedPanel>& panels,
                                               ExchangeMap& exchanges, ListSet& lists);

// One element-order conversion kernel run from `source` into `destination` on a tile.
Lowered<void> append_attention_rearrange(LoweringState& state, ListSet& lists, std::uint16_t tile, LowShardId source,
                                         LowShardId destination, const WorkProvenance& provenance);

}  // namespace vez_codegen::low
