// Vez21CostModel::operator_cycles: the cycle formulas of every operator, the GEMM's AMP model
// among them.
#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/estimate/gemm_estimates.hpp"
#include "vez_codegen/estimate/memory_estimate.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_codegen/graph/overloaded.hpp"

namespace vez_codegen::cost {

namespace {

using mid::AmpOrder;
using mid::OperatorDispatch;
using mid::TensorType;

constexpr auto add = vez_base::saturating_add<std::uint64_t>;
constexpr auto mul = vez_base::saturating_mul<std::uint64_t>;
constexpr auto sub = vez_base::saturating_sub<std::uint64_t>;
constexpr auto ceil_div = vez_base::div_ceil<std::uint64_t>;

std::uint64_t element_bytes(const TensorType& type) { return type.format.precision.element_bytes(); }

// The padded extents, or the logical ones when the layout cannot pad the shape.
std::vector<std::uint32_t> padded_or_logical(const TensorType& type) {
  auto padded = type.format.layout.padded_shape(type.shape);
  return padded ? *padded : type.shape.dimensions;
}

// Dimension `rank - 1 - from_end`, taken as dimension 0 when that is negative; 1 for a scalar.
std::uint64_t extent_from_end(std::span<const std::uint32_t> extents, std::size_t from_end) {
  if (extents.empty()) return 1;
  return extents[extents.size() > from_end ? extents.size() - 1 - from_end : 0];
}

std::uint64_t busiest_tile_elements(const TensorType& type) {
  return ceil_div(estimate::maximum_shard_bytes(type), element_bytes(type));
}

std::uint64_t multiply_rate(mid::Precision multiply) {
  switch (multiply.kind()) {
    case mid::Precision::Kind::F8F143:
      return 256;
    case mid::Precision::Kind::F16:
      return 128;
    case mid::Precision::Kind::F32:
      return 32;
  }
  return 1;
}

bool is_blocked_right(const TensorType& type) {
  return type.format.layout.order.is_amp(AmpOrder::Kind::RightBlocked) ||
         type.format.layout.order.is_amp(AmpOrder::Kind::TransposedRightBlocked);
}

std::uint64_t first_partitions_on(const mid::Layout& layout, mid::TensorAxis axis) {
  for (const mid::AxisTiling& tiling : layout.tiling.axes) {
    if (tiling.axis == axis) return tiling.partitions;
  }
  return 1;
}

std::uint64_t flash_attention_cycles(const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                                     std::uint64_t output_elements) {
  std::uint64_t keys = 1;
  if (inputs.size() >= 2 && inputs[1].shape.rank() > 0) keys = extent_from_end(inputs[1].shape.dimensions, 1);
  const std::uint64_t dq = inputs.empty() ? 1 : extent_from_end(inputs[0].shape.dimensions, 0);
  const std::uint64_t dv = inputs.size() < 3 ? 1 : extent_from_end(inputs[2].shape.dimensions, 0);
  const std::uint64_t rows = ceil_div(output_elements, std::max<std::uint64_t>(dv, 1));
  const std::uint64_t x = mul(mul(rows, keys), add(dq, dv));
  if (const auto* attention = std::get_if<OperatorDispatch::BlockedAttention>(&dispatch)) {
    if (attention->key_block_rows == 0) return infeasible_cost;
    return add(ceil_div(mul(2, x), 128), mul(44, ceil_div(keys, attention->key_block_rows)));
  }
  return add(ceil_div(mul(4, x), 6), 11);
}

// Whether some divisor of the GEMM model is zero; such a plan never passes validation and is
// priced out instead of divided by.
bool has_zero_divisor(const OperatorDispatch::BlockedGemm* gemm,
                      const mid::GemmDistribution::ParallelReduction* reduction) {
  if (!gemm) return false;
  if (gemm->inner_block == 0 || gemm->output_column_block == 0) return true;
  return reduction && (reduction->inner_partitions == 0 || reduction->column_partitions == 0);
}

std::uint64_t gemm_cycles(const mid::MidOperator::Gemm& op, const OperatorDispatch& dispatch,
                          const mid::OperatorRequirements& requirements, std::span<const TensorType> inputs,
                          const TensorType& output) {
  const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch);
  const auto* reduction =
      gemm ? std::get_if<mid::GemmDistribution::ParallelReduction>(&gemm->distribution) : nullptr;
  if (has_zero_divisor(gemm, reduction)) return infeasible_cost;
  const std::size_t s = gemm && gemm->orientation == mid::GemmOrientation::Swapped ? 1 : 0;
  const TensorType* a = inputs.size() > s ? &inputs[s] : nullptr;
  const TensorType* w = inputs.size() > 1 - s ? &inputs[1 - s] : nullptr;

