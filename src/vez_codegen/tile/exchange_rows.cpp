/*
 * Splits an exchange row into normalized words and the positions that normalizing changed, and
 * moves 32-bit byte addresses forward, returning errors instead of wrapping.
 */
#include "vez_codegen/tile/exchange_rows.hpp"

#include <limits>

namespace vez_codegen::tile::exchange_rows {

RowKey row_key(std::span<const std::uint32_t> row, std::optional<std::uint32_t> phase) {
  RowKey key{vez_exchange::normalized_exchange_address_words(row), {}, phase};
  // A word that normalizing leaves as it was is not listed in `address_words`.
  for (std::size_t i = 0; i < row.size(); ++i)
    if (key.normalized[i] != row[i]) key.address_words.push_back(static_cast<std::uint32_t>(i));
  return key;
}

std::expected<std::uint32_t, TileLoweringError> advance(std::uint32_t cursor, std::uint64_t words) {
  std::uint64_t end = std::uint64_t{cursor} + 4 * words;
  // `words` is tested on its own because 4 * `words` can wrap even in 64 bits: 2^62 words would
  // leave `end` at `cursor`.
  if (words > std::numeric_limits<std::uint32_t>::max() || end > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(TileLoweringError::Overflow{});
  return static_cast<std::uint32_t>(end);
}

}  // namespace vez_codegen::tile::exchange_rows

namespace vez_codegen::tile {

std::expected<std::uint32_t, TileLoweringError> exchange_table_end(std::uint32_t row_base,
                                                                   std::uint32_t largest_bytes) {
  std::uint64_t end = std::uint64_t{row_base} + largest_bytes;
  if (end > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(TileLoweringError::Overflow{});
  // An end exactly at `executable_memory_end` is accepted. The overflow test comes first so that
  // `end` fits the error's 32-bit field.
  if (end > executable_memory_end)
    return std::unexpected(TileLoweringError::ExchangeCodeMemory{row_base, static_cast<std::uint32_t>(end),
                                                                 executable_memory_end});
  return static_cast<std::uint32_t>(end);
}

}  // namespace vez_codegen::tile
