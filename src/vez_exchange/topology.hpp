// The card's tile topology: the table from logical tile numbers, which every compiler stage
// uses, to the physical tile ids of the exchange fabric, and the assembly of transfers on it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vez_exchange/error.hpp"
#include "vez_exchange/rows.hpp"

namespace vez_exchange {

// Tiles of the K600 card: the length of its logical-to-physical tile table.
inline constexpr std::uint16_t k600_tile_count = 1472;

class Topology {
 public:
  // Fails with ReceiverSet on an empty table or a repeated physical id; ids are not range-checked.
  static std::expected<Topology, ExchangeError> new_(std::vector<std::uint16_t> table);
  static Topology k600();

  std::size_t tile_count() const { return table_.size(); }
  std::span<const std::uint16_t> table() const { return table_; }
  std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const {
    if (logical >= table_.size()) return std::unexpected(ExchangeError::Tile{logical});
    return table_[logical];
  }

  // The rows of a transfer of `count` words from one tile to another (defined in rows.cpp).
  std::expected<PointToPointExchange, ExchangeError> point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                                    std::uint32_t count) const;
  // The rows of one send to several tiles, its first event `schedule_offset` cycles or more from
  // the row start (defined in rows.cpp).
  std::expected<MulticastExchange, ExchangeError> multicast(std::uint16_t sender,
                                                            std::span<const std::uint16_t> receivers,
                                                            std::uint32_t count,
                                                            std::uint32_t schedule_offset) const;
  // The same send's sender row and receive mux words only, with the same checks and errors: its
  // hundreds of receive rows cost far more to assemble than what timing the send needs of them.
  std::expected<MulticastMuxes, ExchangeError> multicast_muxes(std::uint16_t sender,
                                                               std::span<const std::uint16_t> receivers,
                                                               std::uint32_t count,
                                                               std::uint32_t schedule_offset) const;

  friend bool operator==(const Topology&, const Topology&) = default;

 private:
  explicit Topology(std::vector<std::uint16_t> table) : table_(std::move(table)) {}

  std::vector<std::uint16_t> table_;
};

void debug_fmt(std::string& out, const Topology& topology);

}  // namespace vez_exchange
