#include "vez_codegen/exchange/transfer_placement.hpp"

#include <algorithm>

#include "vez_exchange/rows.hpp"

namespace vez_codegen::exchange {

using E = ExchangeLoweringError;
using vez_exchange::ExchangeError;
using vez_exchange::ExchangeRow;

namespace {

std::unexpected<E> exchange_error(ExchangeError error) { return std::unexpected<E>(E::Exchange{error}); }

}  // namespace

std::expected<TransferEnds, ExchangeLoweringError> append_transfer(const vez_exchange::Topology& topology,
                                                                   std::span<const std::uint32_t> control_words,
                                                                   std::span<const std::uint32_t> receive_counts,
                                                                   const PendingTransfer& transfer,
                                                                   std::uint32_t start, std::uint32_t& horizon,
                                                                   TileBuilders& builders) {
  if (transfer.words == 0) return std::unexpected(E::UnalignedPayload{});
  ExchangeRow sender_row;
  std::vector<ExchangeRow> receive_rows;
  const auto& receivers = transfer.receivers;
  bool point_to_point = receivers.size() == 1 && receive_counts[receivers[0].tile] == 1 &&
                        receivers[0].address == control_words[receivers[0].tile];
  if (point_to_point) {
    auto rows = topology.point_to_point(transfer.sender_tile, receivers[0].tile, transfer.words);
    if (!rows) return exchange_error(rows.error());
    auto sender_physical = topology.physical(transfer.sender_tile);
    if (!sender_physical) return exchange_error(sender_physical.error());
    auto receive = vez_exchange::finalize_point_receiver(rows->receiver_patch_index, rows->receiver, *sender_physical);
    if (!receive) return exchange_error(receive.error());
    sender_row = rows->sender;
    receive_rows.push_back(*receive);
  } else {
    std::vector<std::uint16_t> tiles;
    tiles.reserve(receivers.size());
    for (const TransferReceiver& r : receivers) tiles.push_back(r.tile);
    auto rows = topology.multicast(transfer.sender_tile, tiles, transfer.words, 0);
    if (!rows) return exchange_error(rows.error());
    sender_row = rows->sender;
    receive_rows = std::move(rows->receivers);
  }

  if (auto patched = vez_exchange::patch_sender_address(sender_row, transfer.sender_address); !patched) {
    return exchange_error(patched.error());
  }
  if (!point_to_point) {
    for (std::size_t k = 0; k < receivers.size(); ++k) {
      if (auto patched = vez_exchange::patch_receiver_address(receive_rows[k], receivers[k].address); !patched) {
        return exchange_error(patched.error());
      }
    }
  }

  auto append = [&](std::uint16_t tile, const ExchangeRow& row) -> std::expected<std::uint32_t, E> {
    auto& builder = builders[tile];
    if (!builder) builder.emplace();
    if (auto placed = builder->append_scheduled_row_at(row, start); !placed) return exchange_error(placed.error());
    // The row ends where the builder now ends: its append checked that sum for overflow.
    return builder->horizon();
  };
  TransferEnds ends;
  auto sender_end = append(transfer.sender_tile, sender_row);
  if (!sender_end) return std::unexpected(sender_end.error());
  ends.sender = *sender_end;
  ends.transfer = *sender_end;
  ends.receivers.reserve(receivers.size());
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    auto end = append(receivers[k].tile, receive_rows[k]);
    if (!end) return std::unexpected(end.error());
    ends.receivers.push_back(*end);
    ends.transfer = std::max(ends.transfer, *end);
  }
  horizon = std::max(horizon, ends.transfer);
  return ends;
}

}  // namespace vez_codegen::exchange
