/*
 * Derives shard-level figures of a blocked GEMM from its dispatch and tensor types. The
 * orientation offset exchanges the last two axes where the swapped form is handled. Remote bytes
 * come from one pass over the output tiles, with five part ranges stepped together, and the last
 * answer is kept per thread. The phase count asks for those bytes first and counts inner blocks
 * only when they are not zero. Products and sums in the byte count saturate instead of wrapping.
 */
#include "vez_codegen/estimate/gemm_estimates.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "vez_base/checked.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"

namespace vez_codegen::estimate {

namespace {

using mid::OperatorDispatch;
using vez_base::saturating_add;
using vez_base::saturating_mul;
using vez_base::saturating_sub;

// Added to or taken from an axis position, it turns a row axis into a column axis and back. Thus
// the contraction extent is read from the last axis of input 0 normally and from the
// second-to-last axis of input 1 when swapped.
std::size_t orientation_offset(const OperatorDispatch::BlockedGemm& gemm) {
  return gemm.orientation == mid::GemmOrientation::Swapped ? 1 : 0;
}

std::uint64_t overlap(ElementRange a, ElementRange b) {
  const std::uint32_t first = std::max(a.first, b.first);
  const std::uint32_t last = std::min(a.second, b.second);
  // Ranges are half-open, so [0, 4) and [4, 6) meet with first and last both 4 and give 0. The
  // comparison also keeps the unsigned subtraction from wrapping.
  return first < last ? last - first : 0;
}

// The part ranges of one axis plan, stepped from tile to tile in order without dividing.
class TilePartRanges {
 public:
  explicit TilePartRanges(const TileAxisPlan& plan)
      : split_(plan.split()), stride_(plan.stride), partitions_(plan.partitions), range_(split_.part_range(0)) {}

  ElementRange range() const { return range_; }
  void next_tile() {
    // A part lasts `stride_` tiles, then the next begins, and after the last part the first
    // returns. With stride 2 and 3 partitions, tiles 0 to 7 get parts 0, 0, 1, 1, 2, 2, 0, 0.
    if (++in_stride_ < stride_) return;
    in_stride_ = 0;
    if (++part_ == partitions_) part_ = 0;
    range_ = split_.part_range(part_);
  }

 private:
  // Must stay declared before `range_`, whose initial value is computed from it.
  TileAxisPlan::Split split_;
  std::uint32_t stride_;
  std::uint32_t partitions_;
  std::uint32_t in_stride_ = 0;
  std::uint32_t part_ = 0;
  ElementRange range_;
};

}  // namespace

mid::TensorType gemm_partial_tensor(const OperatorDispatch& dispatch, const mid::TensorType& output) {
  const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch);
  if (!gemm) return output;
  const auto* reduction = std::get_if<mid::GemmDistribution::ParallelReduction>(&gemm->distribution);
  if (!reduction) return output;
  // Multiplied in 32 bits and then capped: 300 x 300 partitions make 90000, beyond a 16-bit tile
  // count, which becomes 65535.
  const std::uint32_t tiles = std::uint32_t{reduction->row_partitions} * reduction->column_partitions;
  const auto tile_count = static_cast<std::uint16_t>(std::min<std::uint32_t>(tiles, UINT16_MAX));
  mid::TensorType partial = output;
  partial.format.layout =
      gemm->orientation == mid::GemmOrientation::Swapped
          ? mid::Layout::amp_transposed_output_grid(gemm->output_column_block, tile_count, reduction->row_partitions,
                                                    reduction->column_partitions)
          : mid::Layout::amp_output_grid(gemm->output_column_block, tile_count, reduction->row_partitions,
                                         reduction->column_partitions, false);
  return partial;
}

bool gemm_uses_panel_buffer(const OperatorDispatch& dispatch, const mid::TensorType& right,
                            const mid::TensorType& output) {
  const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch);
  if (!gemm) return false;
  if (right.shape.rank() < 2 || output.shape.rank() < 2) return true;
  const std::size_t o = orientation_offset(*gemm);
  const mid::TensorAxis split_rows = mid::TensorAxis::FromEnd(static_cast<std::uint16_t>(2 - o));
  // This test comes before the interleaved one, so a split contraction axis needs the buffer even
  // in interleaved memory.
  for (const mid::AxisTiling& axis : right.format.layout.tiling.axes) {
    if (axis.axis == split_rows && axis.partitions > 1) return true;
  }
  if (right.format.layout.memory_class == mid::MemoryClass::Vez21Interleaved) return false;
  if (right.shape.dimensions[right.shape.rank() - 2 + o] <= gemm->inner_block) return false;
  const auto columns = tile_axis_plan(output, output.shape.rank() - 1 - o);
  // An output without a column plan counts as needing the buffer.
  return !columns || columns->largest_part_extent() > 16;
}

std::uint64_t gemm_exchange_phase_count(const OperatorDispatch& dispatch, std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output) {
  const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch);
  // `not_computable_bytes` is not 0, so inputs that yield it still go on to be counted.
  if (!gemm || gemm_remote_bytes_per_tile(inputs, output) == 0) return 0;
  const std::size_t o = orientation_offset(*gemm);
  // Keeps the input index and the axis position below in range: the swapped form needs two inputs
  // and a rank of at least 2.
  if (inputs.size() <= o || inputs[o].shape.rank() <= o) return 0;
  const std::uint64_t k = inputs[o].shape.dimensions[inputs[o].shape.rank() - 1 - o];
  return vez_base::div_ceil<std::uint64_t>(k, gemm->inner_block);
}