  const TensorType partial = estimate::gemm_partial_tensor(dispatch, output);
  const std::uint64_t partial_shard = estimate::maximum_shard_bytes(partial);
  const std::uint64_t pe = ceil_div(partial_shard, element_bytes(partial));
  const std::uint64_t k = a ? extent_from_end(padded_or_logical(*a), s) : 1;
  const std::uint64_t kt = reduction ? ceil_div(k, reduction->inner_partitions) : k;
  const std::uint64_t compute = ceil_div(mul(mul(2, pe), kt), multiply_rate(op.multiply));

  std::uint64_t nt = UINT64_MAX;
  if (const std::size_t rank = output.shape.rank(); rank > 0) {
    if (auto plan = estimate::tile_axis_plan(partial, rank > s ? rank - 1 - s : 0)) nt = plan->largest_part_extent();
  }

  std::uint64_t panel = UINT64_MAX;
  std::uint64_t load = ceil_div(panel, 8);
  std::uint64_t split = 0;
  std::uint64_t reorder = 0;
  mid::LocalOperandStaging staging = mid::LocalOperandStaging::Direct;
  bool w_interleaved = false;
  if (w) {
    panel = mul(mul(nt, kt), element_bytes(*w));
    const bool panel_buffer = estimate::gemm_uses_panel_buffer(dispatch, *w, partial);
    const bool f16 = w->format.precision == mid::Precision::F16;
    w_interleaved = w->format.layout.memory_class == mid::MemoryClass::Vez21Interleaved;
    if (panel_buffer && f16 && !w_interleaved && is_blocked_right(*w)) {
      const bool right_blocked = w->format.layout.order.is_amp(AmpOrder::Kind::RightBlocked);
      const std::uint64_t kp =
          first_partitions_on(w->format.layout, mid::TensorAxis::FromEnd(right_blocked ? 2 : 1));
      const std::uint64_t local = ceil_div(panel, std::max<std::uint64_t>(kp, 1));
      load = add(ceil_div(local, 8), ceil_div(sub(panel, local), 16));
      split = mul(sub(ceil_div(local, 8), ceil_div(local, 16)), estimate::gemm_exchange_phase_count(dispatch, inputs, partial));
    } else if (panel_buffer && f16) {
      load = ceil_div(panel, 16);
    } else {
      load = ceil_div(panel, w_interleaved ? 16 : 8);
    }
    if (panel_buffer && f16 && !is_blocked_right(*w)) reorder = ceil_div(mul(2, panel), 8);
    if (panel_buffer && f16 && 1 - s < requirements.inputs.size()) staging = requirements.inputs[1 - s].local_staging;
  }
  const std::uint64_t stage = staging == mid::LocalOperandStaging::MatchRemote ? add(ceil_div(panel, 6), 11) : 0;

