// The compiler stages of one graph workload up to tile-program lowering, as the package builder
// runs them: plan, lower to tiles, plan the kernels, place provisionally, lower the exchanges, size
// the exchange-row tables, place again behind them and lower the exchanges again. For the tests
// and benchmarks of the later stages; included by them only.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovarin/lowered_workload_testing.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/emit/emit.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_codegen/kernel/kernel_build_plan.hpp"
#include "vez_codegen/memory/tile_memory_map.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_codegen/tile/exchange_rows.hpp"
#include "vez_codegen/tile/tile_program_lowering.hpp"
#include "vez_exchange/topology.hpp"

namespace tovarin::testing {

struct TileProgramStages {
  vez_codegen::low::LowProgram low;
  vez_codegen::kernel::KernelBuildPlan kernels;
  vez_codegen::place::Placement placement;
  std::vector<vez_codegen::exchange::PhysicalExchangePhase> phases;
  std::uint32_t row_base = vez_codegen::memory::standard_data_start;
  std::uint32_t exchange_table_bytes = 0;  // the largest tile's table
  std::uint64_t estimated_exchange_rows = 0;  // the planner's row estimate for the whole program
  bool tables_overlap_data = false;        // the tensors did not fit behind the tables
  // Built last: it refers to the members above, so the stages stay where they were made.
  std::unique_ptr<vez_codegen::tile::TileProgramLowering> lowering;
};

template <class E>
[[noreturn]] void stage_failed(std::string_view stage, const E& error) {
  throw std::runtime_error(vez_base::format("{}: {}", stage, error));
}

// `options` follow the workload name on the command line.
inline std::unique_ptr<TileProgramStages> tile_program_stages(const std::string& workload,
                                                              const std::vector<std::string>& options = {}) {
  namespace codegen = vez_codegen;
  auto lowered = lowered_workload(workload, options);

  auto stages = std::make_unique<TileProgramStages>();
  stages->low = std::move(lowered.low);
  stages->estimated_exchange_rows = lowered.planned.peak_memory.exchange_rows;
  auto kernels = codegen::kernel::KernelBuildPlan::from_program(stages->low);
  if (!kernels) stage_failed("plan kernels", kernels.error());
  stages->kernels = std::move(*kernels);

  const vez_exchange::Topology topology = vez_exchange::Topology::k600();
  const std::uint32_t data_end = 0x80000;
  const std::vector<codegen::memory::AddressRange> whole{{stages->row_base, data_end}};
  auto provisional = codegen::place::place_with_standard_ranges(stages->low, whole);
  if (!provisional) stage_failed("provisional placement", provisional.error());
  auto provisional_phases = codegen::exchange::lower_exchanges(stages->low, *provisional, topology, false);
  if (!provisional_phases) stage_failed("provisional exchange lowering", provisional_phases.error());
  const std::uint16_t tiles = vez_exchange::k600_tile_count;
  auto table = codegen::tile::compact_exchange_table_bytes(
      std::span<const codegen::exchange::PhysicalExchangePhase>(*provisional_phases), tiles, stages->low.tile_count);
  if (!table) stage_failed("exchange tables", table.error());
  const auto data_start = vez_base::checked_round_up<std::uint32_t>(stages->row_base + *table, 64);
  if (!data_start || *data_start >= data_end) throw std::runtime_error("exchange tables fill the data window");

  stages->exchange_table_bytes = *table;
  const std::vector<codegen::memory::AddressRange> behind_tables{{*data_start, data_end}};
  auto placement = codegen::place::place_with_standard_ranges(stages->low, behind_tables);
  if (placement) {
    stages->placement = std::move(*placement);
    auto phases = codegen::exchange::lower_exchanges(stages->low, stages->placement, topology, false);
    if (!phases) stage_failed("exchange lowering", phases.error());
    stages->phases = std::move(*phases);
  } else {
    // The tensors do not fit behind the tables: keep the provisional placement and lay the tables
    // over its data. The programs keep their shape; only their memory would collide.
    stages->tables_overlap_data = true;
    stages->placement = std::move(*provisional);
    stages->phases = std::move(*provisional_phases);
  }

  auto lowering = codegen::tile::TileProgramLowering::new_(stages->low, stages->placement, stages->kernels,
                                                           stages->phases, stages->row_base, tiles);
  if (!lowering) stage_failed("tile-program lowering", lowering.error());
  if (!stages->tables_overlap_data && lowering->row_end() > *data_start) throw std::runtime_error("exchange tables outgrew their reservation");
  stages->lowering = std::make_unique<codegen::tile::TileProgramLowering>(std::move(*lowering));
  return stages;
}

// Stand-in link addresses for every routine a tile program can call: the runtime's and every
// planned kernel entry, 16 bytes apart from 0x4C100.
inline vez_codegen::RuntimeSymbols stand_in_symbols(const vez_codegen::kernel::KernelBuildPlan& kernels) {
  namespace routine = vez_codegen::runtime_routine;
  std::vector<std::string> names{std::string(routine::complete),     std::string(routine::worker_barrier),
                                 std::string(routine::patch_row),    std::string(routine::patch_word),
                                 std::string(routine::sample_cycle), std::string(routine::host_run),
                                 std::string(routine::repeat_call),  std::string(routine::copy_u16),
                                 "corvane_static_copy_u32",          "corvane_copy_u64",
                                 "corvane_copy_strided_u64"};
  for (std::string& symbol : kernels.retained_symbols()) names.push_back(std::move(symbol));
  vez_codegen::RuntimeSymbols symbols;
  std::uint32_t address = 0x4C100;
  for (std::string& name : names) {
    if (symbols.emplace(std::move(name), address).second) address += 16;
  }
  return symbols;
}

}  // namespace tovarin::testing
