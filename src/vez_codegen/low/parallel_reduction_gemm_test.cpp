/*
 * Each test describes one Gemm whose inner dimension is cut across tiles, lowers it and inspects
 * the resulting shards, kernel runs and copies. The fixture turns its fields into a graph with two
 * inputs and one output, and the accepted plans then go through the checked lowering helper. The
 * cases cover how partial sums are grouped by fan-in, whether the last sum already lies in the
 * output, and which tile computes which column block. The last test expects an error instead of a
 * program.
 */
#include <gtest/gtest.h>

#include "vez_codegen/low/gemm_lowering.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/low/operator_test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::MidValueId;
using testing::ProgramBuilder;

// Fields are set first and build() is called afterwards, since it reads them while adding values
// to b. The defaults describe two partial sums reduced by one sum of two inputs, on two tiles.
struct Reduction {
  std::uint16_t inner_partitions = 2, column_partitions = 1, fan_in = 2;
  std::uint32_t columns = 64;
  mid::MemoryClass output_memory = mid::MemoryClass::Vez21Interleaved;
  std::uint16_t output_replicas = 1;
  std::uint16_t left_replicas = 0;  // 0: column_partitions

  ProgramBuilder b;
  MidValueId x{}, w{}, y{};

  mid::MidGraph build() {
    const std::uint16_t replicas = left_replicas ? left_replicas : column_partitions;
    // The left input has one tile per inner piece and replica: 2 pieces with 2 replicas occupy 4
    // tiles. Each piece is 64 wide because the inner dimension below is 64 times inner_partitions.
    const mid::Layout left{mid::ElementOrder::Amp(mid::AmpOrder::Left),
                           mid::TensorTiling{static_cast<std::uint16_t>(inner_partitions * replicas), replicas,
                                             {testing::axis_tiling(mid::TensorAxis::FromEnd(1), inner_partitions, 64)}},
                           mid::MemoryClass::Vez21Standard};
    x = b.value({16, 64u * inner_partitions}, left);
    w = b.value({64u * inner_partitions, columns}, mid::Layout::amp_right(64, 1));
    mid::Layout out = testing::with_memory(mid::Layout::amp_output_grid(64, 1, 1, 1, false), output_memory);
    // Equal replica and tile counts put one whole copy of the output on each of its tiles.
    out.tiling.replicas = output_replicas;
    out.tiling.tile_count = output_replicas;
    y = b.value({16, columns}, out);
    b.graph.operations = {testing::gemm_operation(
        b, x, w, y, 64, 64, mid::GemmDistribution::ParallelReduction{1, column_partitions, inner_partitions, fan_in})};
    b.graph.outputs = {y};
    return b.graph;
  }
  // Counts from column_partitions, not left_replicas, so a test that sets left_replicas has to
  // work out its own tile count.
  std::uint16_t tiles() const { return static_cast<std::uint16_t>(inner_partitions * column_partitions); }
};

// Sizes come back in kernel_runs order, so the expected vectors fix the order of the sums as well
// as their number.
std::vector<std::uint8_t> reduction_inputs(const LowProgram& program) {
  std::vector<std::uint8_t> inputs;
  for (const KernelRun& run : program.kernel_runs) {
    if (const auto* sum = std::get_if<mid::TileKernelSpec::ReductionSum>(&run.metadata->kernel.spec())) {
      inputs.push_back(sum->inputs);
    }
  }
  return inputs;
}

// Levels of fan-in F over P partial sums: ceil(P / F) sums a level until one is left.
TEST(ParallelReductionGemm, ReductionLevels) {
  struct Case {
    std::uint16_t partials, fan_in;
    std::vector<std::uint8_t> sums;
  };
  // With 4 partials and fan-in 2, two sums of 2 leave two values, and a third sum joins them. With
  // 5 and fan-in 4, one sum takes four partials, the fifth passes on without a kernel, and a sum
  // of 2 finishes.
  for (const Case& c : {Case{4, 2, {2, 2, 2}}, Case{5, 4, {4, 2}}, Case{2, 2, {2}}}) {
    Reduction r;
    r.inner_partitions = c.partials;
    r.fan_in = c.fan_in;
    const LowProgram program = testing::lower_checked(r.build(), testing::config(r.tiles()));
    EXPECT_EQ(reduction_inputs(program), c.sums) << c.partials;
    // The first partial sum is computed in the output shard: every level's head writes there.
    const LowShardId output = program.outputs[0].shards[0];
    for (const KernelRun& run : program.kernel_runs) {
      if (std::holds_alternative<mid::TileKernelSpec::ReductionSum>(run.metadata->kernel.spec()) &&
          run.operands[0].views[0].shard == output) {
        EXPECT_EQ(run.output.shard, output);
      }
    }
    // The last sum is already in place, so a local copy would be wasted work.
    EXPECT_TRUE(program.local_copies.empty());
  }
}

