/*
 * Plans tile memory twice against a single TileMemoryMap, so that the addresses chosen in the
 * first pass still hold in the second. Reservations go in a fixed order: linked image, fixed
 * areas, profile samples, exchange-row tables, host programs, tile code. The later ones build on
 * addresses the earlier ones returned. The second pass reuses those addresses, recomputes
 * placement, exchange phases, host plan and tile programs, and goes through the check_* functions
 * before images are built. Errors travel as std::expected and stop the build at the first failure,
 * while the shortfall record is filled in along the way so that a failed attempt still reports the
 * sizes it had reached.
 */
#include "vez_codegen/package/package_assembly.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/emit/emit.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_codegen/host/host_plan.hpp"
#include "vez_codegen/memory/tile_memory_map.hpp"
#include "vez_codegen/package/bindings.hpp"
#include "vez_codegen/package/memory_plan.hpp"
#include "vez_codegen/package/parallel_try_map.hpp"
#include "vez_codegen/package/profile_instrumentation.hpp"
#include "vez_codegen/package/runtime_symbols.hpp"
#include "vez_codegen/package/tile_image_assembly.hpp"
#include "vez_codegen/tile/exchange_rows.hpp"
#include "vez_codegen/tile/tile_program_lowering.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_codegen::package {
namespace {

using Phases = std::vector<exchange::PhysicalExchangePhase>;
using DataRanges = std::vector<std::vector<host::DataRange>>;

// Narrows with a range check rather than a cast, so a value that does not fit becomes an Integer
// error: integer<std::uint16_t>(70000) fails instead of wrapping to 4464.
template <class T>
std::expected<T, PackageBuildError> integer(auto value) {
  auto narrowed = vez_base::narrow<T>(value);
  if (!narrowed) return std::unexpected(PackageBuildError::Integer{narrowed.error()});
  return *narrowed;
}

// The three lists that host::plan consumes. They are built once per placement, because the
// bindings are derived from it, and the final set is moved into the package.
struct Bindings {
  std::vector<vez_package::Binding> inputs;
  std::vector<vez_package::Binding> weights;
  std::vector<vez_package::Binding> outputs;
};

// The reserved sample area: its start address and its size in bytes, which is four times the
// sample count. It exists only when profiling is on.
struct ProfileStorage {
  std::uint32_t start = 0;
  std::uint32_t bytes = 0;
};

// Called with the provisional and then the final placement, with the same profile storage both
// times, so the provisional host plan already accounts for the profile outputs. The first group
// that fails ends the collection and its error is returned.
std::expected<Bindings, PackageBuildError> collect_bindings(const low::LowProgram& low,
                                                            const place::Placement& placement,
                                                            const vez_exchange::Topology& topology,
                                                            std::span<const std::uint16_t> physical_to_logical,
                                                            const std::optional<ProfileStorage>& profile) {
  Bindings bindings;
  auto inputs = input_bindings(low, placement, topology);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto weights = weight_bindings(low, placement, topology);
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto outputs = output_bindings(low, placement, topology);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  bindings.inputs = std::move(*inputs);
  bindings.weights = std::move(*weights);
  bindings.outputs = std::move(*outputs);
  // Profile outputs go after the program's own outputs, in the order start cycle, samples, end
  // cycle, so turning profiling on does not shift the positions of the program's outputs.
  if (profile) {
    bindings.outputs.push_back(
        cycle_binding("profile.start-cycle", profile_start_cycle_address, low.tile_count, topology));
    auto samples = profile_binding(low, physical_to_logical, profile->start);
    if (!samples) return std::unexpected(std::move(samples.error()));
    bindings.outputs.push_back(std::move(*samples));
    bindings.outputs.push_back(cycle_binding("profile.end-cycle", profile_end_cycle_address, low.tile_count, topology));
  }
  return bindings;
}

// Every tile's host data arena: what the placement left free on execution tiles, `other` on the
// rest; never above what the loader can load.
DataRanges data_ranges(const place::Placement& placement, const vez_exchange::Topology& execution,
                       std::size_t physical_tiles, const std::vector<host::DataRange>& other) {
  // Each tile starts with the ranges in `other`, and execution tiles are overwritten below. The
  // result is indexed by physical tile, while the placement's free ranges are indexed by logical
  // tile.
  DataRanges ranges(physical_tiles, loadable_ranges(other));
  const auto table = execution.table();
  // Bounded by both lengths: an execution tile for which the placement has no free-range entry
  // keeps `other`.
  for (std::size_t logical = 0; logical < table.size() && logical < placement.free_standard_ranges.size();
       ++logical) {
    ranges[table[logical]] = loadable_ranges(placement.free_standard_ranges[logical]);
  }
  return ranges;
}

// Both passes build their options here, so the provisional code is emitted with the same settings
// as the final code and differs only in its base address.
EmitOptions emit_options(std::uint32_t base, bool profiling) {
  EmitOptions options;
  // Without profiling the sample fields keep their EmitOptions defaults.
  if (profiling) {
    options.start_sample = profile_start_cycle_address;
    options.end_sample = profile_end_cycle_address;
  }
  options.base = base;
  options.invocations = 1;
  return options;
}

// Measures host code as the distance from the base to the plan's code end. The comparison comes
// first because the unsigned subtraction would otherwise wrap to a huge size; with base 4096 and
// end 5120 the result is 1024 bytes.
std::expected<std::uint32_t, PackageBuildError> host_code_size(const host::HostPackagePlan& plan,
                                                               std::uint32_t host_base, std::string_view underflow) {
  if (plan.code_end < host_base) return std::unexpected(invalid(underflow));
  return plan.code_end - host_base;
}

// Objects moved together into one allocation that frees them all when its last holder goes.
template <class... T>
std::shared_ptr<const void> kept(T&&... objects) {
  // The decayed types make the tuple own its elements by value instead of referring to the
  // caller's locals. The shared pointer remembers how to destroy the tuple even though its type is
  // erased to const void.
  return std::make_shared<const std::tuple<std::decay_t<T>...>>(std::forward<T>(objects)...);
}

// One tile's lowered program together with the profile plan produced while instrumenting it. The
// plan is absent when profiling is off.
struct PreparedTile {
  TileProgram program;
  std::optional<vez_package::TileProfilePlan> profile;
};

}  // namespace

