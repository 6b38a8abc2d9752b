// Exchange-row tables: where one tile keeps the rows of all exchange phases, their setup patches'
// word lists and their per-iteration patch values.
//
// Rows of different phases that differ only in their shard addresses are stored once, with their
// address fields cleared; each phase using such a row gets a setup patch that writes its own address
// words back before it runs. The layout works on any phase record with the per-tile lists of a
// lowered exchange phase (`phase`, `rows`, `participating`, `control_words`, `row_patches`).
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/low/shard.hpp"
#include "vez_codegen/tile/placed_exchange.hpp"
#include "vez_codegen/tile/tile_lowering_error.hpp"
#include "vez_exchange/words.hpp"

namespace vez_codegen::tile {

template <class Phase>
concept ExchangeRowSource = requires(const Phase& phase) {
  { phase.phase } -> std::convertible_to<low::ExchangePhaseId>;
  phase.rows[0].size();
  { phase.participating[0] } -> std::convertible_to<bool>;
  { phase.control_words[0] } -> std::convertible_to<std::uint32_t>;
  phase.row_patches[0][0].values.size();
  { phase.row_patches[0][0].word_offset } -> std::convertible_to<std::uint32_t>;
};

struct ExchangeRowLayout {
  std::map<low::ExchangePhaseId, PlacedExchange> rows;
  std::uint32_t end = 0;  // the final cursor
};

namespace exchange_rows {

// Rows share a stored copy only when they agree on their normalized words and on the positions of
// their address words. A point-to-point receive row, whose receive address comes from the control
// word, keeps a zero address field and so has no address word where a multicast receive row has
// one: apart, neither phase can run with the other's patched address or miss its offsets list.
// A row with per-iteration patches carries its phase and is never shared.
struct RowKey {
  std::vector<std::uint32_t> normalized;
  std::vector<std::uint32_t> address_words;  // indices at which the row differs from `normalized`
  std::optional<std::uint32_t> phase;
  auto operator<=>(const RowKey&) const = default;
};

// One row already placed in the table.
struct SharedRow {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;
  std::optional<std::vector<std::uint32_t>> offsets;
  std::uint32_t offsets_address = 0;
};

RowKey row_key(std::span<const std::uint32_t> row, std::optional<std::uint32_t> phase);

// The cursor after `words` more words, or Overflow.
std::expected<std::uint32_t, TileLoweringError> advance(std::uint32_t cursor, std::uint64_t words);

inline const std::vector<std::uint32_t>& idle_row() {
  static const std::vector<std::uint32_t> row{vez_exchange::return_word};
  return row;
}

}  // namespace exchange_rows

template <ExchangeRowSource Phase>
std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(std::span<const Phase> phases,
                                                                         std::uint16_t tile, std::uint16_t tile_count,
                                                                         std::uint32_t base) {
  using namespace exchange_rows;
  if (base >= 0xFFFFFFFD) return std::unexpected(TileLoweringError::Overflow{});
  ExchangeRowLayout layout;
  layout.end = (base + 3) & ~3u;
  if (phases.empty()) return layout;
  const bool scheduled = tile < tile_count;
  auto missing = [&] { return std::unexpected(TileLoweringError::MissingExchangeRow{tile}); };
  // Each phase's row for the tile, checked once.
  auto has_entries = [&](const Phase& p) {
    return tile < p.rows.size() && tile < p.participating.size() && tile < p.control_words.size() &&
           tile < p.row_patches.size();
  };
  auto key_of = [&](const Phase& p) {
    const auto& row = p.rows[tile];
    std::optional<std::uint32_t> phase;
    if (!p.row_patches[tile].empty()) phase = low::ExchangePhaseId(p.phase).value;
    return row_key(row, phase);
  };

  std::map<RowKey, std::uint32_t> uses;
  if (scheduled) {
    for (const auto& p : phases) {
      if (!has_entries(p)) return missing();
      ++uses[key_of(p)];
    }
  }

  std::map<RowKey, SharedRow> stored;
  for (const auto& p : phases) {
    if (scheduled && !has_entries(p)) return missing();
    const std::vector<std::uint32_t>& row = scheduled ? p.rows[tile] : idle_row();
    RowKey key = scheduled ? key_of(p) : row_key(row, std::nullopt);
    auto count = uses.find(key);
    bool shared = count != uses.end() && count->second >= 2 && !key.address_words.empty();
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> values;
    if (shared) {
      for (std::uint32_t i : key.address_words) {
        if (i > 0x3FFFFFFF) return std::unexpected(TileLoweringError::Overflow{});
        offsets.push_back(4 * i);
        values.push_back(row[i]);
      }
    }
    auto entry = stored.find(key);
    if (entry == stored.end()) {
      SharedRow placed{shared ? key.normalized : row, layout.end, std::nullopt, 0};
      auto after_row = advance(layout.end, placed.words.size());
      if (!after_row) return std::unexpected(after_row.error());
      layout.end = *after_row;
      if (shared) {
        placed.offsets = offsets;
        placed.offsets_address = layout.end;
        auto after_offsets = advance(layout.end, offsets.size());
        if (!after_offsets) return std::unexpected(after_offsets.error());
        layout.end = *after_offsets;
      }
      entry = stored.emplace(std::move(key), std::move(placed)).first;
    }
    PlacedExchange placed{.program = entry->second.words, .row_address = entry->second.address};
    if (shared) {
      placed.setup = ExchangeSetupPatch{*entry->second.offsets, entry->second.offsets_address, std::move(values),
                                        layout.end};
      auto after_values = advance(layout.end, placed.setup->values.size());
      if (!after_values) return std::unexpected(after_values.error());
      layout.end = *after_values;
    }
    if (scheduled) {
      for (const auto& patch : p.row_patches[tile]) {
        if (patch.values.size() > 0x3FFFFFFF) return std::unexpected(TileLoweringError::Overflow{});
        std::uint32_t table = layout.end;
        auto after_patch = advance(layout.end, patch.values.size());
        if (!after_patch) return std::unexpected(after_patch.error());
        layout.end = *after_patch;
        placed.patches.push_back(ExchangePatch{
            std::vector<std::uint32_t>(patch.values.begin(), patch.values.end()), table, patch.word_offset});
      }
      placed.participating = p.participating[tile];
      placed.control_word = p.control_words[tile];
    }
    layout.rows.insert_or_assign(low::ExchangePhaseId(p.phase), std::move(placed));
  }
  return layout;
}

// The size in bytes of the largest table of the tiles 0 to tiles - 1, each laid out from 0; the
// first failing tile's error otherwise.
template <ExchangeRowSource Phase>
std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(std::span<const Phase> phases,
                                                                             std::uint16_t tiles,
                                                                             std::uint16_t tile_count) {
  std::vector<std::expected<std::uint32_t, TileLoweringError>> ends(tiles, 0u);
  vez_base::parallel_indices(tiles, vez_base::worker_count(tiles), [&](std::size_t, std::size_t t) {
    auto layout = layout_exchange_rows(phases, static_cast<std::uint16_t>(t), tile_count, 0);
    if (layout)
      ends[t] = layout->end;
    else
      ends[t] = std::unexpected(layout.error());
  });
  std::uint32_t largest = 0;
  for (const auto& end : ends) {
    if (!end) return std::unexpected(end.error());
    largest = std::max(largest, *end);
  }
  return largest;
}

// Exchange rows are code the tile calls, so every table must end within executable memory.
inline constexpr std::uint32_t executable_memory_end = 0x80000;

// The end of the tables laid out from `row_base` when the largest takes `largest_bytes`: Overflow
// past 32 bits, ExchangeCodeMemory past the executable memory (an end exactly at its limit fits).
std::expected<std::uint32_t, TileLoweringError> exchange_table_end(std::uint32_t row_base,
                                                                   std::uint32_t largest_bytes);

}  // namespace vez_codegen::tile
