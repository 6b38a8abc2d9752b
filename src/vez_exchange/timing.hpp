// Exchange timing between two tiles, from their physical ids.
//
// A physical id holds bit 0, bit 1, a 4-bit column in bits 2..5 (bit 5 splits the columns into
// two halves) and a row from bit 6 up, of which the timing reads five bits.
#pragma once

#include <cstdint>

namespace vez_exchange {

namespace detail {

struct TilePosition {
  std::int32_t column;
  std::int32_t bit0;
  std::int32_t bit1;
  std::int32_t row;
  constexpr explicit TilePosition(std::uint16_t id)
      : column((id >> 2) & 15), bit0(id & 1), bit1((id >> 1) & 1), row((id >> 6) & 31) {}
};

// Columns mirror around the middle of the card.
constexpr std::int32_t fold(std::int32_t column) { return column < 8 ? column : 15 - column; }
constexpr std::int32_t half(std::int32_t column) { return column >> 3; }

// The signed horizontal hop count whose sign gives the direction of a single-receiver send.
constexpr std::int32_t hops(TilePosition s, TilePosition r) {
  std::int32_t base = r.bit1 == 0 ? (half(r.column) == r.bit0 ? 1 : 5) : (half(r.column) == r.bit0 ? 2 : 4);
  return base + 6 * (fold(r.column) - fold(s.column) - (s.bit0 ^ half(s.column)));
}

}  // namespace detail

// Cycles from the sender's send event to the receiver's mux event; may be negative. On the K600
// it lies in -78..=112 for every pair of distinct tiles.
constexpr std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  using namespace detail;
  TilePosition s(sender);
  TilePosition r(receiver);
  std::int32_t h = hops(s, r);
  std::int32_t wrap = half(s.column) == half(r.column) ? (s.column & 7) + 1 : 16 - (s.column & 7);
  std::int32_t distance = h < 0 ? -h : h;
  return (s.column & 8) - r.column + wrap + 4 * (fold(s.column) - fold(r.column)) + 2 * (s.row - r.row) +
         distance - 31;
}

// The direction field (1 or 2) of a send to a single receiver.
constexpr std::uint32_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return detail::hops(detail::TilePosition(sender), detail::TilePosition(receiver)) > 0 ? 1 : 2;
}

}  // namespace vez_exchange
