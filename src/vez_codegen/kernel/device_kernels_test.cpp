#include "vez_codegen/kernel/device_kernels.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vez_base/debug.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/kernel/kernel_abi.hpp"
#include "vez_codegen/mid/operator_candidates.hpp"
#include "vez_codegen/mid/plan_application.hpp"

namespace vez_codegen::kernel {
namespace {

using mid::TensorFormat;

struct CandidateFormats {
  std::set<TensorFormat> taken;     // every operand format a candidate requires or produces
  std::set<TensorFormat> required;  // every input format a candidate requires
};

CandidateFormats candidate_formats(std::uint16_t tiles) {
  CandidateFormats formats;
  for (const mid::OperatorCandidate& candidate : mid::default_operator_candidates(tiles)) {
    for (const mid::OperandRequirement& input : candidate.requirements.inputs) {
      formats.taken.insert(input.format);
      formats.required.insert(input.format);
    }
    formats.taken.insert(candidate.requirements.output.format);
  }
  return formats;
}

bool table_implements(const mid::TileKernelSpec& kernel, const mid::OperandRequirement& input,
                      const mid::OperandRequirement& output) {
  const auto abi = tile_kernel_abi(kernel, low::KernelRequirements::Conversion{input, output});
  return abi && !abi->unavailable;
}

// Every conversion the candidates can ask for, from any format a candidate takes or gives to any
// input format one requires, is admitted by the planner exactly when the kernel table implements
// each kernel the conversions call: the casts as planned, and the rearrangements where the
// lowering moves a row-major staging through a kernel instead of copies.
TEST(DeviceKernels, ThePlannerAdmitsExactlyTheConversionsTheKernelTableImplements) {
  const mid::TensorShape shape{{2, 64, 64}};
  const mid::Layout staging{mid::ElementOrder::RowMajor, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Vez21Standard};
  for (const std::uint16_t tiles : {1, 6, 16}) {
    const CandidateFormats formats = candidate_formats(tiles);
    cost::Vez21CostModel model;
    cost::MemoizedCostModel cost{model, tiles};
    std::size_t refused = 0;
    for (const TensorFormat& from : formats.taken) {
      for (const TensorFormat& to : formats.required) {
        mid::LoweringState state;
        state.values.push_back(mid::MidValue{{shape, from}, mid::MidValueId{0}, graph::ValueId{0}, mid::MidValueId{0}});
        std::vector<mid::MidOperation> operations;
        mid::ensure_format(mid::MidValueId{0}, to, mid::OperandMaterialization::Complete, graph::OperationId{0}, cost,
                           state, operations);
        bool implemented = true;
        for (const mid::MidOperation& operation : operations) {
          const mid::ConversionPlan& plan = *operation.conversion_plan;
          if (plan.dispatch == mid::ConversionDispatch::Local) {
            implemented = implemented && table_implements(plan.kernel, plan.input, plan.output);
            continue;
          }
          mid::OperandRequirement dense = plan.input;
          dense.format.layout = staging;
          const mid::TileKernelSpec rearrange = mid::TileKernelSpec::Rearrange{staging, plan.output.format.layout};
          if (device_implements(rearrange, std::span(&dense.format, 1), plan.output.format)) {
            EXPECT_TRUE(table_implements(rearrange, dense, plan.output)) << vez_base::to_debug(plan.output.format);
          }
        }
        const auto missing = mid::unimplemented_conversion(from, to);
        EXPECT_EQ(!missing, implemented) << vez_base::to_debug(from) << " to " << vez_base::to_debug(to);
        if (missing) ++refused;
      }
    }
    // Candidates of both precisions: some conversion is a cast the device lacks.
    EXPECT_GT(refused, 0u) << tiles;
  }
}

// The blocked attention kernels take 1/sqrt(d) and nothing else; the whole-attention kernel any scale.
TEST(DeviceKernels, BlockedAttentionExpressesOnlyItsOwnScale) {
  struct Case {
    graph::AttentionOptions options;
    std::uint32_t head_dimension;
    bool expressed;
  };
  for (const Case& c : {Case{{false, graph::AttentionScale::InverseSqrtQueryWidth}, 72, true},
                        Case{{false, graph::AttentionScale::value(0.125f)}, 64, true},
                        Case{{false, graph::AttentionScale::value(0.125f)}, 72, false},
                        Case{{false, graph::AttentionScale::value(1.0f)}, 1, true},
                        Case{{false, graph::AttentionScale::value(0.5f)}, 16, false},
                        Case{{true, graph::AttentionScale::InverseSqrtQueryWidth}, 64, false}}) {
    EXPECT_EQ(blocked_attention_expresses(c.options, c.head_dimension), c.expressed) << c.head_dimension;
  }
}

}  // namespace
}  // namespace vez_codegen::kernel
