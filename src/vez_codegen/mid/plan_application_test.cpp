/*
 * Exercises operand conversion and plan application on one small planning branch. Each test puts
 * typed values into a Branch, runs a conversion, a cost query or a whole plan against it, then
 * inspects the appended operations and the changed state. Value ids are handed out in insertion
 * order, and conversions and results take the next free ones, so the expected ids depend on the
 * order of calls. Operations pile up across calls within a test, which is why indexes count from
 * the branch's start.
 */
#include "vez_codegen/mid/plan_application.hpp"

#include <gtest/gtest.h>

#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/mid/planner_testing.hpp"

namespace vez_codegen::mid {
namespace {

using graph::OperationKind;
using graph::ValueId;
using namespace testing;

// A branch's state with one value per type, graph value i for value i.
struct Branch {
  LoweringState state;
  ValueMap value_map;
  std::vector<MidOperation> operations;
  cost::Vez21CostModel model;
  // Members are initialised in declaration order, so the model has to stay declared above the
  // memoizing wrapper built from it.
  cost::MemoizedCostModel cost{model, 8};

  MidValueId add(TensorType type, bool automatic = false, bool parameter = false) {
    // Read before the push, so the id is also the value's index in `state.values`, which `type_of`
    // relies on.
    const MidValueId id{static_cast<std::uint32_t>(state.values.size())};
    // The value is its own storage origin; a converted copy can later be told apart by its origin
    // pointing back here.
    state.values.push_back(MidValue{std::move(type), id, ValueId{id.value}, id});
    if (automatic) state.automatic_inputs.insert(id);
    if (parameter) state.parameter_values.insert(id);
    value_map[ValueId{id.value}] = id;
    return id;
  }
  MidValueId ensure(MidValueId v, TensorFormat f,
                    OperandMaterialization materialization = OperandMaterialization::Complete) {
    // Operation id 9 is an arbitrary marker that the cast test looks for in the appended
    // operation's source.
    return ensure_format(v, std::move(f), materialization, graph::OperationId{9}, cost, state, operations);
  }
  const TensorType& type_of(MidValueId v) const { return state.values.at(v.value).tensor_type; }
};

// Same eight-way row split as `rows(8)`, so only the element order differs between the two.
const Layout amp_rows = rows(8, ElementOrder::Amp(AmpOrder::Left));

// The first requirement changes the input's layout in place: the same id comes back, nothing is
// appended, and the input leaves the automatic set. From then on its layout is fixed.
TEST(EnsureFormat, AutomaticInputTakesItsFirstConsumersLayout) {
  Branch b;
  const MidValueId input = b.add(type({64, 64}, rows(8)), true);
  EXPECT_EQ(b.ensure(input, {Precision::F16, amp_rows}), input);
  EXPECT_TRUE(b.operations.empty());
  EXPECT_EQ(b.type_of(input).format.layout, amp_rows);
  EXPECT_FALSE(b.state.automatic_inputs.contains(input));

  // a second consumer wanting another layout gets a rearrangement
  const MidValueId moved = b.ensure(input, {Precision::F16, rows(4)});
  ASSERT_EQ(b.operations.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MidOperationKind::Rearrange>(b.operations[0].kind));
  // A moved value still stands for the same graph value and remembers the input it came from.
  EXPECT_EQ(b.state.values[moved.value].graph_value, ValueId{0});
  EXPECT_EQ(b.state.values[moved.value].origin, input);
  EXPECT_EQ(b.operations[0].conversion_plan->dispatch, ConversionDispatch::Intersections);
}

// Retargeting settles the layout before the precision is looked at, so one cast is enough. Without
// it the same request would need a cast and a rearrangement.
TEST(EnsureFormat, AutomaticInputOfAnotherPrecisionIsRetargetedThenCast) {
  Branch b;
  const MidValueId input = b.add(type({64, 64}, rows(8), Precision::F32), true, true);
  const MidValueId cast = b.ensure(input, {Precision::F16, amp_rows});
  ASSERT_EQ(b.operations.size(), 1u);
  EXPECT_EQ(b.operations[0].kind, (MidOperationKind{MidOperationKind::CastPrecision{Precision::F32, Precision::F16}}));
  EXPECT_EQ(b.type_of(cast).format, (TensorFormat{Precision::F16, amp_rows}));
  EXPECT_TRUE(b.state.parameter_values.contains(cast));  // converted weights are still weights
}

// With the cast first, the move handles 2,048 bytes of F16 instead of 4,096 bytes of F32.
TEST(EnsureFormat, CastsBeforeRearrangingAndPricesTheCast) {
  Branch b;
  const MidValueId input = b.add(type({1024}, whole(), Precision::F32));
  b.ensure(input, {Precision::F16, whole(MemoryClass::Vez21Interleaved)});
  ASSERT_EQ(b.operations.size(), 2u);
  const MidOperation& cast = b.operations[0];
  EXPECT_TRUE(std::holds_alternative<MidOperationKind::CastPrecision>(cast.kind));
  // 4,096 bytes to 2,048: ceil(6,144 / 8) + 11
  EXPECT_EQ(cast.estimated_cycles, 779u);
  // Source and result are both held in standard memory during the cast: 4,096 + 2,048 = 6,144
  // bytes.
  EXPECT_EQ(cast.memory, (MemoryEstimate{{6144, 0}, {}, {6144, 0}, 0, 0}));
  EXPECT_EQ(cast.conversion_plan->output.format, (TensorFormat{Precision::F16, whole()}));
  EXPECT_EQ(cast.source, graph::OperationId{9});

  const MidOperation& move = b.operations[1];
  EXPECT_EQ(move.inputs, cast.results);
  // The F16 source sits in standard memory while its copy fills the same 2,048 bytes of
  // interleaved memory.
  EXPECT_EQ(move.memory.live, (MemoryUsage{2048, 2048}));
  // only the memory class changes: no exchange rows
  EXPECT_EQ(move.memory.exchange_row_bytes, 0u);
}

// Values 0 and 1 differ only in precision, so the first pair costs exactly one cast. Value 7 is
// not in the map, so the second pair adds nothing, alone or beside the first.
TEST(EnsureFormat, FormatEqualityCost) {
  Branch b;
  const MidValueId f32 = b.add(type({1024}, whole(), Precision::F32));
  b.add(type({1024}, whole()));
  const std::pair<ValueId, ValueId> pairs[] = {{ValueId{0}, ValueId{1}}, {ValueId{0}, ValueId{7}}};
  EXPECT_EQ(format_equality_cost(pairs, b.value_map, b.state.values, b.cost), cast_cycles(b.type_of(f32), Precision::F16));
  EXPECT_EQ(format_equality_cost(std::span(pairs + 1, 1), b.value_map, b.state.values, b.cost), 0u);
}

// An F16 plan with the same layout on both sides. Only the input's materialization varies; the
// result is always complete.
Plan gelu_plan(Layout input, OperandMaterialization materialization) {
  auto operand = [](Layout l, OperandMaterialization m) {
    return OperandRequirement{{Precision::F16, std::move(l)}, 8, 0, LocalOperandStaging::Direct, m};
  };
  return Plan{MidOperator::Gelu{},
              OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal},
              OperatorRequirements{{operand(input, materialization)},
                                   operand(input, OperandMaterialization::Complete),
                                   OutputAliasing::Fresh{},
                                   {}},
              std::nullopt};
}

// The input needs a new element order, so a rearrangement precedes the operator. Because it is
// delivered in dispatch slices, it carries zero cycles itself.
TEST(ApplySelectedPlan, StreamedConversionIsPaidByItsConsumer) {
  Branch b;
  b.add(type({64, 64}, rows(8)));
  const auto gelu = operation(OperationKind::Gelu{}, {ValueId{0}}, ValueId{1}, 1);
  apply_selected_plan(gelu, TensorShape{{64, 64}}, gelu_plan(amp_rows, OperandMaterialization::DispatchSlices),
                      {true}, b.cost, b.value_map, b.state, b.operations);
  ASSERT_EQ(b.operations.size(), 2u);
  const MidOperation& move = b.operations[0];
  EXPECT_EQ(move.conversion_plan->output.materialization, OperandMaterialization::DispatchSlices);
  EXPECT_EQ(move.estimated_cycles, 0u);
  const MidOperation& op = b.operations[1];
  EXPECT_EQ(op.inputs, move.results);
  // Value 0 is the input and value 1 the rearranged copy, so the result becomes value 2.
  EXPECT_EQ(op.results, std::vector<MidValueId>{MidValueId{2}});
  EXPECT_EQ(b.value_map.at(ValueId{1}), MidValueId{2});
  EXPECT_EQ(b.state.values[2].origin, MidValueId{2});
  // no producer with a deferred output: nothing is read through a view
  EXPECT_EQ(op.operator_plan->deferred_inputs, std::vector<std::optional<DeferredInputPlan>>(1));
  const cost::ExchangeFootprint footprint = op.operator_plan->exchange;
  // The bytes follow from the footprint: 10 chunks on the busiest tile in 2 phases would give 4 *
  // (42 * 10 + 2) = 1,688.
  EXPECT_EQ(op.memory.exchange_row_bytes, 4 * (42 * footprint.maximum_transfer_chunks_per_tile + footprint.phases));
}

// Splitting 1,024 columns over 16 heads turns 1 x 100 x 1024 into 16 x 100 x 64. A consumer may
// bypass the split and read its input only if the split result has no other reader.
TEST(ApplySelectedPlan, SplitHeadsResultReadOnceBecomesADeferredInput) {
  for (const bool single_use : {true, false}) {
    Branch b;
    const MidValueId x = b.add(type({1, 100, 1024}, whole()));
    const auto split = operation(OperationKind::SplitHeads{{16}}, {ValueId{0}}, ValueId{1}, 1);
    const Layout heads = Layout::attention_query(16, 4);
    Plan split_plan{MidOperator::SplitHeads{{16}},
                    OperatorDispatch::SplitHeads{},
                    OperatorRequirements{{OperandRequirement{{Precision::F16, whole()}, 8, 0, LocalOperandStaging::Direct,
                                                             OperandMaterialization::Complete}},
                                         OperandRequirement{{Precision::F16, heads}, 8, 0, LocalOperandStaging::Direct,
                                                            OperandMaterialization::Complete},
                                         OutputAliasing::Fresh{},
                                         {}},
                    DeferredOutputPlan{0, DeferredTransform::SplitLastAxisIntoLeading{16}, 0}};
    apply_selected_plan(split, TensorShape{{16, 100, 64}}, split_plan, {true}, b.cost, b.value_map, b.state,
                        b.operations);
    const MidValueId y = b.value_map.at(ValueId{1});
    const MidOperation& produced = b.operations.at(0);
    // The split is priced at zero when applied, and its real cost is kept aside in
    // `unfused_cycles`.
    EXPECT_EQ(produced.estimated_cycles, 0u);
    EXPECT_GT(produced.operator_plan->deferred_output->unfused_cycles, 0u);

    const auto gelu = operation(OperationKind::Gelu{}, {ValueId{1}}, ValueId{2}, 2);
    apply_selected_plan(gelu, TensorShape{{16, 100, 64}}, gelu_plan(heads, OperandMaterialization::DispatchSlices),
                        {single_use}, b.cost, b.value_map, b.state, b.operations);
    // The consumer asks for the very layout the split produced, so no conversion comes between the
    // two.
    ASSERT_EQ(b.operations.size(), 2u);
    const auto& deferred = b.operations[1].operator_plan->deferred_inputs;
    if (single_use) {
      EXPECT_EQ(deferred[0], (DeferredInputPlan{y, x, DeferredTransform::SplitLastAxisIntoLeading{16}}));
    } else {
      // With more than one read, the consumer takes the split result itself and no view is
      // recorded.
      EXPECT_EQ(deferred[0], std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vez_codegen::mid
