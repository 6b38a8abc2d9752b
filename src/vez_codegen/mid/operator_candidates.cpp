/*
 * Builds the plan templates that planning can try for a tile count. Blocked matrix products come
 * first, over every division of the tiles into row and column groups, then products split by rows
 * only, then the pointwise and attention templates. Small helpers supply operand requirements,
 * layouts and dispatches, and the candidate builders combine them. The default list repeats this
 * for smaller powers of two and drops duplicates while keeping the order of first appearance.
 */
#include "vez_codegen/mid/operator_candidates.hpp"

#include <algorithm>
#include <bit>
#include <set>
#include <utility>

#include "vez_base/overloaded.hpp"

namespace vez_codegen::mid {

namespace {

// Whole operand, read in place, aligned to 8 bytes and with no reads past its end.
OperandRequirement pointwise_operand(TensorFormat format) {
  return OperandRequirement{std::move(format), 8, 0, LocalOperandStaging::Direct, OperandMaterialization::Complete};
}

// The left operand is the one supplied in slices, step by step, so it need not be held whole. It
// is also the only one here with an access tail, which the caller picks by precision.
OperandRequirement amp_left_operand(TensorFormat format, std::uint32_t access_tail_bytes) {
  return OperandRequirement{std::move(format), 32, access_tail_bytes, LocalOperandStaging::Direct,
                            OperandMaterialization::DispatchSlices};
}

// Serves both the right operand and the output, which stay whole for the entire operation.
OperandRequirement amp_complete_operand(TensorFormat format) {
  return OperandRequirement{std::move(format), 32, 0, LocalOperandStaging::Direct, OperandMaterialization::Complete};
}

// Any precision other than F32 accumulates in F16.
AccumulationPrecision gemm_accumulation(Precision multiply) {
  return multiply == Precision::F32 ? AccumulationPrecision::F32 : AccumulationPrecision::F16;
}

OperatorDispatch blocked_gemm_dispatch(Precision multiply, AccumulationPrecision accumulate, std::uint32_t inner_block,
                                       std::uint32_t output_column_block) {
  // The two kernels of a product differ only in mode. Building both from one lambda keeps their
  // precisions and block sizes equal to each other and to those of the dispatch.
  auto kernel = [&](GemmKernelMode mode) {
    return TileKernelSpec::Gemm{multiply, accumulate, mode, GemmWeightLoad::Standard, inner_block,
                                output_column_block};
  };
  return OperatorDispatch::BlockedGemm{kernel(GemmKernelMode::Initialize), kernel(GemmKernelMode::Accumulate),
                                       inner_block, output_column_block, GemmOrientation::Normal,
                                       GemmDistribution::OutputStationary{}};
}

// Gives the dispatch that follows from the operator alone. For a product this means 64 by 64
// blocks, which amp_grid_gemm_operator_candidate replaces with its own sizes.
OperatorDispatch derived_dispatch(const MidOperator& op) {
  return std::visit(
      vez_base::Overloaded{
          [](const MidOperator::Gelu&) -> OperatorDispatch {
            return OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal};
          },
          [](const MidOperator::Add&) -> OperatorDispatch {
            // Unlike the other pointwise operators, Add maps its inputs by broadcasting them to
            // the output.
            return OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::BroadcastToOutput};
          },
          [](const MidOperator::SplitHeads&) -> OperatorDispatch { return OperatorDispatch::SplitHeads{}; },
          [](const MidOperator::FlashAttention& a) -> OperatorDispatch {
            return OperatorDispatch::Pointwise{TileKernelSpec::FlashAttention{a.options, a.accumulate},
                                               PointwiseInputMapping::TileLocal};
          },
          [](const MidOperator::Gemm& g) { return blocked_gemm_dispatch(g.multiply, g.accumulate, 64, 64); },
      },
      op);
}

MidOperator gemm_operator(Precision multiply) {
  return MidOperator::Gemm{GemmOptions{}, multiply, gemm_accumulation(multiply)};
}

