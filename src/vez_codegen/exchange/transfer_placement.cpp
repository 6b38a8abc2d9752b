#include "vez_codegen/exchange/transfer_placement.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "vez_base/checked.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_exchange/rows.hpp"
#include "vez_exchange/timing.hpp"

namespace vez_codegen::exchange {

using E = ExchangeLoweringError;
using vez_exchange::ExchangeError;
using vez_exchange::ExchangeRow;

namespace {

std::unexpected<E> exchange_error(ExchangeError error) { return std::unexpected<E>(E::Exchange{error}); }

// The cycle a row placed at `start` ends: what appending it to a program reports.
std::expected<std::uint32_t, E> row_end(std::uint32_t start, const ExchangeRow& row) {
  auto cycles = vez_exchange::plan_event_cycles(row);
  if (!cycles) return exchange_error(cycles.error());
  auto end = vez_base::checked_add(start, *cycles);
  if (!end) return exchange_error(ExchangeError::Schedule{"exchange row offset overflow"});
  return *end;
}

// The mux advance of a point-to-point receive row: the largest latency on the card.
constexpr std::uint32_t point_to_point_receive_cycle = 112;

}  // namespace

std::expected<TimedPhase, ExchangeLoweringError> time_transfers(
    const vez_exchange::Topology& topology, std::span<const std::uint32_t> control_words,
    std::span<const std::uint32_t> receive_counts, const std::vector<PendingTransfer>& transfers,
    const std::vector<std::vector<std::uint32_t>>& slots, std::uint16_t tile_count,
    PhaseDiagnostics* diagnostics) {
  const std::size_t n = transfers.size();
  TimedPhase timed;
  timed.start.assign(n, 0);
  timed.placement_order.assign(n, 0);
  timed.sender_end.assign(n, 0);
  timed.receiver_ends_at.assign(n, 0);
  timed.sender_rows.resize(n);
  timed.point_to_point.assign(n, false);
  timed.multicast_start.assign(n, 0);
  timed.sent.resize(tile_count);
  timed.busy.assign(tile_count, 0);
  std::size_t pairs = 0;
  for (const PendingTransfer& t : transfers) pairs += t.receivers.size();
  timed.receiver_ends.resize(pairs);
  for (std::size_t i = 0, at = 0; i < n; at += transfers[i].receivers.size(), ++i) timed.receiver_ends_at[i] = at;

  std::vector<std::uint16_t> receiver_tiles;
  std::uint32_t placed = 0;
  for (const std::vector<std::uint32_t>& slot : slots) {
    for (std::uint32_t index : slot) {
      const PendingTransfer& t = transfers[index];
      const auto& receivers = t.receivers;
      timed.placement_order[index] = placed++;
      std::uint16_t blocking = t.sender_tile;
      for (const TransferReceiver& r : receivers) {
        const std::uint32_t busy = timed.busy[r.tile];
        if (busy > timed.busy[blocking] || (busy == timed.busy[blocking] && r.tile < blocking)) blocking = r.tile;
      }
      const std::uint32_t latest = timed.busy[blocking];
      if (latest == 0xFFFFFFFF) return std::unexpected(E::Overflow{});
      const std::uint32_t start = latest == 0 ? 0 : latest + 1;
      if (t.words == 0) return std::unexpected(E::UnalignedPayload{});
      timed.start[index] = start;
      std::uint32_t* ends = timed.receiver_ends.data() + timed.receiver_ends_at[index];

      ExchangeRow& sender_row = timed.sender_rows[index];
      const bool point = receivers.size() == 1 && receive_counts[receivers[0].tile] == 1 &&
                         receivers[0].address == control_words[receivers[0].tile];
      if (point) {
        auto rows = topology.point_to_point(t.sender_tile, receivers[0].tile, t.words);
        if (!rows) return exchange_error(rows.error());
        auto sender_physical = topology.physical(t.sender_tile);
        if (!sender_physical) return exchange_error(sender_physical.error());
        auto receive = vez_exchange::finalize_point_receiver(rows->receiver_patch_index, rows->receiver,
                                                             *sender_physical);
        if (!receive) return exchange_error(receive.error());
        sender_row = rows->sender;
        if (auto patched = vez_exchange::patch_sender_address(sender_row, t.sender_address); !patched) {
          return exchange_error(patched.error());
        }
        auto sender_end = row_end(start, sender_row);
        if (!sender_end) return std::unexpected(sender_end.error());
        auto end = row_end(start, *receive);
        if (!end) return std::unexpected(end.error());
        timed.sender_end[index] = *sender_end;
        ends[0] = *end;
        timed.point_to_point[index] = true;
      } else {
        receiver_tiles.clear();
        for (const TransferReceiver& r : receivers) receiver_tiles.push_back(r.tile);
        auto rows = topology.multicast(t.sender_tile, receiver_tiles, t.words, 0);
        if (!rows) return exchange_error(rows.error());
        sender_row = rows->sender;
        if (auto patched = vez_exchange::patch_sender_address(sender_row, t.sender_address); !patched) {
          return exchange_error(patched.error());
        }
        // The receive rows are rebuilt with their addresses when the programs are built; here
        // only what the address patch would refuse, and their end cycles. A receive row lasts
        // its mux event's t + 1 cycles, then 2 × row + 57 + count (its three middle words).
        for (std::size_t k = 0; k < receivers.size(); ++k) {
          const std::uint32_t address = receivers[k].address;
          if (address % 4 != 0 || address > vez_exchange::max_field_address) {
            return exchange_error(ExchangeError::Address{address});
          }
        }
        auto sender_end = row_end(start, sender_row);
        if (!sender_end) return std::unexpected(sender_end.error());
        timed.sender_end[index] = *sender_end;
        for (std::size_t k = 0; k < receivers.size(); ++k) {
          const ExchangeRow& row = rows->receivers[k];
          const std::uint64_t cycles = std::uint64_t{vez_exchange::word_cost(row[1])} +
                                       2 * (std::uint64_t{topology.table()[receivers[k].tile]} >> 6) + 57 + t.words;
          const std::uint64_t end = start + cycles;
          if (end > 0xFFFFFFFF) return exchange_error(ExchangeError::Schedule{"exchange row offset overflow"});
          ends[k] = static_cast<std::uint32_t>(end);
        }
        // The multicast's sender row opens with a delay of its lead cycles, when there is one.
        const std::uint32_t lead =
            vez_exchange::word_kind(sender_row[1]) == vez_exchange::WordKind::delay ? vez_exchange::word_cost(sender_row[1]) : 0;
        timed.multicast_start[index] = lead;
      }

      std::uint32_t end = timed.sender_end[index];
      for (std::size_t k = 0; k < receivers.size(); ++k) end = std::max(end, ends[k]);
      timed.horizon = std::max(timed.horizon, end);
      timed.sent[t.sender_tile].push_back(SentTransfer{t.source_shard, t.source_offset});
      if (diagnostics) diagnostics->record(t.sender_tile, receivers, t.words, start, end, blocking);
      timed.busy[t.sender_tile] = end;
      for (const TransferReceiver& r : receivers) timed.busy[r.tile] = end;
    }
  }
  return timed;
}

std::expected<TilePrograms, ExchangeLoweringError> build_programs(const vez_exchange::Topology& topology,
                                                                  const std::vector<PendingTransfer>& transfers,
                                                                  const TileAccesses& accesses,
                                                                  const TimedPhase& timed, std::size_t workers) {
  const std::uint16_t tile_count = accesses.tile_count();
  TilePrograms programs;
  programs.builders.resize(tile_count);
  programs.activity.resize(tile_count);
  // Per tile, its first failing append: (placement position, row position in the transfer, error).
  using Failure = std::tuple<std::uint32_t, std::uint32_t, ExchangeError>;
  std::vector<std::optional<Failure>> failures(tile_count);
  vez_base::parallel_indices(tile_count, workers, [&](std::size_t, std::size_t tile) {
    std::span<const TileAccess> of = accesses.of(static_cast<std::uint16_t>(tile));
    if (of.empty()) return;
    std::vector<TileAccess> order(of.begin(), of.end());
    auto placed_before = [&](const TileAccess& a, const TileAccess& b) {
      return timed.placement_order[a.transfer] < timed.placement_order[b.transfer];
    };
    if (!std::ranges::is_sorted(order, placed_before)) std::ranges::sort(order, placed_before);
    const std::uint16_t physical = *topology.physical(static_cast<std::uint16_t>(tile));
    vez_exchange::PlanProgramBuilder& builder = programs.builders[tile].emplace();
    std::vector<ExchangeActivity>& activity = programs.activity[tile];
    activity.reserve(order.size());
    for (const TileAccess& a : order) {
      const PendingTransfer& t = transfers[a.transfer];
      const std::uint32_t start = timed.start[a.transfer];
      ExchangeRow row;
      std::uint32_t end;
      if (!a.write()) {
        row = timed.sender_rows[a.transfer];
        end = timed.sender_end[a.transfer];
      } else {
        const std::uint32_t k = a.position - 1;
        end = timed.receiver_ends[timed.receiver_ends_at[a.transfer] + k];
        const std::uint16_t sender = *topology.physical(t.sender_tile);
        if (timed.point_to_point[a.transfer]) {
          row = vez_exchange::receive_row(t.words, physical,
                                          vez_exchange::xpic_word(point_to_point_receive_cycle, sender), 0);
        } else {
          auto cycle = static_cast<std::uint32_t>(static_cast<std::int64_t>(timed.multicast_start[a.transfer]) +
                                                  vez_exchange::time_to_mux(sender, physical));
          row = vez_exchange::receive_row(t.words, physical, vez_exchange::xpic_word(cycle, sender),
                                          t.receivers[k].address >> 2);
        }
      }
      if (auto appended = builder.append_scheduled_row_at(row, start); !appended) {
        failures[tile] = Failure{timed.placement_order[a.transfer], a.position, appended.error()};
        return;
      }
      // The rows are those timed above, rebuilt: they must end where their timing said.
      if (builder.horizon() != end) throw std::logic_error("exchange row ends off its timing");
      activity.push_back(ExchangeActivity{start, end, a.write() ? ExchangeRole::Receiver : ExchangeRole::Sender});
    }
  });
  std::optional<Failure> first;
  for (const auto& failure : failures) {
    if (failure && (!first || std::tie(std::get<0>(*failure), std::get<1>(*failure)) <
                                  std::tie(std::get<0>(*first), std::get<1>(*first)))) {
      first = failure;
    }
  }
  if (first) return exchange_error(std::get<2>(*first));
  return programs;
}

}  // namespace vez_codegen::exchange
