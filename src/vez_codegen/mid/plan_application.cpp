/*
 * Turns a chosen plan into mid-level operations and prices it. apply_selected_plan looks up the
 * operands, has ensure_format append the casts and rearrangements they need, then appends the
 * operator and points the value map at its result. A value's id is its index in state.values, and
 * deferred inputs are found by searching the operations appended so far, so an operation must be
 * applied after those that produce its inputs. Sums saturate instead of wrapping, so an
 * overflowing cost looks expensive rather than cheap.
 */
#include "vez_codegen/mid/plan_application.hpp"

#include <algorithm>
#include <cassert>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/estimate/memory_estimate.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_codegen/kernel/device_kernels.hpp"

namespace vez_codegen::mid {
namespace {

using vez_base::saturating_add;
using vez_base::saturating_mul;

constexpr std::string_view log_target = "vez_codegen::mid";
constexpr std::uint32_t conversion_alignment = 8;
// Exchange row words: one per phase and 42 per transfer chunk on the busiest tile.
constexpr std::uint64_t row_words_per_chunk = 42;
constexpr std::uint64_t row_word_bytes = 4;

OperandRequirement conversion_operand(const Layout& layout, const Precision& precision,
                                      OperandMaterialization materialization) {
  return OperandRequirement{TensorFormat{precision, layout}, conversion_alignment, 0, LocalOperandStaging::Direct,
                            materialization};
}

MemoryUsage in_class(MemoryClass memory_class, std::uint64_t bytes) {
  return memory_class == MemoryClass::Vez21Standard ? MemoryUsage{bytes, 0} : MemoryUsage{0, bytes};
}

MemoryUsage plus(MemoryUsage a, MemoryUsage b) {
  return {saturating_add(a.standard, b.standard), saturating_add(a.interleaved, b.interleaved)};
}

MemoryEstimate conversion_memory(MemoryUsage live, std::uint64_t exchange_row_bytes) {
  return MemoryEstimate{live, MemoryUsage{}, live, exchange_row_bytes, 0};
}

// The operator's own cycles as already priced; conversions still go to the memoizing model, so
// that pricing the streamed rearrangements follows the model's own rule.
class PricedOperator final : public cost::CostModel {
 public:
  PricedOperator(const cost::CostModel& model, std::uint64_t cycles) : model_(model), cycles_(cycles) {}
  std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&, const OperatorRequirements&,
                                std::span<const TensorType>, const TensorType&) const override {
    return cycles_;
  }
  cost::RearrangementCost rearrangement_cost(const TensorShape& shape, Precision precision, const Layout& from,
                                             const Layout& to) const override {
    return model_.rearrangement_cost(shape, precision, from, to);
  }
  std::uint64_t deferred_input_cycles(const DeferredTransform& transform, const TensorType& source,
                                      const TensorType& view, const TensorType& required,
                                      std::uint64_t unfused_cycles) const override {
    return model_.deferred_input_cycles(transform, source, view, required, unfused_cycles);
  }
  cost::ExchangeFootprint operator_exchange_footprint(const OperatorDispatch& dispatch,
                                                      std::span<const TensorType> inputs,
                                                      const TensorType& output) const override {
    return model_.operator_exchange_footprint(dispatch, inputs, output);
  }

 private:
  const cost::CostModel& model_;
  std::uint64_t cycles_;
};

bool streamed_conversion(const MidOperation& operation) {
  return operation.conversion_plan &&
         operation.conversion_plan->output.materialization == OperandMaterialization::DispatchSlices;
}

}  // namespace

// Appends a value that keeps the source's graph value and origin, so a cast followed by a
// rearrangement still traces back to the first value. Parameter status is inherited too. With 7
// values present, the new id is 7.
MidValueId derived_value(LoweringState& state, MidValueId source, TensorType tensor_type) {
  const MidValue& from = state.values.at(source.value);
  const MidValueId id{static_cast<std::uint32_t>(state.values.size())};
  // Copied before push_back, which may reallocate the vector and leave from dangling.
  const graph::ValueId graph_value = from.graph_value;
  const MidValueId origin = from.origin;
  state.values.push_back(MidValue{std::move(tensor_type), id, graph_value, origin});
  if (state.parameter_values.contains(source)) state.parameter_values.insert(id);
  return id;
}

// An automatic input takes the layout of the first consumer that asks. Erasing it from the set
// settles the choice, so a later consumer with another layout gets a rearrangement. Precision is
// left for the caller to compare.
bool retarget_automatic_input(LoweringState& state, MidValueId value, Layout layout) {
  if (state.automatic_inputs.erase(value) == 0) return false;
  state.values.at(value.value).tensor_type.format.layout = std::move(layout);
  return true;
}

