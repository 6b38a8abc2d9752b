/*
 * Turns the exchange phases of a low-level program into per-tile row programs with their timing.
 * The repeat bindings are gathered once, then each phase goes through one pipeline: resolve views
 * to placed transfers, check for read-write overlap, merge neighbours, schedule slots, time them,
 * build the tile programs and finish them. A finished row that sends an iterated repeat argument
 * also gets the send words of the other iterations. Big phases run one after another with all
 * workers inside, small ones side by side with one worker each. Results and log events are held
 * per phase index and handed out in program order, so thread timing does not show.
 */
#include "vez_codegen/exchange/lower_exchanges.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "vez_base/background_release.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/exchange/deferred_events.hpp"
#include "vez_codegen/exchange/pending_transfer.hpp"
#include "vez_codegen/exchange/phase_diagnostics.hpp"
#include "vez_codegen/exchange/slot_schedule.hpp"
#include "vez_codegen/exchange/tile_accesses.hpp"
#include "vez_codegen/exchange/transfer_placement.hpp"
#include "vez_exchange/words.hpp"

namespace vez_codegen::exchange {

using E = ExchangeLoweringError;

namespace {

constexpr std::string_view kTarget = "vez_codegen::exchange";
// Phases with more transfers than this log their preparation and result.
constexpr std::size_t large_phase_transfers = 1000;

// Per iterated repeat argument, the shard bound to it in each iteration.
using RepeatMap = std::map<low::LowShardId, std::vector<low::LowShardId>>;

// An argument has a single entry here, because a row's patches are looked up by source shard
// alone. Two runs may therefore bind the same argument only to equal source lists: {a} and {a}
// share one entry, while {a} and {b} fail before a phase is lowered.
std::expected<RepeatMap, E> repeat_map(const low::LowProgram& program) {
  RepeatMap map;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::RepeatIterated& binding : run.iterated) {
      auto [it, inserted] = map.try_emplace(binding.argument, binding.sources);
      if (!inserted && it->second != binding.sources) return std::unexpected(E::IncompatibleRepeatRows{});
    }
  }
  return map;
}

// Read-only view of what the phases share. It holds references, so the repeat map and the caller's
// arguments must outlive the lowering, and phases running on different threads read it at the same
// time.
struct PhaseInputs {
  const low::LowProgram& program;
  const place::Placement& placement;
  const vez_exchange::Topology& topology;
  const RepeatMap& repeats;
  bool diagnostics;
};

// Pairs the i-th send instruction of a finished program with the i-th entry of `sent`, so `sent`
// must be in the order the sends stand in the row. A transfer whose source is not an iterated
// argument gets no patch.
std::expected<std::vector<ExchangeRowPatch>, E> tile_row_patches(const PhaseInputs& in,
                                                                  const std::vector<std::uint32_t>& program,
                                                                  const std::vector<SentTransfer>& sent) {
  std::vector<std::uint32_t> sends = vez_exchange::sender_instruction_offsets(program);
  // Pairing is by position: with unequal counts a patch would land on another transfer's send
  // word.
  if (sends.size() != sent.size()) return std::unexpected(E::IncompatibleRepeatRows{});
  std::vector<ExchangeRowPatch> patches;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    auto repeat = in.repeats.find(sent[i].source_shard);
    if (repeat == in.repeats.end()) continue;
    std::uint32_t word = program[sends[i]];
    ExchangeRowPatch patch{{}, sends[i]};
    for (low::LowShardId source : repeat->second) {
      std::optional<std::uint32_t> base = in.placement.addresses.find(source);
      if (!base) return std::unexpected(E::UnplacedShard{});
      // Each iteration sends the same part of a different shard: a block at 0x60040 with source
      // offset 16 is read from 0x60050.
      auto address = vez_base::checked_add(*base, sent[i].source_offset);
      if (!address) return std::unexpected(E::Overflow{});
      // A copy of the built word is patched, so everything but the address carries over to each
      // iteration.
      vez_exchange::ExchangeRow row{word};
      if (auto patched = vez_exchange::patch_sender_address(row, *address); !patched) {
        return std::unexpected(E::Exchange{patched.error()});
      }
      patch.values.push_back(row[0]);
    }
    // The row itself was built from the argument's own placement, so the first iteration must
    // reproduce its word exactly. An argument bound to no shards has no first value and is
    // rejected too.
    if (patch.values.empty() || patch.values.front() != word) return std::unexpected(E::IncompatibleRepeatRows{});
    patches.push_back(std::move(patch));
  }
  return patches;
}