// Cuts one axis into as many parts as there are tiles, with one replica and no padding allowed.
Layout row_major_split(TensorAxis axis, std::uint16_t tile_count) {
  return Layout{ElementOrder::RowMajor,
                TensorTiling{tile_count, 1, {AxisTiling{axis, tile_count, 1, Padding::Reject, std::nullopt}}},
                MemoryClass::Vez21Standard};
}

// The axis tilings of an AMP left operand, in the order and memory of an AMP output.
Layout amp_output_rows(std::uint16_t tile_count) {
  Layout layout = Layout::amp_left(64, tile_count);
  layout.order = ElementOrder::Amp(AmpOrder::Output);
  layout.memory_class = MemoryClass::Vez21Interleaved;
  return layout;
}

// Multiplies in 64 bits and returns 0 when the result does not fit 16 bits, where a plain cast
// would give a plausible wrong count: 300 * 300 * 1 is 90000, which would wrap to 24464.
std::uint16_t product_or_zero(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const std::uint64_t product = std::uint64_t{a} * b * c;
  return product > 0xFFFF ? 0 : static_cast<std::uint16_t>(product);
}

Layout grid_right_operand(std::uint32_t row_block, std::uint32_t column_block, const AmpGrid& grid,
                          std::uint16_t weight_row_partitions, bool interleaved) {
  const auto block = static_cast<std::uint16_t>(row_block);
  // Unsplit weights in standard memory have a ready-made layout; split or interleaved ones are
  // assembled below.
  if (weight_row_partitions == 1 && !interleaved) {
    return Layout::amp_right_grid(block, column_block, grid.tile_count, grid.row_groups, grid.column_groups,
                                  grid.column_major);
  }
  const std::uint16_t k = weight_row_partitions;
  // Each weight part is repeated for the row groups that share it. With 8 row groups, 2 column
  // groups and k = 2 there are 4 replicas, and 2 * 2 * 4 gives back all 16 tiles. k must divide
  // the row groups, or the product falls short of the tile count. The test for 0 avoids a division
  // by zero.
  const auto replicas = static_cast<std::uint16_t>(k == 0 ? 0 : grid.row_groups / k);
  return Layout{
      ElementOrder::Amp(AmpOrder::RightBlocked(block)),
      TensorTiling{product_or_zero(grid.column_groups, k, replicas),
                   replicas,
                   {AxisTiling{TensorAxis::FromEnd(1), grid.column_groups, column_block, Padding::Zero, 1},
                    AxisTiling{TensorAxis::FromEnd(2), k, row_block, Padding::Zero, std::nullopt}}},
      interleaved ? MemoryClass::Vez21Interleaved : MemoryClass::Vez21Standard};
}

Layout grid_left_operand(std::uint32_t row_block, const AmpGrid& grid) {
  // Distance in tiles between neighbouring row groups. In a grid that is not column-major, a row
  // group's tiles are adjacent, so with 4 row groups and 2 column groups the row groups start at
  // tiles 0, 2, 4 and 6.
  std::optional<std::uint16_t> row_stride = grid.column_major ? std::uint16_t{1} : grid.column_groups;
  // With one column group and one tile per row group the stride would be 1 in either grid order,
  // so it is left unset.
  if (grid.column_groups == 1 && grid.row_groups == grid.tile_count) row_stride.reset();
  // Only rows are divided. The columns stay in one part, zero-padded to the row block, and the
  // replica count equals the column groups because each tile of a row group needs the same rows.
  return Layout{ElementOrder::Amp(AmpOrder::Left),
                TensorTiling{grid.tile_count,
                             grid.column_groups,
                             {AxisTiling{TensorAxis::FromEnd(2), grid.row_groups, 1, Padding::Reject, row_stride},
                              AxisTiling{TensorAxis::FromEnd(1), 1, row_block, Padding::Zero, std::nullopt}}},
                MemoryClass::Vez21Standard};
}