// Partial sums that no output shard can hold are reduced in scratch and copied into the output.
TEST(ParallelReductionGemm, WriteBackCopiesTheLastSumIntoTheOutput) {
  Reduction r;
  r.inner_partitions = 4;
  r.output_memory = mid::MemoryClass::Vez21Standard;
  const LowProgram program = testing::lower_checked(r.build(), testing::config(r.tiles()));
  EXPECT_EQ(reduction_inputs(program), (std::vector<std::uint8_t>{2, 2, 2}));
  // Checked first because the loop below would also pass with no copies at all.
  ASSERT_FALSE(program.local_copies.empty());
  for (const LocalCopy& copy : program.local_copies) {
    EXPECT_EQ(copy.destination, program.outputs[0].shards[0]);
    EXPECT_EQ(program.shards[copy.source.value].origin, ShardOrigin::Scratch());
  }
}

// Three column blocks over two replicas: blocks 0 and 1 to rank 0, block 2 to rank 1.
TEST(ParallelReductionGemm, ColumnBlocksGoToReplicaRanksInBalancedRuns) {
  Reduction r;
  // Two inner pieces times two replicas need 4 tiles, and 192 columns in blocks of 64 start at 0,
  // 64 and 128.
  r.column_partitions = 2;
  r.columns = 192;
  const LowProgram program = testing::lower_checked(r.build(), testing::config(r.tiles()));
  std::map<std::uint16_t, std::set<std::uint32_t>> columns_by_tile;
  for (std::uint16_t t = 0; t < program.tile_count; ++t) {
    for (const TileWork& entry : program.tile_work[t].work) {
      // The index refers to kernel_runs only for kernel entries, so other kinds must be skipped
      // before it is used.
      if (entry.kind() != TileWork::Kind::Kernel) continue;
      const KernelRun& run = program.kernel_runs[entry.index()];
      if (std::holds_alternative<mid::TileKernelSpec::Gemm>(run.metadata->kernel.spec())) {
        columns_by_tile[t].insert(run.output.extents[1].start);
      }
    }
  }
  // A's shards: inner piece 0 on tiles 0 and 1, piece 1 on tiles 2 and 3; the lower tile is rank 0.
  EXPECT_EQ(columns_by_tile[0], (std::set<std::uint32_t>{0, 64}));
  EXPECT_EQ(columns_by_tile[1], (std::set<std::uint32_t>{128}));
  EXPECT_EQ(columns_by_tile[2], (std::set<std::uint32_t>{0, 64}));
  EXPECT_EQ(columns_by_tile[3], (std::set<std::uint32_t>{128}));
}

TEST(ParallelReductionGemm, RefusedPlans) {
  const LowLoweringError invalid = LowLoweringError::InvalidOperatorPlan{};
  Reduction wrong_replicas;
  wrong_replicas.column_partitions = 2;
  wrong_replicas.left_replicas = 3;
  mid::MidGraph graph = wrong_replicas.build();
  // Two inner pieces with 3 left replicas make 6 tiles. The state is driven directly so that it
  // can be examined after the refusal.
  LoweringState state = *LoweringState::make(graph, 6);
  const std::size_t phases = state.phases.size();
  EXPECT_EQ(state.lower_region(graph.operations, graph.outputs, false), std::unexpected(invalid));
  // Refusal has to come before anything is emitted: no phase added to those present at the start,
  // and no kernel run.
  EXPECT_EQ(state.phases.size(), phases);
  EXPECT_TRUE(state.kernel_runs.empty());

  // Two replicas of the output would receive every block twice.
  Reduction doubled;
  doubled.output_memory = mid::MemoryClass::Vez21Standard;
  doubled.output_replicas = 2;
  EXPECT_EQ(lower_to_tiles(doubled.build(), testing::config(2)), std::unexpected(invalid));

  Reduction single;
  // One inner piece yields a single partial sum, which leaves nothing to reduce.
  single.inner_partitions = 1;
  EXPECT_EQ(lower_to_tiles(single.build(), testing::config(1)), std::unexpected(invalid));
}

}  // namespace
}  // namespace vez_codegen::low
