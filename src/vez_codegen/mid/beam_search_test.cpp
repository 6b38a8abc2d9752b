/*
 * Runs the planner on small graphs and checks the plans it keeps, the errors it reports and the
 * memory limits it applies. Most tests lower a whole graph with a short hand-written candidate
 * list or planner-chosen weight layouts; beam widths and plan reuse are read from the JSON log
 * events emitted during that run. The cycle count of a repeat is checked by calling the list
 * planner directly with a constant cost model, which needs the mid-level state and value map
 * seeded by hand. The memory limits are checked on bare peak figures, first at their exact edges
 * and then against a restatement of the rule on random input.
 */
#include "vez_codegen/mid/beam_search.hpp"

#include <gtest/gtest.h>

#include <random>

#include <limits>
#include <nlohmann/json.hpp>

#include "vez_base/log.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/mid/lower.hpp"
#include "vez_codegen/mid/planner_testing.hpp"

namespace vez_codegen::mid {
namespace {

using graph::ComputeGraph;
using graph::ValueId;
using namespace testing;

// Both operands are required in F16, so an input of another precision can only use this candidate
// through a cast. The layouts are fixed by the caller, which lets a test decide exactly which
// plans exist.
OperatorCandidate gelu_candidate(Layout output, Layout input = rows(8)) {
  auto operand = [](Layout l) {
    return OperandRequirement{{Precision::F16, std::move(l)}, 8, 0, LocalOperandStaging::Direct,
                              OperandMaterialization::Complete};
  };
  return OperatorCandidate{MidOperator::Gelu{},
                           OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal},
                           CandidateLayoutSource::Fixed,
                           OperatorRequirements{{operand(std::move(input))}, operand(std::move(output)), OutputAliasing::Fresh{}, {}}};
}

// Differs from `rows(8)` in memory class alone, so a plan using it moves bytes between the two
// kinds of memory without changing how they are split over tiles.
Layout interleaved_rows() {
  Layout l = rows(8);
  l.memory_class = MemoryClass::Vez21Interleaved;
  return l;
}

// x -> gelu -> gelu on 8 tiles, x fixed in rows over the tiles, planned with `candidates` only.
struct GeluChain {
  ComputeGraph graph;
  PipelineConfig config = PipelineConfig::new_(8);