// Estimates one cycle per 8 bytes read or written on the largest shard, plus 11. For a 1,000-byte
// F16 shard cast to F32: 500 elements, 2,000 output bytes, 3,000 / 8 = 375, so 386 cycles. An
// empty shard still costs 11.
std::uint64_t cast_cycles(const TensorType& from, const Precision& to) {
  const std::uint64_t shard = estimate::maximum_shard_bytes(from);
  const std::uint64_t converted =
      saturating_mul(vez_base::div_ceil<std::uint64_t>(shard, from.format.precision.element_bytes()),
                     std::uint64_t{to.element_bytes()});
  return saturating_add(vez_base::div_ceil<std::uint64_t>(saturating_add(shard, converted), 8), std::uint64_t{11});
}

// Returns the cast kernel that the device lacks, or nothing when the precisions agree or the
// kernel exists. A difference in layout alone is never reported. The cast is checked in the source
// layout because ensure_format casts before it rearranges.
std::optional<TileKernelSpec> unimplemented_conversion(const TensorFormat& from, const TensorFormat& to) {
  if (from.precision == to.precision) return std::nullopt;
  TileKernelSpec cast = TileKernelSpec::Cast{from.precision, to.precision};
  const TensorFormat cast_output{to.precision, from.layout};
  if (kernel::device_implements(cast, std::span(&from, 1), cast_output)) return std::nullopt;
  return cast;
}

// Returns the given value if it already fits; otherwise appends a cast, a rearrangement, or both
// in that order, and returns the last result. Unless it was automatic, the given value keeps its
// type for its other consumers.
MidValueId ensure_format(MidValueId value, TensorFormat required, OperandMaterialization materialization,
                         graph::OperationId source, cost::MemoizedCostModel& cost, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  // Retargeting runs first for its effect on the layout, even if the precision then differs. An
  // automatic F32 input needed as F16 thus takes the required layout at once and gets a cast but
  // no rearrangement.
  if (retarget_automatic_input(state, value, required.layout) &&
      state.values.at(value.value).tensor_type.format.precision == required.precision) {
    return value;
  }
  MidValueId current = value;

  // The type is copied because derived_value grows state.values, which could invalidate a
  // reference into it; the references below point into this copy.
  if (const TensorType from = state.values.at(current.value).tensor_type; from.format.precision != required.precision) {
    TensorType to{from.shape, TensorFormat{required.precision, from.format.layout}};
    const std::uint64_t live = saturating_add(estimate::maximum_shard_bytes(from), estimate::maximum_shard_bytes(to));
    const MidValueId cast = derived_value(state, current, std::move(to));
    const Precision& from_precision = from.format.precision;
    const Layout& layout = from.format.layout;
    // A cast is local to its tile and is charged no exchange rows. It is recorded as Complete
    // whatever materialization was requested, since that request is passed to the rearrangement
    // alone.
    operations.push_back(MidOperation{
        source,
        {current},
        {cast},
        MidOperationKind::CastPrecision{from_precision, required.precision},
        std::nullopt,
        ConversionPlan{TileKernelSpec::Cast{from_precision, required.precision},
                       conversion_operand(layout, from_precision, OperandMaterialization::Complete),
                       conversion_operand(layout, required.precision, OperandMaterialization::Complete),
                       ConversionDispatch::Local},
        cast_cycles(from, required.precision),
        conversion_memory(in_class(layout.memory_class, live), 0)});
    current = cast;
  }

  if (const TensorType from = state.values.at(current.value).tensor_type; from.format.layout != required.layout) {
    TensorType to{from.shape, TensorFormat{from.format.precision, required.layout}};
    const Layout& from_layout = from.format.layout;
    const Precision& precision = from.format.precision;
    const cost::RearrangementCost price = cost.rearrangement_cost(from.shape, precision, from_layout, required.layout);
    // With equal tilings no exchange rows are charged, even if the model reports some; the cycles
    // still count.
    const std::uint64_t exchange_row_bytes = from_layout.tiling == required.layout.tiling ? 0 : price.exchange_row_bytes;
    const MemoryUsage live = plus(in_class(from_layout.memory_class, estimate::maximum_shard_bytes(from)),
                                  in_class(required.layout.memory_class, estimate::maximum_shard_bytes(to)));
    const MidValueId moved = derived_value(state, current, std::move(to));
    operations.push_back(MidOperation{
        source,
        {current},
        {moved},
        MidOperationKind::Rearrange{from_layout, required.layout},
        std::nullopt,
        ConversionPlan{TileKernelSpec::Rearrange{from_layout, required.layout},
                       conversion_operand(from_layout, precision, OperandMaterialization::Complete),
                       conversion_operand(required.layout, precision, materialization),
                       ConversionDispatch::Intersections},
        price.cycles,
        conversion_memory(live, exchange_row_bytes)});
    current = moved;
  }
  return current;
}

