// Every graph workload, planned with its default options, checked against the invariants that
// tile lowering relies on.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tovarin/lowered_workload_testing.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/estimate/region_peak_memory.hpp"
#include "vez_codegen/mid/beam_search.hpp"
#include "vez_codegen/mid/lower.hpp"

namespace tovarin {
namespace {

using namespace vez_codegen::mid;

// The options are taken by value because the tile count is inserted ahead of them.
WorkloadBuild workload(const std::string& name, std::uint16_t tiles, std::vector<std::string> options) {
  options.insert(options.begin(), {"--tiles", std::to_string(tiles)});
  return testing::built_workload(name, options);
}

// Collects every broken invariant of a planned program as a line of text.
class InvariantChecker {
 public:
  // Both arguments are kept by reference, so they must outlive the checker.
  InvariantChecker(const MidGraph& program, const PipelineConfig& config) : program_(program), config_(config) {}

  // Runs the checks over the whole program and hands the collected lines to the caller. The list
  // is moved out at the end, so a checker is good for one call.
  std::vector<std::string> check() {
    const auto& values = program_.values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Ids must equal positions because every lookup in this class indexes the value list by id.
      if (values[i].id.value != i) fail("value {} has id {:?}", i, values[i].id);
      valid(values[i].origin, "origin");
    }
    for (std::size_t k = 0; k < program_.inputs.size(); ++k) {
      // The program's inputs must occupy the first values in order, so input k is value k.
      if (program_.inputs[k].value.value != k) fail("input {} is not value {}", k, k);
    }
    for (MidValueId output : program_.outputs) valid(output, "output");
    // The walk does two jobs: it checks each operation, nested bodies included, and returns the
    // cycle sum compared here.
    if (operations(program_.operations) != program_.estimated_cycles) fail("program cycles are not the sum");

    std::vector<MidValueId> inputs;
    for (const MidInput& input : program_.inputs) inputs.push_back(input.value);
    // The peaks are computed again from the finished program, so a stored figure left over from an
    // earlier stage of planning would show as a difference.
    const MemoryPeaks peaks = vez_codegen::estimate::region_peak_memory_with_multiplicity(
        inputs, program_.operations, program_.outputs, values, {});
    if (peaks != program_.peak_memory) fail("peak memory {:?} is not {:?}", program_.peak_memory, peaks);
    // Correct peaks can still be too large, so they are also held against the configured memory.
    if (!memory_test(program_.peak_memory, config_).fits) fail("peaks {:?} do not fit", program_.peak_memory);
    return std::move(failures_);
  }

 private:
  template <class... Args>
  void fail(std::string_view text, const Args&... args) {
    // Failures are gathered instead of stopping at the first, so one run shows everything broken.
    failures_.push_back(vez_base::format(text, args...));
  }

  // Records the failure itself and returns whether the id may be used as an index, letting callers
  // skip lookups that would run out of range.
  bool valid(MidValueId id, std::string_view what) {
    if (id.value < program_.values.size()) return true;
    fail("{} {:?} is out of range", what, id);
    return false;
  }

  // Indexes without a bounds check, so the id must be in range.
  const TensorType& type(MidValueId id) const { return program_.values[id.value].tensor_type; }

  // Returns the saturating sum of the list's cycles.
  std::uint64_t operations(const std::vector<MidOperation>& list) {
    std::uint64_t cycles = 0;
    for (const MidOperation& op : list) {
      // Cycles are added before any check can skip the operation; otherwise one bad id would also
      // cause a false report about the sum.
      cycles = vez_base::saturating_add(cycles, op.estimated_cycles);
      bool ids_valid = true;
      // valid() stands first in the expression so that it runs for every id. The other way round,
      // the first bad id would silence reports on the rest.
      for (MidValueId id : op.inputs) ids_valid = valid(id, "operand") && ids_valid;
      for (MidValueId id : op.results) ids_valid = valid(id, "result") && ids_valid;
      // The checks by kind look up types and origins by these ids, so they cannot run on a bad
      // one.
      if (!ids_valid) continue;
      // The lambda's parameter hides the member function of the same name, hence this->. Overload
      // resolution picks the check for the operation's kind, and a kind with no matching overload
      // does not compile.
      std::visit([&](const auto& kind) { this->kind(op, kind); }, op.kind);
    }
    return cycles;
  }