  // With 8 rows over 8 tiles each tile holds one row, so `columns` sets the bytes per tile
  // directly: 64 columns of F16 are 128 bytes.
  GeluChain(std::uint32_t columns, std::vector<OperatorCandidate> candidates, std::size_t gelus = 2,
            Precision input = Precision::F16) {
    ValueId v = *graph.host_input("x", {8, columns});
    config = std::move(config).with_input(v, {input, rows(8)});
    // Each gelu reads the one before it, so operation i has a single input, produced by operation
    // i - 1 or, for i = 0, the host input.
    for (std::size_t i = 0; i < gelus; ++i) v = *graph.gelu(v);
    (void)graph.set_outputs({v});
    // Replaces the configured candidates instead of adding to them; an empty list therefore leaves
    // the planner with nothing to try.
    config.candidates = std::move(candidates);
  }
};

std::expected<MidGraph, LoweringError> plan(const ComputeGraph& graph, const PipelineConfig& config) {
  return lower(graph, config, cost::Vez21CostModel{});
}

TEST(BeamSearch, NoPlanAtAllIsNoCandidate) {
  GeluChain chain(64, {});
  // The error names operation 0 because planning stops at the first gelu, and its reason is empty
  // because no plan existed to be passed over.
  EXPECT_EQ(plan(chain.graph, chain.config).error(), (LoweringError{LoweringError::NoCandidate{{0}, {}}}));
}

// A plan whose operand would need a cast is passed over, since no kernel casts; with nothing else
// left, the refusal names the cast.
TEST(BeamSearch, PlansThatNeedACastNoKernelImplementsArePassedOver) {
  GeluChain chain(64, {gelu_candidate(rows(8))}, 2, Precision::F32);
  EXPECT_EQ(plan(chain.graph, chain.config).error(),
            (LoweringError{LoweringError::NoCandidate{
                {0}, "its plans need Cast { from: F32, to: F16 }, which no device kernel implements"}}));
  // The same candidate succeeds once the input is F16, which ties the refusal above to the
  // precision and not to the layout or size.
  GeluChain f16(64, {gelu_candidate(rows(8))});
  EXPECT_TRUE(plan(f16.graph, f16.config));
}

TEST(BeamSearch, PlansThatDoNotFitReportTheSmallestPeak) {
  // 300,000 bytes of input and as many of output on every tile: the standard plan has the same
  // total as the interleaved one listed first, but less interleaved memory
  GeluChain chain(150'000, {gelu_candidate(interleaved_rows()), gelu_candidate(rows(8))}, 1);
  // The overflow is the 600,000 standard bytes less the 425,984 bytes of the empty interleaved
  // window, which gives 174,016.
  EXPECT_EQ(vez_base::to_display(plan(chain.graph, chain.config).error()),
            "operation OperationId(0) has no candidate within tile SRAM (smallest rejected peak: standard 600000 "
            "bytes plus 49152 bytes package support, interleaved 0 bytes, simultaneous tensor total 600000 bytes, "
            "contiguous-standard overflow 174016 bytes)");
  // half as wide, both fit; the standard-memory plan is cheaper only by its ranking position
  GeluChain fitting(75'000, {gelu_candidate(interleaved_rows()), gelu_candidate(rows(8))}, 1);
  // Input and output now take 150,000 bytes each per tile, so with 49,152 bytes of support the sum
  // is 349,152, under the 588,064 the two windows hold together.
  EXPECT_TRUE(plan(fitting.graph, fitting.config));
}

std::vector<nlohmann::json> planning_events(const ComputeGraph& graph, const PipelineConfig& config) {
  std::vector<std::string> lines;
  // The callback appends to `lines` by reference, so `lines` is declared first and outlives the
  // subscriber.
  auto subscriber = std::make_shared<vez_base::log::Subscriber>(
      vez_base::log::Filter::parse("vez_codegen::mid=debug").value(), vez_base::log::Format::json,
      [&lines](std::string_view line) { lines.emplace_back(line); });
  // Must be in place before planning starts, or the events would not reach `lines`.
  vez_base::log::ScopedSubscriber scope(subscriber);
  // A non-fatal check, so whatever was logged is still parsed and returned when planning fails.
  EXPECT_TRUE(plan(graph, config));
  std::vector<nlohmann::json> events;
  for (const std::string& line : lines) events.push_back(nlohmann::json::parse(line));
  return events;
}

nlohmann::json beam_event(const std::vector<nlohmann::json>& events, std::uint32_t operation) {
  for (const auto& e : events) {
    // The message is compared first because reading a key through a const JSON object requires
    // that key to exist, and other events need not carry `operation`.
    if (e["fields"]["message"] == "retained planning beam" && e["fields"]["operation"] == operation) return e["fields"];
  }
  // Without a match the test is marked failed and a null JSON value is returned.
  ADD_FAILURE() << "no beam event for operation " << operation;
  return {};
}

TEST(BeamSearch, BranchesWithEqualInputsShareOnePlanList) {
  // two output layouts make two branches (the GELU kernel keeps its input's layout); the second
  // gelu plans once for both
  GeluChain chain(64, {gelu_candidate(rows(8)), gelu_candidate(interleaved_rows(), interleaved_rows())});
  const auto events = planning_events(chain.graph, chain.config);
  const nlohmann::json first = beam_event(events, 0);
  // One starting branch times two candidates.
  EXPECT_EQ(first["expanded"], 2);
  EXPECT_EQ(first["retained"], 2);
  const nlohmann::json second = beam_event(events, 1);
  // One list generated and one reused account for the two branches retained after the first gelu;
  // two plans applied to each give the 4 expansions.
  EXPECT_EQ(second["generated_plan_sets"], 1);
  EXPECT_EQ(second["plan_cache_hits"], 1);
  EXPECT_EQ(second["expanded"], 4);

  // a width of 0 keeps one branch
  chain.config.beam_width = 0;
  EXPECT_EQ(beam_event(planning_events(chain.graph, chain.config), 0)["retained"], 1);

  // Searches the events of the first run, captured before the beam width was set to 0.
  const auto summary = std::find_if(events.begin(), events.end(), [](const nlohmann::json& e) {
    return e["fields"]["message"] == "selected operator plans";
  });
  ASSERT_NE(summary, events.end());
  EXPECT_EQ((*summary)["fields"]["operations"], 2);
  // The field is a printed set, not a JSON array, so two gelus on 8 tiles each show up as a single
  // 8.
  EXPECT_EQ((*summary)["fields"]["active_tile_counts"], "{8}");
  EXPECT_EQ((*summary)["span"]["name"], "vez_codegen.mid.lower");
}

// Gelu costs `cycles`; conversions and exchange cost nothing.
class FixedCost final : public cost::CostModel {
 public:
  explicit FixedCost(std::uint64_t cycles) : cycles_(cycles) {}
  // Ignores its operands, so a body of one gelu must cost exactly `cycles_`, whatever layouts are
  // chosen.
  std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&, const OperatorRequirements&,
                                std::span<const TensorType>, const TensorType&) const override {
    return cycles_;
  }
  cost::RearrangementCost rearrangement_cost(const TensorShape&, Precision, const Layout&,
                                             const Layout&) const override {
    return {};
  }
  // Handing back the unfused count makes a deferred transform neither save nor add cycles.
  std::uint64_t deferred_input_cycles(const DeferredTransform&, const TensorType&, const TensorType&,
                                      const TensorType&, std::uint64_t unfused) const override {
    return unfused;
  }
  cost::ExchangeFootprint operator_exchange_footprint(const OperatorDispatch&, std::span<const TensorType>,
                                                      const TensorType&) const override {
    return {};
  }

 private:
  std::uint64_t cycles_;
};

// A repeat of `count` gelus over a carried value.
std::uint64_t repeat_cycles(std::uint32_t count, std::uint64_t gelu_cycles) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {8, 64});
  auto results = graph.repeat(count, {x}, {}, {},
                              [](graph::RegionBuilder& body, const graph::RepeatArguments& args)
                                  -> std::expected<std::vector<ValueId>, graph::GraphError> {
                                auto y = body.gelu(args.carried[0]);
                                if (!y) return std::unexpected(y.error());
                                return std::vector<ValueId>{*y};
                              });
  (void)graph.set_outputs(*results);
  PipelineConfig config = PipelineConfig::new_(8).with_input(x, {Precision::F16, rows(8)});
  config.candidates = {gelu_candidate(rows(8))};
  FixedCost model(gelu_cycles);
  cost::MemoizedCostModel cost(model, 8);
  LoweringState state;
  // The value's position in `state.values`, its own id and its entry in `value_map` must all be 0,
  // since ids are used as indices into the value list. Its layout repeats the one configured for
  // x.
  state.values.push_back(MidValue{type({8, 64}, rows(8)), MidValueId{0}, x, MidValueId{0}});
  ValueMap value_map{{x, MidValueId{0}}};
  auto operations = lower_operations(graph.operations, graph.outputs, value_map, graph.shapes, graph, config, cost,
                                     state, {});
  EXPECT_TRUE(operations);
  const MidOperation& repeat = operations->at(0);
  // Checked apart from the product, so that a wrong total can be traced to either the body's cost
  // or the multiplication.
  EXPECT_EQ(std::get<MidOperationKind::Repeat>(repeat.kind).repeat.body.estimated_cycles, gelu_cycles);
  return repeat.estimated_cycles;
}

