// Hand-built mid-level programs for the lowering tests, and the structural checks every lowered
// program must pass. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vez_base/format.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/low/lowering_state.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::low::testing {

using mid::MidValueId;

inline mid::AxisTiling axis_tiling(mid::TensorAxis axis, std::uint16_t partitions, std::uint32_t block,
                                   std::optional<std::uint16_t> tile_stride = std::nullopt) {
  return mid::AxisTiling{axis, partitions, block, mid::Padding::Zero, tile_stride};
}

// `order` over `tiles` shards cut on the given axes.
inline mid::Layout layout(mid::ElementOrder order, std::uint16_t tiles, std::vector<mid::AxisTiling> axes,
                          std::uint16_t replicas = 1) {
  return mid::Layout{order, mid::TensorTiling{tiles, replicas, std::move(axes)}, mid::MemoryClass::Vez21Standard};
}

inline mid::Layout row_major(std::uint16_t tiles, std::vector<mid::AxisTiling> axes, std::uint16_t replicas = 1) {
  return layout(mid::ElementOrder::RowMajor, tiles, std::move(axes), replicas);
}

// Takes the format, layout included, from the type, so a requirement built this way matches the
// value it is made for. Only the materialization can be varied; staging is direct.
inline mid::OperandRequirement requirement(const mid::TensorType& type,
                                           mid::OperandMaterialization materialization =
                                               mid::OperandMaterialization::Complete) {
  return mid::OperandRequirement{type.format, 8, 0, mid::LocalOperandStaging::Direct, materialization};
}

// A mid-level program built value by value; every value is its own graph value and root unless
// told otherwise.
struct ProgramBuilder {
  // Filled by `value` and `input` only. `pointwise` and `conversion` return their operation
  // without storing it, so the caller puts it into the graph, in the order it should have.
  mid::MidGraph graph;

  MidValueId value(std::vector<std::uint32_t> shape, mid::Layout layout, mid::Precision precision = mid::Precision::F16,
                   std::optional<MidValueId> converted_from = std::nullopt) {
    // The id is the value's position in `graph.values`, which `type` depends on; values must
    // therefore be appended here and not removed or reordered.
    const MidValueId id{static_cast<std::uint32_t>(graph.values.size())};
    mid::MidValue v;
    v.tensor_type = mid::TensorType{graph::TensorShape{std::move(shape)}, mid::TensorFormat{precision, std::move(layout)}};
    v.id = id;
    // A converted value shares the graph value and origin of its source, so a chain leads back to
    // its first value: if 1 is converted from 0 and 2 from 1, the origin of both is 0. The source
    // must already have been added.
    v.graph_value = converted_from ? graph.values[converted_from->value].graph_value : graph::ValueId{id.value};
    v.origin = converted_from ? graph.values[converted_from->value].origin : id;
    graph.values.push_back(std::move(v));
    return id;
  }

  void input(std::string name, MidValueId value, bool automatic = false,
             graph::GraphInputRole role = graph::GraphInputRole::HostInput) {
    graph.inputs.push_back(mid::MidInput{std::move(name), value, role, automatic});
  }

  // The reference points into `graph.values` and dangles once `value` appends and the vector
  // grows, so it must not be kept across such a call.
  const mid::TensorType& type(MidValueId v) const { return graph.values[v.value].tensor_type; }

  // Makes one requirement per entry of `inputs`, in order, so a value used twice gets two. Each
  // operand asks for the format its value already has, with complete materialization.
  mid::OperatorRequirements requirements_for(const std::vector<MidValueId>& inputs, MidValueId result,
                                             mid::OutputAliasing aliasing = mid::OutputAliasing::Fresh{}) const {
    mid::OperatorRequirements r;
    for (MidValueId v : inputs) r.inputs.push_back(requirement(type(v)));
    r.output = requirement(type(result));
    r.output_aliasing = std::move(aliasing);
    return r;
  }

