// Local copies between two views on one tile, made from the views' byte spans: the spans are
// paired byte for byte and regular runs of small copies merge into one strided copy.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vez_codegen/low/lowering_state.hpp"
#include "vez_codegen/storage/byte_span.hpp"

namespace vez_codegen::low {

// Pairs the views' spans in storage order. Appends nothing on error.
Lowered<void> append_span_copies(std::span<const LowShard> shards, const ShardView& source,
                                 const ShardView& destination, std::uint16_t tile, TileCopies& copies);

// Pairs the views' elements in logical row-major order, for shards whose element orders differ.
Lowered<void> append_logical_span_copies(std::span<const LowShard> shards, const ShardView& source,
                                         const ShardView& destination, std::uint16_t tile, TileCopies& copies);

// `InvalidConversionPlan` when the two lists do not cover the same number of bytes.
Lowered<void> append_byte_span_copies(LowShardId source, LowShardId destination, std::uint16_t tile,
                                      std::span<const storage::ByteSpan> source_spans,
                                      std::span<const storage::ByteSpan> destination_spans, TileCopies& copies);

}  // namespace vez_codegen::low