// Phases with at least this many destination views are lowered one at a time on all workers;
// smaller ones run side by side, one worker each (a phase of a few thousand views takes a few
// milliseconds, about what starting the threads of its passes costs).
constexpr std::size_t parallel_phase_destinations = 65536;
// A phase with at least this many tile accesses (16 bytes each, twice) frees its index apart.
constexpr std::size_t released_apart_accesses = std::size_t{1} << 20;

// Lowers one phase and returns at the first step that fails. `workers` is the thread count for the
// passes inside the phase, and log output goes to `events`, since this may run on a worker thread.
std::expected<PhysicalExchangePhase, E> lower_phase(const PhaseInputs& in, const low::ExchangePhase& phase,
                                                    std::size_t workers, DeferredEvents& events) {
  const std::uint16_t tile_count = in.program.tile_count;
  auto resolved = resolve_phase(in.program, in.placement.addresses, phase, workers);
  if (!resolved) return std::unexpected(resolved.error());
  // Optional so that the index can be rebuilt in place once merging has changed the transfers.
  std::optional<TileAccesses> accesses;
  accesses.emplace(resolved->transfers, tile_count, workers);
  // Must come before coalescing, which moves the transfers out of `resolved`.
  if (auto checked = check_read_write_overlap(*resolved, *accesses, workers); !checked) {
    return std::unexpected(checked.error());
  }
  const std::size_t resolved_count = resolved->transfers.size();
  std::vector<PendingTransfer> transfers = coalesce_pending_transfers(std::move(resolved->transfers));
  // When nothing merged, the transfers are the ones indexed already.
  if (transfers.size() != resolved_count) accesses.emplace(transfers, tile_count, workers);

  // Counts incoming transfers per tile, a multicast counting once for each of its receivers. The
  // counts must be complete before the next loop asks whether a transfer is its tile's only one.
  std::vector<std::uint32_t> receive_counts(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    for (const TransferReceiver& r : t.receivers) ++receive_counts[r.tile];
  }
  PhysicalExchangePhase result;
  result.phase = phase.id;
  result.control_words.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    // Only a transfer with one receiver, on a tile that receives nothing else, puts its address in
    // the control word. A tile with two incoming transfers, or one reached by a multicast, keeps
    // 0.
    if (t.receivers.size() == 1 && receive_counts[t.receivers[0].tile] == 1) {
      result.control_words[t.receivers[0].tile] = t.receivers[0].address;
    }
  }
  const std::uint64_t identical = maximum_identical_destinations(*accesses, workers);
  // Repeated destinations are reported whatever the phase size, so two transfers are enough for
  // this event if they share tile, address and length.
  if (transfers.size() > large_phase_transfers || identical > 1) {
    events.info(kTarget, "prepared large physical exchange phase",
                {{"phase", phase.id.value},
                 {"transfers", std::uint64_t{transfers.size()}},
                 {"maximum_identical_destinations", identical}});
  }

  std::vector<std::vector<std::uint32_t>> slots = schedule_slots(transfers, *accesses, workers);
  std::optional<PhaseDiagnostics> diagnostics;
  if (in.diagnostics) {
    diagnostics.emplace(tile_count);
    diagnostics->conflict_slots = slots.size();
  }
  // Timing reads the control words and receive counts, so both must be filled in by now.
  auto timed = time_transfers(in.topology, result.control_words, receive_counts, transfers, slots, tile_count,
                              diagnostics ? &*diagnostics : nullptr, workers);
  if (!timed) return std::unexpected(timed.error());
  auto programs = build_programs(in.topology, transfers, *accesses, *timed, workers);
  if (!programs) return std::unexpected(programs.error());
  // Unmapping a large index takes the calling thread tens of milliseconds that the rest of the
  // phase need not wait for.
  if (accesses->size() >= released_apart_accesses) vez_base::release_detached(std::move(*accesses));
  auto& builders = programs->builders;
  result.horizon = timed->horizon;
  if (diagnostics) diagnostics->emit(phase.id, phase.provenance, result.horizon, timed->busy, tile_count, builders, events);

  result.participating.assign(tile_count, false);
  result.rows.resize(tile_count);
  result.horizons.assign(tile_count, 0);
  result.row_patches.resize(tile_count);
  // One slot per tile and kind of failure lets the workers record errors without sharing anything.
  std::vector<std::optional<E>> finish_failures(tile_count);
  std::vector<std::optional<E>> patch_failures(tile_count);
  vez_base::parallel_indices(tile_count, workers, [&](std::size_t, std::size_t tile) {
    std::optional<vez_exchange::PlanProgramBuilder>& builder = builders[tile];
    if (!builder) {
      result.rows[tile] = inactive_exchange_program();
      return;
    }
    // Read before `finish`, which consumes the builder.
    result.horizons[tile] = builder->horizon();
    auto words = std::move(*builder).finish();
    if (!words) {
      finish_failures[tile] = E::Exchange{words.error()};
      return;
    }
    result.rows[tile] = std::move(*words);
    // Patch offsets index the finished words, so this has to follow `finish`.
    auto patches = tile_row_patches(in, result.rows[tile], timed->sent[tile]);
    if (!patches) {
      patch_failures[tile] = patches.error();
      return;
    }
    result.row_patches[tile] = std::move(*patches);
  });
  // Picks the error in a fixed order, not by which thread failed first: a finish failure on tile 5
  // wins over a patch failure on tile 2, and within one kind the lowest tile wins.
  for (const auto* failures : {&finish_failures, &patch_failures}) {
    for (const std::optional<E>& failure : *failures) {
      if (failure) return std::unexpected(*failure);
    }
  }
  // Filled on one thread because neighbouring elements of a `vector<bool>` share storage. The
  // builders were moved from, but their optionals still hold a value, so `has_value` still tells
  // who took part.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) result.participating[tile] = builders[tile].has_value();
  result.activity = std::move(programs->activity);

  if (transfers.size() > large_phase_transfers) {
    std::uint16_t longest = 0;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      // On equal lengths the last tile wins: rows of 4, 7 and 7 words give tile 2.
      if (result.rows[tile].size() >= result.rows[longest].size()) longest = tile;
    }
    std::uint64_t row_words = tile_count == 0 ? 0 : result.rows[longest].size();
    events.info(kTarget, "finished large physical exchange phase",
                {{"phase", phase.id.value},
                 {"tile", longest},
                 {"row_words", row_words},
                 {"horizon", result.horizon}});
  }
  return result;
}

}  // namespace

