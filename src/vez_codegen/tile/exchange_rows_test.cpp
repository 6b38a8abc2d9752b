/*
 * Checks where the rows, offsets lists, setup values and patch tables of a tile land, and which
 * rows are stored once. Small hand-built phases go through the `layout` wrapper into
 * `layout_exchange_rows`, and the expected addresses follow from counting words from the base,
 * four bytes each. Data is appended in phase order: a new row, then its offsets list if it is
 * shared, then the phase's own values and patch tables. The last tests compare table sizes across
 * tiles and check the limit of executable memory.
 */
#include "vez_codegen/tile/exchange_rows.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"

namespace vez_codegen::tile {
namespace {

using Words = std::vector<std::uint32_t>;
constexpr std::uint32_t ret = vez_exchange::return_word;

// Supplies the two members that the layout reads from a per-iteration patch: the values and the
// word of the row they replace.
struct RowPatch {
  Words values;
  std::uint32_t word_offset = 0;
};

// The per-tile lists of a lowered phase, as the layout reads them.
struct Phase {
  low::ExchangePhaseId phase;
  std::vector<Words> rows;
  std::vector<bool> participating;
  Words control_words;
  std::vector<std::vector<RowPatch>> row_patches;
};

// A phase over `rows.size()` tiles; a tile takes part when its row is more than the return word.
Phase phase(std::uint32_t id, std::vector<Words> rows, Words control_words = {}) {
  // The rows are moved into `p` first, so the code below must read `p.rows`; the parameter `rows`
  // no longer holds them.
  Phase p{{id}, std::move(rows), {}, std::move(control_words), {}};
  for (const auto& row : p.rows) p.participating.push_back(row.size() != 1);
  // The layout reports a missing row when one of the four per-tile lists is too short for the
  // tile, so control words and patches are padded to the number of rows.
  p.control_words.resize(p.rows.size(), 0);
  p.row_patches.resize(p.rows.size());
  return p;
}

// A send of one word from `address`.
Words send_row(std::uint32_t address) { return {0x40A0008B, 0x78000001 | (address >> 2 << 3), ret}; }

// A receive row of one word: the mux of sender 5 at cycle 112, then the receive address.
Words receive_row(std::uint32_t address) {
  // The receive address sits at word 2, which is why the tests expect a setup offset of 8 bytes
  // for this row.
  return {vez_exchange::xpic_word(112, 5), vez_exchange::teardown_word, vez_exchange::pic_word(50, address >> 2),
          0x40A00005, ret};
}

std::expected<ExchangeRowLayout, TileLoweringError> layout(const std::vector<Phase>& phases, std::uint16_t tile,
                                                           std::uint16_t tile_count, std::uint32_t base) {
  // The span is spelled out because the phase type cannot be deduced from a vector.
  return layout_exchange_rows(std::span<const Phase>(phases), tile, tile_count, base);
}

TEST(ExchangeRows, BaseRoundingAndLimits) {
  std::vector<Phase> none;
  // 0x586E1 + 3 is 0x586E4, already a multiple of four; an aligned base stays where it is.
  EXPECT_EQ(layout(none, 0, 1, 0x586E0 + 1)->end, 0x586E4u);
  EXPECT_TRUE(layout(none, 0, 1, 0x586E4)->rows.empty());
  // This is the last accepted base: adding 3 gives 0xFFFFFFFF, while one more would wrap to 0
  // during rounding.
  EXPECT_EQ(layout(none, 0, 1, 0xFFFFFFFC)->end, 0xFFFFFFFCu);
  EXPECT_EQ(layout(none, 0, 1, 0xFFFFFFFD).error(), TileLoweringError(TileLoweringError::Overflow{}));
  std::vector<Phase> one{phase(0, {send_row(0x60000)})};
  // The base itself is accepted, but three words from 0xFFFFFFFC run past 32 bits.
  EXPECT_EQ(layout(one, 0, 1, 0xFFFFFFFC).error(), TileLoweringError(TileLoweringError::Overflow{}));
}

TEST(ExchangeRows, UnscheduledTileStoresOneReturnWord) {
  std::vector<Phase> phases;
  for (std::uint32_t id = 0; id < 5; ++id) phases.push_back(phase(id, {send_row(0x60000 + 4 * id)}));
  // Tile 3 lies beyond a schedule of one tile, so the phases' rows are not consulted and the five
  // phases point at the same idle word.
  auto result = layout(phases, 3, 1, 0x70000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->end, 0x70004u);
  ASSERT_EQ(result->rows.size(), 5u);
  for (const auto& [id, placed] : result->rows)
    EXPECT_EQ(placed, (PlacedExchange{.program = {ret}, .row_address = 0x70000})) << id.value;
}

TEST(ExchangeRows, RowsDifferingInAddressesShareOneStoredCopy) {
  // Tile 0 sends from two addresses in phases 0 and 2 and stays idle in phases 1 and 3.
  std::vector<Phase> phases{phase(0, {send_row(0x60000), receive_row(0x61000)}), phase(1, {{ret}, {ret}}),
                            phase(2, {send_row(0x64000), receive_row(0x62000)}), phase(3, {{ret}, {ret}})};
  // From 0x70000 the table holds three row words, one offset at 0x7000C, phase 0's value at
  // 0x70010, the idle row at 0x70014 and phase 2's value at 0x70018. It therefore ends at 0x7001C.
  auto result = layout(phases, 0, 2, 0x70000);
  ASSERT_TRUE(result);
  const Words normalized{0x40A0008B, 0x78000001, ret};
  const auto& first = result->rows.at({0});
  const auto& second = result->rows.at({2});
  EXPECT_EQ(first.program, normalized);
  EXPECT_EQ(first.row_address, 0x70000u);
  EXPECT_EQ(first.setup, (ExchangeSetupPatch{{4}, 0x7000C, {send_row(0x60000)[1]}, 0x70010}));
  // The idle row is stored once, after the first phase's values.
  EXPECT_EQ(result->rows.at({1}).row_address, 0x70014u);
  EXPECT_EQ(result->rows.at({3}).row_address, 0x70014u);
  // The idle row is used twice but has no address word, so it is stored once without needing a
  // setup patch.
  EXPECT_FALSE(result->rows.at({3}).setup);
  EXPECT_EQ(second.program, normalized);
  EXPECT_EQ(second.row_address, 0x70000u);
  // Phase 2 reuses the row and the offsets list of phase 0; just its address value takes new
  // space.
  EXPECT_EQ(second.setup, (ExchangeSetupPatch{{4}, 0x7000C, {send_row(0x64000)[1]}, 0x70018}));
  EXPECT_TRUE(first.participating && second.participating && !result->rows.at({1}).participating);
  EXPECT_EQ(result->end, 0x7001Cu);
  // The table's size does not depend on its base.
  EXPECT_EQ(layout(phases, 0, 2, 0)->end, 0x1Cu);
}

TEST(ExchangeRows, SingleUseRowKeepsItsAddresses) {
  // Sharing needs at least two uses. With one, clearing the address would cost an offset and a
  // value word for nothing, so the table is just 3 + 1 words.
  std::vector<Phase> phases{phase(0, {send_row(0x60000)}), phase(1, {{ret}})};
  auto result = layout(phases, 0, 1, 0x70000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rows.at({0}).program, send_row(0x60000));
  EXPECT_FALSE(result->rows.at({0}).setup);
  EXPECT_EQ(result->end, 0x70010u);
}

TEST(ExchangeRows, PointToPointAndMulticastReceiveRowsStayApart) {
  // The same receive timing once point-to-point (address field 0, address in the control word) and
  // twice as a multicast (address in the row): the multicasts share, the point-to-point row does not.
  const Words p2p = receive_row(0);
  for (bool p2p_first : {true, false}) {
    SCOPED_TRACE(p2p_first ? "point-to-point first" : "multicast first");
    std::vector<Phase> phases{phase(0, {receive_row(0x61000)}), phase(1, {receive_row(0x62000)})};
    // The point-to-point phase goes before or after both multicasts, to show that the order of
    // storing does not decide which rows are shared.
    phases.insert(p2p_first ? phases.begin() : phases.end(), phase(7, {p2p}, {0x63000}));
    auto result = layout(phases, 0, 1, 0x70000);
    ASSERT_TRUE(result);
    const auto& point = result->rows.at({7});
    EXPECT_EQ(point.program, p2p);
    EXPECT_FALSE(point.setup);
    EXPECT_EQ(point.control_word, 0x63000u);
    for (std::uint32_t id : {0u, 1u}) {
      const auto& multicast = result->rows.at({id});
      EXPECT_NE(multicast.row_address, point.row_address);
      ASSERT_TRUE(multicast.setup);
      EXPECT_EQ(multicast.setup->offsets, Words{8});
      EXPECT_EQ(multicast.setup->values, Words{receive_row(id == 0 ? 0x61000 : 0x62000)[2]});
    }
    EXPECT_EQ(result->rows.at({0}).row_address, result->rows.at({1}).row_address);
    // Five words for the point-to-point row, five for the shared multicast row, one offset, and
    // one value for each of the two multicast phases.
    EXPECT_EQ(result->end, 0x70000u + 4 * (5 + 5 + 1 + 1 + 1));
  }
}

TEST(ExchangeRows, PatchedRowsStayPerPhaseWithTheirTables) {
  auto patched = [](std::uint32_t id) {
    Phase p = phase(id, {send_row(0x60000)});
    p.row_patches[0] = {RowPatch{{send_row(0x60000)[1], send_row(0x60040)[1]}, 1}};
    return p;
  };
  // The two phases have identical rows and patches, so nothing but the phase number in the key
  // keeps them apart.
  std::vector<Phase> phases{patched(0), patched(1)};
  auto result = layout(phases, 0, 1, 0x70000);
  ASSERT_TRUE(result);
  const auto& first = result->rows.at({0});
  const auto& second = result->rows.at({1});
  EXPECT_EQ(first.program, send_row(0x60000));
  EXPECT_FALSE(first.setup);
  EXPECT_EQ(first.patches, (std::vector<ExchangePatch>{{{send_row(0x60000)[1], send_row(0x60040)[1]}, 0x7000C, 1}}));
  // Phase 0 takes three row words and two patch values, 20 bytes in total, so phase 1 starts at
  // 0x70014 and its patch table follows 12 bytes later.
  EXPECT_EQ(second.row_address, 0x70014u);
  EXPECT_EQ(second.patches[0].table_address, 0x70020u);
  EXPECT_EQ(result->end, 0x70028u);
}

TEST(ExchangeRows, MissingRowsAndTableSizes) {
  std::vector<Phase> phases{phase(0, {send_row(0x60000), {ret}, {ret}}), phase(1, {{ret}, {ret}})};
  // Phase 1 lists two tiles while the schedule claims three, so tile 2 fails on that phase
  // although phase 0 has a row for it.
  EXPECT_EQ(vez_base::to_display(layout(phases, 2, 3, 0).error()), "exchange phase has no row for tile 2");
  EXPECT_TRUE(layout(phases, 2, 2, 0));  // beyond the schedule: no row needed
  std::vector<Phase> complete{phase(0, {send_row(0x60000), {ret}}), phase(1, {{ret}, receive_row(0x61000)})};
  // Tile 0 needs 3 + 1 words, tile 1 needs 1 + 5, and tile 2, beyond the schedule, needs one. The
  // largest is six words, or 24 bytes.
  EXPECT_EQ(compact_exchange_table_bytes(std::span<const Phase>(complete), 3, 2), 4u * (1 + 5));
  EXPECT_EQ(compact_exchange_table_bytes(std::span<const Phase>(complete), 0, 2), 0u);
  // Tiles 0 and 1 lay out without error, so tile 2 is the first failure and the one reported.
  EXPECT_EQ(compact_exchange_table_bytes(std::span<const Phase>(phases), 3, 3).error(),
            TileLoweringError(TileLoweringError::MissingExchangeRow{2}));
}

TEST(ExchangeRows, TablesEndWithinExecutableMemory) {
  // The end is exclusive, so a table that stops exactly at 0x80000 still fits.
  EXPECT_EQ(exchange_table_end(0x7FF00, 0x100), 0x80000u);
  EXPECT_EQ(vez_base::to_display(exchange_table_end(0x7FF00, 0x104).error()),
            "exchange rows occupy 0x7ff00..0x80004, beyond executable tile SRAM at 0x80000");
  // The sum is 2^32, which is reported as an overflow rather than wrapping to a small end that
  // would pass the memory check.
  EXPECT_EQ(exchange_table_end(0xFFFFFFF0, 0x10).error(), TileLoweringError(TileLoweringError::Overflow{}));
}

}  // namespace
}  // namespace vez_codegen::tile