  // A pointwise operator (GeLU for one input, addition for two).
  mid::MidOperation pointwise(std::vector<MidValueId> inputs, MidValueId result, mid::PointwiseInputMapping mapping,
                              std::optional<std::uint32_t> source = std::nullopt,
                              mid::OutputAliasing aliasing = mid::OutputAliasing::Fresh{}) const {
    mid::MidOperation op;
    if (source) op.source = graph::OperationId{*source};
    op.inputs = inputs;
    op.results = {result};
    // The number of inputs alone picks the operator and the matching kernel; a count other than
    // one takes the addition branch.
    const bool gelu = inputs.size() == 1;
    op.kind = mid::MidOperationKind::Operator{gelu ? mid::MidOperator{mid::MidOperator::Gelu{}}
                                                   : mid::MidOperator{mid::MidOperator::Add{}}};
    mid::OperatorPlan plan;
    // Copied from `op.kind`, so the operation and its plan name the same operator.
    plan.operator_ = std::get<mid::MidOperationKind::Operator>(op.kind).operator_;
    plan.dispatch = mid::OperatorDispatch::Pointwise{
        gelu ? mid::TileKernelSpec{mid::TileKernelSpec::Gelu{}} : mid::TileKernelSpec{mid::TileKernelSpec::Add{}},
        mapping};
    plan.requirements = requirements_for(inputs, result, std::move(aliasing));
    plan.deferred_inputs.resize(inputs.size());
    op.operator_plan = std::move(plan);
    return op;
  }

  // A rearrangement (or, with `cast`, a precision cast) from `input` to `result`.
  mid::MidOperation conversion(MidValueId input, MidValueId result, mid::ConversionDispatch dispatch,
                               bool cast = false, mid::OperandMaterialization output_materialization =
                                                      mid::OperandMaterialization::Complete) const {
    mid::MidOperation op;
    op.inputs = {input};
    op.results = {result};
    const mid::TensorType& from = type(input);
    const mid::TensorType& to = type(result);
    if (cast) {
      op.kind = mid::MidOperationKind::CastPrecision{from.format.precision, to.format.precision};
    } else {
      op.kind = mid::MidOperationKind::Rearrange{from.format.layout, to.format.layout};
    }
    mid::ConversionPlan plan;
    plan.kernel = cast ? mid::TileKernelSpec{mid::TileKernelSpec::Cast{from.format.precision, to.format.precision}}
                       : mid::TileKernelSpec{mid::TileKernelSpec::Rearrange{from.format.layout, to.format.layout}};
    // Only the output's materialization can be chosen; the input's stays complete.
    plan.input = requirement(from);
    plan.output = requirement(to, output_materialization);
    plan.dispatch = dispatch;
    op.conversion_plan = std::move(plan);
    return op;
  }
};

inline mid::PipelineConfig config(std::uint16_t tiles, bool diagnostic = false) {
  mid::PipelineConfig c = mid::PipelineConfig::new_(tiles);
  c.diagnostic = diagnostic;
  return c;
}