// Prices the operator as if its operands already had the formats the plan requires, leaving
// conversions out. The result does not depend on the lowering state, which lets
// apply_selected_plan accept a price computed earlier. Inputs beyond the shorter list are ignored.
PlanPrice price_plan(const Plan& plan, std::span<const TensorShape> input_shapes, const TensorShape& output_shape,
                     const cost::CostModel& cost) {
  std::vector<TensorType> required;
  const std::size_t paired = std::min(input_shapes.size(), plan.requirements.inputs.size());
  required.reserve(paired);
  for (std::size_t i = 0; i < paired; ++i) {
    required.push_back(TensorType{input_shapes[i], plan.requirements.inputs[i].format});
  }
  const TensorType result{output_shape, plan.requirements.output.format};
  PlanPrice price;
  price.operator_cycles = cost.operator_cycles(plan.operator_, plan.dispatch, plan.requirements, required, result);
  price.exchange = cost.operator_exchange_footprint(plan.dispatch, required, result);
  price.memory = estimate::operator_memory_estimate(plan.dispatch, plan.requirements, required, result);
  // Replaces the estimate's row bytes with a figure from the footprint: 10 chunks and 3 phases
  // give 42 * 10 + 3 = 423 words, or 1,692 bytes.
  price.memory.exchange_row_bytes = saturating_mul(
      row_word_bytes,
      saturating_add(saturating_mul(row_words_per_chunk, price.exchange.maximum_transfer_chunks_per_tile),
                     price.exchange.phases));
  return price;
}