namespace {

std::uint64_t compute_remote_bytes_per_tile(std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  if (inputs.size() != 2) return not_computable_bytes;
  const mid::TensorType& left = inputs[0];
  const mid::TensorType& right = inputs[1];
  if (left.shape.rank() < 2 || right.shape.rank() < 2 || output.shape.rank() < 2) return not_computable_bytes;
  const std::uint64_t k = left.shape.dimensions.back();
  std::uint64_t batch = 1;
  for (std::size_t d = 0; d + 2 < output.shape.rank(); ++d) batch = saturating_mul<std::uint64_t>(batch, output.shape.dimensions[d]);

  const auto output_rows = tile_axis_plan(output, output.shape.rank() - 2);
  const auto output_columns = tile_axis_plan(output, output.shape.rank() - 1);
  const auto left_rows = tile_axis_plan(left, left.shape.rank() - 2);
  const auto right_columns = tile_axis_plan(right, right.shape.rank() - 1);
  const auto right_rows = tile_axis_plan(right, right.shape.rank() - 2);
  if (!output_rows || !output_columns || !left_rows || !right_columns || !right_rows) return not_computable_bytes;

  const std::uint64_t left_bytes = left.format.precision.element_bytes();
  const std::uint64_t right_bytes = right.format.precision.element_bytes();
  const std::uint32_t right_tiles = right.format.layout.tiling.tile_count;
  std::uint64_t largest = 0;
  if (output.format.layout.tiling.tile_count == 0) return largest;
  TilePartRanges output_row_parts(*output_rows), output_column_parts(*output_columns), left_row_parts(*left_rows),
      right_column_parts(*right_columns), right_row_parts(*right_rows);
  const auto next_tile = [&] {
    for (auto* parts : {&output_row_parts, &output_column_parts, &left_row_parts, &right_column_parts, &right_row_parts}) {
      parts->next_tile();
    }
  };
  for (std::uint32_t t = 0; t < output.format.layout.tiling.tile_count; ++t, next_tile()) {
    const ElementRange ro = output_row_parts.range();
    const ElementRange co = output_column_parts.range();
    const ElementRange lr = left_row_parts.range();
    const ElementRange rc = right_column_parts.range();
    const ElementRange rk = right_row_parts.range();

    const std::uint64_t left_rows_needed = saturating_mul<std::uint64_t>(batch, std::uint64_t{ro.second - ro.first});
    const std::uint64_t left_rows_held = saturating_mul<std::uint64_t>(batch, overlap(ro, lr));
    // A held row counts across the whole of K. With batch 1 and K 128, a tile that needs rows [4,
    // 6) and holds [0, 4) lacks 256 elements.
    const std::uint64_t left_elements =
        saturating_sub<std::uint64_t>(saturating_mul<std::uint64_t>(left_rows_needed, k), saturating_mul<std::uint64_t>(left_rows_held, k));

    std::uint64_t right_elements = saturating_mul<std::uint64_t>(k, std::uint64_t{co.second - co.first});
    // Tiles past the right operand's tile count hold none of it. For the others the held rows are
    // clipped to K: with K 100 a part [64, 128) holds 36 rows, and a part that starts past K
    // saturates to 0.
    if (t < right_tiles) {
      const std::uint64_t held_rows = saturating_sub<std::uint64_t>(std::min<std::uint64_t>(rk.second, k), std::uint64_t{rk.first});
      right_elements = saturating_sub<std::uint64_t>(right_elements, saturating_mul<std::uint64_t>(overlap(co, rc), held_rows));
    }
    largest = std::max(largest, saturating_add<std::uint64_t>(saturating_mul<std::uint64_t>(left_elements, left_bytes),
                                               saturating_mul<std::uint64_t>(right_elements, right_bytes)));
  }
  return largest;
}

// The last arguments and answer on this thread. Pricing one candidate asks for the same figure
// from its cycles and its exchange footprint in turn, and each answer walks every tile.
struct RemoteBytesMemo {
  std::vector<mid::TensorType> inputs;
  mid::TensorType output;
  std::uint64_t bytes = 0;
  // Until an answer is stored, the empty inputs and default output are no real key; without this
  // flag they could match and return 0.
  bool valid = false;
};

}  // namespace

std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  thread_local RemoteBytesMemo memo;
  // The four-iterator comparison also checks the lengths, so an input list never matches a longer
  // one that begins alike.
  if (memo.valid && memo.output == output && std::equal(inputs.begin(), inputs.end(), memo.inputs.begin(), memo.inputs.end())) {
    return memo.bytes;
  }
  const std::uint64_t bytes = compute_remote_bytes_per_tile(inputs, output);
  memo.valid = false;  // a throwing copy below must not leave a half-made key
  memo.inputs.assign(inputs.begin(), inputs.end());
  memo.output = output;
  memo.bytes = bytes;
  memo.valid = true;
  return bytes;
}

}  // namespace vez_codegen::estimate
