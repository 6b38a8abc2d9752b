/*
 * Checks the estimate of a single operator and the walk that finds the memory peaks of a whole
 * region. Most expected figures are written as the arithmetic that yields them, on operands small
 * enough to work out by hand. The region tests build their graphs through Region, mostly from
 * one-tile byte tensors, so a value's size is the number given to bytes_of. Two tests draw random
 * sizes from a fixed seed and compare the walk, or the spill function beneath it, with a figure
 * computed independently or from its parts.
 */
#include "vez_codegen/estimate/memory_estimate.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_codegen/estimate/gemm_estimates.hpp"
#include "vez_codegen/estimate/region_peak_memory.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_codegen/estimate/testing.hpp"

namespace vez_codegen::estimate {
namespace {

using namespace testing;
using mid::AmpOrder;
using mid::MemoryUsage;
using mid::MidValueId;
using mid::OperandMaterialization;
using mid::OperandRequirement;
using mid::OperatorDispatch;
using mid::OperatorRequirements;

// A one-tile tensor of `bytes` single-byte elements, so that its shard is exactly `bytes`.
TensorType bytes_of(std::uint32_t bytes, MemoryClass memory = MemoryClass::Vez21Standard) {
  return tensor({bytes}, layout(1, 1, {}, ElementOrder::RowMajor, memory), Precision::F8F143(0));
}

// Takes the format from the type itself, so that the requirement and the operand agree. `tail` is
// the access tail that the estimates add on top of the shard.
OperandRequirement requirement(const TensorType& type, OperandMaterialization m = OperandMaterialization::Complete,
                               std::uint32_t tail = 0) {
  return OperandRequirement{type.format, 8, tail, mid::LocalOperandStaging::Direct, m};
}

mid::TileKernelSpec gemm_kernel(mid::GemmKernelMode mode, std::uint32_t inner, std::uint32_t columns) {
  return mid::TileKernelSpec::Gemm{Precision::F16, mid::AccumulationPrecision::F16, mode,
                                   mid::GemmWeightLoad::Standard, inner, columns};
}

// Passes the same inner and column sizes to both kernels and to the dispatch's own block fields,
// so the three cannot disagree.
OperatorDispatch gemm_dispatch(std::uint32_t inner, std::uint32_t columns, mid::GemmDistribution distribution,
                               mid::GemmOrientation orientation = mid::GemmOrientation::Normal) {
  return OperatorDispatch::BlockedGemm{gemm_kernel(mid::GemmKernelMode::Initialize, inner, columns),
                                       gemm_kernel(mid::GemmKernelMode::Accumulate, inner, columns),
                                       inner,
                                       columns,
                                       orientation,
                                       distribution};
}

// Naming input 0 is what makes the estimates round that input's buffer up to a granule; tests that
// want exact sizes leave the relation out.
const mid::MemoryRelation distinct_output_and_input0{
    mid::MemoryRelation::DistinctElements{{mid::MemoryOperand::Output, mid::MemoryOperand::Input(0)}}};

TEST(OperatorMemoryEstimate, SlicedInputsAreNotLive) {
  const TensorType in = bytes_of(1000);
  const TensorType out = bytes_of(300, MemoryClass::Vez21Interleaved);
  const OperatorRequirements r{{requirement(in, OperandMaterialization::DispatchSlices), requirement(in)},
                               requirement(out), mid::OutputAliasing::Fresh{}, {}};
  const TensorType inputs[] = {in, in};
  // Both inputs have the same type and differ only in materialization, so a standard figure of
  // 1,000 and not 2,000 shows that the requirement decides what is live. Pointwise dispatch has no
  // scratch, hence peak equals live.
  const mid::MemoryEstimate e = operator_memory_estimate(
      OperatorDispatch::Pointwise{mid::TileKernelSpec::Add{}, mid::PointwiseInputMapping::BroadcastToOutput}, r, inputs, out);
  EXPECT_EQ(e.live, (MemoryUsage{1000, 300}));
  EXPECT_EQ(e.temporary, (MemoryUsage{0, 0}));
  EXPECT_EQ(e.peak, e.live);
  const TensorType sliced_only[] = {in};
  const OperatorRequirements one{{requirement(in, OperandMaterialization::DispatchSlices)}, requirement(out),
                                 mid::OutputAliasing::Fresh{}, {}};
  // With its only input sliced, the operator keeps nothing live but the 300-byte interleaved
  // output.
  EXPECT_EQ(operator_memory_estimate(OperatorDispatch::SplitHeads{}, one, sliced_only, out).live, (MemoryUsage{0, 300}));
}

TEST(OperatorMemoryEstimate, GemmScratch) {
  // Left [64, 256] over 2 row tiles, right [256, 128] standard, output [64, 128].
  const TensorType left = tensor({64, 256}, layout(2, 1, {from_end(2, 2, 1, Padding::Reject), from_end(1, 1, 64)},
                                                   ElementOrder::Amp(AmpOrder::Left)));
  const TensorType right = tensor({256, 128}, layout(1, 1, {from_end(2, 1, 64), from_end(1, 1, 64)},
                                                     ElementOrder::Amp(AmpOrder::Right)));
  const TensorType output = tensor({64, 128}, layout(2, 1, {from_end(2, 2, 1, Padding::Reject), from_end(1, 1, 64)},
                                                     ElementOrder::Amp(AmpOrder::Output), MemoryClass::Vez21Interleaved));
  const TensorType inputs[] = {left, right};
  const OperatorRequirements r{{requirement(left, OperandMaterialization::DispatchSlices, 16), requirement(right)},
                               requirement(output), mid::OutputAliasing::Fresh{}, {distinct_output_and_input0}};

  // Output stationary: left rows staged 64 deep; right (rows 256 > 64, 128 columns a tile) panelled.
  const mid::MemoryEstimate stationary =
      operator_memory_estimate(gemm_dispatch(64, 64, mid::GemmDistribution::OutputStationary{}), r, inputs, output);
  EXPECT_EQ(stationary.live, (MemoryUsage{256 * 128 * 2, 32 * 128 * 2}));
  // The left shard is 32 × 256 × 2 = 16,384 bytes, or 64 for each of the 256 columns; 64 · 64 + 16
  // makes 4,112 standard bytes. The panel covers 128 columns as 2 blocks of 64.
  EXPECT_EQ(stationary.temporary, (MemoryUsage{(32 * 256 * 2 / 256) * 64 + 16, 2 * 2 * 64 * 64}));
  // Only the parallel reduction path fills this figure, so it stays 0 here although 4,112 bytes
  // are staged in standard memory.
  EXPECT_EQ(stationary.maximum_standard_temporary_allocation, 0u);
  EXPECT_EQ(stationary.peak, (MemoryUsage{256 * 128 * 2 + 4112, 32 * 128 * 2 + 16384}));

  // Parallel reduction 1 x 2 x 2, fan-in 4: W = 128 x 64 x 2, S = 16,400 rounded to 32,768,
  // P = shard of the [64, 128] output on a 2-column grid = 64 x 64 x 2, and P·F = 32,768 < S + W + P.
  const mid::GemmDistribution reduction = mid::GemmDistribution::ParallelReduction{1, 2, 2, 4};
  const mid::MemoryEstimate reduced = operator_memory_estimate(gemm_dispatch(64, 64, reduction), r, inputs, output);
  // S stands alone in standard memory while W + P = 16,384 + 8,192 = 24,576 lies in interleaved
  // memory. Together they come to 57,344, above the 32,768 of the reduction buffers, so the first
  // demand is charged.
  EXPECT_EQ(reduced.temporary, (MemoryUsage{32'768, 128 * 64 * 2 + 64 * 64 * 2}));
  EXPECT_EQ(reduced.maximum_standard_temporary_allocation, 32'768u);

  // A small activation and a big fan-in: the reduction buffers dominate, yet S stays the largest allocation.
  const TensorType small_left = tensor({2, 64}, layout(1, 1, {}, ElementOrder::Amp(AmpOrder::Left)));
  const TensorType small_inputs[] = {small_left, right};
  // Without a memory relation the activation's buffer keeps its exact size of 2 · 64 · 2 + 16 =
  // 272 bytes.
  const OperatorRequirements no_relation{{requirement(small_left, OperandMaterialization::DispatchSlices, 16),
                                          requirement(right)},
                                         requirement(output), mid::OutputAliasing::Fresh{}, {}};
  const mid::MemoryEstimate dominated = operator_memory_estimate(
      gemm_dispatch(64, 64, mid::GemmDistribution::ParallelReduction{1, 1, 2, 16}), no_relation, small_inputs, output);
  // P is taken from the same helpers the estimate uses, so this case checks the choice between the
  // demands and the factor 16, not the size of P itself.
  const std::uint64_t p = maximum_shard_bytes(gemm_partial_tensor(gemm_dispatch(64, 64, mid::GemmDistribution::ParallelReduction{1, 1, 2, 16}), output));
  EXPECT_EQ(dominated.temporary, (MemoryUsage{0, 16 * p}));
  EXPECT_EQ(dominated.maximum_standard_temporary_allocation, 2u * 64 * 2 + 16);
}

TEST(OperatorMemoryEstimate, BlockedAttentionScratch) {
  // The leading 4 does not enter the scratch, as lengths come from the second-last axis: 300 keys
  // in blocks of 64 make 5 blocks and 100 queries in blocks of 32 make 4.
  const TensorType q = tensor({4, 100, 64}, layout(1, 1, {}));
  const TensorType k = tensor({4, 300, 64}, layout(1, 1, {}));
  const TensorType out = tensor({4, 100, 64}, layout(1, 1, {}));
  const TensorType inputs[] = {q, k, k};
  const OperatorRequirements r{{requirement(q), requirement(k), requirement(k)}, requirement(out),
                               mid::OutputAliasing::Fresh{}, {}};
  const OperatorDispatch attention =
      OperatorDispatch::BlockedAttention{gemm_kernel(mid::GemmKernelMode::Initialize, 64, 64),
                                         gemm_kernel(mid::GemmKernelMode::Initialize, 64, 64), 32, 64, 64, 80};
  const mid::MemoryEstimate e = operator_memory_estimate(attention, r, inputs, out);
  // nk = 5, nq = 4, s = 4 + 5: 2·64·144 + 2·(16·2·64)·ceil(45 / 4) + 2·32·80.
  EXPECT_EQ(e.temporary, (MemoryUsage{18'432 + 4096 * 12 + 5120, 4 * 32 * 80}));
}

// A small graph under construction: `value` and `op` append to the two vectors, and `peaks` runs
// the walk over them in the order in which the operations were added.
struct Region {
  std::vector<mid::MidValue> values;
  std::vector<mid::MidOperation> operations;

  MidValueId value(TensorType type) {
    // The id is the index the value is about to take, which is what lets tests write
    // `values[a.value]`. Values must therefore be added through this method and not removed.
    const MidValueId id{static_cast<std::uint32_t>(values.size())};
    values.push_back(mid::MidValue{std::move(type), id, {}, id});
    return id;
  }
  // The returned reference points into `operations` and may dangle once another operation is
  // appended, so finish changing one operation before adding the next. Gelu is a placeholder kind
  // that some tests replace.
  mid::MidOperation& op(std::vector<MidValueId> inputs, std::vector<MidValueId> results) {
    mid::MidOperation operation;
    operation.inputs = std::move(inputs);
    operation.results = std::move(results);
    operation.kind = mid::MidOperationKind::Operator{mid::MidOperator::Gelu{}};
    operations.push_back(std::move(operation));
    return operations.back();
  }
  // Passes no standard capacity, so the peaks that come back carry no interleaved top demand.
  mid::MemoryPeaks peaks(std::vector<MidValueId> arguments, std::vector<MidValueId> yields,
                         std::map<MidValueId, std::uint32_t> multiplicity = {}) const {
    return region_peak_memory_with_multiplicity(arguments, operations, yields, values, multiplicity);
  }
};

// Each block builds one graph and stores its expected and actual peaks; the loop at the end
// compares them by name. The expected figures start with the standard, interleaved and total
// peaks, followed by the exchange row bytes and the largest standard allocation.
TEST(RegionPeakMemory, Walk) {
  struct Case {
    const char* name;
    mid::MemoryPeaks expected;
  };
  std::vector<std::pair<Case, mid::MemoryPeaks>> results;

  {  // No operations: the arguments, and nothing else; an unused argument stays live.
    Region g;
    const MidValueId a = g.value(bytes_of(100));
    const MidValueId b = g.value(bytes_of(50, MemoryClass::Vez21Interleaved));
    results.push_back({{"empty region", {100, 50, 150, 0, 100, 0}}, g.peaks({a, b}, {})});
  }
  {  // a -> b -> c, with c unused: b counts in its producer's and consumer's samples only.
    Region g;
    const MidValueId a = g.value(bytes_of(1000));
    const MidValueId b = g.value(bytes_of(200));
    const MidValueId c = g.value(bytes_of(30));
    g.op({a}, {b}).memory.temporary = {5, 7};
    // The rows belong to the second operation, which holds only 200 + 30 bytes of values, yet the
    // expected peak adds them to the first one's 1,000 + 200 + 5. The largest row size thus counts
    // against the whole region, not just its own sample.
    g.op({b}, {c}).memory.exchange_row_bytes = 40;
    results.push_back({{"chain with unused result", {1205 + 40, 7, 1212 + 40, 40, 1000, 0}}, g.peaks({a}, {})});
  }
  {  // A value listed twice by one operation and once by a later one stays until the later one.
    Region g;
    const MidValueId a = g.value(bytes_of(1000));
    const MidValueId b = g.value(bytes_of(200));
    const MidValueId c = g.value(bytes_of(30));
    const MidValueId d = g.value(bytes_of(4));
    g.op({a, a}, {b});
    g.op({b}, {c});  // a still live: 1000 + 200 + 30
    // Here b is gone and the values come to 1,000 + 30 + 4 = 1,034, so the peak remains the 1,230
    // of the operation before.
    g.op({a, c}, {d});
    results.push_back({{"duplicate input", {1230, 0, 1230, 0, 1000, 0}}, g.peaks({a}, {d})});
  }
  {  // A yield never leaves, and a multiplicity scales its allocation: the iterations lie side by
     // side as one block.
    Region g;
    const MidValueId a = g.value(bytes_of(100));
    const MidValueId b = g.value(bytes_of(10));
    g.op({a}, {b});
    // b has no further use but is yielded, so it still counts here: 300 + 10 + 1 = 311, one more
    // than the 310 of the first operation.
    g.op({a}, {g.value(bytes_of(1))});
    results.push_back({{"yield with multiplicity", {100 * 3 + 10 + 1, 0, 311, 0, 300, 0}},
                       g.peaks({a}, {a, b}, {{a, 3}})});
  }
  {  // A streamed conversion keeps its input's buffer, counted once while both are live.
    Region g;
    const MidValueId a = g.value(bytes_of(1000));
    const MidValueId streamed = g.value(bytes_of(999));
    const MidValueId out = g.value(bytes_of(10));
    mid::MidOperation& convert = g.op({a}, {streamed});
    convert.kind = mid::MidOperationKind::Rearrange{g.values[a.value].tensor_type.format.layout,
                                                     g.values[a.value].tensor_type.format.layout};
    // DispatchSlices on the result side marks the conversion as streamed: its consumer reads
    // slices out of a's buffer, and the 999 bytes of the result are not charged.
    convert.conversion_plan = mid::ConversionPlan{
        mid::TileKernelSpec::Rearrange{}, requirement(g.values[a.value].tensor_type),
        requirement(g.values[streamed.value].tensor_type, OperandMaterialization::DispatchSlices),
        mid::ConversionDispatch::Intersections};
    g.op({streamed}, {out});
    // The peak comes at the consumer, with a's 1,000 bytes still held plus the 10 of the output.
    // Charging the streamed value would have shown 1,999 at the conversion already.
    results.push_back({{"streamed conversion", {1010, 0, 1010, 0, 1000, 0}}, g.peaks({a}, {out})});
  }
  {  // Granules: aligned values round to their class's granule, the tail counted first.
    Region g;
    // Sixteen bytes short of 20,000, so that the tail of 16 brings it to exactly 20,000, which
    // takes two standard granules, 32,768 bytes.
    const MidValueId in = g.value(bytes_of(20'000 - 16));
    const MidValueId out = g.value(bytes_of(40'000, MemoryClass::Vez21Interleaved));
    const MidValueId other = g.value(bytes_of(40'000));
    mid::MidOperation& gemm = g.op({in}, {out});
    gemm.operator_plan = mid::OperatorPlan{};
    gemm.operator_plan->requirements = OperatorRequirements{
        {requirement(g.values[in.value].tensor_type, OperandMaterialization::DispatchSlices, 16)},
        requirement(g.values[out.value].tensor_type), mid::OutputAliasing::Fresh{}, {distinct_output_and_input0}};
    mid::MidOperation& relate = g.op({other, out}, {g.value(bytes_of(1))});
    relate.operator_plan = mid::OperatorPlan{};
    // Input 0 is `other`, whose 40,000 bytes round up to 49,152, and the expected peak counts it
    // at that size during the earlier operation too. The operation has no input 7, so the walk has
    // to tolerate a relation that names an absent operand.
    relate.operator_plan->requirements.memory_relations = {
        mid::MemoryRelation::DistinctElements{{mid::MemoryOperand::Input(0), mid::MemoryOperand::Input(7)}}};
    results.push_back({{"granules", {32'768 + 49'152, 65'536, 32'768 + 49'152 + 65'536, 0, 49'152, 0}},
                       g.peaks({in, other}, {})});
  }
  for (const auto& [c, actual] : results) EXPECT_EQ(actual, c.expected) << c.name;
}

TEST(RegionPeakMemory, ContiguousStandardOverflow) {
  struct Case {
    std::uint32_t interleaved;
    std::uint64_t overflow;
  };
  // Interleaved 300,000 takes 327,680 and leaves 98,304, less than the standard window: 170,000
  // overflows by 7,920. Interleaved 100,000 leaves 294,912, enough for it.
  for (const Case& c : {Case{300'000, 7'920}, Case{100'000, 0}}) {
    // There are no operations, so both values are arguments that are live together and the peaks
    // come from them alone.
    Region g;
    const MidValueId big = g.value(bytes_of(170'000));
    const MidValueId inter = g.value(bytes_of(c.interleaved, MemoryClass::Vez21Interleaved));
    const mid::MemoryPeaks p = g.peaks({big, inter}, {});
    EXPECT_EQ(p.maximum_standard_allocation, 170'000u);
    // The block is measured against the larger of the two spaces it could lie in. In the first
    // case that is the standard window, 170,000 − 162,080 = 7,920; in the second it is the
    // interleaved remainder.
    EXPECT_EQ(p.standard_contiguous_overflow, c.overflow) << c.interleaved;
  }
}

// The spill is a bound no placement can beat: whichever blocks the window holds, the rest lies
// outside it.
TEST(RegionPeakMemory, StandardSpillIsWhatNoChoiceOfWindowBlocksAvoids) {
  // The fixed seed makes every run draw the same cases. At most 7 blocks are drawn, so trying all
  // subsets takes no more than 128 steps a round.
  std::mt19937_64 random(24);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint64_t> blocks(1 + random() % 7);
    for (std::uint64_t& b : blocks) b = 1 + random() % 100'000;
    const std::uint64_t window = random() % 200'000;
    std::uint64_t total = 0;
    for (std::uint64_t b : blocks) total += b;
    // Starts from the choice that holds no block, which fits even a window of 0.
    std::uint64_t least = total;
    // Bit i of `held` says whether block i lies in the window, so the loop visits each subset
    // once.
    for (std::uint32_t held = 0; held < (1u << blocks.size()); ++held) {
      std::uint64_t inside = 0;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (held & (1u << i)) inside += blocks[i];
      }
      if (inside <= window) least = std::min(least, total - inside);
    }
    const std::uint64_t spill = standard_spill(blocks, window);
    // The spill need not equal the best placement, only stay at or below it and at or above the
    // plain excess of total over window. The comparison before the subtraction keeps the unsigned
    // difference from wrapping when everything fits.
    EXPECT_LE(spill, least) << round;
    EXPECT_GE(spill, total > window ? total - window : 0) << round;
  }
}

// With a standard capacity the walk reports the largest spill of any sample, the rows taking
// their share of the window first and counted at their percent.
TEST(RegionPeakMemory, StandardStorageBeyondTheWindowIsDemandedOfTheInterleavedTop) {
  std::mt19937_64 random(2416);
  for (int round = 0; round < 50; ++round) {
    Region g;
    const std::uint64_t x = 1 + random() % 60'000, y = 1 + random() % 60'000, z = 1 + random() % 60'000;
    const std::uint64_t rows = random() % 20'000, percent = 100 + random() % 150;
    const MidValueId a = g.value(bytes_of(static_cast<std::uint32_t>(x)));
    const MidValueId b = g.value(bytes_of(static_cast<std::uint32_t>(y)));
    const MidValueId c = g.value(bytes_of(static_cast<std::uint32_t>(z)));
    const MidValueId i = g.value(bytes_of(5'000, MemoryClass::Vez21Interleaved));
    // Only the first operation sends rows, but the window is reduced for both samples below.
    g.op({a, i}, {b}).memory.exchange_row_bytes = rows;
    g.op({b}, {c});
    const std::uint64_t capacity = 50'000 + random() % 100'000;
    const mid::MemoryPeaks p =
        region_peak_memory_with_multiplicity(std::vector{a, i}, g.operations, std::vector{c}, g.values, {},
                                             StandardCapacity{capacity, percent});
    const std::uint64_t counted = counted_exchange_rows(rows, percent);
    // Rounds up to a whole byte: 101 rows' bytes at 150 percent are 151.5 and count as 152.
    EXPECT_EQ(counted, (rows * percent + 99) / 100);
    // With the ranges drawn here the counted rows reach at most 49,798 and the capacity is at
    // least 50,000, so the window stays above 0; the guard matters if those ranges change.
    const std::uint64_t window = capacity > counted ? capacity - counted : 0;
    const std::uint64_t first[] = {x, y};   // a and b while the first operation runs
    const std::uint64_t second[] = {y, z};  // b and c while the second does
    // The interleaved value i is live in the first sample but belongs to neither list, as only
    // standard blocks can spill. The demand is the worst single sample, not the sum of both.
    EXPECT_EQ(p.interleaved_top_demand, std::max(standard_spill(first, window), standard_spill(second, window)))
        << round;
    EXPECT_EQ(g.peaks({a, i}, {c}).interleaved_top_demand, 0u);  // no capacity given, no demand
  }
}

TEST(RegionPeakMemory, RepeatInputsAreUses) {
  Region g;
  const MidValueId a = g.value(bytes_of(100));
  const MidValueId iterated = g.value(bytes_of(10));
  const MidValueId out = g.value(bytes_of(1));
  mid::MidOperation& repeat = g.op({a}, {out});
  repeat.kind = mid::MidOperationKind::Repeat{mid::MidRepeat{2, 1, 0, {{iterated, iterated}}, {}}};
  // The operation's own inputs come first, then both ends of the iterated pair, and the duplicate
  // is kept because each listing counts as a use.
  EXPECT_EQ(operation_value_inputs(repeat), (std::vector<MidValueId>{a, iterated, iterated}));
  g.op({iterated}, {g.value(bytes_of(2))});
  // The iterated value has three uses and is still live for the second operation.
  EXPECT_EQ(g.peaks({a, iterated}, {out}).standard, 100u + 10 + 1);
  EXPECT_EQ(g.peaks({a, iterated}, {out}).total, 111u);
}

}  // namespace
}  // namespace vez_codegen::estimate