  // An operator carries an operator plan, no conversion plan and exactly one result. The early
  // return protects the dereferences below.
  void kind(const MidOperation& op, const MidOperationKind::Operator&) {
    if (!op.operator_plan || op.conversion_plan || op.results.size() != 1) {
      fail("operator {:?} lacks its plan or its one result", op.source);
      return;
    }
    const OperatorPlan& plan = *op.operator_plan;
    std::vector<TensorType> inputs;
    for (std::size_t i = 0; i < op.inputs.size(); ++i) {
      inputs.push_back(type(op.inputs[i]));
      // The size test comes first because the requirement is indexed by operand. An operand beyond
      // the plan's list is reported as misformatted.
      if (i >= plan.requirements.inputs.size() || type(op.inputs[i]).format != plan.requirements.inputs[i].format) {
        fail("operand {} of {:?} is not in its required format", i, op.source);
      }
    }
    if (type(op.results[0]).format != plan.requirements.output.format) fail("result of {:?} misformatted", op.source);
    if (auto valid = plan.validate(inputs, type(op.results[0])); !valid) {
      fail("plan of {:?} does not validate: {:?}", op.source, valid.error());
    }
    // An operator makes new data, so its result is its own origin. Conversions do the opposite and
    // pass the origin of their operand on.
    if (program_.values[op.results[0].value].origin != op.results[0]) fail("result of {:?} is not its own origin", op.source);
    for (const auto& deferred : plan.deferred_inputs) {
      // Inputs that are not deferred hold an empty optional and are skipped. The source is checked
      // only once the producer is in range.
      if (deferred) valid(deferred->producer, "deferred producer") && valid(deferred->source, "deferred source");
    }
  }

  // Casts and rearrangements obey the same rules: a conversion plan, no operator plan, one operand
  // and one result, with both formats equal to the plan's.
  template <class Conversion>
  void conversion(const MidOperation& op) {
    if (!op.conversion_plan || op.operator_plan || op.inputs.size() != 1 || op.results.size() != 1) {
      fail("conversion for {:?} lacks its plan or its one operand", op.source);
      return;
    }
    if (type(op.inputs[0]).format != op.conversion_plan->input.format ||
        type(op.results[0]).format != op.conversion_plan->output.format) {
      fail("conversion for {:?} does not match its plan", op.source);
    }
    // Origins pass along a chain of conversions. If value 5 is converted from value 3, whose
    // origin is 3, and value 7 from value 5, then both 5 and 7 have origin 3.
    if (program_.values[op.results[0].value].origin != program_.values[op.inputs[0].value].origin) {
      fail("conversion for {:?} does not inherit its origin", op.source);
    }
  }
  void kind(const MidOperation& op, const MidOperationKind::CastPrecision&) {
    conversion<MidOperationKind::CastPrecision>(op);
  }
  void kind(const MidOperation& op, const MidOperationKind::Rearrange&) { conversion<MidOperationKind::Rearrange>(op); }

  // Body arguments start with the operation's inputs, followed by one argument for each iterated
  // list. The body is a single list of operations used for every pass, so what feeds an argument
  // must have the same format in all of them.
  void kind(const MidOperation& op, const MidOperationKind::Repeat& repeat) {
    const MidRegion& body = repeat.repeat.body;
    for (MidValueId id : body.arguments) valid(id, "argument");
    for (MidValueId id : body.yields) valid(id, "yield");
    for (std::size_t j = 0; j < repeat.repeat.iterated_inputs.size(); ++j) {
      // With one input and two iterated lists, the lists feed arguments 1 and 2.
      const std::size_t argument = op.inputs.size() + j;
      for (MidValueId id : repeat.repeat.iterated_inputs[j]) {
        if (!valid(id, "iterated input")) continue;
        if (argument < body.arguments.size() && type(id).format != type(body.arguments[argument]).format) {
          fail("iterated input {:?} of {:?} is not in its argument's format", id, op.source);
        }
      }
    }
    // A yield replaces the input at the same position for the next pass, so the two formats must
    // agree. Inputs past the last yield have none to compare with.
    for (std::size_t i = 0; i < body.yields.size() && i < op.inputs.size(); ++i) {
      if (type(body.yields[i]).format != type(op.inputs[i]).format) fail("yield {} of {:?} misformatted", i, op.source);
    }
    for (std::size_t i = 0; i < op.inputs.size() && i < body.arguments.size(); ++i) {
      if (type(body.arguments[i]).format != type(op.inputs[i]).format) {
        fail("argument {} of {:?} is read in another format than its input holds", i, op.source);
      }
    }
    // This call recurses into the body, so its operations get the full set of checks, including
    // any repeat nested inside.
    if (operations(body.operations) != body.estimated_cycles) fail("body cycles of {:?} are not the sum", op.source);
    // The expected value saturates as the planner's must: a body of 1,000 cycles run twice costs
    // 2,000, and a product beyond 64 bits stays at the maximum instead of wrapping.
    if (op.estimated_cycles != vez_base::saturating_mul<std::uint64_t>(body.estimated_cycles, repeat.repeat.count)) {
      fail("repeat {:?} cycles are not the body's times its count", op.source);
    }
  }

