// The draws of a stress package, in the order that makes it reproducible from its seed: per case
// the group, the copy bit and (for a new plan) the transfers, then per transfer its addresses;
// the compute delays of every tile come last, so that changing only the delay bound changes only
// the delay scalars.
#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>

#include "tovarin/exchange_stress/stress_package.hpp"
#include "tovarin/exchange_stress/stress_random.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_exchange/program_builder.hpp"
#include "vez_exchange/rows.hpp"
#include "vez_exchange/topology.hpp"

namespace tovarin::exchange_stress {

namespace {

template <class T>
using Result = std::expected<T, StressError>;

// Must stay in ascending order, because draw_plan finds the usable part by binary search. The
// leading 1 guarantees at least one usable entry for any accepted max_words.
constexpr std::array<std::uint32_t, 23> word_count_table = {1,   2,   3,   15,  16,  31,   32,   51,
                                                            52,  53,  63,  64,  65,  127,  128,  255,
                                                            256, 511, 512, 1023, 1024, 4095, 4148};
constexpr std::uint32_t tile_data_bytes = tile_data_end - tile_data_start;
constexpr const char* check_symbol = "corvane_static_assert_equal_u32";
constexpr const char* delay_symbol = "corvane_static_worker_delay";

// Holds tiles and a length but no addresses, so a later case can repeat the plan with freshly
// allocated areas.
struct PlannedTransfer {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words;
};
using Plan = std::vector<PlannedTransfer>;

// Two areas on one receiver: where the exchange delivers, and where the tile image already holds
// the right words.
struct Check {
  std::uint32_t received;
  std::uint32_t expected;
  std::uint32_t words;
};

// What a case leaves for the tile programs.
struct ClosedCase {
  // Shared by the programs of the case: each tile's exchange step uses this same address.
  std::uint32_t row_start;
  std::map<std::uint16_t, std::vector<std::uint32_t>> programs;  // tiles that take part
  std::map<std::uint16_t, std::vector<Check>> checks;
};

// Carries the state that runs through the cases: the random stream, the allocators, the images and
// the next free row address. run_case must be called for the cases in order, then tile_programs,
// which reads the closed cases; tile_data empties the images and so comes last.
struct Generator {
  StressRandom random;
  std::uint32_t max_words;
  vez_exchange::Topology topology = vez_exchange::Topology::k600();
  std::array<std::uint32_t, stress_tile_count> next_free;
  // One zero-filled image per tile; byte 0 corresponds to tile_data_start.
  std::vector<std::vector<std::uint8_t>> images;
  std::optional<Plan> latest_plan;
  std::vector<Transfer> transfers;
  std::vector<RowRange> rows;
  std::vector<ClosedCase> cases;
  std::uint32_t row_start = row_region_start;

  Generator(std::uint64_t seed, std::uint32_t max_words)
      : random(seed), max_words(max_words), images(stress_tile_count, std::vector<std::uint8_t>(tile_data_bytes)) {
    next_free.fill(tile_data_start);
  }

  // The bump allocator of the tile data areas, with a random gap of 0 to 32 bytes before every
  // area so that neighbouring areas do not always touch.
  Result<std::uint32_t> allocate(std::uint16_t tile, std::uint32_t bytes) {
    std::uint32_t& free = next_free.at(tile);
    // Draws 0 to 8 words, so a gap is a multiple of four bytes and word alignment is kept.
    const std::uint32_t gap = 4 * random.below32(9);
    auto address = vez_base::checked_add(free, gap);
    if (!address) return std::unexpected(StressError::Kind::AllocationOverflow);
    free = *address;
    auto end = vez_base::checked_add(*address, bytes);
    if (!end) return std::unexpected(StressError::Kind::AllocationOverflow);
    free = *end;
    // The end is exclusive, so an area may finish exactly at tile_data_end.
    if (*end > tile_data_end) return std::unexpected(StressError::DataExhausted{tile});
    return *address;
  }

  // Draws the transfers among the tiles of a group, which must have at least two members so that a
  // sender has someone to send to. A tile may take part in several transfers of one plan.
  Plan draw_plan(const std::vector<std::uint16_t>& group) {
    // Counts the table entries not above max_words. With max_words 60 these are 1 to 53, ten
    // entries, so the index drawn below is 0 to 9.
    const auto eligible = static_cast<std::uint64_t>(
        std::upper_bound(word_count_table.begin(), word_count_table.end(), max_words) - word_count_table.begin());
    Plan plan;
    const std::uint32_t count = 1 + random.quarter();
    for (std::uint32_t n = 0; n < count; ++n) {
      const std::uint16_t sender = group[random.below(group.size())];
      std::vector<std::uint16_t> receivers;
      for (std::uint16_t tile : group) {
        if (tile != sender) receivers.push_back(tile);
      }
      random.shuffle(std::span(receivers));
      // Keeps one to three receivers from the shuffled list, or fewer if the group is small: in a
      // group of two there is just one.
      const std::uint64_t keep = 1 + random.below(3);
      receivers.resize(std::min<std::uint64_t>(receivers.size(), keep));
      // One bit chooses between a length anywhere from 1 to max_words and one from the table.
      const std::uint32_t words =
          random.bit() ? 1 + random.below32(max_words) : word_count_table[random.below(eligible)];
      plan.push_back({sender, std::move(receivers), words});
    }
    return plan;
  }

