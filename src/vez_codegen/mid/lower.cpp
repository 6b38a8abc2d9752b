/*
 * Plans a compute graph into a mid-level program. The graph inputs first receive value ids and
 * formats, then lower_operations chooses plans for the operations while sharing the value map and
 * the lowering state, and finally the outputs are resolved and cycles and peak memory are summed
 * up. The candidate list may be widened beforehand with tile counts that suit the graph's
 * dimensions. The steps depend on this order: ids index the value table, and outputs can only be
 * found once the operations are lowered. The first failure is returned and no partial program is
 * produced.
 */
#include "vez_codegen/mid/lower.hpp"

#include <algorithm>
#include <set>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/cost/memoized_cost_model.hpp"
#include "vez_codegen/estimate/region_peak_memory.hpp"
#include "vez_codegen/mid/beam_search.hpp"
#include "vez_codegen/mid/operator_candidates.hpp"

namespace vez_codegen::mid {
namespace {

using vez_base::log::Level;

constexpr std::string_view log_target = "vez_codegen::mid";

// Rows split over every tile until a consumer fixes the layout.
Layout automatic_input_layout(std::uint16_t tiles) {
  // Partitions equal the tile count with one replica, so the tiling accounts for every tile. A
  // block of 1 needs no padding. FromEnd(2) exists only for shapes of rank 2 or more.
  return Layout{ElementOrder::RowMajor,
                TensorTiling{tiles, 1, {AxisTiling{TensorAxis::FromEnd(2), tiles, 1, Padding::Reject, std::nullopt}}},
                MemoryClass::Vez21Standard};
}

void log_selected_operations(const MidGraph& program) {
  // Leaves before any text is built, since each operation below formats several strings.
  if (!vez_base::log::enabled(Level::debug, log_target)) return;
  auto formats = [&](const std::vector<MidValueId>& ids) {
    std::vector<TensorFormat> list;
    for (MidValueId id : ids) list.push_back(program.values.at(id.value).tensor_type.format);
    return vez_base::to_debug(list);
  };
  for (std::size_t index = 0; index < program.operations.size(); ++index) {
    const MidOperation& op = program.operations[index];
    std::optional<OperatorDispatch> dispatch;
    if (op.operator_plan) dispatch = op.operator_plan->dispatch;
    const std::string kind = vez_base::to_debug(op.kind);
    const std::string inputs = formats(op.inputs);
    const std::string results = formats(op.results);
    const std::string dispatch_text = vez_base::to_debug(dispatch);
    const std::string memory = vez_base::to_debug(op.memory);
    std::vector<vez_base::log::Field> fields{{"index", index}};
    // The field is left out, and not logged as empty, for an operation without a source.
    if (op.source) fields.emplace_back("source", op.source->value);
    fields.insert(fields.end(), {{"kind", kind},
                                 {"input_formats", inputs},
                                 {"output_formats", results},
                                 {"dispatch", dispatch_text},
                                 {"estimated_cycles", op.estimated_cycles},
                                 {"memory", memory}});
    vez_base::log::event(vez_base::log::Level::debug, log_target, "selected mid operation", fields);
  }
}

}  // namespace

std::vector<std::uint16_t> shape_aware_tile_counts(const graph::ComputeGraph& graph, std::uint16_t tile_count) {
  const std::uint32_t t = tile_count;
  // Half rounded up: 7 tiles give 4, and 1472 give 736.
  const std::uint32_t half = t - t / 2;
  // The set drops repeats from dimensions that lead to the same count, and gives the ascending
  // order of the result.
  std::set<std::uint16_t> counts;
  for (const auto& [value, shape] : graph.shapes) {
    for (std::uint32_t d : shape.dimensions) {
      // A dimension of 0 would divide by zero below, 1 would give back the full count, and one
      // above the tile count has no nonzero multiple that fits.
      if (d < 2 || d > 65'535 || d > t) continue;
      // For 1472 tiles and a dimension of 100, 1472 % 100 is 72, so 1400 is kept. A dimension of
      // 64 divides 1472 evenly and gives the full count, which the next line leaves out.
      const std::uint32_t f = t - t % d;
      if (half <= f && f < t) counts.insert(static_cast<std::uint16_t>(f));
    }
  }
  return {counts.begin(), counts.end()};
}

PipelineConfig planning_config(const graph::ComputeGraph& graph, const PipelineConfig& config) {
  // A candidate list that differs from the defaults counts as the caller's own choice and is
  // returned as it is.
  if (!config.shape_aware_tile_counts || config.candidates != default_operator_candidates(config.tile_count)) {
    return config;
  }
  PipelineConfig widened = config;
  for (std::uint16_t count : shape_aware_tile_counts(graph, config.tile_count)) {
    std::vector<OperatorCandidate> more = operator_candidates_for_tile_count(count);
    widened.candidates.insert(widened.candidates.end(), std::make_move_iterator(more.begin()),
                              std::make_move_iterator(more.end()));
  }
  // Runs after all the counts were appended, so repeats between the sets of different counts go as
  // well.
  remove_duplicate_candidates(widened.candidates);
  return widened;
}

std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph, const PipelineConfig& config,
                                             const cost::Vez21CostModel& cost_model) {
  vez_base::log::Span span(Level::info, log_target, "vez_codegen.mid.lower",
                           {{"tile_count", config.tile_count}, {"operations", graph.operations.size()}});
  const std::uint16_t tiles = config.tile_count;
  // Checked before any planning, so the steps below can rely on a nonzero tile count.
  if (tiles == 0) return std::unexpected(LoweringError::EmptyTileGroup{});

  // Only the candidates gain other tile counts; the cost model and the automatic input layouts
  // keep the configured one.
  const PipelineConfig planning = planning_config(graph, config);
  LoweringState state;
  cost::MemoizedCostModel cost(cost_model, tiles);
  ValueMap value_map;
  std::vector<MidInput> inputs;

  for (std::size_t k = 0; k < graph.inputs.size(); ++k) {
    const graph::GraphInput& input = graph.inputs[k];
    // The id doubles as the index into state.values, which holds because the state starts empty
    // and each pass appends exactly one value. Later lookups by id rely on it.
    const MidValueId id{static_cast<std::uint32_t>(k)};
    TensorFormat format;
    bool automatic = false;
    // A fixed format wins when a value is listed both as fixed and as automatic. A value in
    // neither map ends the lowering.
    if (const auto fixed = planning.input_formats.find(input.value); fixed != planning.input_formats.end()) {
      format = fixed->second;
    } else if (const auto precision = planning.automatic_inputs.find(input.value);
               precision != planning.automatic_inputs.end()) {
      format = TensorFormat{precision->second, automatic_input_layout(tiles)};
      automatic = true;
    } else {
      return std::unexpected(LoweringError::MissingInputType{input.value});
    }
    state.values.push_back(MidValue{TensorType{input.shape, std::move(format)}, id, input.value, id});
    if (input.role == graph::GraphInputRole::Parameter) state.parameter_values.insert(id);
    if (automatic) state.automatic_inputs.insert(id);
    value_map.insert_or_assign(input.value, id);
    inputs.push_back(MidInput{input.name, id, input.role, automatic});
  }

  auto operations = lower_operations(graph.operations, graph.outputs, value_map, graph.shapes, graph, planning, cost,
                                     state, RegionPlanningConstraints{});
  if (!operations) return std::unexpected(std::move(operations.error()));

  std::vector<MidValueId> outputs;
  // Looked up after lowering, when the map also holds results of operations. An output that is
  // itself a graph input is found through its entry from the loop above.
  for (graph::ValueId output : graph.outputs) {
    const auto mapped = value_map.find(output);
    if (mapped == value_map.end()) return std::unexpected(LoweringError::UnknownValue{output});
    outputs.push_back(mapped->second);
  }

  std::uint64_t estimated_cycles = 0;
  std::set<std::uint16_t> active_tile_counts;
  for (const MidOperation& op : *operations) {
    // Saturates at the maximum, so an enormous estimate cannot wrap round and look cheap.
    estimated_cycles = vez_base::saturating_add(estimated_cycles, op.estimated_cycles);
    // The count is taken from the first result alone, and an operation without results adds none.
    if (!op.results.empty()) {
      active_tile_counts.insert(state.values.at(op.results[0].value).tensor_type.format.layout.tiling.tile_count);
    }
  }
  std::vector<MidValueId> input_values;
  for (const MidInput& input : inputs) input_values.push_back(input.value);
  // Must come before the program is built, because the operations, outputs and values it reads are
  // moved away there.
  const MemoryPeaks peak_memory =
      estimate::region_peak_memory_with_multiplicity(input_values, *operations, outputs, state.values, {});

  MidGraph program{std::move(inputs), std::move(state.values), std::move(*operations), std::move(outputs),
                   estimated_cycles,  peak_memory};
  vez_base::log::info(log_target, "selected operator plans",
                      {{"values", program.values.size()},
                       {"operations", program.operations.size()},
                       {"estimated_cycles", estimated_cycles},
                       {"exchange_row_bytes", peak_memory.exchange_rows},
                       {"peak_standard_bytes", peak_memory.standard},
                       {"peak_interleaved_bytes", peak_memory.interleaved},
                       {"peak_total_bytes", peak_memory.total},
                       {"maximum_standard_allocation_bytes", peak_memory.maximum_standard_allocation},
                       {"active_tile_counts", vez_base::to_debug(active_tile_counts)}});
  log_selected_operations(program);
  return program;
}

}  // namespace vez_codegen::mid
