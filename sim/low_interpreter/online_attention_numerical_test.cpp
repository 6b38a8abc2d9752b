// The whole-attention kernel on tile-local operands, run by the interpreter against the host
// reference: 150 keys in three key blocks, so that rows whose largest score comes in a later block
// take the online rescale.
#include <gtest/gtest.h>

#include "sim/low_interpreter/low_interpreter.hpp"
#include "sim/low_interpreter/numerical_test_support.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/low/test_support.hpp"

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

}  // namespace
}  // namespace vez_sim