namespace detail {

// A view passes when it has the shard's axes in the same order and its range lies between the
// shard's start and its padded end. Empty ranges pass too. The shard id is checked first, since it
// is used as an index.
inline bool view_inside(const LowProgram& program, const ShardView& view) {
  if (view.shard.value >= program.shards.size()) return false;
  const LowShard& shard = program.shards[view.shard.value];
  if (view.extents.size() != shard.extents.size()) return false;
  for (std::size_t i = 0; i < view.extents.size(); ++i) {
    const ShardExtent& v = view.extents[i];
    const ShardExtent& s = shard.extents[i];
    // The logical end is bound by the shard's physical end, not its logical one, so a view may
    // take in padding: with a shard of 0..60 padded to 64, the view 0..64 is accepted.
    if (v.axis != s.axis || v.start < s.start || v.start > v.logical_end || v.logical_end > v.physical_end ||
        v.physical_end > s.physical_end) {
      return false;
    }
  }
  return true;
}

// What every tile must agree on: exchange phases, checkpoints and repeats with their bodies.
inline void skeleton(const LowProgram& program, const TileWorkList& list, std::string& out) {
  // The list is written as text for comparison between tiles. Local copies and kernel runs are
  // passed over, because these may differ from tile to tile.
  for (const TileWork& entry : list.work) {
    switch (entry.kind()) {
      case TileWork::Kind::Exchange:
      case TileWork::Kind::Checkpoint:
        out += vez_base::to_debug(entry) + ";";
        break;
      case TileWork::Kind::Repeat:
        // An index out of range is skipped here so the text can still be built; `check_list`
        // reports it.
        if (entry.index() < program.repeat_runs.size()) {
          const RepeatRun& run = program.repeat_runs[entry.index()];
          // The run's index is left out of the text: `check_list` demands a run of its own for
          // each tile, so the indices differ where count, provenance and body must agree.
          out += vez_base::format("Repeat({}, {}) {{", run.count, vez_base::to_debug(run.provenance));
          skeleton(program, run.body, out);
          out += "};";
        }
        break;
      default:
        break;
    }
  }
}

// Walks one tile's list and, by recursion, the bodies of its repeats, adding messages to
// `problems` instead of stopping at the first breach. `runs_seen` is shared by the whole walk over
// the program, so it must not be reset between tiles.
inline void check_list(const LowProgram& program, const TileWorkList& list, std::uint16_t tile,
                       std::set<std::uint32_t>& runs_seen, std::vector<std::string>& problems) {
  auto problem = [&](const std::string& text) { problems.push_back(vez_base::format("tile {}: {}", tile, text)); };
  if (list.tile != tile) problem("list carries another tile number");
  auto on_tile = [&](LowShardId id) { return id.value < program.shards.size() && program.shards[id.value].tile == tile; };
  for (const TileWork& entry : list.work) {
    switch (entry.kind()) {
      case TileWork::Kind::Exchange:
        if (entry.index() >= program.exchange_phases.size()) problem("exchange phase index out of range");
        break;
      case TileWork::Kind::LocalCopy: {
        if (entry.index() >= program.local_copies.size()) {
          problem("local copy index out of range");
          break;
        }
        const LocalCopy& copy = program.local_copies[entry.index()];
        if (!on_tile(copy.source) || !on_tile(copy.destination)) {
          problem("local copy between shards of another tile");
          break;
        }
        std::uint64_t span = copy.bytes, source_span = copy.bytes, destination_span = copy.bytes;
        if (const auto* s = std::get_if<LocalCopyPattern::Strided>(&copy.pattern)) {
          if (std::uint64_t{s->rows} * s->row_bytes != copy.bytes) problem("strided copy bytes mismatch");
          span = s->row_bytes;
          // The reach runs from the first row's start to the last row's end: 2 rows of 32 bytes
          // with stride 128 reach 128 + 32 = 160 bytes, though only 64 are copied.
          source_span = std::uint64_t{s->rows - 1} * s->source_stride + span;
          destination_span = std::uint64_t{s->rows - 1} * s->destination_stride + span;
        }
        auto bytes = [&](LowShardId id) { return *storage::storage_bytes(program.shards[id.value]); };
        // The 64-bit spans widen the sums, so a large 32-bit offset cannot wrap and appear to fit.
        if (copy.source_offset + source_span > bytes(copy.source) ||
            copy.destination_offset + destination_span > bytes(copy.destination)) {
          problem("local copy outside its shards");
        }
        break;
      }
      case TileWork::Kind::Kernel: {
        if (entry.index() >= program.kernel_runs.size()) {
          problem("kernel run index out of range");
          break;
        }
        const KernelRun& run = program.kernel_runs[entry.index()];
        if (!view_inside(program, run.output) || !on_tile(run.output.shard)) problem("kernel output view invalid");
        for (const KernelOperand& operand : run.operands) {
          for (const ShardView& view : operand.views) {
            if (!view_inside(program, view) || !on_tile(view.shard)) problem("kernel operand view invalid");
          }
        }
        break;
      }
      case TileWork::Kind::Repeat:
        // The index is inserted only when in range, and a failed insert means the run was reached
        // before, from this tile or another. Breaking off then keeps the walk from entering a body
        // twice.
        if (entry.index() >= program.repeat_runs.size() || !runs_seen.insert(entry.index()).second) {
          problem("repeat run index invalid or shared");
          break;
        }
        check_list(program, program.repeat_runs[entry.index()].body, tile, runs_seen, problems);
        break;
      case TileWork::Kind::Checkpoint:
        if (entry.payload() > 1) problem("checkpoint bit not 0 or 1");
        break;
    }
  }
}

}  // namespace detail