  // Draws a group, takes a new or repeated plan, adds its transfers one after another and closes
  // the case into a row. An error from any step ends the case at once.
  Result<void> run_case(std::uint32_t c, std::uint32_t case_count) {
    std::vector<std::uint16_t> order(stress_tile_count);
    for (std::uint16_t t = 0; t < stress_tile_count; ++t) order[t] = t;
    random.shuffle(std::span(order));
    // The group is the first 2 to 8 tiles of the shuffled order, so its members are distinct.
    const std::uint64_t size = 2 + random.below(7);
    const bool copy_bit = random.bit();
    // A set bit draws a new plan; a clear one repeats the previous plan, and the new group then
    // goes unused. The group and the bit are drawn either way.
    if (!latest_plan || copy_bit) latest_plan = draw_plan(std::vector<std::uint16_t>(order.begin(), order.begin() + size));
    const Plan plan = *latest_plan;

    // Unsigned multiplication wraps, and an odd factor maps different case numbers to different
    // products, so no two cases share a pattern. Case 0 gives 0x9E3779B9.
    const std::uint32_t pattern = (c * 0x85EBCA6Bu) ^ 0x9E3779B9u;
    std::uint32_t horizon = 0;
    std::map<std::uint16_t, vez_exchange::PlanProgramBuilder> builders;
    std::map<std::uint16_t, std::vector<Check>> checks;
    for (const PlannedTransfer& planned : plan) {
      if (auto ok = add_transfer(c, planned, pattern, horizon, builders, checks); !ok) return ok;
    }
    return close_case(case_count, std::move(builders), std::move(checks));
  }