// The plainest division of a product: as many row groups as tiles and a single column group. The
// output must not share elements with the left operand, input 0.
OperatorCandidate row_split_gemm_candidate(Precision multiply, std::uint32_t access_tail_bytes,
                                           std::uint32_t output_column_block, std::uint16_t tile_count) {
  OperatorRequirements requirements{
      {amp_left_operand({multiply, Layout::amp_left(64, tile_count)}, access_tail_bytes),
       amp_complete_operand({multiply, Layout::amp_right(64, tile_count)})},
      amp_complete_operand({multiply, Layout::amp_output_grid(64, tile_count, tile_count, 1, false)}),
      OutputAliasing::Fresh{},
      {MemoryRelation::DistinctElements{{MemoryOperand::Output, MemoryOperand::Input(0)}}},
  };
  return OperatorCandidate{gemm_operator(multiply),
                           blocked_gemm_dispatch(multiply, gemm_accumulation(multiply), 64, output_column_block),
                           CandidateLayoutSource::Fixed, std::move(requirements)};
}

// One way to hold the weights of a grid product, together with the precision and the access tail
// that go with it.
struct WeightSetting {
  std::uint32_t access_tail_bytes;
  Precision precision;
  // Number of parts the weight rows are cut into; 1 leaves them uncut, so every row group has a
  // full copy of its column block.
  std::uint16_t row_partitions;
  bool interleaved;
};

// The arrays are static, so the returned span stays valid after the call. Their order is also the
// order in which candidates are listed.
std::span<const std::uint32_t> output_column_blocks(Precision precision) {
  static constexpr std::uint32_t f16_blocks[] = {64, 128, 32};
  static constexpr std::uint32_t f32_blocks[] = {64};
  if (precision == Precision::F32) return f32_blocks;
  return f16_blocks;
}

// For one tile this lists 8 candidates: 4 for F16 standard weights (widths 64 and 128, each in two
// stagings), 3 for F16 interleaved weights and 1 for F32.
void append_amp_grid_gemms(std::vector<OperatorCandidate>& out, std::uint16_t tile_count) {
  // Visits the divisors of the tile count from the most column groups to the fewest: 8 tiles give
  // 8, 4, 2, 1 columns with 1, 2, 4, 8 rows. A tile count of 0 gives no grid.
  for (std::uint32_t c = tile_count; c >= 1; --c) {
    if (tile_count % c != 0) continue;
    const auto r = static_cast<std::uint16_t>(tile_count / c);
    const AmpGrid grid{tile_count, r, static_cast<std::uint16_t>(c), false};
    std::vector<WeightSetting> settings = {
        {16, Precision::F16, 1, false}, {16, Precision::F16, 1, true}, {32, Precision::F32, 1, false}};
    // Cutting the weights into one part per row group leaves a single replica. With r = 1 these
    // settings would only repeat the three above.
    if (r >= 2) {
      settings.insert(settings.end(),
                      {{16, Precision::F16, r, false}, {16, Precision::F16, r, true}, {32, Precision::F32, r, false}});
    }
    // A middle way with two weight parts and r / 2 replicas, 4 for r = 8. r must be even for the
    // parts to divide the row groups, and r = 2 is left out because the settings above already
    // cover it.
    if (r > 2 && r % 2 == 0) settings.push_back({16, Precision::F16, 2, true});
    for (const WeightSetting& s : settings) {
      for (std::uint32_t w : output_column_blocks(s.precision)) {
        // Widths below 64 are kept only for interleaved weights that are not split by rows.
        if (w < 64 && !(s.row_partitions == 1 && s.interleaved)) continue;
        OperatorCandidate candidate = amp_grid_gemm_operator_candidate(s.precision, 64, s.access_tail_bytes, w, grid,
                                                                       s.row_partitions, s.interleaved);
        if (s.precision == Precision::F16 && !s.interleaved) {
          // F16 weights in standard memory are listed twice, first read in place and then staged
          // like remote shards. The copy has to be taken before the original is moved into the
          // list.
          OperatorCandidate staged = candidate;
          staged.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
          out.push_back(std::move(candidate));
          out.push_back(std::move(staged));
        } else {
          out.push_back(std::move(candidate));
        }
      }
    }
  }
}