// Needs at least one result and a mapping for each input, as value_map.at throws without one.
// Conversions are not entered in the map, so a later consumer starts again from the named value.
// With a null price, the price is computed here.
void apply_selected_plan(const graph::Operation& operation, TensorShape output_shape, Plan plan,
                         const std::vector<bool>& single_use, cost::MemoizedCostModel& cost, ValueMap& value_map,
                         LoweringState& state, std::vector<MidOperation>& operations, const PlanPrice* price) {
  assert(!operation.results.empty());
  std::vector<MidValueId> named;
  named.reserve(operation.inputs.size());
  for (graph::ValueId input : operation.inputs) named.push_back(value_map.at(input));

  // Refers into plan, so it must not be read after the requirements are moved into the operation
  // at the end.
  const std::vector<OperandRequirement>& input_requirements = plan.requirements.inputs;
  const std::size_t paired = std::min(named.size(), input_requirements.size());
  std::vector<MidValueId> converted;
  std::vector<TensorType> priced_types;
  converted.reserve(paired);
  priced_types.reserve(paired);
  for (std::size_t i = 0; i < paired; ++i) {
    // Tells whether ensure_format appended anything; without it, back() could be an operation that
    // belongs to something else.
    const std::size_t before = operations.size();
    const OperandRequirement& r = input_requirements[i];
    const MidValueId c = ensure_format(named[i], r.format, r.materialization, operation.id, cost, state, operations);
    MidValueId priced = c;
    // A rearrangement streamed into the consumer's slices is paid for by the consumer's pricing.
    if (operations.size() > before && streamed_conversion(operations.back())) {
      // Pricing starts from the rearrangement's own input. If a cast came first, that is the
      // cast's result, and the cast keeps its cycles.
      operations.back().estimated_cycles = 0;
      priced = operations.back().inputs.at(0);
    }
    converted.push_back(c);
    priced_types.push_back(state.values.at(priced.value).tensor_type);
  }

  // Taken after the conversions, which append values of their own; an id chosen earlier would name
  // one of them. The result is its own origin.
  const MidValueId result{static_cast<std::uint32_t>(state.values.size())};
  const TensorType result_type{std::move(output_shape), plan.requirements.output.format};
  state.values.push_back(MidValue{result_type, result, operation.results[0], result});

  std::vector<TensorType> converted_types;
  converted_types.reserve(converted.size());
  for (MidValueId c : converted) converted_types.push_back(state.values.at(c.value).tensor_type);

  std::optional<PlanPrice> computed;
  if (!price) {
    std::vector<TensorShape> shapes;
    for (const TensorType& t : converted_types) shapes.push_back(t.shape);
    price = &computed.emplace(price_plan(plan, shapes, result_type.shape, cost));
  }
  // The two type lists differ just where a rearrangement is streamed: priced_types holds what is
  // read, converted_types what the plan requires.
  std::uint64_t cycles = PricedOperator(cost, price->operator_cycles)
                             .operator_transition_cycles(plan.operator_, plan.dispatch, plan.requirements,
                                                         priced_types, converted_types, result_type);

  std::vector<std::optional<DeferredInputPlan>> deferred_inputs(operation.inputs.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const MidValueId o = named[i];
    const MidValueId c = converted[i];
    if (c != o) {
      // Looks for a streamed rearrangement straight from the named value to the converted one.
      // With a cast in between, the rearrangement's input is the cast's result, so nothing matches
      // and the input is not fused.
      const bool streamed = std::any_of(operations.begin(), operations.end(), [&](const MidOperation& op) {
        return op.inputs.size() == 1 && op.inputs[0] == o && op.results.size() == 1 && op.results[0] == c &&
               streamed_conversion(op);
      });
      if (!streamed) continue;
    }
    // An input past the end of single_use counts as shared and is not fused.
    if (i >= single_use.size() || !single_use[i] ||
        input_requirements[i].materialization != OperandMaterialization::DispatchSlices) {
      continue;
    }
    // A value without a producer in the list is skipped below. Nothing is appended during this
    // loop, so the iterator and the references taken from it stay valid.
    const auto producer = std::find_if(operations.begin(), operations.end(), [&](const MidOperation& op) {
      return op.results.size() == 1 && op.results[0] == o;
    });
    if (producer == operations.end() || !producer->operator_plan || !producer->operator_plan->deferred_output) continue;
    const DeferredOutputPlan& deferred = *producer->operator_plan->deferred_output;
    if (deferred.source_input >= producer->inputs.size()) continue;
    // The view reads the producer's operand after conversion, since that is what the producer's
    // inputs hold.
    const MidValueId s = producer->inputs[deferred.source_input];
    cycles = saturating_add(cycles, cost.deferred_input_cycles(deferred.transform, state.values.at(s.value).tensor_type,
                                                               state.values.at(o.value).tensor_type,
                                                               converted_types[i], deferred.unfused_cycles));
    deferred_inputs[i] = DeferredInputPlan{o, s, deferred.transform};
  }

  if (vez_base::log::enabled(vez_base::log::Level::trace, log_target)) {
    std::vector<Layout> input_layouts;
    for (const TensorType& t : converted_types) input_layouts.push_back(t.format.layout);
    vez_base::log::trace(log_target, "costed operator plan",
                         {{"source", operation.id.value},
                          {"cycles", cycles},
                          {"dispatch", vez_base::to_debug(plan.dispatch)},
                          {"input_layouts", vez_base::to_debug(input_layouts)},
                          {"output_layout", vez_base::to_debug(result_type.format.layout)}});
  }

  const cost::ExchangeFootprint exchange = price->exchange;
  const MemoryEstimate memory = price->memory;

  std::uint64_t estimated_cycles = cycles;
  // A deferred result costs nothing on its own operation. Its cycles are kept in unfused_cycles,
  // which a consumer that fuses it passes to deferred_input_cycles.
  if (plan.deferred_output) {
    plan.deferred_output->unfused_cycles = cycles;
    estimated_cycles = 0;
  }
  // Braced initializers run left to right, so the copy of plan.operator_ into the kind happens
  // before the move from it.
  operations.push_back(MidOperation{operation.id,
                                    std::move(converted),
                                    {result},
                                    MidOperationKind::Operator{plan.operator_},
                                    OperatorPlan{std::move(plan.operator_), std::move(plan.dispatch),
                                                 std::move(plan.requirements), exchange,
                                                 std::move(plan.deferred_output), std::move(deferred_inputs)},
                                    std::nullopt,
                                    estimated_cycles,
                                    memory});
  value_map.insert_or_assign(operation.results[0], result);
}

// Sums what it would cost to bring the first value of each pair to the format of the second, so
// the order within a pair matters. A pair with an unmapped side adds nothing. The layout change is
// priced at the target precision, as in ensure_format, where the cast comes first.
std::uint64_t format_equality_cost(std::span<const std::pair<graph::ValueId, graph::ValueId>> pairs,
                                   const ValueMap& value_map, const std::vector<MidValue>& values,
                                   cost::MemoizedCostModel& cost) {
  std::uint64_t total = 0;
  for (const auto& [x, y] : pairs) {
    const auto vx = value_map.find(x);
    const auto vy = value_map.find(y);
    if (vx == value_map.end() || vy == value_map.end()) continue;
    const TensorType& from = values.at(vx->second.value).tensor_type;
    const TensorFormat& to = values.at(vy->second.value).tensor_type.format;
    if (from.format.precision != to.precision) total = saturating_add(total, cast_cycles(from, to.precision));
    if (from.format.layout != to.layout) {
      total = saturating_add(total, cost.rearrangement_cost(from.shape, to.precision, from.format.layout, to.layout).cycles);
    }
  }
  return total;
}

}  // namespace vez_codegen::mid
