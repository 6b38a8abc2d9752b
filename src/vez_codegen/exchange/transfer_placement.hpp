// The rows of one scheduled transfer, assembled on the card topology and placed at their start
// cycle in the programs of the transfer's tiles.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vez_codegen/exchange/exchange_lowering_error.hpp"
#include "vez_codegen/exchange/pending_transfer.hpp"
#include "vez_exchange/program_builder.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_codegen::exchange {

// Per tile (index = logical tile), its program under construction; none before its first row.
using TileBuilders = std::vector<std::optional<vez_exchange::PlanProgramBuilder>>;

struct TransferEnds {
  std::vector<std::uint32_t> receivers;  // each receiver's row end, in receiver order
  std::uint32_t transfer = 0;  // the largest end of all the transfer's rows
  std::uint32_t sender = 0;
};

// A transfer goes point to point when it has one receiver, that tile receives nothing else in the
// phase and the receive address is the tile's control word; otherwise it is a multicast.
std::expected<TransferEnds, ExchangeLoweringError> append_transfer(const vez_exchange::Topology& topology,
                                                                   std::span<const std::uint32_t> control_words,
                                                                   std::span<const std::uint32_t> receive_counts,
                                                                   const PendingTransfer& transfer,
                                                                   std::uint32_t start, std::uint32_t& horizon,
                                                                   TileBuilders& builders);

}  // namespace vez_codegen::exchange
