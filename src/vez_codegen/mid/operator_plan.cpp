/*
 * Checks that the dispatch, element orders, tile groups and block sizes of a plan agree with its
 * operator and with the concrete operand types, and prints plans as debug text.
 * OperatorPlan::validate makes the checks shared by the operators and then visits the operator to
 * reach its own checker. A checker settles which dispatch alternative it has before it reads
 * orders or extents. The first failed test ends the validation, so the order of the tests decides
 * which error the caller sees.
 */
#include "vez_codegen/mid/operator_plan.hpp"

#include <algorithm>

#include "vez_base/overloaded.hpp"
#include "vez_codegen/mid/shard_extent.hpp"

namespace vez_codegen::mid {

namespace {

using Result = std::expected<void, PlanValidationError>;

// The wrapped error converts to Result, while success is written as `return {}`, an expected that
// holds void.
std::unexpected<PlanValidationError> fail(PlanValidationError error) { return std::unexpected(error); }

std::uint16_t tiles(const TensorType& type) { return type.format.layout.tiling.tile_count; }

const ElementOrder& order(const TensorType& type) { return type.format.layout.order; }

// Compares tile counts only, not how the tiles are divided. An empty span passes, so the number of
// operands has to be checked elsewhere; validate does that first.
Result same_tiles_as_output(std::span<const TensorType> inputs, const TensorType& output) {
  const bool same =
      std::all_of(inputs.begin(), inputs.end(), [&](const TensorType& input) { return tiles(input) == tiles(output); });
  if (!same) return fail(PlanValidationError::TileGroupMismatch);
  return {};
}

// Null means either that the dispatch is not Pointwise or that its kernel is of another type, and
// callers treat both as a mismatch. A non-null result points into `dispatch`.
template <class Kernel>
const Kernel* pointwise_kernel(const OperatorDispatch& dispatch) {
  const auto* pointwise = std::get_if<OperatorDispatch::Pointwise>(&dispatch);
  return pointwise ? std::get_if<Kernel>(&pointwise->kernel) : nullptr;
}

template <class Kernel>
Result validate_pointwise(const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                          const TensorType& output) {
  if (!pointwise_kernel<Kernel>(dispatch)) return fail(PlanValidationError::DispatchMismatch);
  return same_tiles_as_output(inputs, output);
}

// Makes no demand on the tile counts, so input and output may lie on different numbers of tiles. A
// difference in precision is reported as ShapeMismatch, like a wrong rank.
Result validate_split_heads(const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                            const TensorType& output) {
  if (!std::holds_alternative<OperatorDispatch::SplitHeads>(dispatch))
    return fail(PlanValidationError::DispatchMismatch);
  if (inputs.size() != 1) return fail(PlanValidationError::OperandCount);
  if (inputs[0].shape.rank() != 3 || output.shape.rank() != 3 ||
      inputs[0].format.precision != output.format.precision) {
    return fail(PlanValidationError::ShapeMismatch);
  }
  return {};
}

// Ties the operands into two tile groups, query with output and key with value; the two groups may
// differ in size. Every condition in `fits` reports the same ShapeMismatch, including causal
// options, an accumulation other than F32 and a key block other than 64 rows.
Result validate_blocked_attention(const MidOperator::FlashAttention& op, const OperatorDispatch::BlockedAttention& d,
                                  std::span<const TensorType> inputs, const TensorType& output) {
  if (inputs.size() != 3) return fail(PlanValidationError::OperandCount);
  const TensorType& query = inputs[0];
  const TensorType& key = inputs[1];
  const TensorType& value = inputs[2];
  const bool fits = !op.options.causal && d.query_block_rows != 0 && d.key_block_rows == 64 &&
                    d.padded_query_dimension != 0 && d.padded_value_dimension != 0 &&
                    op.accumulate == AccumulationPrecision::F32 && order(query) == ElementOrder::Amp(AmpOrder::Left) &&
                    order(key) == ElementOrder::Amp(AmpOrder::TransposedRight) &&
                    order(value).is_amp(AmpOrder::Kind::RightBlocked) && order(output) == ElementOrder::RowMajor &&
                    tiles(query) == tiles(output) && tiles(key) == tiles(value) &&
                    std::holds_alternative<TileKernelSpec::Gemm>(d.query_key) &&
                    std::holds_alternative<TileKernelSpec::Gemm>(d.probability_value);
  if (!fits) return fail(PlanValidationError::ShapeMismatch);
  return {};
}

// Attention has two valid dispatches. The pointwise kernel must repeat the options and
// accumulation of the operator, so a causal operator can pass here with a matching kernel, while
// the blocked form refuses it.
Result validate_attention(const MidOperator::FlashAttention& op, const OperatorDispatch& dispatch,
                          std::span<const TensorType> inputs, const TensorType& output) {
  if (std::holds_alternative<OperatorDispatch::Pointwise>(dispatch)) {
    const auto* kernel = pointwise_kernel<TileKernelSpec::FlashAttention>(dispatch);
    if (!kernel || kernel->options != op.options || kernel->accumulate != op.accumulate) {
      return fail(PlanValidationError::DispatchMismatch);
    }
    return same_tiles_as_output(inputs, output);
  }
  if (const auto* blocked = std::get_if<OperatorDispatch::BlockedAttention>(&dispatch)) {
    return validate_blocked_attention(op, *blocked, inputs, output);
  }
  return fail(PlanValidationError::DispatchMismatch);
}

// Swapped computes the transposed product, since A · W = (Wᵀ · Aᵀ)ᵀ: the left operand then takes
// the weight role, the right one the data role, and the output is in transposed order. Normal
// accepts weights in Right or RightBlocked order, Swapped only in the blocked one.
bool gemm_orders_match(GemmOrientation orientation, const TensorType& left, const TensorType& right,
                       const TensorType& output) {
  if (orientation == GemmOrientation::Normal) {
    return order(left) == ElementOrder::Amp(AmpOrder::Left) &&
           (order(right) == ElementOrder::Amp(AmpOrder::Right) || order(right).is_amp(AmpOrder::Kind::RightBlocked)) &&
           order(output) == ElementOrder::Amp(AmpOrder::Output);
  }
  return order(left).is_amp(AmpOrder::Kind::TransposedRightBlocked) &&
         order(right) == ElementOrder::Amp(AmpOrder::TransposedLeft) &&
         order(output) == ElementOrder::Amp(AmpOrder::TransposedOutput);
}

// Called once for each of the two kernels with `mode` as the only difference, so both must share
// the precisions of the operator and the block sizes of the dispatch. A spec that is not a Gemm
// kernel gives false.
bool gemm_kernel_matches(const MidOperator::Gemm& op, const OperatorDispatch::BlockedGemm& d,
                         const TileKernelSpec& spec, GemmKernelMode mode) {
  const auto* kernel = std::get_if<TileKernelSpec::Gemm>(&spec);
  return kernel && kernel->mode == mode && kernel->multiply == op.multiply && kernel->accumulate == op.accumulate &&
         kernel->inner_block == d.inner_block && kernel->output_columns == d.output_column_block;
}

// Also true when only the left operand is replicated. Splitting the left operand, or the columns
// of the right one, does not count; the axis tested is the second from the end, the rows of the
// right operand.
bool replicated_or_row_split_right(const TensorType& left, const TensorType& right) {
  const auto& right_tiling = right.format.layout.tiling;
  return left.format.layout.tiling.replicas > 1 || right_tiling.replicas > 1 ||
         std::any_of(right_tiling.axes.begin(), right_tiling.axes.end(),
                     [](const AxisTiling& axis) { return axis.axis == TensorAxis::FromEnd(2) && axis.partitions > 1; });
}

// The per-tile column extent of `type` on dimension `d` of its padded shape.
std::expected<std::uint32_t, PlanValidationError> column_extent(const GemmDistribution& distribution,
                                                                const TensorType& type,
                                                                std::span<const std::uint32_t> padded, std::size_t d) {
  const auto& axes = type.format.layout.tiling.axes;
  // The distribution selects the helper: OutputStationary uses the plain shard extent,
  // ParallelReduction the maximum one. Either may return an error, which the caller must test
  // before reading the value.
  if (std::holds_alternative<GemmDistribution::OutputStationary>(distribution)) {
    return padded_axis_shard_extent(axes, padded, d);
  }
  return maximum_padded_axis_shard_extent(axes, padded, d);
}

// Tests the block sizes against padded shapes and per-tile extents, for both orientations with one
// set of formulas. Any extent or padded shape that cannot be computed gives false.
bool gemm_blocking_fits(const OperatorDispatch::BlockedGemm& d, const TensorType& left, const TensorType& right,
                        const TensorType& output) {
  // Both values are divisors in the remainder tests at the end, so zero has to be ruled out first.
  if (d.inner_block == 0 || d.output_column_block == 0) return false;
  // Keeps the unsigned `rank - 1 - s` from wrapping, as `s` can be 1.
  if (left.shape.rank() < 2 || right.shape.rank() < 2 || output.shape.rank() < 2) return false;
  // `s` moves the axis looked at one place forward when the operands trade roles. With rank 2, the
  // output column axis is 2 - 1 - 0 = 1 for Normal and 2 - 1 - 1 = 0 for Swapped, where the rows
  // of the output act as columns. `a` is the data operand and `w` the weights.
  const std::size_t s = d.orientation == GemmOrientation::Normal ? 0 : 1;
  const TensorType& a = s == 0 ? left : right;
  const TensorType& w = s == 0 ? right : left;
  auto a_padded = a.format.layout.padded_shape(a.shape);
  auto output_padded = output.format.layout.padded_shape(output.shape);
  auto w_padded = w.format.layout.padded_shape(w.shape);
  if (!a_padded || !output_padded || !w_padded) return false;
  const std::size_t output_column = output.shape.rank() - 1 - s;
  const std::size_t w_column = w.shape.rank() - 1 - s;
  auto output_columns = column_extent(d.distribution, output, *output_padded, output_column);
  auto w_columns = column_extent(d.distribution, w, *w_padded, w_column);
  if (!output_columns || !w_columns) return false;
  // Replication or a row split of the weights brings an extra condition: all three layouts must
  // fit their shapes.
  if (replicated_or_row_split_right(left, right) &&
      !(left.format.layout.fits(left.shape) && right.format.layout.fits(right.shape) &&
        output.format.layout.fits(output.shape))) {
    return false;
  }
  // The whole output and the part on one tile must both be multiples of the column block. With 256
  // padded columns and a tile extent of 64, a block of 64 passes both tests; a block of 128
  // divides 256 but leaves 64 % 128 = 64 and fails. The block must also not exceed the column
  // extent of the weights on a tile.
  return (*a_padded)[a.shape.rank() - 1 - s] % d.inner_block == 0 &&
         (*output_padded)[output_column] % d.output_column_block == 0 && *output_columns % d.output_column_block == 0 &&
         d.output_column_block <= *w_columns;
}

Result validate_gemm(const MidOperator::Gemm& op, const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                     const TensorType& output) {
  const auto* d = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch);
  if (!d) return fail(PlanValidationError::DispatchMismatch);
  if (inputs.size() != 2) return fail(PlanValidationError::OperandCount);
  const TensorType& left = inputs[0];
  const TensorType& right = inputs[1];
  // Only OutputStationary requires the left operand and the output to have equal tile counts. The
  // tile count of the right operand is not compared in either distribution.
  if (std::holds_alternative<GemmDistribution::OutputStationary>(d->distribution) && tiles(left) != tiles(output)) {
    return fail(PlanValidationError::TileGroupMismatch);
  }
  // Transpose options are refused in both orientations, so Swapped is not a way to express them;
  // they report OrderMismatch just as a wrong element order does.
  if (!gemm_orders_match(d->orientation, left, right, output) || op.options.transpose_left ||
      op.options.transpose_right) {
    return fail(PlanValidationError::OrderMismatch);
  }
  // Both kernels are checked even if the operand has a single inner block and no accumulate step
  // would follow.
  if (!gemm_kernel_matches(op, *d, d->initialize, GemmKernelMode::Initialize) ||
      !gemm_kernel_matches(op, *d, d->accumulate, GemmKernelMode::Accumulate)) {
    return fail(PlanValidationError::DispatchMismatch);
  }
  if (!gemm_blocking_fits(*d, left, right, output)) return fail(PlanValidationError::ShapeMismatch);
  return {};
}

}  // namespace