// Derives the routines from what the program contains, so an unused feature adds no root. The same
// list serves the shared link and the per-tile image build, which keeps the two consistent.
std::vector<std::string> package_link_roots(const low::LowProgram& low, bool profiling) {
  std::vector<std::string> roots{std::string(runtime_routine::complete)};
  if (!low.exchange_phases.empty()) {
    roots.emplace_back(runtime_routine::worker_barrier);
    roots.emplace_back(runtime_routine::patch_row);
    // Word patching is needed only when exchanges and repeat runs occur together; repeat runs
    // without exchange phases do not add it.
    if (!low.repeat_runs.empty()) roots.emplace_back(runtime_routine::patch_word);
  }
  if (profiling) roots.emplace_back(runtime_routine::sample_cycle);
  if (!low.inputs.empty() || !low.outputs.empty()) {
    roots.emplace_back(runtime_routine::host_run);
    roots.emplace_back(runtime_routine::repeat_call);
  }
  // The first scan stops at the first tile with a local copy. The second runs only if one was
  // found, since the halfword routine matters only beside the other copy routines.
  bool local_copy = false;
  bool halfword_copy = false;
  for (std::uint16_t tile = 0; tile < low.tile_work.size() && !local_copy; ++tile) {
    local_copy = low.tile_has_local_copy(tile);
  }
  for (std::uint16_t tile = 0; tile < low.tile_work.size() && local_copy && !halfword_copy; ++tile) {
    halfword_copy = low.tile_has_halfword_copy(tile);
  }
  if (local_copy) {
    if (halfword_copy) roots.emplace_back(runtime_routine::copy_u16);
    roots.emplace_back("corvane_static_copy_u32");
    roots.emplace_back("corvane_copy_u64");
    roots.emplace_back("corvane_copy_strided_u64");
  }
  return roots;
}

// The reserved size is counted from the same base the final plan was made at. With base 1000 and
// 200 bytes reserved, an end of 1200 passes and 1201 fails with 201 bytes required.
std::expected<void, PackageBuildError> check_host_growth(std::uint32_t host_base, std::uint32_t reserved,
                                                         std::uint32_t final_code_end) {
  // Tested before subtracting, because an end below the base would wrap and be reported as
  // enormous growth.
  if (final_code_end < host_base) return std::unexpected(invalid("host program end precedes its base"));
  const std::uint32_t required = final_code_end - host_base;
  if (required > reserved) {
    return std::unexpected(invalid(vez_base::format(
        "host program grew after tensor placement: reserved {}, requires {} bytes", reserved, required)));
  }
  return {};
}

