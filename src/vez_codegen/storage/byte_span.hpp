// A contiguous byte range of one shard's storage.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "vez_base/debug.hpp"

namespace vez_codegen::storage {

struct ByteSpan {
  std::uint32_t offset = 0;  // from the first byte of the shard's storage
  std::uint32_t length = 0;
  auto operator<=>(const ByteSpan&) const = default;
};

// Whether the span starts and ends on word boundaries, as every exchange payload must.
inline bool whole_words(const ByteSpan& span) { return span.offset % 4 == 0 && span.length % 4 == 0; }

inline void debug_fmt(std::string& out, const ByteSpan& span) {
  vez_base::debug_record(out, "ByteSpan", "offset", span.offset, "length", span.length);
}

}  // namespace vez_codegen::storage
