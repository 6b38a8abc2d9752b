/*
 * Lowers a repeat by giving its body fresh argument values modelled on the outer ones, planning
 * the body once, and then trying the resulting plans in order until one is admitted. Each attempt
 * works on its own copies of the outer operations and value map, combined with the planning state
 * of that body plan. Conversions of sequence entries are placed before the repeat, those of yields
 * inside the body. Failures come in two kinds: an unexpected error stops the planning, while an
 * empty optional drops just the current body plan.
 */
#include "vez_codegen/mid/repeat_planning.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/estimate/region_peak_memory.hpp"
#include "vez_codegen/mid/plan_application.hpp"

namespace vez_codegen::mid {
namespace {

using graph::OperationKind;
using graph::ValueId;
using vez_base::saturating_add;

// Turns a failed lookup into UnknownValue, so callers pass the error on instead of reading a
// missing entry.
std::expected<MidValueId, LoweringError> mapped(const ValueMap& map, ValueId v) {
  const auto found = map.find(v);
  if (found == map.end()) return std::unexpected(LoweringError::UnknownValue{v});
  return found->second;
}

// The entries of one sequence, all standing behind a single body argument. The two flags start
// true and are and-ed over the entries, so one entry that differs clears the flag for the whole
// sequence.
struct SequenceEntries {
  std::vector<MidValueId> entries;
  bool all_parameters = true;
  bool all_automatic = true;
};

// The id is the index the value is about to take in state.values, so it must be computed before
// the push, and values must not be removed or reordered afterwards.
MidValueId append_value(LoweringState& state, TensorType type, ValueId graph_value, MidValueId origin) {
  const MidValueId id{static_cast<std::uint32_t>(state.values.size())};
  state.values.push_back(MidValue{std::move(type), id, graph_value, origin});
  return id;
}


// Whether `value` can be brought into `format`; `refusal` names the first conversion no kernel
// implements.
bool convertible(const LoweringState& state, MidValueId value, const TensorFormat& format, std::string& refusal) {
  const auto missing = unimplemented_conversion(state.values.at(value.value).tensor_type.format, format);
  // The first refusal is kept; the string is shared by the attempts of one lowering, so later
  // plans do not overwrite it.
  if (missing && refusal.empty()) {
    refusal = vez_base::format("its body's plans need {}, which no device kernel implements", vez_base::to_debug(*missing));
  }
  return !missing;
}

// The repeat on `w` from one plan of its body: carried and invariant inputs retargeted, sequence
// entries and yields brought into the formats the body and the carried values need. Nothing when
// one of those conversions has no kernel.
std::expected<std::optional<BeamBranch>, LoweringError> finish_repeat(
    const graph::Operation& operation, BeamBranch w, const ValueMap& body_map, std::vector<MidValueId> arguments,
    std::span<const MidValueId> inputs, std::span<const SequenceEntries> sequences,
    std::vector<MidOperation> body_operations, const RegionPlanning& region, std::string& refusal) {
  const auto& repeat = std::get<OperationKind::Repeat>(operation.kind);
  const graph::Region& body = repeat.body;
  LoweringState& state = w.state;
  const std::size_t n = inputs.size();
  // Carried and invariant inputs share storage with their body arguments, so an input whose
  // layout is still free takes the one the body chose: read in any other layout, an invariant
  // would be misread in every iteration.
  for (std::size_t i = 0; i < n && i < arguments.size(); ++i) {
    // This has to precede the yield conversions below, which read the input's format as their
    // target and must see the final layout.
    retarget_automatic_input(state, inputs[i], state.values.at(arguments[i].value).tensor_type.format.layout);
  }

  std::vector<std::vector<MidValueId>> iterated;
  for (std::size_t j = 0; j < sequences.size(); ++j) {
    std::vector<MidValueId> converted;
    for (MidValueId entry : sequences[j].entries) {
      // Arguments list the inputs first and then one per sequence, so with 3 inputs the second
      // sequence (j = 1) is argument 4. A sequence without a body argument keeps the format of its
      // entries.
      const TensorFormat format = n + j < arguments.size() ? state.values.at(arguments[n + j].value).tensor_type.format
                                                           : state.values.at(entry.value).tensor_type.format;
      // Leaving here is harmless to other attempts, since the branch was taken by value and its
      // partial changes are dropped with it.
      if (!convertible(state, entry, format, refusal)) return std::nullopt;
      // The conversion goes to the outer operations, so it runs once ahead of the repeat rather
      // than in every iteration.
      converted.push_back(ensure_format(entry, format, OperandMaterialization::Complete, operation.id, region.cost,
                                        state, w.operations));
    }
    iterated.push_back(std::move(converted));
  }

  std::vector<MidValueId> yields;
  for (std::size_t i = 0; i < body.yields.size(); ++i) {
    auto value = mapped(body_map, body.yields[i]);
    if (!value) return std::unexpected(value.error());
    MidValueId yield = *value;
    if (i < n) {
      // A yield that has an input at its index must match that input's format, because the next
      // iteration reads it in that place. Yields past the inputs keep the format they have.
      const TensorFormat format = state.values.at(inputs[i].value).tensor_type.format;
      if (!convertible(state, yield, format, refusal)) return std::nullopt;
      // Appended to the body, so the conversion runs in each iteration; the totals and peaks below
      // must be computed after this loop to include it.
      yield = ensure_format(yield, format, OperandMaterialization::Complete, operation.id, region.cost, state,
                            body_operations);
    }
    yields.push_back(yield);
  }

  std::uint64_t cycles = 0;
  std::uint64_t exchange = 0;
  for (const MidOperation& op : body_operations) {
    cycles = saturating_add(cycles, op.estimated_cycles);
    exchange = saturating_add(exchange, op.memory.exchange_row_bytes);
  }
  std::map<MidValueId, std::uint32_t> body_multiplicity;
  // A sequence argument stands for one entry per iteration. With 3 inputs and a count of 12,
  // argument 3 gets multiplicity 12, while arguments 0 to 2 get none.
  for (std::size_t k = n; k < arguments.size(); ++k) body_multiplicity[arguments[k]] = repeat.count;
  const MemoryPeaks body_peaks = estimate::region_peak_memory_with_multiplicity(arguments, body_operations, yields,
                                                                                state.values, body_multiplicity);

  std::vector<MidValueId> results;
  for (std::size_t i = 0; i < std::min(operation.results.size(), n); ++i) {
    const MidValue input = state.values.at(inputs[i].value);
    // A result takes the type and the origin of the input at its index, which keeps it in that
    // input's storage group. The map is then updated so that operations after the repeat find it.
    const MidValueId result = append_value(state, input.tensor_type, operation.results[i], input.origin);
    w.value_map.insert_or_assign(operation.results[i], result);
    results.push_back(result);
  }

  // Exchange rows are reported in their own field, so they are taken out of the standard figure: a
  // peak of 1000 with 200 of rows leaves 800. The subtraction stops at 0.
  const MemoryUsage resident{vez_base::saturating_sub(body_peaks.standard, body_peaks.exchange_rows),
                             body_peaks.interleaved};
  MidRegion region_body{std::move(arguments), std::move(body_operations), std::move(yields), cycles, body_peaks};
  // Cycles are those of one pass times the count, so 500 cycles repeated 12 times give 6000,
  // capped on overflow. Exchange bytes stay those of one pass.
  w.operations.push_back(MidOperation{
      operation.id,
      std::vector<MidValueId>(inputs.begin(), inputs.end()),
      std::move(results),
      MidOperationKind::Repeat{MidRepeat{repeat.count, repeat.carried_inputs, repeat.invariant_inputs,
                                         std::move(iterated), std::move(region_body)}},
      std::nullopt,
      std::nullopt,
      vez_base::saturating_mul(cycles, std::uint64_t{repeat.count}),
      MemoryEstimate{resident, MemoryUsage{}, resident, exchange, 0}});

  return std::optional<BeamBranch>(std::move(w));
}

}  // namespace

std::expected<void, LoweringError> lower_repeat(const graph::Operation& operation, const BeamBranch& branch,
                                                std::size_t index, const RegionPlanning& region,
                                                Expansion& expansion) {
  const auto& repeat = std::get<OperationKind::Repeat>(operation.kind);
  const graph::Region& body = repeat.body;
  BeamBranch w = branch;
  LoweringState& state = w.state;

  std::vector<MidValueId> inputs;
  for (ValueId v : operation.inputs) {
    auto value = mapped(w.value_map, v);
    if (!value) return std::unexpected(value.error());
    inputs.push_back(*value);
  }
  const std::size_t n = inputs.size();

  std::vector<SequenceEntries> sequences;
  for (graph::ValueSequenceId id : repeat.sequences) {
    const graph::ValueSequence& sequence = region.graph.sequences.at(id.value);
    SequenceEntries s;
    for (ValueId v : sequence.values) {
      auto value = mapped(w.value_map, v);
      if (!value) return std::unexpected(value.error());
      s.entries.push_back(*value);
    }
    // Read before the loop overwrites origins. The checked access throws on an empty sequence, so
    // a sequence needs at least one entry.
    const MidValueId origin = state.values.at(s.entries.at(0).value).origin;
    for (MidValueId entry : s.entries) {
      state.values.at(entry.value).origin = origin;
      s.all_parameters = s.all_parameters && state.parameter_values.contains(entry);
      s.all_automatic = s.all_automatic && state.automatic_inputs.contains(entry);
    }
    sequences.push_back(std::move(s));
  }

  ValueMap body_map;
  std::vector<MidValueId> arguments;
  const std::size_t argument_count = std::min(body.parameters.size(), n + sequences.size());
  for (std::size_t k = 0; k < argument_count; ++k) {
    // A sequence argument copies type and origin from the first entry; the other entries are
    // converted later to whatever format the body plan settles on.
    const MidValueId outer = k < n ? inputs[k] : sequences[k - n].entries[0];
    const MidValue outer_value = state.values.at(outer.value);
    const MidValueId argument = append_value(state, outer_value.tensor_type, body.parameters[k], outer_value.origin);
    // The argument inherits both marks from its outer value, and from a sequence only when all its
    // entries carry them.
    const bool automatic = k < n ? state.automatic_inputs.contains(outer) : sequences[k - n].all_automatic;
    const bool parameter = k < n ? state.parameter_values.contains(outer) : sequences[k - n].all_parameters;
    if (automatic) state.automatic_inputs.insert(argument);
    if (parameter) state.parameter_values.insert(argument);
    body_map.insert_or_assign(body.parameters[k], argument);
    arguments.push_back(argument);
  }

  const std::size_t carried = repeat.carried_inputs;
  RegionPlanningConstraints body_constraints;
  for (std::size_t i = 0; i < carried && i < body.yields.size() && i < body.parameters.size(); ++i) {
    // A carried value leaves one iteration as yield i and enters the next as parameter i, so the
    // body's search is told to give both the same format.
    body_constraints.equal_formats.emplace_back(body.yields[i], body.parameters[i]);
  }
  for (std::size_t k = n; k < body.parameters.size(); ++k) body_constraints.multiplicity[body.parameters[k]] = repeat.count;

  // The arguments were added to the state before this call, so the body's plans refer to them by
  // the same ids that are used afterwards.
  auto planned = plan_operations(body.operations, body.yields, body_map, body.shapes, region.graph, region.config,
                                 region.cost, state, body_constraints);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // The body's best plan may not fit once the repeat has brought its yields and sequence entries
  // into the formats they need, or may need a conversion no kernel implements, so the others are
  // tried in order before the branch is given up.
  for (BeamBranch& body_plan : *planned) {
    // Body operations belong inside the repeat's region, so the outer branch keeps its own
    // operations, map and peaks and takes over just the state.
    BeamBranch start{std::move(body_plan.state), w.operations, w.value_map, w.peaks};
    auto built = finish_repeat(operation, std::move(start), body_plan.value_map, arguments, inputs, sequences,
                               std::move(body_plan.operations), region, expansion.refusal);
    if (!built) return std::unexpected(std::move(built.error()));
    if (!*built) continue;
    // Set before admission, so it records that the repeat could be built even if the branch is
    // then rejected.
    expansion.applied = true;
    const std::size_t admitted = expansion.expanded.size();
    admit_branch(std::move(**built), index, region, expansion);
    // Growth of the list is the sign of admission: from 2 branches to 3 ends the search, while an
    // unchanged size moves on to the next plan.
    if (expansion.expanded.size() > admitted) break;
  }
  return {};
}

}  // namespace vez_codegen::mid
