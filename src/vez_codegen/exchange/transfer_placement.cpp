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

// Words a placed row usually takes in a tile's program, its leading delays included.
constexpr std::size_t words_per_row_estimate = 8;

// The mux advance of a point-to-point receive row: the largest latency on the card.
constexpr std::uint32_t point_to_point_receive_cycle = 112;

}  // namespace

namespace {

// Cycles from the start of a multicast receive row to its end: its mux event's t + 1 cycles, then
// 2 × row + 57 + count (its three middle words).
std::uint64_t multicast_receive_cycles(std::uint32_t mux, std::uint16_t receiver_physical, std::uint32_t words) {
  return std::uint64_t{vez_exchange::word_cost(mux)} + 2 * (std::uint64_t{receiver_physical} >> 6) + 57 + words;
}

// What a transfer's rows cost whatever its start: the sender row addressed, the cycles from the
// start to the end of each row, or the first error assembling them would give.
struct RowCosts {
  std::optional<E> error;
  std::uint32_t sender_cycles = 0;
  std::uint32_t longest_receive = 0;  // the most cycles of any receive row
};

std::expected<std::uint32_t, E> event_cycles(const ExchangeRow& row) {
  auto cycles = vez_exchange::plan_event_cycles(row);
  if (!cycles) return exchange_error(cycles.error());
  return *cycles;
}

// Fills the transfer's sender row, multicast lead and point-to-point flag.
RowCosts cost_rows(const vez_exchange::Topology& topology, std::span<const std::uint32_t> control_words,
                   std::span<const std::uint32_t> receive_counts, const PendingTransfer& t, std::size_t index,
                   TimedPhase& timed, char& point_to_point) {
  RowCosts costs;
  auto fail = [&](std::unexpected<E> error) {
    costs.error = std::move(error.error());
    return costs;
  };
  const auto& receivers = t.receivers;
  ExchangeRow& sender_row = timed.sender_rows[index];
  const bool point = receivers.size() == 1 && receive_counts[receivers[0].tile] == 1 &&
                     receivers[0].address == control_words[receivers[0].tile];
  if (point) {
    auto rows = topology.point_to_point(t.sender_tile, receivers[0].tile, t.words);
    if (!rows) return fail(exchange_error(rows.error()));
    auto sender_physical = topology.physical(t.sender_tile);
    if (!sender_physical) return fail(exchange_error(sender_physical.error()));
    auto receive =
        vez_exchange::finalize_point_receiver(rows->receiver_patch_index, rows->receiver, *sender_physical);
    if (!receive) return fail(exchange_error(receive.error()));
    sender_row = rows->sender;
    if (auto patched = vez_exchange::patch_sender_address(sender_row, t.sender_address); !patched) {
      return fail(exchange_error(patched.error()));
    }
    auto sender_cycles = event_cycles(sender_row);
    if (!sender_cycles) return fail(std::unexpected(sender_cycles.error()));
    auto receive_cycles_of = event_cycles(*receive);
    if (!receive_cycles_of) return fail(std::unexpected(receive_cycles_of.error()));
    costs.sender_cycles = *sender_cycles;
    costs.longest_receive = *receive_cycles_of;
    point_to_point = 1;
    return costs;
  }
  std::vector<std::uint16_t> receiver_tiles;
  receiver_tiles.reserve(receivers.size());
  for (const TransferReceiver& r : receivers) receiver_tiles.push_back(r.tile);
  auto rows = topology.multicast_muxes(t.sender_tile, receiver_tiles, t.words, 0);
  if (!rows) return fail(exchange_error(rows.error()));
  sender_row = rows->sender;
  if (auto patched = vez_exchange::patch_sender_address(sender_row, t.sender_address); !patched) {
    return fail(exchange_error(patched.error()));
  }
  // The receive rows are rebuilt with their addresses when the programs are built; here only what
  // the address patch would refuse, and their cycles.
  for (const TransferReceiver& r : receivers) {
    if (r.address % 4 != 0 || r.address > vez_exchange::max_field_address) {
      return fail(exchange_error(ExchangeError::Address{r.address}));
    }
  }
  auto sender_cycles = event_cycles(sender_row);
  if (!sender_cycles) return fail(std::unexpected(sender_cycles.error()));
  costs.sender_cycles = *sender_cycles;
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    const std::uint64_t cycles =
        multicast_receive_cycles(rows->receivers[k], topology.table()[receivers[k].tile], t.words);
    // No start makes a row this long end within 32 bits.
    if (cycles > 0xFFFFFFFF) return fail(exchange_error(ExchangeError::Schedule{"exchange row offset overflow"}));
    costs.longest_receive = std::max(costs.longest_receive, static_cast<std::uint32_t>(cycles));
  }
  // The multicast's sender row opens with a delay of its lead cycles, when there is one.
  timed.multicast_start[index] =
      vez_exchange::word_kind(sender_row[1]) == vez_exchange::WordKind::delay ? vez_exchange::word_cost(sender_row[1]) : 0;
  return costs;
}

}  // namespace