  // Allocates the areas, routes the transfer, patches addresses into the rows, schedules them and
  // fills the images. `horizon`, `builders` and `checks` belong to the case and grow with each
  // transfer. The allocations draw random gaps, so reordering them changes the addresses a seed
  // produces.
  Result<void> add_transfer(std::uint32_t c, const PlannedTransfer& planned, std::uint32_t pattern,
                            std::uint32_t& horizon, std::map<std::uint16_t, vez_exchange::PlanProgramBuilder>& builders,
                            std::map<std::uint16_t, std::vector<Check>>& checks) {
    // The first transfer starts at cycle 0; a later one starts a cycle after the latest event so
    // far, so a horizon of 120 gives a start of 121.
    const std::uint32_t start = horizon == 0 ? 0 : horizon + 1;
    const std::uint32_t bytes = planned.words * 4;
    auto source = allocate(planned.sender, bytes);
    if (!source) return std::unexpected(source.error());
    std::vector<std::uint32_t> destinations, expected;
    for (std::uint16_t receiver : planned.receivers) {
      auto address = allocate(receiver, bytes);
      if (!address) return std::unexpected(address.error());
      destinations.push_back(*address);
    }
    // A second area per receiver, for the reference copy that the check compares against.
    for (std::uint16_t receiver : planned.receivers) {
      auto address = allocate(receiver, bytes);
      if (!address) return std::unexpected(address.error());
      expected.push_back(*address);
    }

    // The first transfer of a case to one receiver goes point to point; every other one is a
    // multicast, even to a single receiver, since only a row that starts with the phase may take
    // its sender from the receiver's mux word.
    vez_exchange::ExchangeRow sender_row;
    std::vector<vez_exchange::ExchangeRow> receiver_rows;
    if (start == 0 && planned.receivers.size() == 1) {
      auto routed = topology.point_to_point(planned.sender, planned.receivers[0], planned.words);
      if (!routed) return std::unexpected(routed.error());
      auto physical = topology.physical(planned.sender);
      if (!physical) return std::unexpected(physical.error());
      auto receiver = vez_exchange::finalize_point_receiver(routed->receiver_patch_index, routed->receiver, *physical);
      if (!receiver) return std::unexpected(receiver.error());
      sender_row = routed->sender;
      receiver_rows.push_back(*receiver);
    } else {
      auto routed = topology.multicast(planned.sender, planned.receivers, planned.words, 0);
      if (!routed) return std::unexpected(routed.error());
      sender_row = routed->sender;
      receiver_rows = std::move(routed->receivers);
    }
    // Routing was given only tiles and a word count, so the memory addresses are put into the rows
    // here, before the builders take them.
    if (auto ok = vez_exchange::patch_sender_address(sender_row, *source); !ok) return std::unexpected(ok.error());
    for (std::size_t i = 0; i < receiver_rows.size(); ++i) {
      if (auto ok = vez_exchange::patch_receiver_address(receiver_rows[i], destinations[i]); !ok) {
        return std::unexpected(ok.error());
      }
    }

    // Indexing creates the builder on a tile's first use in the case; later transfers add to the
    // same program. Sender and receivers are scheduled at the same start cycle.
    if (auto ok = builders[planned.sender].append_scheduled_row_at(sender_row, start); !ok) {
      return std::unexpected(ok.error());
    }
    for (std::size_t i = 0; i < receiver_rows.size(); ++i) {
      if (auto ok = builders[planned.receivers[i]].append_scheduled_row_at(receiver_rows[i], start); !ok) {
        return std::unexpected(ok.error());
      }
    }
    // Moves the horizon to the latest end among the sender and receiver rows, which may differ in
    // length. From start 121, rows of 40 and 55 cycles give 176, and the next transfer starts at
    // 177.
    auto extend = [&](const vez_exchange::ExchangeRow& row) -> Result<void> {
      auto cycles = vez_exchange::plan_event_cycles(row);
      if (!cycles) return std::unexpected(cycles.error());
      horizon = std::max(horizon, start + *cycles);
      return {};
    };
    if (auto ok = extend(sender_row); !ok) return ok;
    for (const auto& row : receiver_rows) {
      if (auto ok = extend(row); !ok) return ok;
    }

    for (std::uint32_t i = 0; i < planned.words; ++i) {
      // Mixes the word's index, the sender and the case, then each receiver in turn, so the value
      // depends on where the word belongs and not just on its position.
      std::uint32_t h = (i * 0xC2B2AE35u) ^ (static_cast<std::uint32_t>(planned.sender) << 16) ^ pattern;
      for (std::uint16_t receiver : planned.receivers) h = std::rotl(h, 5) ^ receiver;
      store_word(planned.sender, *source + 4 * i, h);
      // The source and the reference copies get the word, but the destination does not: it stays
      // zero in the image, so the check depends on what the exchange delivers.
      for (std::size_t r = 0; r < planned.receivers.size(); ++r) store_word(planned.receivers[r], expected[r] + 4 * i, h);
    }
    for (std::size_t r = 0; r < planned.receivers.size(); ++r) {
      checks[planned.receivers[r]].push_back({destinations[r], expected[r], planned.words});
    }
    // Moves the destinations away, so this must follow the checks that read them.
    transfers.push_back({c, planned.sender, planned.receivers, planned.words, *source, std::move(destinations)});
    return {};
  }

  // Writes the low byte first: 0x11223344 is stored as 44 33 22 11. The address must come from
  // allocate for the same tile, since nothing is range-checked here.
  void store_word(std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
    auto* bytes = images[tile].data() + (address - tile_data_start);
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
  }

  // Finishes the tile programs of a case and reserves one address range for them, sized by the
  // longest program because the tiles share its start.
  Result<void> close_case(std::uint32_t case_count, std::map<std::uint16_t, vez_exchange::PlanProgramBuilder> builders,
                          std::map<std::uint16_t, std::vector<Check>> checks) {
    ClosedCase closed{row_start, {}, std::move(checks)};
    std::size_t longest = 1;  // a tile without a program still runs the return word
    for (auto& [tile, builder] : builders) {
      auto program = std::move(builder).finish();
      if (!program) return std::unexpected(program.error());
      longest = std::max(longest, program->size());
      closed.programs.emplace(tile, std::move(*program));
    }
    auto words = vez_base::narrow<std::uint32_t>(longest);
    if (!words) return std::unexpected(StressError::Kind::Integer);
    // Keeps the byte count below 2^32: 2^30 words of four bytes would wrap to 0.
    if (*words >= (1u << 30)) return std::unexpected(StressError::Kind::RowSizeOverflow);
    // A row at 0x5C000 whose longest program has 16 words ends at 0x5C040, exclusive.
    auto end = vez_base::checked_add(row_start, 4 * *words);
    if (!end) return std::unexpected(StressError::Kind::RowAddressOverflow);
    if (*end > row_region_end) return std::unexpected(StressError::RowRegion{case_count});
    // One row is added per case, so a row's index equals its case number. Transfers store that
    // number, and the failure report matches the two.
    rows.push_back({row_start, *end});
    cases.push_back(std::move(closed));
    row_start = *end;
    return {};
  }