// Compares exclusive end addresses, so rows that end exactly at the planned end still fit. With no
// planned end there is no reservation to exceed and the check passes.
std::expected<void, PackageBuildError> check_row_growth(std::optional<std::uint32_t> planned_row_end,
                                                        std::uint32_t final_row_end) {
  if (planned_row_end && final_row_end > *planned_row_end) {
    return std::unexpected(invalid("final exchange rows exceeded their planned allocation"));
  }
  return {};
}

// One comparison covers every tile, because the caller passes the largest final code size and the
// reservation was made for the largest provisional one.
std::expected<void, PackageBuildError> check_code_growth(std::uint32_t planned, std::uint32_t largest) {
  if (largest > planned) return std::unexpected(invalid("generated tile code exceeded its planned allocation"));
  return {};
}

// Runs the numbered steps in order, and the order matters: each allocation changes the map that
// the next one searches, and the final pass depends on all of them. Failures unrelated to room
// leave the shortfall kind at None, though sizes measured before the failure may already be filled
// in.
std::expected<AssembledPackage, PackageBuildError> build_package_from_objects(
    const low::LowProgram& low, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::KernelBuildPlan& plan, MemoryShortfall* shortfall) {
  const bool profiling = config.pipeline.profiling;
  // Stands in when the caller passes no shortfall, so the code below can record into `lacked`
  // without testing for null.
  MemoryShortfall unused;
  MemoryShortfall& lacked = shortfall ? *shortfall : unused;
  // Clears anything left from an earlier attempt, since the caller may pass the same object again
  // when it plans anew.
  lacked = {};
  // A support area of `bytes` that did not fit beside what is already taken.
  const auto support_short = [&](const memory::TileMemoryMap& map, std::uint64_t bytes) {
    lacked.kind = MemoryShortfall::Kind::Support;
    // Adds the request to what the map already holds. The growth checks further down pass only the
    // excess, because their original reservation is already counted in the map.
    lacked.support_bytes = standard_window_taken(map) + bytes;
  };
  const auto placement_short = [&](const place::PlacementError& error) {
    if (const auto* short_of = std::get_if<place::PlacementError::OutOfMemory>(&error)) {
      lacked.kind = MemoryShortfall::Kind::Tensors;
      lacked.tensor_bytes = short_of->bytes;
      // What the request lacked, not its whole size: charged in full, a request larger than the
      // standard window takes the whole window from the next plan's tensors, and no plan is left.
      if (lacked.allocation) {
        std::uint64_t largest_free = 0;
        for (const auto& [start, end] : lacked.allocation->free) {
          largest_free = std::max<std::uint64_t>(largest_free, end - start);
        }
        // Only the gap beyond the largest free block is recorded: free blocks of 300 and 500 bytes
        // and a request of 1200 give 700. Saturation gives zero when a block is at least as large
        // as the request.
        lacked.tensor_bytes = vez_base::saturating_sub<std::uint64_t>(short_of->bytes, largest_free);
      }
    } else if (std::holds_alternative<place::PlacementError::UnusableStandardRanges>(error)) {
      lacked.kind = MemoryShortfall::Kind::Support;
    }
  };
  const std::uint16_t tile_count = low.tile_count;

  // 1. The execution tiles, as the card numbers them.
  const vez_exchange::Topology card = vez_exchange::Topology::k600();
  // Takes a prefix of the card's table, so a logical tile has the same physical tile in
  // `execution` and in `card`; the inverse table built in step 11 relies on that. The minimum
  // keeps the copy inside the table if the program asks for more tiles than the card has.
  auto execution_table = std::vector<std::uint16_t>(
      card.table().begin(), card.table().begin() + std::min<std::size_t>(tile_count, card.tile_count()));
  auto execution = vez_exchange::Topology::new_(std::move(execution_table));
  if (!execution) return std::unexpected(PackageBuildError::Exchange{execution.error()});

  // 2-4. The runtime and kernels, parsed once for every link, and linked once for their layout and
  // symbols.
  auto readers = vez_elf::parse_objects(objects);
  if (!readers) return std::unexpected(PackageBuildError::Elf{std::move(readers.error())});
  const std::span<const vez_elf::ElfReader> parsed(*readers);
  const std::vector<std::string> roots = package_link_roots(low, profiling);
  // Only the segments and symbols of this link are used. It passes zeros because the tile code and
  // staging addresses are not known yet; build_tile later receives the same objects, plan and
  // roots along with the real addresses.
  auto shared_link = build_phase("link_runtime", [&]() -> std::expected<vez_elf::LinkedImage, PackageBuildError> {
    auto symbols = runtime_symbols(0, 0, 0);
    if (!symbols) return std::unexpected(std::move(symbols.error()));
    return link_runtime(parsed, std::move(*symbols), plan, roots);
  });
  if (!shared_link) return std::unexpected(std::move(shared_link.error()));
  auto end_of_link = linked_end(shared_link->segments);
  if (!end_of_link) return std::unexpected(std::move(end_of_link.error()));
  const std::uint32_t link_end = *end_of_link;

  // 5. The fixed areas.
  memory::TileMemoryMap map;
  // The linked image goes into the map first, so the areas allocated later are placed around it.
  if (auto reserved = reserve_linked_image(map, shared_link->segments, "linked runtime and kernels"); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  if (auto fixed = reserve_fixed_areas(map); !fixed) return std::unexpected(std::move(fixed.error()));

  // 6-7. The provisional pass over the whole standard window.
  auto provisional = build_phase("plan_exchange_storage", [&]() -> std::expected<place::Placement, PackageBuildError> {
    // The map is not consulted here, so provisional tensors may overlap the linked image or the
    // support areas. These addresses serve only to size things and never reach the package.
    const memory::AddressRange whole[] = {{memory::standard_data_start, executable_end}};
    auto placed = place::place_with_standard_ranges(low, whole, shortfall ? &lacked.allocation : nullptr);
    if (!placed) {
      placement_short(placed.error());
      return std::unexpected(PackageBuildError::Placement{std::move(placed.error())});
    }
    return std::move(*placed);
  });
  if (!provisional) return std::unexpected(std::move(provisional.error()));
  auto provisional_phases = build_phase("lower_exchanges_provisional", [&]() -> std::expected<Phases, PackageBuildError> {
    // Exchange diagnostics stay off in this pass; the final lowering passes the configured setting
    // instead.
    auto lowered = exchange::lower_exchanges(low, *provisional, *execution, false);
    if (!lowered) return std::unexpected(PackageBuildError::ExchangeLowering{std::move(lowered.error())});
    return std::move(*lowered);
  });
  if (!provisional_phases) return std::unexpected(std::move(provisional_phases.error()));

  // 8. The exchange-row tables' size.
  auto physical_tiles = integer<std::uint16_t>(card.tile_count());
  if (!physical_tiles) return std::unexpected(std::move(physical_tiles.error()));
  auto table_bytes = build_phase("size_exchange_tables", [&]() -> std::expected<std::uint32_t, PackageBuildError> {
    // The size comes from the provisional phases, so it is an estimate for the final ones.
    // check_row_growth later confirms that the final rows stayed within it.
    auto sized = tile::compact_exchange_table_bytes(std::span<const exchange::PhysicalExchangePhase>(*provisional_phases),
                                                    *physical_tiles, tile_count);
    if (!sized) return std::unexpected(PackageBuildError::TileLowering{std::move(sized.error())});
    return *sized;
  });
  if (!table_bytes) return std::unexpected(std::move(table_bytes.error()));
  // Recorded as soon as it is known, so that a later failure for room also tells the caller how
  // much of the support area is tables.
  lacked.exchange_table_bytes = *table_bytes;

  // 9. Cycle samples.
  std::optional<ProfileStorage> profile;
  if (profiling) {
    // Sized for the busiest tile, because the sample area has one address on all tiles. If the
    // longest tile has 9 steps and there are 12 exchange phases, the count is 13 and the area is
    // 52 bytes.
    std::size_t steps = 0;
    for (const auto& work : low.tile_work) steps = std::max(steps, profile_step_count(low, work));
    steps = std::max(steps, low.exchange_phases.size());
    auto count = integer<std::uint32_t>(steps + 1);
    if (!count) return std::unexpected(std::move(count.error()));
    // Keeps the multiplication by 4 within 32 bits: a count of 2^30 would give exactly 2^32 and
    // wrap to zero.
    if (*count >= (1u << 30)) return std::unexpected(invalid("profile storage size overflow"));
    auto start = allocate_profile_samples(map, *count * 4);
    if (!start) {
      support_short(map, *count * 4);
      return std::unexpected(std::move(start.error()));
    }
    profile = ProfileStorage{*start, *count * 4};
  }

  // 10. Exchange-row tables.
  std::uint32_t row_base = memory::standard_data_start;
  std::optional<std::uint32_t> planned_row_end;
  if (*table_bytes > 0) {
    auto start = allocate_exchange_tables(map, *table_bytes);
    if (!start) {
      // The padding is charged along with the tables, and the sum is formed in 64 bits so that it
      // cannot wrap.
      support_short(map, std::uint64_t{*table_bytes} + exchange_table_padding);
      return std::unexpected(std::move(start.error()));
    }
    row_base = *start;
    planned_row_end = *start + *table_bytes;
  }

  // 11. Which logical tile each physical tile runs.
  std::vector<std::uint16_t> physical_to_logical(*physical_tiles);
  std::vector<bool> covered(*physical_tiles, false);
  for (std::size_t logical = 0; logical < card.tile_count(); ++logical) {
    const std::uint16_t physical = card.table()[logical];
    if (physical < covered.size()) {
      physical_to_logical[physical] = static_cast<std::uint16_t>(logical);
      covered[physical] = true;
    }
  }
  // An uncovered entry would still hold its initial zero and be mistaken for logical tile 0, so a
  // gap is an error.
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) {
    return std::unexpected(invalid("execution topology does not cover every physical tile"));
  }

  // 12-14. The sizing host plans.
  auto provisional_bindings = collect_bindings(low, *provisional, *execution, physical_to_logical, profile);
  if (!provisional_bindings) return std::unexpected(std::move(provisional_bindings.error()));
  // A candidate base taken without reserving anything, since the size of the host programs is not
  // known until they have been planned once.
  auto first_host_base = next_free_for(map, link_end, 4, "host programs");
  if (!first_host_base) return std::unexpected(std::move(first_host_base.error()));
  std::uint32_t host_base = *first_host_base;
  const DataRanges provisional_ranges =
      data_ranges(*provisional, *execution, *physical_tiles, {{memory::standard_data_start, memory::tile_memory_end}});
  // The first of three host plans. This one yields the code size, the second is made at the
  // reserved base and feeds the tile code sizing, and the third uses the final placement.
  auto sizing_host = host::plan(provisional_bindings->weights, provisional_bindings->inputs,
                                provisional_bindings->outputs, *physical_tiles, host_base, provisional_ranges);
  if (!sizing_host) return std::unexpected(std::move(sizing_host.error()));
  auto host_size = host_code_size(*sizing_host, host_base, "host program size underflow");
  if (!host_size) return std::unexpected(std::move(host_size.error()));
  // With no host code nothing is reserved, and host_base keeps the candidate address.
  if (*host_size > 0) {
    auto start = allocate_host_programs(map, link_end, *host_size);
    if (!start) {
      support_short(map, *host_size);
      return std::unexpected(std::move(start.error()));
    }
    host_base = *start;
  }
  // Planned again because the reservation may have moved the base, and the tile code sized below
  // is emitted against this plan's programs.
  auto provisional_host = host::plan(provisional_bindings->weights, provisional_bindings->inputs,
                                     provisional_bindings->outputs, *physical_tiles, host_base, provisional_ranges);
  if (!provisional_host) return std::unexpected(std::move(provisional_host.error()));

  // 15-19. The largest tile code of the provisional pass.
  const RuntimeSymbols symbols(shared_link->symbols.begin(), shared_link->symbols.end());
  // The provisional phases' tables were sized above.
  auto provisional_lowering = tile::TileProgramLowering::new_(low, *provisional, plan, *provisional_phases, row_base,
                                                              *physical_tiles, *table_bytes);
  if (!provisional_lowering) {
    return std::unexpected(PackageBuildError::TileLowering{std::move(provisional_lowering.error())});
  }
  // Searched from the end of the host programs. As with the host base, this is only a starting
  // point for sizing; the reserved address may differ.
  auto code_base = next_free_for(map, host_base + *host_size, 4, "generated tile programs");
  if (!code_base) return std::unexpected(std::move(code_base.error()));
  // The zero is never read as an address: both uses are inside branches that run only when
  // profiling, and then the storage exists.
  const std::uint32_t sample_start = profile ? profile->start : 0;
  // Lowers, instruments and emits each tile as the final pass does, then keeps only the largest
  // size. All tiles load their code at one address, so tiles needing 800, 1200 and 950 bytes lead
  // to a reservation of 1200.
  auto planned_code = build_phase("size_tile_code", [&]() -> std::expected<std::uint32_t, PackageBuildError> {
    const EmitOptions options = emit_options(*code_base, profiling);
    auto sizes = parallel_try_map(
        physical_to_logical,
        [&](std::size_t physical, std::uint16_t logical) -> std::expected<std::uint32_t, PackageBuildError> {
          auto program = provisional_lowering->lower_tile(logical);
          if (!program) return std::unexpected(PackageBuildError::TileLowering{std::move(program.error())});
          if (profiling) {
            auto position = integer<std::uint32_t>(physical);
            if (!position) return std::unexpected(std::move(position.error()));
            // The returned profile plan is dropped here. The call is made so that the sampling
            // code is part of the program before its size is measured.
            auto instrumented =
                instrument_profile(low, *provisional_phases, logical, *position, *program, sample_start);
            if (!instrumented) return std::unexpected(std::move(instrumented.error()));
          }
          if (physical >= provisional_host->programs.size()) {
            return std::unexpected(invalid("host program missing for a tile"));
          }
          auto code = emit(*program, symbols, provisional_host->programs[physical], options);
          if (!code) return std::unexpected(PackageBuildError::Codegen{std::move(code.error())});
          return integer<std::uint32_t>(code->code.size());
        });
    if (!sizes) return std::unexpected(std::move(sizes.error()));
    // Must come before the maximum is taken, because max_element on an empty vector returns the
    // end iterator, which may not be dereferenced.
    if (sizes->empty()) return std::unexpected(invalid("execution topology has no tiles"));
    return *std::max_element(sizes->begin(), sizes->end());
  });
  if (!planned_code) return std::unexpected(std::move(planned_code.error()));
  lacked.tile_code_bytes = *planned_code;
  std::uint32_t code_address = *code_base;
  if (*planned_code > 0) {
    auto start = allocate_tile_code(map, host_base + *host_size, *planned_code);
    if (!start) {
      support_short(map, *planned_code);
      return std::unexpected(std::move(start.error()));
    }
    code_address = *start;
  }

  // 20. What is left for tensors.
  const std::vector<memory::AddressRange> standard_ranges = standard_tensor_ranges(map);
  // Stored before the final placement, so that if the tensors fail to fit, the caller also learns
  // how much the support areas took.
  lacked.support_bytes = standard_window_taken(map);
  vez_base::log::info(log_target, "allocated package support memory",
                      {{"linked_end", link_end},
                       {"profile_bytes", profile ? profile->bytes : 0u},
                       {"exchange_table_bytes", *table_bytes},
                       {"host_code_bytes", *host_size},
                       {"generated_code_bytes", *planned_code},
                       {"code_address", code_address},
                       {"standard_ranges", vez_base::to_debug(standard_ranges)}});

  // 21-22. The final pass.
  auto placement = build_phase("place_storage", [&]() -> std::expected<place::Placement, PackageBuildError> {
    // Unlike the provisional placement, this one is confined to the ranges the support areas left
    // free, so tensors can land at different addresses and everything derived from them is
    // computed again below.
    auto placed = place::place_with_standard_ranges(low, standard_ranges, shortfall ? &lacked.allocation : nullptr);
    if (!placed) {
      placement_short(placed.error());
      return std::unexpected(PackageBuildError::Placement{std::move(placed.error())});
    }
    return std::move(*placed);
  });
  if (!placement) return std::unexpected(std::move(placement.error()));
  auto phases = build_phase("lower_exchanges", [&]() -> std::expected<Phases, PackageBuildError> {
    auto lowered = exchange::lower_exchanges(low, *placement, *execution, config.pipeline.exchange_diagnostics);
    if (!lowered) return std::unexpected(PackageBuildError::ExchangeLowering{std::move(lowered.error())});
    return std::move(*lowered);
  });
  if (!phases) return std::unexpected(std::move(phases.error()));

  // 23-25. The final host plan, which must fit what was reserved for it.
  auto bindings = collect_bindings(low, *placement, *execution, physical_to_logical, profile);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  // Tiles outside the execution set hold no tensors but have the same support areas, so their host
  // data is limited to the remaining standard ranges plus interleaved memory. The provisional plan
  // used one undivided range because the reservations were not finished.
  std::vector<host::DataRange> other = standard_ranges;
  other.emplace_back(memory::interleaved_start, memory::tile_memory_end);
  auto final_host = host::plan(bindings->weights, bindings->inputs, bindings->outputs, *physical_tiles, host_base,
                               data_ranges(*placement, *execution, *physical_tiles, other));
  if (!final_host) {
    // The host data lives in what the tensors left free: they took too much of some tile.
    lacked.kind = MemoryShortfall::Kind::Tensors;
    // The host planner's error is not examined for a byte count, so one granule is charged as the
    // amount by which the tensors must give way.
    lacked.tensor_bytes = support_area_granule;
    return std::unexpected(std::move(final_host.error()));
  }
  if (auto grown = check_host_growth(host_base, *host_size, final_host->code_end); !grown) {
    // Passes only the excess: with base 1000, 200 bytes reserved and an end of 1260, it is 60. The
    // minimum makes the result zero, not a wrapped number, when the check failed because the end
    // precedes the base.
    support_short(map, final_host->code_end - std::min(final_host->code_end, host_base + *host_size));
    return std::unexpected(std::move(grown.error()));
  }

  // 26. The final lowering, whose rows must fit their tables.
  auto lowering = build_phase("size_exchange_tables", [&]() -> std::expected<tile::TileProgramLowering, PackageBuildError> {
    // Uses the same row_base as the provisional lowering, so its row_end can be compared directly
    // with the planned end. The provisional table size is not passed, since it was measured from
    // different phases.
    auto made = tile::TileProgramLowering::new_(low, *placement, plan, *phases, row_base, *physical_tiles);
    if (!made) return std::unexpected(PackageBuildError::TileLowering{std::move(made.error())});
    return std::move(*made);
  });
  if (!lowering) return std::unexpected(std::move(lowering.error()));
  if (auto grown = check_row_growth(planned_row_end, lowering->row_end()); !grown) {
    // Dereferencing planned_row_end is valid here because check_row_growth fails only when it is
    // set.
    support_short(map, lowering->row_end() - *planned_row_end);
    return std::unexpected(std::move(grown.error()));
  }

  // 27-29. The final tile programs and their code.
  auto prepared = build_phase("prepare_tile_code", [&]() {
    return parallel_try_map(
        physical_to_logical,
        [&](std::size_t physical, std::uint16_t logical) -> std::expected<PreparedTile, PackageBuildError> {
          auto program = lowering->lower_tile(logical);
          if (!program) return std::unexpected(PackageBuildError::TileLowering{std::move(program.error())});
          PreparedTile tile{std::move(*program), std::nullopt};
          if (profiling) {
            auto position = integer<std::uint32_t>(physical);
            if (!position) return std::unexpected(std::move(position.error()));
            auto instrumented = instrument_profile(low, *phases, logical, *position, tile.program, sample_start);
            if (!instrumented) return std::unexpected(std::move(instrumented.error()));
            tile.profile = std::move(*instrumented);
          }
          return tile;
        });
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto generated = build_phase("emit_tile_code", [&]() -> std::expected<std::vector<GeneratedProgram>, PackageBuildError> {
    const EmitOptions options = emit_options(code_address, profiling);
    return parallel_try_map(physical_to_logical,
                            [&](std::size_t physical, std::uint16_t) -> std::expected<GeneratedProgram, PackageBuildError> {
                              // Indexing by physical tile relies on parallel_try_map returning its
                              // results in input order, which the image step below also depends
                              // on.
                              auto code = emit((*prepared)[physical].program, symbols, final_host->programs[physical],
                                               options);
                              if (!code) return std::unexpected(PackageBuildError::Codegen{std::move(code.error())});
                              return std::move(*code);
                            });
  });
  if (!generated) return std::unexpected(std::move(generated.error()));
  std::uint32_t largest_code = 0;
  for (const GeneratedProgram& program : *generated) {
    auto length = integer<std::uint32_t>(program.code.size());
    if (!length) return std::unexpected(std::move(length.error()));
    largest_code = std::max(largest_code, *length);
  }
  // Margins are signed, so an overrun shows as a negative number: 1200 bytes planned against 1210
  // generated logs -10. This comes before the code growth check, so the figures are logged even
  // when that check fails.
  vez_base::log::debug(log_target, "package growth margins",
                       {{"host_code_bytes", static_cast<std::int64_t>(*host_size) -
                                                (static_cast<std::int64_t>(final_host->code_end) - host_base)},
                        {"exchange_row_bytes", planned_row_end ? static_cast<std::int64_t>(*planned_row_end) -
                                                                     static_cast<std::int64_t>(lowering->row_end())
                                                               : std::int64_t{0}},
                        {"generated_code_bytes",
                         static_cast<std::int64_t>(*planned_code) - static_cast<std::int64_t>(largest_code)}});
  if (auto grown = check_code_growth(*planned_code, largest_code); !grown) {
    support_short(map, largest_code - *planned_code);
    return std::unexpected(std::move(grown.error()));
  }

  // 30. Profile plans worth keeping.
  std::vector<vez_package::TileProfilePlan> profile_plans;
  for (PreparedTile& tile : *prepared) {
    // A plan without steps has nothing to report and is dropped. The others are moved out of
    // `prepared`, which is afterwards only held to be freed.
    if (tile.profile && !tile.profile->steps.empty()) profile_plans.push_back(std::move(*tile.profile));
  }

  // 31. One image per physical tile.
  auto images = build_phase("build_tile_images", [&]() -> std::expected<std::vector<vez_package::TileImage>, PackageBuildError> {
    // The context is shared by all tiles and carries addresses that are final by now, while the
    // generated code and host segments are picked per physical tile.
    const TileBuildContext context{parsed, plan, roots, code_address, final_host->staging_address};
    return parallel_try_map(physical_to_logical, [&](std::size_t physical, std::uint16_t logical) {
      return build_tile(static_cast<std::uint32_t>(physical), logical, (*generated)[physical],
                        final_host->segments[physical], context);
    });
  });
  if (!images) return std::unexpected(std::move(images.error()));

  // 32-35. The package.
  vez_package::Application application = vez_package::Application::default_();
  application.tiles = std::move(*images);
  // An estimate that avoids repeated growth of the vector, not a limit. A tile with 2 row entries
  // and 3 host segments contributes 6: one for its code, two for the rows and three for the
  // segments.
  std::size_t regions = shared_link->segments.size();
  for (std::size_t i = 0; i < generated->size(); ++i) regions += 1 + (*generated)[i].rows.size() + final_host->segments[i].size();
  application.debug_regions.reserve(regions);
  if (auto mapped = add_linked_debug_map(application, *shared_link); !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  for (std::size_t i = 0; i < generated->size(); ++i) {
    auto tile = integer<std::uint32_t>(i);
    if (!tile) return std::unexpected(std::move(tile.error()));
    if (auto mapped = add_generated_debug_map(application, *tile, code_address, (*generated)[i]); !mapped) {
      return std::unexpected(std::move(mapped.error()));
    }
    for (const vez_package::Segment& segment : final_host->segments[i]) {
      // Host segments without this flag bit, and those that occupy no memory, get no debug region,
      // so fewer may be added than were reserved for.
      if ((segment.flags & 4) != 0 && segment.memory_size != 0) {
        application.debug_regions.push_back({"host exchange program", *tile, segment.address, segment.memory_size});
      }
    }
  }
  std::sort(application.tiles.begin(), application.tiles.end(),
            [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; });
  // From here on `bindings` is hollow: its vectors belong to the application, and it is passed to
  // the leftovers only to be freed. Code that needs the bindings must run before this point.
  application.inputs = std::move(bindings->inputs);
  application.outputs = std::move(bindings->outputs);
  application.weights = std::move(bindings->weights);
  application.profile_tiles = std::move(profile_plans);
  // Appended last, after the program and profile outputs, so it does not disturb their positions.
  // It describes a single 4-byte word at the completion address.
  application.outputs.push_back({"completion", "u32", {1}, {{0, completion_address, 0, 4}}});
  application.entry_points.push_back({"run", 0, 0});
  application.host_exchange = std::move(final_host->exchange);
  // Runs once every field is filled in, so a package that fails validation is reported as an error
  // and never handed to the caller.
  if (auto valid = application.validate(); !valid) return std::unexpected(PackageBuildError::Package{valid.error()});
  // The placement is moved into its own field, and the intermediate results of both passes go into
  // the leftovers. No local named here may be read after this statement.
  return AssembledPackage{std::move(application), std::move(*placement),
                          kept(std::move(prepared), std::move(generated), std::move(lowering), std::move(phases),
                               std::move(final_host), std::move(bindings), std::move(provisional_lowering),
                               std::move(provisional_phases), std::move(provisional), std::move(provisional_host),
                               std::move(sizing_host), std::move(provisional_bindings), std::move(readers))};
}

}  // namespace vez_codegen::package