// Lists the templates other than products. Gelu and Add split the second-last axis over the tiles,
// attention the third-last.
void append_fixed_candidates(std::vector<OperatorCandidate>& out, std::uint16_t tile_count) {
  const Layout rows = row_major_split(TensorAxis::FromEnd(2), tile_count);
  const Layout batches = row_major_split(TensorAxis::FromEnd(3), tile_count);

  // Gelu that also reorders: it reads data in AMP output order and writes it in AMP left order,
  // ready to be the left operand of a product. Only the tiling follows the input, since taking its
  // whole layout would undo the change of order. The result gets fresh storage.
  out.push_back(OperatorCandidate{
      MidOperator::Gelu{},
      derived_dispatch(MidOperator::Gelu{}),
      CandidateLayoutSource::InputTiling(0),
      OperatorRequirements{{pointwise_operand({Precision::F16, amp_output_rows(tile_count)})},
                           pointwise_operand({Precision::F16, Layout::amp_left(64, tile_count)}),
                           OutputAliasing::Fresh{},
                           {}},
  });
  out.push_back(format_preserving_unary_candidate(MidOperator::Gelu{}, {Precision::F16, rows}));
  out.push_back(format_preserving_unary_candidate(MidOperator::Gelu{}, {Precision::F32, rows}));
  for (Precision precision : {Precision::F16, Precision::F32}) {
    const TensorFormat format{precision, rows};
    const TensorFormat inputs[] = {format, format};
    OperatorCandidate add = pointwise_operator_candidate(MidOperator::Add{}, inputs, format);
    // Replaces the Fresh default of the builder: input and output formats are equal, so the sum
    // may reuse the storage of either input.
    add.requirements.output_aliasing = OutputAliasing::MayAliasInputs{{0, 1}};
    out.push_back(std::move(add));
  }
  // Attention reads three F16 inputs but accumulates and writes F32, so its output format differs
  // from that of its inputs.
  const TensorFormat attention_input{Precision::F16, batches};
  const TensorFormat attention_inputs[] = {attention_input, attention_input, attention_input};
  out.push_back(pointwise_operator_candidate(
      MidOperator::FlashAttention{AttentionOptions{false, AttentionScale::InverseSqrtQueryWidth},
                                  AccumulationPrecision::F32},
      attention_inputs, {Precision::F32, batches}));
}

}  // namespace

// The row block serves at once as the padding block of the left operand's columns, the row block
// of the weights and the inner block of the kernels, so the three always agree. The output column
// block is likewise shared by the weights, the output layout and the dispatch.
OperatorCandidate amp_grid_gemm_operator_candidate(Precision multiply, std::uint32_t row_block,
                                                   std::uint32_t access_tail_bytes,
                                                   std::uint32_t output_column_block, AmpGrid grid,
                                                   std::uint16_t weight_row_partitions, bool interleaved_weights) {
  OperatorRequirements requirements{
      {amp_left_operand({multiply, grid_left_operand(row_block, grid)}, access_tail_bytes),
       amp_complete_operand(
           {multiply, grid_right_operand(row_block, output_column_block, grid, weight_row_partitions,
                                         interleaved_weights)})},
      amp_complete_operand({multiply, Layout::amp_output_grid(output_column_block, grid.tile_count, grid.row_groups,
                                                              grid.column_groups, grid.column_major)}),
      OutputAliasing::Fresh{},
      {MemoryRelation::DistinctElements{{MemoryOperand::Output, MemoryOperand::Input(0)}}},
  };
  const MidOperator op = gemm_operator(multiply);
  OperatorCandidate candidate{op, derived_dispatch(op), CandidateLayoutSource::Fixed, std::move(requirements)};
  // The weight load stays standard even for interleaved weights: the kernel reads both the same way.
  return std::move(candidate).with_dispatch(
      blocked_gemm_dispatch(multiply, gemm_accumulation(multiply), row_block, output_column_block));
}