// Every tile's list has the same skeleton, every index is valid, every view lies inside its
// shard, and copies and kernels only touch shards of their own tile.
inline std::vector<std::string> invariant_violations(const LowProgram& program) {
  std::vector<std::string> problems;
  if (program.tile_work.size() != program.tile_count) problems.push_back("one work list per tile");
  for (std::size_t i = 0; i < program.shards.size(); ++i) {
    // The other checks use shard ids as indices into `shards`, which is only right while id and
    // position agree.
    if (program.shards[i].id.value != i) problems.push_back(vez_base::format("shard {} has another id", i));
    if (program.shards[i].tile >= program.tile_count) problems.push_back(vez_base::format("shard {} off the tiles", i));
  }
  for (const ExchangePhase& phase : program.exchange_phases) {
    for (std::size_t i = 0; i < phase.exchanges.size(); ++i) {
      const LogicalExchange& exchange = phase.exchanges[i];
      // The order is strict: two exchanges with equal sources are reported as well, so
      // destinations that share a source view belong in one exchange.
      if (i > 0 && !(phase.exchanges[i - 1].source < exchange.source)) problems.push_back("exchanges not sorted");
      if (!detail::view_inside(program, exchange.source)) problems.push_back("exchange source view invalid");
      for (const ShardView& destination : exchange.destinations) {
        // The origin is looked up only after `view_inside` has passed, which has checked that the
        // shard id is in range.
        if (!detail::view_inside(program, destination)) problems.push_back("exchange destination view invalid");
        else if (program.shards[destination.shard.value].origin.kind() == ShardOrigin::Kind::Alias) {
          problems.push_back("exchange into an alias");
        }
      }
    }
  }
  std::set<std::uint32_t> runs_seen;
  std::string first_skeleton;
  for (std::uint16_t t = 0; t < program.tile_work.size(); ++t) {
    detail::check_list(program, program.tile_work[t], t, runs_seen, problems);
    std::string s;
    detail::skeleton(program, program.tile_work[t], s);
    if (t == 0) first_skeleton = s;
    else if (s != first_skeleton) problems.push_back(vez_base::format("tile {} skeleton differs from tile 0", t));
  }
  // Only valid indices enter `runs_seen`, and each once, so equal sizes mean that every run was
  // reached.
  if (runs_seen.size() != program.repeat_runs.size()) problems.push_back("repeat run not reached from any list");
  return problems;
}

// Lowers and checks the result; a lowering error fails the test.
inline LowProgram lower_checked(const mid::MidGraph& graph, const mid::PipelineConfig& settings) {
  auto program = lower_to_tiles(graph, settings);
  // This is `EXPECT` rather than `ASSERT` because a fatal assertion can only be used in a function
  // returning void. The caller gets an empty program after a lowering error.
  EXPECT_TRUE(program.has_value()) << (program ? "" : vez_base::to_display(program.error()));
  if (!program) return LowProgram{};
  // Comparing with an empty list makes a failure print the messages themselves.
  EXPECT_EQ(invariant_violations(*program), std::vector<std::string>{});
  return std::move(*program);
}

}  // namespace vez_codegen::low::testing