  // Builds a step list for each tile of the topology: per case an exchange, the checks of what the
  // tile received, then a delay. A tile outside a case still gets the exchange and the delay, so
  // the cases stay in step across the lists.
  Result<std::vector<vez_codegen::TileProgram>> tile_programs(std::uint32_t compute_delay) {
    auto count = vez_base::narrow<std::uint16_t>(topology.tile_count());
    if (!count) return std::unexpected(StressError::Kind::Integer);
    // The delays are drawn case by case and tile by tile; the programs are then built per tile.
    std::vector<std::uint32_t> delays(cases.size() * *count);
    // Drawn in sequence before the parallel part, since the random stream is shared state and
    // worker timing would otherwise decide who gets which value. Delays run from 1 to
    // compute_delay.
    for (auto& delay : delays) delay = 1 + random.below32(compute_delay);
    const std::vector<std::uint32_t> inactive = vez_codegen::exchange::inactive_exchange_program();
    std::vector<vez_codegen::TileProgram> programs(*count);
    // Each index writes only its own entry of `programs` and otherwise reads shared data, so the
    // workers need no lock.
    vez_base::parallel_indices(*count, vez_base::worker_count(*count), [&](std::size_t, std::size_t index) {
      const auto t = static_cast<std::uint16_t>(index);
      auto& steps = programs[t].steps;
      programs[t].tile = t;
      for (std::size_t c = 0; c < cases.size(); ++c) {
        const ClosedCase& closed = cases[c];
        auto program = closed.programs.find(t);
        vez_codegen::ExchangeStep exchange;
        // A tile without a program in this case runs the inactive one at the same row address and
        // is marked as not participating.
        exchange.program = program == closed.programs.end() ? inactive : program->second;
        exchange.row_address = closed.row_start;
        exchange.participating = program != closed.programs.end();
        steps.emplace_back(std::move(exchange));
        // Only receivers have checks, and these follow the exchange step that fills the area they
        // read.
        if (auto tile_checks = closed.checks.find(t); tile_checks != closed.checks.end()) {
          for (const Check& check : tile_checks->second) {
            vez_codegen::TileStep::Compute compute;
            compute.symbol = check_symbol;
            compute.operands = {vez_codegen::TileAddress::Absolute{check.received},
                                vez_codegen::TileAddress::Absolute{check.expected}};
            compute.scalars = {check.words};
            compute.output = vez_codegen::TileAddress::Absolute{check.received};
            steps.emplace_back(std::move(compute));
          }
        }
        vez_codegen::TileStep::Compute delay;
        delay.symbol = delay_symbol;
        delay.operands = {vez_codegen::TileAddress::Absolute{tile_data_start}};
        // Delays are stored case by case: with 1000 tiles, tile 5 of case 2 reads entry 2005.
        delay.scalars = {delays[c * *count + t]};
        delay.output = vez_codegen::TileAddress::Absolute{tile_data_start};
        steps.emplace_back(std::move(delay));
      }
    });
    return programs;
  }

  // Collects the images that hold a nonzero byte; tiles with nothing but zeros are left out. The
  // images are moved out, so this can be called once, after the last case.
  std::vector<StressTileData> tile_data() {
    std::vector<StressTileData> data;
    for (std::uint16_t t = 0; t < stress_tile_count; ++t) {
      const auto& image = images[t];
      if (std::any_of(image.begin(), image.end(), [](std::uint8_t b) { return b != 0; })) {
        data.push_back({std::move(images[t]), t});
      }
    }
    return data;
  }
};

}  // namespace

// Rejects limits that would leave the later draws without a valid range: lengths start at 1 and so
// do delays. The largest accepted length is max_exchange_count itself.
std::expected<void, StressError> check_arguments(std::uint32_t cases, std::uint32_t max_words,
                                                 std::uint32_t compute_delay) {
  if (cases == 0) return std::unexpected(StressError::Kind::CasesZero);
  if (max_words < 1 || max_words > vez_exchange::max_exchange_count) {
    return std::unexpected(StressError::Kind::MaxWordsRange);
  }
  if (compute_delay == 0) return std::unexpected(StressError::Kind::ComputeDelayZero);
  return {};
}

// Checks the limits, runs the cases in order and then builds the programs. The first failure is
// returned in place of a partial result.
std::expected<StressCases, StressError> generate_cases(std::uint64_t seed, std::uint32_t cases,
                                                       std::uint32_t max_words, std::uint32_t compute_delay) {
  if (auto ok = check_arguments(cases, max_words, compute_delay); !ok) return std::unexpected(ok.error());
  Generator generator(seed, max_words);
  for (std::uint32_t c = 0; c < cases; ++c) {
    if (auto ok = generator.run_case(c, cases); !ok) return std::unexpected(ok.error());
  }
  auto programs = generator.tile_programs(compute_delay);
  if (!programs) return std::unexpected(programs.error());
  return StressCases{std::move(*programs), generator.tile_data(), std::move(generator.transfers),
                     std::move(generator.rows)};
}

}  // namespace tovarin::exchange_stress
