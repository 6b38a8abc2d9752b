// The rows of one transfer, and the patches that fill in their tiles and addresses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "vez_exchange/error.hpp"
#include "vez_exchange/words.hpp"

namespace vez_exchange {

struct PointToPointExchange {
  ExchangeRow sender;
  // The word of `receiver` that takes the sender's physical id.
  std::uint32_t receiver_patch_index;
  // The receive row before its sender is filled in; finalize_point_receiver completes it.
  std::array<std::uint32_t, row_words - 1> receiver;

  friend bool operator==(const PointToPointExchange&, const PointToPointExchange&) = default;
};

struct MulticastExchange {
  // One row per receiver, in the order the receivers were given.
  std::vector<ExchangeRow> receivers;
  ExchangeRow sender;

  friend bool operator==(const MulticastExchange&, const MulticastExchange&) = default;
};

// What a multicast costs, without its receive rows: its sender row and, per receiver in the order
// the receivers were given, the mux word that opens its receive row (the row's word 1).
struct MulticastMuxes {
  ExchangeRow sender;
  std::vector<std::uint32_t> receivers;
};

void debug_fmt(std::string& out, const PointToPointExchange& exchange);
void debug_fmt(std::string& out, const MulticastExchange& exchange);

// The receive row of a `count`-word transfer (1 to max_exchange_count) on the tile with physical id
// `receiver_physical`, opened by the mux word `mux`, receiving at the PIC address field
// `address_field` (the byte address ÷ 4; 0 takes the phase's control word). The rows of
// point_to_point and multicast are such rows.
ExchangeRow receive_row(std::uint32_t count, std::uint16_t receiver_physical, std::uint32_t mux,
                        std::uint32_t address_field);

// The nine-word receive row with the sender's physical id in the mux word.
std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(
    std::uint32_t patch_index, const std::array<std::uint32_t, row_words - 1>& receiver,
    std::uint16_t sender_physical);

// Sets the source address of the row's first send word. The row changes only on success.
std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t address);

// Sets the receive address of the row's first PIC word. The row changes only on success.
std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row, std::uint32_t address);

}  // namespace vez_exchange
