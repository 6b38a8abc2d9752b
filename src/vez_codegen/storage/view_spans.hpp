// The byte spans of a shard's storage that a view covers. Each shard is one contiguous block laid
// out in its element order: row-major over the storage box, or an AMP order over the matrices
// formed by its last two extents.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vez_codegen/low/shard.hpp"
#include "vez_codegen/storage/byte_span.hpp"
#include "vez_codegen/storage/storage_error.hpp"

namespace vez_codegen::storage {

// Elements of the storage box (padding included): 1 without extents, nothing on overflow.
std::optional<std::uint64_t> stored_element_count(std::span<const low::ShardExtent> extents);

// The shard's storage size in bytes; `Overflow` from 2^32 bytes on.
std::expected<std::uint32_t, StorageError> storage_bytes(const low::LowShard& shard);

// Spans in storage order (ascending offsets) of every stored element inside the view, its padding
// included. Touching spans are merged.
std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const low::LowShard& shard,
                                                                   const low::ShardView& view);

// Whether `view_byte_spans` lists only spans of whole words (see `whole_words`); false where it
// fails. Decided from the view's shape where that settles it, without listing.
bool view_in_whole_words(const low::LowShard& shard, const low::ShardView& view);

// The same elements listed in the view's row-major order; neighbours share a span only where they
// also neighbour in storage.
std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(const low::LowShard& shard,
                                                                           const low::ShardView& view);

// `view_byte_spans` without its shortcuts: every stored element visited in storage order. The
// reference the shortcuts are checked against.
std::expected<std::vector<ByteSpan>, StorageError> walk_view_byte_spans(const low::LowShard& shard,
                                                                        const low::ShardView& view);

}  // namespace vez_codegen::storage
