/*
 * Runs tile lowering from end to end: it makes the state, lowers the whole program as one region,
 * then gathers the result. Input, output and value records are built from the state's shard lists,
 * after which the record tables are moved into the program. The first error ends the run and is
 * returned, so a caller gets a complete program or none.
 */
#include "vez_codegen/low/lower_to_tiles.hpp"

#include "vez_base/log.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {

namespace {

constexpr std::string_view kTarget = "vez_codegen::low";

// Copies the shard ids out of the state, so the record does not depend on the state's lifetime. A
// value without shards gives `UnknownValue`.
Lowered<LowValue> value_of(const LoweringState& state, mid::MidValueId value) {
  auto shards = state.shards_of(value);
  if (!shards) return std::unexpected(shards.error());
  return LowValue{{shards->begin(), shards->end()}, value};
}

}  // namespace

std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& mid,
                                                           const mid::PipelineConfig& config) {
  return lower_to_tiles(mid, config, vez_base::worker_count(config.tile_count));
}

std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& mid, const mid::PipelineConfig& config,
                                                           std::size_t workers) {
  vez_base::log::Span span(vez_base::log::Level::info, kTarget, "vez_codegen.low.lower_to_tiles",
                           {{"tile_count", config.tile_count},
                            {"operations", mid.operations.size()},
                            {"profiling", config.profiling}});
  // Checked before the state is made, so sharding never sees a group of zero tiles.
  if (config.tile_count == 0) return std::unexpected(LowLoweringError::EmptyTileGroup{});
  auto state = LoweringState::make(mid, config.tile_count, workers);
  if (!state) return std::unexpected(state.error());
  // The mid outputs are passed as the region's results, so a repeat in the region can tell which
  // values are still read after it.
  auto work = state->lower_region(mid.operations, mid.outputs, config.diagnostic);
  if (!work) return std::unexpected(work.error());

  LowProgram program;
  for (const mid::MidInput& input : mid.inputs) {
    auto value = value_of(*state, input.value);
    if (!value) return std::unexpected(value.error());
    program.inputs.push_back(LowInput{input.name, std::move(value->shards), input.value, input.automatic, input.role});
  }
  for (mid::MidValueId output : mid.outputs) {
    auto value = value_of(*state, output);
    if (!value) return std::unexpected(value.error());
    program.outputs.push_back(std::move(*value));
  }
  // Walking by index gives value order. Values without shards are left out here, whereas an input
  // or output without shards is an error above.
  for (std::uint32_t v = 0; v < state->value_shards.size(); ++v) {
    if (!state->value_shards[v].empty()) program.values.push_back(LowValue{state->value_shards[v], mid::MidValueId{v}});
  }
  // Logged before the moves below, which take the shards and phases whose sizes it reads.
  vez_base::log::info(kTarget, "built logical tile schedule",
                      {{"shards", state->shards.size()}, {"exchange_phases", state->phases.size()}});
  // Moving hands over the tables without copying them. Ids are positions in these tables, so the
  // tables must keep their order for the work lists to stay valid.
  program.shards = std::move(state->shards);
  program.exchange_phases = std::move(state->phases);
  program.tile_work = std::move(*work);
  program.kernel_runs = std::move(state->kernel_runs);
  program.local_copies = std::move(state->local_copies);
  program.repeat_runs = std::move(state->repeat_runs);
  program.tile_count = config.tile_count;
  return program;
}

}  // namespace vez_codegen::low