  std::uint64_t exchange = 0;
  if (!reduction) {
    const std::uint64_t remote = estimate::gemm_remote_bytes_per_tile(inputs, partial);
    // Weights split by rows but not by columns arrive in wider transfers.
    std::uint64_t width = 4;
    if (inputs.size() >= 2) {
      const mid::Layout& right = inputs[1].format.layout;
      const bool rows_split = std::any_of(right.tiling.axes.begin(), right.tiling.axes.end(), [](const auto& axis) {
        return axis.axis == mid::TensorAxis::FromEnd(2) && axis.partitions > 1;
      });
      if (rows_split && first_partitions_on(right, mid::TensorAxis::FromEnd(1)) == 1) width = 8;
    }
    exchange = ceil_div(remote, width);
    if (remote != 0 && gemm && a && a->shape.rank() > s) {
      exchange = add(exchange, mul(600, ceil_div(extent_from_end(a->shape.dimensions, s), gemm->inner_block)));
    }
  } else {
    const std::uint64_t n = extent_from_end(output.shape.dimensions, s);
    const std::uint64_t weight_bytes = mul(mul(ceil_div(k, reduction->inner_partitions),
                                               ceil_div(n, reduction->column_partitions)),
                                           w ? element_bytes(*w) : 0);
    const std::uint64_t activation_bytes = a ? estimate::maximum_shard_bytes(*a) : 0;
    std::uint64_t rounds = 0;
    std::uint64_t adds = 0;
    const std::uint64_t fan_in = reduction->reduction_fan_in;
    if (reduction->inner_partitions >= 2 && fan_in >= 2) {
      for (std::uint64_t i = reduction->inner_partitions; i > 1; i = ceil_div(i, fan_in)) {
        adds += std::min(fan_in, i) - 1;
        ++rounds;
      }
    }
    exchange = add(add(ceil_div(add(weight_bytes, activation_bytes), 4), ceil_div(mul(adds, partial_shard), 4)),
                   add(mul(600, rounds + 1), mul(rounds, add(partial_shard, 11))));
  }

  std::uint64_t base = std::max(compute, load);
  if (gemm) {
    const std::uint64_t ib = gemm->inner_block;
    const std::uint64_t ocb = gemm->output_column_block;
    const std::uint64_t steps = ceil_div(kt, ib);
    const std::uint64_t runs = ceil_div(mul(steps, nt), ocb);
    const bool f16 = op.multiply == mid::Precision::F16;
    const bool f32 = op.multiply == mid::Precision::F32;
    if (nt > 0 && ib % 16 == 0 && ocb % 16 == 0 && (f16 || f32)) {
      const std::uint64_t mt = ceil_div(pe, nt);
      std::uint64_t c = 2126;
      std::uint64_t m = mul(4, mt);
      if (f16) {
        c = staging == mid::LocalOperandStaging::MatchRemote || w_interleaved ? 940 : 1063;
        m = mt;
      }
      const std::uint64_t per_step = add(mul(ib / 16, add(ceil_div(mul(c, ocb / 16), 4), ceil_div(mul(ocb, m), 4))), 294);
      base = mul(mul(steps, ceil_div(nt, ocb)), per_step);
    } else {
      base = add(base, mul(11, runs));
    }
  }

  const mid::MemoryEstimate memory = estimate::operator_memory_estimate(dispatch, requirements, inputs, output);
  const bool fits = memory.peak.interleaved <= estimate::interleaved_window &&
                    add(memory.peak.standard, memory.peak.interleaved) <= estimate::standard_window + estimate::interleaved_window;
  const std::uint64_t penalty = fits ? 0 : infeasible_cost;

  std::uint64_t conversion = 0;
  if (partial.format.layout != output.format.layout) {
    conversion = add(ceil_div(std::max(partial_shard, estimate::maximum_shard_bytes(output)), 4), 600);
  }
  return add(add(add(add(base, split), add(reorder, stage)), add(exchange, conversion)), penalty);
}

}  // namespace

std::uint64_t Vez21CostModel::operator_cycles(const mid::MidOperator& operator_, const OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const TensorType> inputs, const TensorType& output) const {
  std::uint64_t elements = 1;
  for (std::uint32_t e : padded_or_logical(output)) elements = mul(elements, e);
  elements = mul(elements, output.format.layout.tiling.replicas);
  const std::uint64_t busiest = busiest_tile_elements(output);
  return std::visit(Overloaded{
                        [&](const mid::MidOperator::Gelu&) { return add(mul(10, busiest), 11); },
                        [&](const mid::MidOperator::Add&) { return add(ceil_div(busiest, 16), 11); },
                        [&](const mid::MidOperator::SplitHeads&) {
                          return add(ceil_div(mul(elements, element_bytes(output)), 4), 600);
                        },
                        [&](const mid::MidOperator::FlashAttention&) {
                          return flash_attention_cycles(dispatch, inputs, elements);
                        },
                        [&](const mid::MidOperator::Gemm& gemm) {
                          return gemm_cycles(gemm, dispatch, requirements, inputs, output);
                        },
                    },
                    operator_);
}

}  // namespace vez_codegen::cost