TEST(RepeatPlanning, CyclesAreTheBodysTimesTheCountSaturating) {
  EXPECT_EQ(repeat_cycles(4, 1000), 4000u);
  // Four times 2^63 is 2^65, which would wrap to 0 in 64 bits and make the dearest repeat look
  // free; the total must stop at the maximum instead.
  EXPECT_EQ(repeat_cycles(4, std::uint64_t{1} << 63), std::numeric_limits<std::uint64_t>::max());
}

// x carried, w invariant and a sequence of two weights, all but x laid out by the planner:
// x = gemm(gemm(x, w), u_k).
struct RepeatOverWeights {
  ComputeGraph graph;
  PipelineConfig config = PipelineConfig::new_(8);
  RepeatOverWeights() {
    const ValueId x = *graph.host_input("x", {64, 64});
    const ValueId w = *graph.parameter("w", {64, 64});
    const ValueId u0 = *graph.parameter("u.0", {64, 64});
    const ValueId u1 = *graph.parameter("u.1", {64, 64});
    // Two entries for a count of 2: iteration k reads entry k.
    const auto sequence = *graph.value_sequence("u", {u0, u1});
    // All matrices are 64 by 64, so the yielded product has the shape of the carried value and can
    // feed the next iteration.
    auto results = graph.repeat(2, {x}, {w}, {sequence},
                                [](graph::RegionBuilder& body, const graph::RepeatArguments& args)
                                    -> std::expected<std::vector<ValueId>, graph::GraphError> {
                                  auto h = body.gemm(args.carried[0], args.invariants[0]);
                                  if (!h) return std::unexpected(h.error());
                                  auto z = body.gemm(*h, args.sequences[0]);
                                  if (!z) return std::unexpected(z.error());
                                  return std::vector<ValueId>{*z};
                                });
    (void)graph.set_outputs(*results);
    config = std::move(config).with_input(x, {Precision::F16, Layout::amp_left(64, 8)});
    // Only the precision is fixed for the weights; their layouts are left to be settled by
    // planning the body.
    for (ValueId v : {w, u0, u1}) config = std::move(config).with_automatic_input(v, Precision::F16);
  }
};

