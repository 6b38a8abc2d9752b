/*
 * Runs the graph builders on small graphs and compares the inferred shape, error text, ids or
 * printed form with exact literals. Small helpers turn a builder's result into an id to chain on
 * or a string to compare, so one table can hold successes and failures side by side. Expected ids
 * are literals too and follow from the order in which a graph hands them out. An extra builder
 * call early in a test therefore shifts the numbers expected after it.
 */
#include "vez_codegen/graph/compute_graph.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include "vez_base/format.hpp"
#include "vez_codegen/graph/infer_shape.hpp"

namespace vez_codegen::graph {
namespace {

using vez_base::to_debug;
using vez_base::to_display;
using Dims = std::vector<std::uint32_t>;
using Built = std::expected<ValueId, GraphError>;

// Unwraps a setup step that has to succeed. Throwing stops the test with the graph's own message,
// so later steps never run on an id that was not built.
ValueId must(const Built& built) {
  if (!built) throw std::runtime_error(to_display(built.error()));
  return *built;
}

// The shape of a built value, or the text of its error.
std::string outcome(const ComputeGraph& graph, const Built& built) {
  // Errors and shapes both become text, which lets one string column in the case table cover
  // either result.
  if (!built) return to_display(built.error());
  return to_debug(graph.shapes.at(*built));
}

// Non-causal options with an explicit scale. Values such as 0 or NaN are accepted here, because
// the tests expect them to be refused only when a builder infers the shape.
AttentionOptions scaled(float scale) { return AttentionOptions{false, AttentionScale::value(scale)}; }

// A body's single yield, or its error.
std::expected<std::vector<ValueId>, GraphError> yield(const Built& value) {
  // Passing the error on makes the repeat fail with the inner builder's error, so a body can wrap
  // its last call in this helper without a check of its own.
  if (!value) return std::unexpected(value.error());
  return std::vector{*value};
}

// Builds a repeat over one carried [4, 4] value; the body sees the builder and the arguments.
Built repeat_once(ComputeGraph& g, const RepeatBody& body) {
  // In a fresh graph this input takes ValueId(0). A case that creates another input first moves it
  // to ValueId(1).
  const ValueId x = must(g.host_input("x", {4, 4}));
  // One carried input means one result, so `front()` below is the whole outcome of a successful
  // repeat.
  auto results = g.repeat(1, {x}, {}, {}, body);
  if (!results) return std::unexpected(results.error());
  return results->front();
}

// Table of single builder calls, good and bad. A failing call is matched on its full message, so
// rewording an error means updating the row here as well.
TEST(ComputeGraph, BuildersInferShapesOrFailWithTheirMessages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<Built(ComputeGraph&)> build;
    std::string expected;
  };
  auto attention = [](AttentionOptions options, Dims q, Dims k, Dims v) {
    // Captures by copy, since the returned builder runs long after the factory's parameters are
    // gone.
    return [=](ComputeGraph& g) {
      // C++ may evaluate these arguments in any order, so the ids of the three inputs are not
      // fixed. The attention rows therefore expect shapes and messages that contain no ids.
      return g.flash_attention_with_options(must(g.host_input("q", q)), must(g.host_input("k", k)),
                                            must(g.host_input("v", v)), options);
    };
  };
  auto gemm = [](Dims left, Dims right) {
    // The right operand is a parameter and the left a host input, so the gemm rows also show that
    // the two kinds of source mix.
    return [=](ComputeGraph& g) { return g.gemm(must(g.host_input("l", left)), must(g.parameter("r", right))); };
  };
  auto split = [](Dims x, std::uint32_t heads) {
    return [=](ComputeGraph& g) { return g.split_heads(must(g.host_input("x", x)), heads); };
  };
  // Shared by the five rejected scales: 0, -0, -1, infinity and NaN. Negative zero belongs here
  // because it compares equal to zero and so is not greater than it.
  const std::string scale_error = "operation has invalid shapes: attention scale must be finite and positive";
  // Some rows worked through: [2, 1, 4, 5] by [3, 5, 6] broadcasts batches [2, 1] and [3] to [2,
  // 3], then appends 4 rows and 6 columns. Splitting [2, 16, 768] into 12 heads gives 2 * 12 = 24
  // streams of width 768 / 12 = 64. The overflow row needs 0x80000000 * 2 = 2^32 streams, one more
  // than 32 bits can hold.
  const Case cases[] = {
      {"batched gemm", gemm({8, 64, 128}, {128, 32}), "TensorShape([8, 64, 32])"},
      {"broadcast batches", gemm({2, 1, 4, 5}, {3, 5, 6}), "TensorShape([2, 3, 4, 6])"},
      {"gemm rank", gemm({4}, {4, 4}), "operation has invalid shapes: GEMM inputs must have rank at least two"},
      {"gemm inner", gemm({2, 3}, {4, 5}), "operation has invalid shapes: GEMM inner dimensions do not match"},
      {"gemm batches", gemm({2, 4, 5}, {3, 5, 6}),
       "operation has invalid shapes: dimensions 2 and 3 cannot be broadcast"},
      {"gelu",
       [](ComputeGraph& g) {
         // A zero extent is legal and comes back unchanged, because gelu copies its input's shape.
         return g.gelu(must(g.host_input("x", {3, 0, 7})));
       },
       "TensorShape([3, 0, 7])"},
      {"split heads", split({2, 16, 768}, 12), "TensorShape([24, 16, 64])"},
      {"zero heads", split({2, 16, 768}, 0),
       "operation has invalid shapes: split_heads requires nonzero heads and [batch, rows, channels] input"},
      {"split rank 2", split({16, 768}, 12),
       "operation has invalid shapes: split_heads requires nonzero heads and [batch, rows, channels] input"},
      {"indivisible heads", split({2, 16, 768}, 5),
       "operation has invalid shapes: split_heads channels must be divisible by heads"},
      {"stream overflow", split({0x80000000u, 1, 2}, 2),
       "operation has invalid shapes: split_heads stream count overflow"},
      {"attention", attention({}, {4, 16, 64}, {4, 32, 64}, {4, 32, 48}), "TensorShape([4, 16, 48])"},
      {"attention broadcast", attention({}, {2, 1, 16, 64}, {3, 32, 64}, {1, 32, 48}), "TensorShape([2, 3, 16, 48])"},
      {"explicit scale", attention(scaled(0.125f), {16, 64}, {32, 64}, {32, 48}), "TensorShape([16, 48])"},
      {"zero scale", attention(scaled(0.0f), {16, 64}, {32, 64}, {32, 48}), scale_error},
      {"negative zero scale", attention(scaled(-0.0f), {16, 64}, {32, 64}, {32, 48}), scale_error},
      {"negative scale", attention(scaled(-1.0f), {16, 64}, {32, 64}, {32, 48}), scale_error},
      {"infinite scale", attention(scaled(inf), {16, 64}, {32, 64}, {32, 48}), scale_error},
      {"NaN scale", attention(scaled(nan), {16, 64}, {32, 64}, {32, 48}), scale_error},
      {"head width", attention({}, {16, 64}, {32, 32}, {32, 48}),
       "operation has invalid shapes: FlashAttention head or sequence dimensions do not match"},
      {"sequence length", attention({}, {16, 64}, {32, 64}, {31, 48}),
       "operation has invalid shapes: FlashAttention head or sequence dimensions do not match"},
      {"attention rank", attention({}, {64}, {32, 64}, {32, 48}),
       "operation has invalid shapes: FlashAttention inputs must have rank at least two"},
      {"unknown input", [](ComputeGraph& g) { return g.gelu(ValueId{99}); },
       "value ValueId(99) is not available in this operation list"},
      {"empty input name", [](ComputeGraph& g) { return g.host_input("", {1}); }, "graph name must not be empty"},
      {"any rank and extent", [](ComputeGraph& g) { return g.parameter("p", {}); }, "TensorShape([])"},
      // Repeats. The body's yield passes a parameter straight through.
      {"pass-through yield",
       [](ComputeGraph& g) {
         // Needs no operation in the body: the carried parameter is itself a body value and
         // already has the right shape.
         return repeat_once(g, [](RegionBuilder&, const RepeatArguments& a) {
           return std::expected<std::vector<ValueId>, GraphError>(a.carried);
         });
       },
       "TensorShape([4, 4])"},
      {"body gemm",
       [](ComputeGraph& g) {
         // A [4, 4] product of [4, 4] inputs keeps the carried shape, which the yield check
         // requires.
         return repeat_once(
             g, [](RegionBuilder& b, const RepeatArguments& a) { return yield(b.gemm(a.carried[0], a.carried[0])); });
       },
       "TensorShape([4, 4])"},
      {"body reads an outer value",
       [](ComputeGraph& g) {
         // Created before the input of `repeat_once`, so this is the ValueId(0) named in the
         // expected error.
         const ValueId outer = must(g.host_input("outer", {4, 4}));
         // The id is valid in the graph but refused in the body, which sees only its own
         // parameters and results. An outer value has to enter as an invariant.
         return repeat_once(g, [outer](RegionBuilder& b, const RepeatArguments&) { return yield(b.gelu(outer)); });
       },
       "value ValueId(0) is not available in this operation list"},
      {"body error passes unchanged",
       [](ComputeGraph& g) {
         // The return type is spelled out because a lone `std::unexpected` would otherwise be
         // deduced as the lambda's result type.
         return repeat_once(
             g, [](RegionBuilder&, const RepeatArguments&) -> std::expected<std::vector<ValueId>, GraphError> {
               // The expected text has the usual display prefix once, so the repeat must hand on
               // the body's error without wrapping it again.
               return std::unexpected(GraphError::InvalidShape{"from the body"});
             });
       },
       "operation has invalid shapes: from the body"},
      {"yield arity",
       [](ComputeGraph& g) {
         // An empty yield list is a count mismatch, 0 against 1, and is reported as such before
         // any shapes are compared.
         return repeat_once(g, [](RegionBuilder&, const RepeatArguments&) {
           return std::expected<std::vector<ValueId>, GraphError>(std::vector<ValueId>{});
         });
       },
       "repeat body yielded 0 values for 1 carried values"},
      {"yield shape",
       [](ComputeGraph& g) -> Built {
         const ValueId x = must(g.host_input("x", {4, 4}));
         const ValueId wide = must(g.host_input("wide", {4, 8}));
         // The product of [4, 4] and [4, 8] is [4, 8], while the carried value is [4, 4].
         // Accepting it would feed the next iteration a value of another shape.
         auto results = g.repeat(1, {x}, {wide}, {}, [](RegionBuilder& b, const RepeatArguments& a) {
           return yield(b.gemm(a.carried[0], a.invariants[0]));
         });
         if (!results) return std::unexpected(results.error());
         return results->front();
       },
       "repeat yield 0 does not have the shape of carried value 0"},
      {"yield of no body value",
       [](ComputeGraph& g) {
         // ValueId(0) is the repeat's own outer input, whose shape is [4, 4] too. The yield still
         // fails, since that id has no shape inside the body, and the error is the same as for a
         // real mismatch.
         return repeat_once(g, [](RegionBuilder&, const RepeatArguments&) {
           return std::expected<std::vector<ValueId>, GraphError>(std::vector{ValueId{0}});
         });
       },
       "repeat yield 0 does not have the shape of carried value 0"},
      {"zero count before anything else",
       [](ComputeGraph& g) -> Built {
         // Value 7 and sequence 3 do not exist either and the body is empty, so this row fixes the
         // order of checks: the count comes first.
         auto results = g.repeat(0, {ValueId{7}}, {}, {ValueSequenceId{3}}, {});
         if (!results) return std::unexpected(results.error());
         return results->front();
       },
       "repeat count must be nonzero"},
      {"unknown sequence",
       [](ComputeGraph& g) -> Built {
         const ValueId x = must(g.host_input("x", {4, 4}));
         // With no body supplied, the expected error has to come from a check made before the body
         // is called.
         auto results = g.repeat(1, {x}, {}, {ValueSequenceId{5}}, {});
         if (!results) return std::unexpected(results.error());
         return results->front();
       },
       "value sequence ValueSequenceId(5) does not exist"},
      {"unknown invariant",
       [](ComputeGraph& g) -> Built {
         const ValueId x = must(g.host_input("x", {4, 4}));
         // The carried input is ValueId(0) and valid, which leaves the invariant 8 as the only
         // unknown value.
         auto results = g.repeat(1, {x}, {ValueId{8}}, {}, {});
         if (!results) return std::unexpected(results.error());
         return results->front();
       },
       "value ValueId(8) is not available in this operation list"},
  };
  // A new graph per case restarts the ids at 0, which the messages naming an id rely on.
  for (const Case& c : cases) {
    ComputeGraph graph;
    // The graph goes in by reference and is read inside `outcome`, after the builder has run, so
    // the order of argument evaluation does not matter.
    EXPECT_EQ(outcome(graph, c.build(graph)), c.expected) << c.name;
  }
}

// Covers both checks on sequences: entries must agree in shape when the sequence is made, and
// there must be enough of them when a repeat uses it.
TEST(ComputeGraph, SequencesNeedOneShapeAndEnoughEntries) {
  ComputeGraph g;
  const ValueId a = must(g.host_input("a", {2, 3}));
  const ValueId b = must(g.host_input("b", {2, 3}));
  const ValueId c = must(g.host_input("c", {3, 2}));
  EXPECT_EQ(to_display(g.value_sequence("", {a}).error()), "graph name must not be empty");
  // The entry index counts from 0. Shape [3, 2] has as many elements as [2, 3], so it is the
  // dimensions that are compared, not the size.
  EXPECT_EQ(to_display(g.value_sequence("s", {a, b, c}).error()),
            "value sequence entry 2 has a different shape from its first entry");
  EXPECT_EQ(to_debug(g.value_sequence("s", {a, b, c}).error()), "SequenceShape { entry: 2 }");
  // An empty sequence is accepted. Getting id 0 shows that the rejected calls above used up no
  // sequence id.
  EXPECT_EQ(g.value_sequence("empty", {}), ValueSequenceId{0});
  // The same value may appear more than once in a sequence.
  const ValueSequenceId three = *g.value_sequence("three", {a, b, a});
  EXPECT_EQ(three, ValueSequenceId{1});
  EXPECT_EQ(g.sequences[1].values, (std::vector{a, b, a}));

  auto passthrough = [](RegionBuilder&, const RepeatArguments& args) {
    return std::expected<std::vector<ValueId>, GraphError>(args.carried);
  };
  // Three entries for three iterations is just enough; one more iteration, as below, is refused.
  EXPECT_TRUE(g.repeat(3, {a}, {}, {three}, passthrough));
  const auto short_sequence = g.repeat(4, {a}, {}, {three}, passthrough);
  EXPECT_EQ(to_display(short_sequence.error()), "value sequence ValueSequenceId(1) has 3 entries for 4 iterations");
  EXPECT_EQ(to_debug(short_sequence.error()),
            "ShortSequence { sequence: ValueSequenceId(1), available: 3, required: 4 }");
}

// Follows the id counters through failed and successful calls. Each expected number depends on all
// builder calls before it in this test.
TEST(ComputeGraph, IdsAreDenseAndAFailedBodyKeepsWhatItTook) {
  ComputeGraph g;
  const ValueId a = must(g.host_input("a", {4, 4}));
  // The name is rejected before an id is taken, so the next input still gets ValueId(1).
  ASSERT_FALSE(g.host_input("", {4, 4}));
  const ValueId b = must(g.parameter("b", {4, 4}));
  // The inner input succeeds and takes ValueId(2). The gemm then fails on inner dimensions 4 and 5
  // and takes neither a value id nor an operation id, which leaves the counters at 3 and 0.
  ASSERT_FALSE(g.gemm(a, must(g.host_input("c", {5, 4}))));
  EXPECT_EQ((std::vector{a, b}), (std::vector{ValueId{0}, ValueId{1}}));
  EXPECT_EQ(g.next_value, 3u);
  EXPECT_EQ(g.next_operation, 0u);

  // A full copy, to compare with after the failed repeat.
  const ComputeGraph before = g;
  auto failed =
      g.repeat(2, {a}, {b}, {},
               [](RegionBuilder& body, const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
                 // Body parameters are numbered from the graph's own counter: 3 for the carried
                 // value, 4 for the invariant, then 5 for the gelu result.
                 EXPECT_EQ(args.carried, std::vector{ValueId{3}});
                 EXPECT_EQ(args.invariants, std::vector{ValueId{4}});
                 EXPECT_EQ(body.gelu(args.carried[0]), ValueId{5});
                 return std::unexpected(GraphError::EmptyName{});
               });
  EXPECT_EQ(failed.error(), GraphError{GraphError::EmptyName{}});
  // Nothing of the body reaches the graph, but its parameter and body ids stay taken.
  EXPECT_EQ(g.operations, before.operations);
  EXPECT_EQ(g.available, before.available);
  // Ids 3 to 5 and operation 0 are not given back, so later ids skip them and ids are not gap-free
  // after a failed body.
  EXPECT_EQ(g.next_value, 6u);
  EXPECT_EQ(g.next_operation, 1u);

  // Sequences have their own counter, so this call leaves the next value id at 6.
  const ValueSequenceId s = *g.value_sequence("s", {a, b});
  auto results =
      g.repeat(2, {a}, {b}, {s},
               [](RegionBuilder& body, const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
                 // A sequence adds one body parameter however many entries it has. Parameters are
                 // numbered carried first, then invariants, then sequences.
                 auto product = body.gemm(args.carried[0], args.sequences[0]);
                 if (!product) return std::unexpected(product.error());
                 return yield(body.gelu(*product));
               });
  ASSERT_TRUE(results);
  // Parameters 6, 7, 8; body operations 1 and 2 with results 9 and 10; then the repeat itself.
  EXPECT_EQ(*results, std::vector{ValueId{11}});
  const Operation& repeat = g.operations.back();
  // The repeat takes its id after its body's operations 1 and 2, so an enclosing operation has a
  // higher id than those inside it.
  EXPECT_EQ(repeat.id, OperationId{3});
  // Only carried values and invariants are inputs, in that order. The sequence is recorded in the
  // kind instead, and the two input counts there tell where carried values end.
  EXPECT_EQ(repeat.inputs, (std::vector{a, b}));
  const auto& kind = std::get<OperationKind::Repeat>(repeat.kind);
  EXPECT_EQ(kind.count, 2u);
  EXPECT_EQ(kind.carried_inputs, 1u);
  EXPECT_EQ(kind.invariant_inputs, 1u);
  EXPECT_EQ(kind.sequences, std::vector{s});
  EXPECT_EQ(kind.body.parameters, (std::vector{ValueId{6}, ValueId{7}, ValueId{8}}));
  EXPECT_EQ(kind.body.yields, std::vector{ValueId{10}});
  ASSERT_EQ(kind.body.operations.size(), 2u);
  EXPECT_EQ(kind.body.operations[0].id, OperationId{1});
  EXPECT_EQ(kind.body.operations[1].results, std::vector{ValueId{10}});
  // Three parameters and two operation results each have a shape in the region.
  EXPECT_EQ(kind.body.shapes.size(), 5u);
  // Body values stay out of the graph.
  EXPECT_FALSE(g.available.contains(ValueId{10}));
  // A repeat's results are the way out of its body; an id from inside cannot be an output.
  EXPECT_EQ(to_display(g.set_outputs({ValueId{10}}).error()),
            "value ValueId(10) is not available in this operation list");
  EXPECT_TRUE(g.set_outputs({results->front(), a}));
  // The second call replaces the earlier outputs rather than adding to them.
  EXPECT_TRUE(g.set_outputs({b}));
  EXPECT_EQ(g.outputs, std::vector{b});
  // The id follows directly on the repeat's result 11, so setting outputs, even when it fails,
  // takes no value id.
  EXPECT_EQ(must(g.gelu(a)), ValueId{12});
}

TEST(ComputeGraph, BroadcastAndElements) {
  // The shorter side is padded on the left: [3] is read as [1, 3], which against [2, 1] gives [2,
  // 3].
  EXPECT_EQ(broadcast(Dims{3}, Dims{2, 1}), (Dims{2, 3}));
  EXPECT_EQ(broadcast(Dims{}, Dims{}), Dims{});
  EXPECT_EQ(broadcast(Dims{2}, Dims{3}).error(), "dimensions 2 and 3 cannot be broadcast");
  // A shape without dimensions is a scalar, and its empty product counts as one element.
  EXPECT_EQ(TensorShape{}.elements(), 1u);
  EXPECT_EQ((TensorShape{{2, 3, 4}}.elements()), 24u);
  const std::vector<ValueId> none;
  EXPECT_EQ(infer_shape(OperationKind::Gelu{}, none, {}).error(), "wrong input arity");
  // The input is present but has no entry in the shape map, which gives the same message as a
  // missing input.
  EXPECT_EQ(infer_shape(OperationKind::Gelu{}, std::vector{ValueId{1}}, {}).error(), "wrong input arity");
}

// Fixes the exact debug text of options, shapes, kinds and errors, including the default option
// values.
TEST(ComputeGraph, PrintedForms) {
  EXPECT_EQ(to_debug(GemmOptions{}), "GemmOptions { transpose_left: false, transpose_right: false }");
  EXPECT_EQ(to_debug(AddOptions{}), "AddOptions { broadcasting: Numpy }");
  EXPECT_EQ(to_debug(SplitHeadsOptions{12}), "SplitHeadsOptions { heads: 12 }");
  EXPECT_EQ(to_debug(AttentionOptions{}), "AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }");
  // The scale prints as its raw bits: 1065353216 is 0x3F800000, the IEEE 754 encoding of 1.0f.
  EXPECT_EQ(to_debug(AttentionOptions{true, AttentionScale::value(1.0f)}),
            "AttentionOptions { causal: true, scale: ValueBits(1065353216) }");
  EXPECT_EQ(to_debug(TensorShape{{64, 128}}), "TensorShape([64, 128])");
  EXPECT_EQ(to_debug(OperationKind{OperationKind::SplitHeads{{12}}}), "SplitHeads(SplitHeadsOptions { heads: 12 })");
  EXPECT_EQ(to_debug(GraphError{GraphError::YieldArity{1, 0}}), "YieldArity { expected: 1, actual: 0 }");
  EXPECT_EQ(to_debug(GraphError{GraphError::UnknownValue{ValueId{7}}}), "UnknownValue(ValueId(7))");
  EXPECT_EQ(to_debug(GraphError{GraphError::YieldShape{2}}), "YieldShape { index: 2 }");
  // Display turns the single index into both positions of the sentence, while the debug form above
  // prints it once.
  EXPECT_EQ(to_display(GraphError{GraphError::YieldShape{2}}),
            "repeat yield 2 does not have the shape of carried value 2");
}

}  // namespace
}  // namespace vez_codegen::graph
