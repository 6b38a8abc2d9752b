/*
 * Turns the byte spans of two views into local copies appended to a tile's list. The two view
 * functions differ only in the span lister they hand to a shared helper, which lists both sides
 * and passes them to `append_byte_span_copies`. That function first cuts the spans at each other's
 * boundaries into equal pieces, then scans the pieces for runs with constant strides and merges
 * the small ones. Copies are appended only after the pairing has succeeded, so an error leaves the
 * list as it was.
 */
#include "vez_codegen/low/span_copies.hpp"

#include <algorithm>

#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::low {

namespace {

// The strided copy routine moves whole 8-byte words; merging stops at 512 bytes in all.
constexpr std::uint64_t kMaxMergedBytes = 512;
constexpr std::uint32_t kMergeGranule = 8;

using storage::ByteSpan;

using SpanLister = std::expected<std::vector<ByteSpan>, storage::StorageError> (*)(const LowShard&,
                                                                                   const ShardView&);

// A failure from either listing is returned as a storage error before anything is paired. `shards`
// is indexed by shard id, so it has to be the full table in id order, not a selection.
Lowered<void> append_listed_copies(std::span<const LowShard> shards, const ShardView& source,
                                   const ShardView& destination, std::uint16_t tile, TileCopies& copies,
                                   SpanLister list) {
  auto source_spans = list(shards[source.shard.value], source);
  if (!source_spans) return std::unexpected(LowLoweringError::Storage{source_spans.error()});
  auto destination_spans = list(shards[destination.shard.value], destination);
  if (!destination_spans) return std::unexpected(LowLoweringError::Storage{destination_spans.error()});
  return append_byte_span_copies(source.shard, destination.shard, tile, *source_spans, *destination_spans, copies);
}

bool continues_run(const LocalCopy& previous, const LocalCopy& next, std::uint32_t source_stride,
                   std::uint32_t destination_stride) {
  // The sums are made in 64 bits, so a 32-bit offset near its limit cannot wrap and match a low
  // offset by chance.
  return next.source == previous.source && next.destination == previous.destination && next.bytes == previous.bytes &&
         std::uint64_t{next.source_offset} == std::uint64_t{previous.source_offset} + source_stride &&
         std::uint64_t{next.destination_offset} == std::uint64_t{previous.destination_offset} + destination_stride;
}

}  // namespace

Lowered<void> append_span_copies(std::span<const LowShard> shards, const ShardView& source,
                                 const ShardView& destination, std::uint16_t tile, TileCopies& copies) {
  return append_listed_copies(shards, source, destination, tile, copies, &storage::view_byte_spans);
}

Lowered<void> append_logical_span_copies(std::span<const LowShard> shards, const ShardView& source,
                                         const ShardView& destination, std::uint16_t tile, TileCopies& copies) {
  return append_listed_copies(shards, source, destination, tile, copies, &storage::logical_view_byte_spans);
}

Lowered<void> append_byte_span_copies(LowShardId source, LowShardId destination, std::uint16_t tile,
                                      std::span<const ByteSpan> source_spans,
                                      std::span<const ByteSpan> destination_spans, TileCopies& copies) {
  if (source_spans.empty() && destination_spans.empty()) return {};
  std::vector<LocalCopy> paired;
  std::size_t s = 0, d = 0;
  std::uint32_t s_at = 0, d_at = 0;
  while (s < source_spans.size() && d < destination_spans.size()) {
    // The piece ends where the nearer of the two current spans ends. One 64-byte source span
    // against two destination spans of 32 gives two pieces of 32, the second 32 bytes into the
    // source span.
    const std::uint32_t n = std::min(source_spans[s].length - s_at, destination_spans[d].length - d_at);
    paired.push_back(LocalCopy{source, source_spans[s].offset + s_at, destination, destination_spans[d].offset + d_at,
                               n, LocalCopyPattern::Contiguous{}});
    s_at += n;
    d_at += n;
    if (s_at == source_spans[s].length) {
      ++s;
      s_at = 0;
    }
    if (d_at == destination_spans[d].length) {
      ++d;
      d_at = 0;
    }
  }
  // Both cursors must end together; if one list has spans left over, return before `copies` is
  // touched.
  if (s != source_spans.size() || d != destination_spans.size()) {
    return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  }

  std::size_t k = 0;
  while (k < paired.size()) {
    const LocalCopy& first = paired[k];
    // Both offsets must rise, because the strides below are unsigned differences; a piece followed
    // by a step backwards is emitted by itself. Pieces whose length is not a multiple of 8 are
    // also kept out of runs.
    const bool starts_run = k + 1 < paired.size() && paired[k + 1].source == first.source &&
                            paired[k + 1].destination == first.destination && paired[k + 1].bytes == first.bytes &&
                            first.bytes != 0 && first.bytes % kMergeGranule == 0 &&
                            paired[k + 1].source_offset > first.source_offset &&
                            paired[k + 1].destination_offset > first.destination_offset;
    if (!starts_run) {
      copies.emplace_back(tile, first);
      ++k;
      continue;
    }
    const std::uint32_t source_stride = paired[k + 1].source_offset - first.source_offset;
    const std::uint32_t destination_stride = paired[k + 1].destination_offset - first.destination_offset;
    std::size_t end = k + 2;
    while (end < paired.size() && continues_run(paired[end - 1], paired[end], source_stride, destination_stride)) ++end;
    const std::uint64_t rows = end - k;
    const std::uint64_t total = rows * first.bytes;
    // The limit applies to the whole run, which is not cut into parts that would fit: 16 rows of
    // 32 bytes make 512 and merge, 20 rows make 640 and stay 20 copies.
    if (total > kMaxMergedBytes) {
      for (std::size_t i = k; i < end; ++i) copies.emplace_back(tile, paired[i]);
    } else {
      LocalCopy merged = first;
      merged.bytes = static_cast<std::uint32_t>(total);
      // Strides equal to the row length on both sides mean no gaps, so the merged copy keeps the
      // contiguous pattern of `first`.
      if (source_stride != first.bytes || destination_stride != first.bytes) {
        merged.pattern = LocalCopyPattern::Strided{static_cast<std::uint32_t>(rows), first.bytes, source_stride,
                                                   destination_stride};
      }
      copies.emplace_back(tile, merged);
    }
    k = end;
  }
  return {};
}

}  // namespace vez_codegen::low
