// The whole-attention kernel on tile-local operands, run by the interpreter against the host
// reference: 150 keys in three key blocks, so that rows whose largest score comes in a later block
// take the online rescale.
#include <gtest/gtest.h>

#include "sim/low_interpreter/low_interpreter.hpp"
#include "sim/low_interpreter/numerical_test_support.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/low/test_support.hpp"
#include "vez_codegen/mid/lower.hpp"

namespace vez_sim {
namespace {

namespace low = vez_codegen::low;
namespace mid = vez_codegen::mid;

TEST(OnlineAttentionNumerics, TileLocalAttentionOverThreeKeyBlocks) {
  constexpr std::uint16_t tiles = 4;
  constexpr std::uint32_t batch = 4, queries = 20, keys = 150, d = 16, dv = 24;
  low::testing::ProgramBuilder b;
  const auto per_batch = low::testing::row_major(tiles, {low::testing::axis_tiling(mid::TensorAxis::FromEnd(3), tiles, 1)});
  const mid::MidValueId q = b.value({batch, queries, d}, per_batch);
  const mid::MidValueId k = b.value({batch, keys, d}, per_batch);
  const mid::MidValueId v = b.value({batch, keys, dv}, per_batch);
  const mid::MidValueId o = b.value({batch, queries, dv}, per_batch, mid::Precision::F32);
  b.input("q", q);
  b.input("k", k);
  b.input("v", v);
  mid::MidOperation attention = b.pointwise({q, k, v}, o, mid::PointwiseInputMapping::TileLocal);
  const mid::MidOperator::FlashAttention options{
      {false, vez_codegen::graph::AttentionScale::InverseSqrtQueryWidth}, mid::AccumulationPrecision::F32};
  attention.kind = mid::MidOperationKind::Operator{options};
  attention.operator_plan->operator_ = options;
  attention.operator_plan->dispatch = mid::OperatorDispatch::Pointwise{
      mid::TileKernelSpec::FlashAttention{options.options, options.accumulate}, mid::PointwiseInputMapping::TileLocal};
  b.graph.operations = {attention};
  b.graph.outputs = {o};
  auto program = low::lower_to_tiles(b.graph, low::testing::config(tiles));
  ASSERT_TRUE(program) << vez_base::to_display(program.error());

  // Queries four times the usual size give scores of a few units, so that the softmax is far from
  // uniform and the maxima matter; keys of that size too make it sharp (scores up to about 13).
  for (const float key_size : {1.0f, 4.0f}) {
    SCOPED_TRACE(key_size);
    auto sized = [](std::vector<float> x, float by) {
      for (float& e : x) e = vez_base::round_to_f16(by * e);
      return x;
    };
    const auto qv = sized(testing::generated(batch * queries * d, 30), 4.0f);
    const auto kv = sized(testing::generated(batch * keys * d, 31), key_size);
    const auto vv = testing::generated(batch * keys * dv, 32);
    LowInterpreter interpreter(*program, {.poison = true});
    for (const auto& [value, data] : {std::pair{q, qv}, std::pair{k, kv}, std::pair{v, vv}}) {
      auto written = interpreter.write_value(value, data);
      ASSERT_TRUE(written) << vez_base::to_display(written.error());
    }
    auto ran = interpreter.run();
    ASSERT_TRUE(ran) << vez_base::to_display(ran.error());
    auto got = interpreter.read_value(o);
    ASSERT_TRUE(got) << vez_base::to_display(got.error());
    EXPECT_EQ(testing::f16_mismatch(*got, testing::host_attention(qv, kv, vv, batch, queries, keys, d, dv),
                                    testing::online_attention_budget({qv, kv, vv, batch, queries, keys, d, dv})),
              "");
  }
}

// The blocked kernels take 1/sqrt(d) only: attention at any other scale is planned on the
// whole-attention kernel, lowers and computes at the scale asked for. On more tiles than heads the
// planner's inputs start their shards where they balance memory, not where the output's lie.
TEST(OnlineAttentionNumerics, AttentionAtAnotherScaleIsPlannedOnTheKernelThatTakesIt) {
  constexpr std::uint32_t batch = 4, queries = 24, keys = 80, d = 16, dv = 16;
  struct Case {
    std::uint16_t tiles;
    float scale;
  };
  for (const Case& c : {Case{4, 0.0625f}, Case{8, 0.5f}, Case{16, 0.0625f}}) {
    const std::uint16_t tiles = c.tiles;
    const float scale = c.scale;
    SCOPED_TRACE(vez_base::format("{} tiles, scale {}", tiles, scale));
    vez_codegen::graph::ComputeGraph graph;
    const auto q = *graph.host_input("q", {batch, queries, d});
    const auto k = *graph.host_input("k", {batch, keys, d});
    const auto v = *graph.host_input("v", {batch, keys, dv});
    const vez_codegen::graph::AttentionOptions options{false, vez_codegen::graph::AttentionScale::value(scale)};
    ASSERT_TRUE(graph.set_outputs({*graph.flash_attention_with_options(q, k, v, options)}));
    mid::PipelineConfig config = mid::PipelineConfig::new_(tiles);
    for (const auto input : {q, k, v}) config = std::move(config).with_automatic_input(input, mid::Precision::F16);
    auto planned = mid::lower(graph, config, vez_codegen::cost::Vez21CostModel{});
    ASSERT_TRUE(planned) << vez_base::to_display(planned.error());
    auto program = low::lower_to_tiles(*planned, config);
    ASSERT_TRUE(program) << vez_base::to_display(program.error());

    const auto qv = testing::generated(batch * queries * d, 33);
    const auto kv = testing::generated(batch * keys * d, 34);
    const auto vv = testing::generated(batch * keys * dv, 35);
    LowInterpreter interpreter(*program, {.poison = true});
    for (std::size_t i = 0; i < 3; ++i) {
      auto written = interpreter.write_value(planned->inputs[i].value, i == 0 ? qv : i == 1 ? kv : vv);
      ASSERT_TRUE(written) << vez_base::to_display(written.error());
    }
    auto ran = interpreter.run();
    ASSERT_TRUE(ran) << vez_base::to_display(ran.error());
    auto got = interpreter.read_value(planned->outputs[0]);
    ASSERT_TRUE(got) << vez_base::to_display(got.error());
    const auto want = testing::host_operation(
        vez_codegen::graph::OperationKind::FlashAttention{options},
        {{{batch, queries, d}, qv}, {{batch, keys, d}, kv}, {{batch, keys, dv}, vv}}, mid::Precision::F32);
    testing::AttentionOperands operands{qv, kv, vv, batch, queries, keys, d, dv};
    operands.options = options;
    EXPECT_EQ(testing::f16_mismatch(*got, want, testing::online_attention_budget(operands)), "");
  }
}

}  // namespace
}  // namespace vez_sim