OperatorCandidate pointwise_operator_candidate(MidOperator operator_, std::span<const TensorFormat> input_formats,
                                               TensorFormat output_format) {
  OperatorRequirements requirements;
  for (const TensorFormat& format : input_formats) requirements.inputs.push_back(pointwise_operand(format));
  requirements.output = pointwise_operand(std::move(output_format));
  requirements.output_aliasing = OutputAliasing::Fresh{};
  // Must be computed before the operator is moved into the candidate below.
  OperatorDispatch dispatch = derived_dispatch(operator_);
  return OperatorCandidate{std::move(operator_), std::move(dispatch), CandidateLayoutSource::Fixed,
                           std::move(requirements)};
}

// The given layout is only a starting point: a plan takes the whole layout of input 0. As input
// and output then match, the result may reuse the input's storage.
OperatorCandidate format_preserving_unary_candidate(MidOperator operator_, TensorFormat format) {
  OperatorRequirements requirements{{pointwise_operand(format)}, pointwise_operand(format),
                                    OutputAliasing::MayAliasInputs{{0}}, {}};
  OperatorDispatch dispatch = derived_dispatch(operator_);
  return OperatorCandidate{std::move(operator_), std::move(dispatch), CandidateLayoutSource::InputLayout(0),
                           std::move(requirements)};
}

// Keeps the first of equal candidates and the order of the rest: A, B, A becomes A, B.
void remove_duplicate_candidates(std::vector<OperatorCandidate>& candidates) {
  // An ordered set of the kept ones makes this n log n instead of comparing against every kept one.
  auto less = [](const OperatorCandidate* a, const OperatorCandidate* b) { return *a < *b; };
  std::set<const OperatorCandidate*, decltype(less)> seen(less);
  std::vector<bool> keep(candidates.size());
  // Every candidate is judged before any is moved. The set holds pointers into the vector and
  // compares through them, so moving elements out in this loop would make later comparisons read
  // emptied candidates.
  for (std::size_t i = 0; i < candidates.size(); ++i) keep[i] = seen.insert(&candidates[i]).second;
  std::vector<OperatorCandidate> kept;
  kept.reserve(seen.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(candidates[i]));
  }
  candidates = std::move(kept);
}

std::vector<OperatorCandidate> listed_operator_candidates(std::uint16_t tile_count) {
  std::vector<OperatorCandidate> out;
  append_amp_grid_gemms(out, tile_count);
  for (Precision precision : {Precision::F16, Precision::F32}) {
    // The same tails as in the grid settings: 32 bytes for F32, 16 for F16.
    const std::uint32_t tail = precision == Precision::F32 ? 32 : 16;
    for (std::uint32_t w : output_column_blocks(precision)) {
      // Drops the 32-wide F16 block, which only the grid products use.
      if (w >= 64) out.push_back(row_split_gemm_candidate(precision, tail, w, tile_count));
    }
  }
  append_fixed_candidates(out, tile_count);
  return out;
}

std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count) {
  std::vector<OperatorCandidate> out = listed_operator_candidates(tile_count);
  remove_duplicate_candidates(out);
  return out;
}

// Lists the full tile count first, then the smaller powers of two: 12 gives 12, 8, 4, 2, 1.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
  std::vector<std::uint16_t> counts = {tile_count};
  if (tile_count != 0) {
    // Halving 1 gives 0, which ends the loop.
    for (std::uint16_t c = std::bit_floor(tile_count); c >= 1; c /= 2) {
      // A tile count that is itself a power of two is already first in the list.
      if (c != tile_count) counts.push_back(c);
    }
  }
  std::vector<OperatorCandidate> out;
  for (std::uint16_t count : counts) {
    std::vector<OperatorCandidate> part = operator_candidates_for_tile_count(count);
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  // Each part is already free of duplicates; this pass removes those that arise between different
  // tile counts.
  remove_duplicate_candidates(out);
  return out;
}

}  // namespace vez_codegen::mid