TEST(RepeatPlanning, InvariantAndIteratedWeightsTakeTheBodysLayouts) {
  RepeatOverWeights r;
  auto program = plan(r.graph, r.config);
  ASSERT_TRUE(program) << vez_base::to_display(program.error());
  const auto type_of = [&](MidValueId id) { return program->values.at(id.value).tensor_type; };
  // Searched for instead of taken by position, since other operations may come before the repeat.
  const auto repeat_op = std::find_if(program->operations.begin(), program->operations.end(), [](const MidOperation& op) {
    return std::holds_alternative<MidOperationKind::Repeat>(op.kind);
  });
  ASSERT_NE(repeat_op, program->operations.end());
  const MidRepeat& repeat = std::get<MidOperationKind::Repeat>(repeat_op->kind).repeat;
  // The repeat's inputs are the carried value and the invariant. The sequence is held in
  // `iterated_inputs`, yet it still adds a third body argument.
  ASSERT_EQ(repeat_op->inputs.size(), 2u);
  ASSERT_EQ(repeat.body.arguments.size(), 3u);

  // the invariant holds its data in the layout the body reads it in
  EXPECT_EQ(type_of(repeat_op->inputs[1]).format, type_of(repeat.body.arguments[1]).format);
  // x is the left operand of the first gemm and w the right one, so a planner that simply copied
  // x's layout to the weights would fail here.
  EXPECT_NE(type_of(repeat_op->inputs[1]).format.layout, type_of(MidValueId{0}).format.layout);
  EXPECT_TRUE(type_of(repeat.body.arguments[1]).format.layout.order.amp());
  // every iterated weight is in its argument's format, and the entries share one origin
  ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
  for (MidValueId entry : repeat.iterated_inputs[0]) {
    EXPECT_EQ(type_of(entry).format, type_of(repeat.body.arguments[2]).format);
  }
  // These ids rely on the declaration order x, w, u.0, u.1: value 3 is u.1, and its origin is u.0.
  EXPECT_EQ(program->values[3].origin, MidValueId{2});
  // the carried value ends every iteration in the format it came in with
  EXPECT_EQ(type_of(repeat.body.yields[0]).format, type_of(repeat_op->inputs[0]).format);
  // Compares the whole tensor type, not only the format, since the result of the last iteration
  // replaces the value that entered.
  EXPECT_EQ(type_of(repeat_op->results[0]), type_of(repeat_op->inputs[0]));
  EXPECT_EQ(repeat_op->estimated_cycles, 2 * repeat.body.estimated_cycles);
}