std::expected<TimedPhase, ExchangeLoweringError> time_transfers(
    const vez_exchange::Topology& topology, std::span<const std::uint32_t> control_words,
    std::span<const std::uint32_t> receive_counts, const std::vector<PendingTransfer>& transfers,
    const std::vector<std::vector<std::uint32_t>>& slots, std::uint16_t tile_count,
    PhaseDiagnostics* diagnostics, std::size_t workers) {
  const std::size_t n = transfers.size();
  TimedPhase timed;
  timed.start.assign(n, 0);
  timed.placement_order.assign(n, 0);
  timed.sender_end.assign(n, 0);
  timed.end.assign(n, 0);
  timed.sender_rows.resize(n);
  timed.point_to_point.assign(n, false);
  timed.multicast_start.assign(n, 0);
  timed.sent.resize(tile_count);
  timed.busy.assign(tile_count, 0);

  // The rows do not depend on the start, so they are assembled on all workers first. The
  // point-to-point flags are gathered apart: the bits of a std::vector<bool> cannot be written from
  // several threads.
  std::vector<RowCosts> costs(n);
  std::vector<char> point(n, 0);
  vez_base::parallel_indices(n, workers, [&](std::size_t, std::size_t index) {
    const PendingTransfer& t = transfers[index];
    if (t.words == 0) return;  // refused when the walk reaches it
    costs[index] = cost_rows(topology, control_words, receive_counts, t, index, timed, point[index]);
  });
  for (std::size_t i = 0; i < n; ++i) timed.point_to_point[i] = point[i] != 0;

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
      if (costs[index].error) return std::unexpected(*costs[index].error);
      timed.start[index] = start;
      const std::uint64_t sender_end = std::uint64_t{start} + costs[index].sender_cycles;
      const std::uint64_t end = std::max(sender_end, std::uint64_t{start} + costs[index].longest_receive);
      if (end > 0xFFFFFFFF) return exchange_error(ExchangeError::Schedule{"exchange row offset overflow"});
      timed.sender_end[index] = static_cast<std::uint32_t>(sender_end);
      timed.end[index] = static_cast<std::uint32_t>(end);
      timed.horizon = std::max(timed.horizon, static_cast<std::uint32_t>(end));
      timed.sent[t.sender_tile].push_back(SentTransfer{t.source_shard, t.source_offset});
      if (diagnostics) diagnostics->record(t.sender_tile, receivers, t.words, start, static_cast<std::uint32_t>(end), blocking);
      timed.busy[t.sender_tile] = static_cast<std::uint32_t>(end);
      for (const TransferReceiver& r : receivers) timed.busy[r.tile] = static_cast<std::uint32_t>(end);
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
  std::vector<std::vector<TileAccess>> orders(std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(tile_count, 1)));
  vez_base::parallel_indices(tile_count, workers, [&](std::size_t worker, std::size_t tile) {
    std::span<const TileAccess> of = accesses.of(static_cast<std::uint16_t>(tile));
    if (of.empty()) return;
    std::vector<TileAccess>& order = orders[worker];
    order.assign(of.begin(), of.end());
    auto placed_before = [&](const TileAccess& a, const TileAccess& b) {
      return timed.placement_order[a.transfer] < timed.placement_order[b.transfer];
    };
    if (!std::ranges::is_sorted(order, placed_before)) std::ranges::sort(order, placed_before);
    const std::uint16_t physical = *topology.physical(static_cast<std::uint16_t>(tile));
    // Built here and moved into place at the end: neighbouring tiles' builders share cache lines,
    // and their ends move with every word.
    vez_exchange::PlanProgramBuilder builder;
    builder.reserve(words_per_row_estimate * order.size() + 1);
    std::vector<ExchangeActivity> activity;
    activity.reserve(order.size());
    for (const TileAccess& a : order) {
      const PendingTransfer& t = transfers[a.transfer];
      const std::uint32_t start = timed.start[a.transfer];
      ExchangeRow row;
      std::uint64_t end;
      if (!a.write()) {
        row = timed.sender_rows[a.transfer];
        end = timed.sender_end[a.transfer];
      } else {
        const std::uint16_t sender = *topology.physical(t.sender_tile);
        if (timed.point_to_point[a.transfer]) {
          row = vez_exchange::receive_row(a.words, physical,
                                          vez_exchange::xpic_word(point_to_point_receive_cycle, sender), 0);
          auto cycles = vez_exchange::plan_event_cycles(row);
          if (!cycles) throw std::logic_error("point-to-point receive row has no timing");
          end = std::uint64_t{start} + *cycles;
        } else {
          auto cycle = static_cast<std::uint32_t>(static_cast<std::int64_t>(timed.multicast_start[a.transfer]) +
                                                  vez_exchange::time_to_mux(sender, physical));
          row = vez_exchange::receive_row(a.words, physical, vez_exchange::xpic_word(cycle, sender), a.address >> 2);
          end = std::uint64_t{start} + multicast_receive_cycles(row[1], physical, a.words);
        }
      }
      if (auto appended = builder.append_scheduled_row_at(row, start); !appended) {
        failures[tile] = Failure{timed.placement_order[a.transfer], a.position, appended.error()};
        programs.builders[tile] = std::move(builder);
        programs.activity[tile] = std::move(activity);
        return;
      }
      // The rows are those timed above, rebuilt: they must end where their timing said, by the end
      // of their transfer.
      if (builder.horizon() != end || end > timed.end[a.transfer]) {
        throw std::logic_error("exchange row ends off its timing");
      }
      activity.push_back(ExchangeActivity{start, static_cast<std::uint32_t>(end),
                                          a.write() ? ExchangeRole::Receiver : ExchangeRole::Sender});
    }
    programs.builders[tile] = std::move(builder);
    programs.activity[tile] = std::move(activity);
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