  const MidGraph& program_;
  const PipelineConfig& config_;
  std::vector<std::string> failures_;
};

// Every value and operation in printed form.
std::string dump(const MidGraph& program) {
  std::string out;
  for (const MidValue& v : program.values) {
    out += vez_base::format("{:?} {:?} {:?} {:?}\n", v.id, v.graph_value, v.origin, v.tensor_type);
  }
  for (const MidOperation& op : program.operations) out += vez_base::to_debug(op) + "\n";
  // Outputs, peaks and the cycle total are included too, so plans that differ only in their
  // figures also give different text.
  out += vez_base::to_debug(program.outputs) + vez_base::to_debug(program.peak_memory) +
         std::to_string(program.estimated_cycles);
  return out;
}

// The figures of the "selected operator plans" event, so that any change to planning or to the
// costs shows here.
std::string figures(const MidGraph& program) {
  const MemoryPeaks& peaks = program.peak_memory;
  return vez_base::format(
      "operations={} estimated_cycles={} exchange_row_bytes={} peak_standard_bytes={} peak_interleaved_bytes={} "
      "peak_total_bytes={} maximum_standard_allocation_bytes={}",
      program.operations.size(), program.estimated_cycles, peaks.exchange_rows, peaks.standard, peaks.interleaved,
      peaks.total, peaks.maximum_standard_allocation);
}

// A case expects either an error or figures. When an error is set, the figures are never looked
// at.
struct PlanningCase {
  const char* workload;
  std::uint16_t tiles;
  std::string error;    // empty when the card holds the workload
  std::string figures = {};  // of the planned program
  std::vector<std::string> options = {};
};

// Plans a workload once to check its result and a second time to check that planning is
// repeatable. An expected refusal ends after its message is compared.
void plan_and_check(const PlanningCase& c) {
  // Attaches the workload, tile count and options to every failure below, since one test runs many
  // cases through this function.
  SCOPED_TRACE(vez_base::format("{} at {} tiles {:?}", c.workload, c.tiles, c.options));
  const vez_codegen::cost::Vez21CostModel model;
  const WorkloadBuild build = workload(c.workload, c.tiles, c.options);
  auto program = lower(build.graph, build.pipeline, model);
  if (!c.error.empty()) {
    if (program) {
      // A non-fatal failure followed by a return lets the calling loop go on to its next case.
      ADD_FAILURE() << "the workload was planned";
    } else {
      EXPECT_EQ(vez_base::to_display(program.error()), c.error);
    }
    return;
  }
  if (!program) {
    ADD_FAILURE() << vez_base::to_display(program.error());
    return;
  }
  EXPECT_EQ(figures(*program), c.figures);
  EXPECT_EQ(program->inputs.size(), build.graph.inputs.size());
  // Comparing with an empty list, not just testing for emptiness, makes a failure print every
  // broken invariant.
  EXPECT_EQ(InvariantChecker(*program, build.pipeline).check(), std::vector<std::string>{});
  // The same graph, settings and cost model must give the same plan. The printed forms are
  // compared, so a choice that depended on addresses or hash order could show up here.
  auto again = lower(build.graph, build.pipeline, model);
  // A failed assertion returns only from this function, which is why it returns void, and the
  // caller then continues.
  ASSERT_TRUE(again);
  EXPECT_EQ(dump(*program), dump(*again));
}

TEST(WorkloadPlanning, EveryGraphWorkloadPlansWithItsDefaults) {
  const PlanningCase cases[] = {
      {"diagnostic", 1472, "",
       "operations=0 estimated_cycles=0 exchange_row_bytes=0"
       " peak_standard_bytes=0 peak_interleaved_bytes=0 peak_total_bytes=0 maximum_standard_allocation_bytes=0"},
      {"gemm-smoke", 1472, "",
       // the operand broadcast to every tile would need a receive row per run of all 1,472 shards
       "operations=3 estimated_cycles=1822174 exchange_row_bytes=59028"
       " peak_standard_bytes=169764 peak_interleaved_bytes=196608 peak_total_bytes=366372 maximum_standard_allocation_bytes=16384"},
      {"gemm-smoke", 64, "",
       "operations=2 estimated_cycles=19626 exchange_row_bytes=5204"
       " peak_standard_bytes=21732 peak_interleaved_bytes=32768 peak_total_bytes=54500 maximum_standard_allocation_bytes=8192"},
      // the output alone is 565,248 bytes a tile
      {"batched-gemm-smoke", 1472,
       "operation OperationId(0) has no candidate within tile SRAM (smallest rejected peak: standard 146716 bytes "
       "plus 49152 bytes package support, interleaved 589824 bytes, simultaneous tensor total 736540 bytes, "
       "contiguous-standard overflow 24576 bytes)"},
      {"batched-gemm-smoke", 64, "",
       "operations=2 estimated_cycles=31882 exchange_row_bytes=15604"
       " peak_standard_bytes=48772 peak_interleaved_bytes=32768 peak_total_bytes=81540 maximum_standard_allocation_bytes=8192"},
      {"mlp-smoke", 1472, "",
       "operations=4 estimated_cycles=15818 exchange_row_bytes=344"
       " peak_standard_bytes=33112 peak_interleaved_bytes=32768 peak_total_bytes=65880 maximum_standard_allocation_bytes=16384"},
      {"mlp-smoke", 64, "",
       "operations=4 estimated_cycles=15818 exchange_row_bytes=344"
       " peak_standard_bytes=33112 peak_interleaved_bytes=32768 peak_total_bytes=65880 maximum_standard_allocation_bytes=16384"},
      {"attention-smoke", 1472, "",
       "operations=1 estimated_cycles=801 exchange_row_bytes=180"
       " peak_standard_bytes=12724 peak_interleaved_bytes=256 peak_total_bytes=12980 maximum_standard_allocation_bytes=2048"},
      {"attention-smoke", 64, "",
       "operations=1 estimated_cycles=801 exchange_row_bytes=180"
       " peak_standard_bytes=12980 peak_interleaved_bytes=512 peak_total_bytes=13492 maximum_standard_allocation_bytes=2048"},
      {"gemm-benchmark", 1472, "",
       "operations=1 estimated_cycles=7902 exchange_row_bytes=0"
       " peak_standard_bytes=32768 peak_interleaved_bytes=36864 peak_total_bytes=69632 maximum_standard_allocation_bytes=32768"},
      // 131,072 rows put 262,144 bytes of input and as many of output on each of 64 tiles: one
      // fits interleaved memory, and no standard space holds the other in one piece
      {"gemm-benchmark", 64,
       "operation OperationId(0) has no candidate within tile SRAM (smallest rejected peak: standard 286720 bytes "
       "plus 49152 bytes package support, interleaved 262144 bytes, simultaneous tensor total 548864 bytes, "
       "contiguous-standard overflow 114688 bytes)"},
      // the standard tensors live at once must fit beside the rows and the free interleaved top together
      {"siglip-mlp-benchmark", 1472, "",
       "operations=4 estimated_cycles=6439786 exchange_row_bytes=112748"
       " peak_standard_bytes=178284 peak_interleaved_bytes=221184 peak_total_bytes=399468 maximum_standard_allocation_bytes=65536"},
      // the body's best plan brings its output back to the block's input layout through more rows
      // than the standard window holds, so the repeat takes a later plan of its body
      {"siglip-mlp-benchmark", 1472, "",
       "operations=1 estimated_cycles=17026626 exchange_row_bytes=110048"
       " peak_standard_bytes=165344 peak_interleaved_bytes=32768 peak_total_bytes=198112 maximum_standard_allocation_bytes=27648",
       {"--mlp-blocks", "2"}},
      // 4304-wide hidden activations of 2,916 tokens are 392,202 bytes a tile on 64 tiles
      {"siglip-mlp-benchmark", 64,
       "operation OperationId(0) has no candidate within tile SRAM (smallest rejected peak: standard 584480 bytes "
       "plus 49152 bytes package support, interleaved 704512 bytes, simultaneous tensor total 1288992 bytes, "
       "contiguous-standard overflow 533504 bytes)"},
      // 16 heads by 12 key blocks need 192 tiles
      {"siglip-attention-benchmark", 64,
       "operation OperationId(6) has no legal format candidate: attention needs a tile for each 64-row key block of "
       "each head: 16 heads of 729 key rows take 16 x 12 = 192 tiles, more than the 64 planned"},
  };
  // The cases are independent, so one that fails does not keep the others from running.
  for (const PlanningCase& c : cases) plan_and_check(c);
}

// A few seconds: ctest runs it under the label "slow".
TEST(WorkloadPlanningSlow, SiglipAttentionBenchmarkAt1472Tiles) {
  // The peak total is not the sum of the two memory peaks, which may fall at different moments:
  // 162,656 and 141,840 add up to 304,496, while at most 238,960 bytes are live at once.
  plan_and_check({"siglip-attention-benchmark", 1472, "",
       "operations=7 estimated_cycles=21536955 exchange_row_bytes=15200"
       " peak_standard_bytes=162656 peak_interleaved_bytes=141840 peak_total_bytes=238960 maximum_standard_allocation_bytes=49152"});
}

}  // namespace
}  // namespace tovarin