std::expected<void, PlanValidationError> OperatorPlan::validate(std::span<const TensorType> inputs,
                                                                const TensorType& output) const {
  // Compares with the plan's own requirements. The checkers for attention, GEMM and split heads
  // also test the fixed number their operator needs before they index the operands.
  if (inputs.size() != requirements.inputs.size()) return fail(PlanValidationError::OperandCount);
  // Pointwise dispatches skip this test, so their output layout is not checked against the shape
  // here.
  if (!std::holds_alternative<OperatorDispatch::Pointwise>(dispatch) && !output.format.layout.fits(output.shape)) {
    return fail(PlanValidationError::OutputLayoutMismatch);
  }
  // std::visit needs the same return type from every lambda, so each checker returns Result. There
  // is no catch-all: a new operator must be given a checker before this compiles.
  return std::visit(
      vez_base::Overloaded{
          [&](const MidOperator::Gelu&) { return validate_pointwise<TileKernelSpec::Gelu>(dispatch, inputs, output); },
          [&](const MidOperator::Add&) { return validate_pointwise<TileKernelSpec::Add>(dispatch, inputs, output); },
          [&](const MidOperator::SplitHeads&) { return validate_split_heads(dispatch, inputs, output); },
          [&](const MidOperator::FlashAttention& op) { return validate_attention(op, dispatch, inputs, output); },
          [&](const MidOperator::Gemm& op) { return validate_gemm(op, dispatch, inputs, output); },
      },
      operator_);
}

void debug_fmt(std::string& out, const DeferredInputPlan& plan) {
  vez_base::debug_record(out, "DeferredInputPlan", "producer", plan.producer, "source", plan.source, "transform",
                         plan.transform);
}

void debug_fmt(std::string& out, const DeferredOutputPlan& plan) {
  vez_base::debug_record(out, "DeferredOutputPlan", "source_input", plan.source_input, "transform", plan.transform,
                         "unfused_cycles", plan.unfused_cycles);
}

void debug_fmt(std::string& out, const OperatorPlan& plan) {
  // The member is called operator_ because `operator` is a keyword; the printed name drops the
  // underscore.
  vez_base::debug_record(out, "OperatorPlan", "operator", plan.operator_, "dispatch", plan.dispatch, "requirements",
                         plan.requirements, "exchange", plan.exchange, "deferred_output", plan.deferred_output,
                         "deferred_inputs", plan.deferred_inputs);
}

}  // namespace vez_codegen::mid