std::vector<std::uint32_t> inactive_exchange_program() { return {vez_exchange::return_word}; }

std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology,
    bool diagnostics, std::size_t workers) {
  auto repeats = repeat_map(program);
  if (!repeats) return std::unexpected(repeats.error());
  PhaseInputs inputs{program, placement, topology, *repeats, diagnostics};

  // The exchange library logs every row it assembles; one worker keeps those lines in order.
  if (vez_base::log::enabled(vez_base::log::Level::debug, "vez_exchange")) workers = 1;
  const std::size_t count = program.exchange_phases.size();
  // One slot per phase, written by whichever thread lowers it. The outer optional is empty until
  // then; the inner value is the phase or its error.
  std::vector<std::optional<std::expected<PhysicalExchangePhase, E>>> lowered(count);
  std::vector<DeferredEvents> events(count);
  // (destinations, phase) of the phases lowered side by side.
  std::vector<std::pair<std::size_t, std::size_t>> small;
  for (std::size_t p = 0; p < count; ++p) {
    std::size_t destinations = 0;
    for (const low::LogicalExchange& e : program.exchange_phases[p].exchanges) destinations += e.destinations.size();
    // Counts destination views, not transfers: 65,536 views are lowered here at once with all
    // workers, 65,535 wait for the shared pass below.
    if (destinations >= parallel_phase_destinations) {
      lowered[p].emplace(lower_phase(inputs, program.exchange_phases[p], workers, events[p]));
    } else {
      small.emplace_back(destinations, p);
    }
  }
  // Largest first: phases differ in size by orders of magnitude, and one large phase taken last
  // would be lowered alone while the other workers wait. One worker keeps program order, for the
  // exchange library's lines.
  if (workers > 1) std::ranges::stable_sort(small, std::ranges::greater{}, &std::pair<std::size_t, std::size_t>::first);
  // The phases themselves are the parallel work here, so each gets a single worker.
  vez_base::parallel_indices(small.size(), workers, [&](std::size_t, std::size_t i) {
    const std::size_t p = small[i].second;
    lowered[p].emplace(lower_phase(inputs, program.exchange_phases[p], 1, events[p]));
  });

  std::vector<PhysicalExchangePhase> phases;
  phases.reserve(count);
  for (std::size_t p = 0; p < count; ++p) {
    // Events go out before the error check, so a failing phase still logs what it recorded. The
    // first error in program order is returned, even if a later phase failed earlier in time, and
    // the events of later phases are not emitted.
    events[p].emit();
    if (!*lowered[p]) return std::unexpected(lowered[p]->error());
    phases.push_back(std::move(**lowered[p]));
  }
  return phases;
}

std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology,
    bool diagnostics) {
  // Work is split by phase or by tile, so the larger of the two counts is passed.
  return lower_exchanges(program, placement, topology, diagnostics,
                         vez_base::worker_count(std::max<std::size_t>(program.exchange_phases.size(), program.tile_count)));
}

}  // namespace vez_codegen::exchange
