/*
 * Lowers small attention graphs and inspects the resulting tile program: kernel parameters per key
 * block, exchange phases, task buffer sizes, and refusal of options outside the kernels' reach.
 * The attention helper builds the graph with a single query block, so one task does all the kernel
 * work and the tests can look at one tile's list.
 */
#include "vez_codegen/low/attention_lowering.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/low/operator_test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::MidValueId;
using testing::ProgramBuilder;

// One batch-head, one query block, keys and values on their own tiles in blocks of 64.
mid::MidGraph attention(ProgramBuilder& b, std::uint32_t keys, std::uint32_t dv, graph::AttentionOptions options = {}) {
  // Both sizes round up: 729 keys give 12 blocks, and a value width of 40 is padded to 48, one of
  // 72 to 80.
  const auto blocks = static_cast<std::uint16_t>((keys + 63) / 64);
  const std::uint32_t padded_dv = (dv + 15) / 16 * 16;
  const MidValueId q = b.value({1, 16, 72}, mid::Layout::attention_query(1, 1));
  const MidValueId k = b.value({1, keys, 72}, mid::Layout::attention_key_value(mid::AmpOrder::TransposedRight, 1, blocks));
  const MidValueId v = b.value({1, keys, dv}, mid::Layout::attention_key_value(mid::AmpOrder::RightBlocked(64), 1, blocks));
  const MidValueId o = b.value({1, 16, dv}, mid::Layout::attention_output(1, 1), mid::Precision::F32);
  b.graph.operations = {testing::attention_operation(b, q, k, v, o, 16, 80, padded_dv, options)};
  b.graph.outputs = {o};
  return b.graph;
}

template <class Spec>
std::vector<Spec> kernels_of(const LowProgram& program) {
  // Work is read in list order, so entry j of the result belongs to key block j. Tile 0 is enough
  // because the only task runs there.
  std::vector<Spec> found;
  for (const TileWork& entry : program.tile_work[0].work) {
    if (entry.kind() != TileWork::Kind::Kernel) continue;
    if (const auto* spec = std::get_if<Spec>(&program.kernel_runs[entry.index()].metadata->kernel.spec())) {
      found.push_back(*spec);
    }
  }
  return found;
}

TEST(BlockedAttention, SevenHundredTwentyNineKeysMakeTwelveBlocks) {
  ProgramBuilder b;
  const LowProgram program = testing::lower_checked(attention(b, 729, 72), testing::config(12));
  const auto softmax = kernels_of<mid::TileKernelSpec::AttentionSoftmax>(program);
  const auto merge = kernels_of<mid::TileKernelSpec::AttentionMerge>(program);
  ASSERT_EQ(softmax.size(), 12u);
  ASSERT_EQ(merge.size(), 12u);
  for (std::size_t j = 0; j < 12; ++j) {
    // The softmax gets the real row count, 729 - 11 * 64 = 25 for the last block, while the merge
    // is given the full 64 every time.
    EXPECT_EQ(softmax[j].key_block_columns, j == 11 ? 25u : 64u);
    EXPECT_EQ(softmax[j].head_dimension, 72u);
    EXPECT_EQ(merge[j].key_block_columns, 64u);
    EXPECT_EQ(merge[j].initial, j == 0);
    EXPECT_EQ(merge[j].final_block, j == 11);
  }
  // Block 0 lies on the task's tile and is read in place; the other eleven arrive by exchange,
  // each block's key and value in one phase.
  EXPECT_EQ(program.exchange_phases.size(), 11u);
  for (const ExchangePhase& phase : program.exchange_phases) {
    EXPECT_EQ(phase.exchanges.size(), 2u);
    // Value 1 is the key, the second value built; the phase is recorded under it although it
    // carries the values as well.
    EXPECT_EQ(phase.provenance.value, std::optional(MidValueId{1}));
  }
}

TEST(BlockedAttention, TaskBufferShapes) {
  struct Case {
    std::uint32_t dv, score_columns;
  };
  // The score buffer is the wider of 64 and the padded value width: 40 pads to 48 and stays at 64,
  // while 72 pads to 80.
  for (const Case& c : {Case{40, 64}, Case{72, 80}}) {
    ProgramBuilder b;
    const LowProgram program = testing::lower_checked(attention(b, 64, c.dv), testing::config(1));
    std::map<std::string, std::vector<std::uint32_t>> shapes;  // order → physical rows, columns
    for (const LowShard& shard : program.shards) {
      // Shards of graph values are left out, since the key and value inputs use the same orders as
      // their buffers and would overwrite the entries in this map.
      if (shard.origin.kind() == ShardOrigin::Kind::Value) continue;
      shapes[vez_base::to_debug(shard.tensor.format.layout.order)] = {shard.extents[0].physical_end,
                                                                     shard.extents[1].physical_end};
    }
    EXPECT_EQ(shapes["Amp(Output)"], (std::vector<std::uint32_t>{16, c.score_columns})) << c.dv;
    // These 80 columns are the fixed probability width, 64 plus running state; the 80 of the key
    // buffer below is the padded query width.
    EXPECT_EQ(shapes["Amp(Left)"], (std::vector<std::uint32_t>{16, 80}));
    EXPECT_EQ(shapes["Amp(TransposedRight)"], (std::vector<std::uint32_t>{64, 80}));
    EXPECT_EQ(shapes["Amp(RightBlocked(64))"], (std::vector<std::uint32_t>{64, (c.dv + 15) / 16 * 16}));
  }
}

// The kernels scale by 1/sqrt(d) and never mask: any other request is refused, not approximated.
TEST(BlockedAttention, OptionsTheKernelsCannotExpressAreRefused) {
  // Spelled out as a number, this is the scale the kernels apply anyway, about 0.118, so the first
  // case must lower.
  const float inverse_sqrt = 1.0f / std::sqrt(72.0f);
  struct Case {
    graph::AttentionOptions options;
    bool lowered;
  };
  for (const Case& c : {Case{{false, graph::AttentionScale::value(inverse_sqrt)}, true},
                        Case{{false, graph::AttentionScale::value(0.5f)}, false},
                        Case{{true, graph::AttentionScale::InverseSqrtQueryWidth}, false}}) {
    ProgramBuilder b;
    const auto lowered = lower_to_tiles(attention(b, 64, 72, c.options), testing::config(1));
    EXPECT_EQ(lowered.has_value(), c.lowered);
    if (!c.lowered) {
      // The refusal has to be the plan error from the options check, not just any failure.
      EXPECT_EQ(lowered.error(), LowLoweringError{LowLoweringError::InvalidOperatorPlan{}});
    }
  }
}

}  // namespace
}  // namespace vez_codegen::low