TEST(MemoryTest, Limits) {
  const PipelineConfig config = PipelineConfig::new_(8);
  auto fits = [&](MemoryPeaks p) { return memory_test(p, config).fits; };
  EXPECT_TRUE(fits({0, 425'984, 425'984, 0, 0, 0}));
  // One byte past the interleaved window fails although the total with support, 475,137, is well
  // under 588,064, so the window is a limit of its own.
  EXPECT_FALSE(fits({0, 425'985, 425'985, 0, 0, 0}));
  EXPECT_TRUE(fits({538'912, 0, 538'912, 0, 425'984, 0}));  // the largest allocation may use the free interleaved
  // The total limit is 162,080 + 425,984 - 49,152 = 538,912, so this is one byte too many.
  EXPECT_FALSE(fits({538'913, 0, 538'913, 0, 0, 0}));
  EXPECT_FALSE(fits({0, 0, 0, 0, 425'985, 0}));
  // 300,000 interleaved leave 98,304; the standard space is then the larger
  const MemoryFit overflow = memory_test({170'000, 300'000, 470'000, 0, 170'000, 0}, config);
  EXPECT_FALSE(overflow.fits);
  // The total of 470,000 plus support would fit; the miss comes from the single allocation of
  // 170,000 against the 112,928 bytes left in the standard window, an overflow of 57,072.
  EXPECT_EQ(overflow.contiguous_overflow, 170'000u - (162'080u - 49'152u));
  PipelineConfig large = config;
  // A larger configured budget does not lift the limit set by the two windows.
  large.tile_memory_budget = 1'000'000;
  EXPECT_FALSE(memory_test({538'913, 0, 538'913, 0, 0, 0}, large).fits);
}

// Standard storage the window cannot hold must fit the interleaved window's free top, and the rows
// and the support reservation must fit the standard window, the rows counted at their percent.
TEST(MemoryTest, StandardStorageOutsideTheWindowAndTheSupportBesideTheRows) {
  // The fixed seed repeats the same 200 cases on every run, and a failure prints its round.
  std::mt19937_64 random(2424);
  for (int round = 0; round < 200; ++round) {
    PipelineConfig config = PipelineConfig::new_(64);
    config.standard_reservation = 16'384 * (1 + random() % 6);
    config.exchange_row_percent = 100 + random() % 200;
    MemoryPeaks p;
    p.interleaved = random() % 425'985;
    p.exchange_rows = random() % 80'000;
    // Standard memory holds nothing but exchange rows here, so no tensor allocation can cause a
    // rejection and blur which rule was broken.
    p.standard = p.exchange_rows;
    p.total = p.standard + p.interleaved;
    p.interleaved_top_demand = random() % 300'000;
    // Interleaved use is rounded up to whole 32,768-byte steps: 300,000 becomes 327,680 and leaves
    // 98,304. The window is exactly 13 steps, so the subtraction cannot go below zero.
    const std::uint64_t top = 425'984 - (p.interleaved + 32'767) / 32'768 * 32'768;
    // Adding 99 rounds the scaled rows up: 1 byte at 101 percent counts as 2.
    const std::uint64_t rows = (p.exchange_rows * config.exchange_row_percent + 99) / 100;
    // The raw rows are taken out of the total before the scaled ones are put in, so they are not
    // counted twice.
    const bool budget = p.total - p.exchange_rows + rows + config.standard_reservation <= 588'064;
    const bool expected = p.interleaved_top_demand <= top && rows + config.standard_reservation <= 162'080 && budget;
    const MemoryFit fit = memory_test(p, config);
    EXPECT_EQ(fit.fits, expected) << round;
    // Checked only when the top demand misses, because a round can also be rejected for its rows
    // or its total alone.
    if (p.interleaved_top_demand > top) {
      EXPECT_EQ(fit.contiguous_overflow, p.interleaved_top_demand - top);
    }
  }
}

}  // namespace
}  // namespace vez_codegen::mid
