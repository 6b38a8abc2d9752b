// Vez21CostModel::operator_cycles: the cycle formulas of every operator, the GEMM's AMP model
// among them.
#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_codegen/cost/reduction_tree.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/estimate/gemm_estimates.hpp"
#include "vez_codegen/estimate/memory_estimate.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::cost {

namespace {

using mid::AmpOrder;
using mid::OperatorDispatch;
using mid::TensorType;

// Cycle arithmetic sticks at the 64-bit limits instead of wrapping, so a huge plan cannot wrap
// around to a small cost and win a comparison.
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
  // For extents {2, 8, 64}, from_end 0 gives 64 and 1 gives 8; for {64}, from_end 1 falls back to
  // 64.
  return extents[extents.size() > from_end ? extents.size() - 1 - from_end : 0];
}

std::uint64_t busiest_tile_elements(const TensorType& type) {
  return ceil_div(estimate::maximum_shard_bytes(type), element_bytes(type));
}

// Divides the multiply work in base_cycles, so a larger rate means fewer cycles: F16 counts as
// four times the rate of F32.
std::uint64_t multiply_rate(mid::Precision multiply) {
  switch (multiply.kind()) {
    case mid::Precision::Kind::F8F143:
      return 256;
    case mid::Precision::Kind::F16:
      return 128;
    case mid::Precision::Kind::F32:
      return 32;
  }
  // A kind outside the switch gets the slowest rate, which also keeps the divisor nonzero.
  return 1;
}

// True for either blocked order. weight_terms uses it to decide whether a panel's local part loads
// separately and whether the panel must be reordered first.
bool is_blocked_right(const TensorType& type) {
  return type.format.layout.order.is_amp(AmpOrder::Kind::RightBlocked) ||
         type.format.layout.order.is_amp(AmpOrder::Kind::TransposedRightBlocked);
}

// Stops at the first tiling entry on the axis, so a later entry for the same axis does not
// multiply in. An axis without an entry counts as unsplit.
std::uint64_t first_partitions_on(const mid::Layout& layout, mid::TensorAxis axis) {
  for (const mid::AxisTiling& tiling : layout.tiling.axes) {
    if (tiling.axis == axis) return tiling.partitions;
  }
  return 1;
}

// Work is rows times keys times the summed last extents of inputs 0 and 2. With 1024 output
// elements, 16 keys and both extents 64, rows is 16 and x is 32768. Blocked dispatch with 8 key
// rows per block then costs 512 + 44 * 2 = 600; any other dispatch costs 21846 + 11 = 21857.
std::uint64_t flash_attention_cycles(const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                                     std::uint64_t output_elements) {
  std::uint64_t keys = 1;
  if (inputs.size() >= 2 && inputs[1].shape.rank() > 0) keys = extent_from_end(inputs[1].shape.dimensions, 1);
  const std::uint64_t dq = inputs.empty() ? 1 : extent_from_end(inputs[0].shape.dimensions, 0);
  const std::uint64_t dv = inputs.size() < 3 ? 1 : extent_from_end(inputs[2].shape.dimensions, 0);
  // A zero last extent is raised to one so that the division stays defined.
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

// The operands of one GEMM plan and the quantities every term of its model reads.
struct GemmModel {
  // The references and pointers borrow the arguments of gemm_cycles, so a model must not outlive
  // that call. The field order matters, because gemm_cycles fills the struct by position.
  const mid::MidOperator::Gemm& op;
  const OperatorDispatch& dispatch;
  const mid::OperatorRequirements& requirements;
  std::span<const TensorType> inputs;
  const TensorType& output;
  // Null unless the dispatch is a blocked GEMM; reduction is null as well unless that GEMM's
  // distribution is a parallel reduction.
  const OperatorDispatch::BlockedGemm* gemm;
  const mid::GemmDistribution::ParallelReduction* reduction;
  std::size_t s;            // 1 when the operands trade roles
  const TensorType* a;      // the operand whose rows stream through the AMP
  const TensorType* w;      // the weights
  TensorType partial;       // what each tile group computes before any reduction
  std::uint64_t partial_shard;
  std::uint64_t pe;         // partial elements on the busiest tile
  std::uint64_t k;          // padded contraction extent
  std::uint64_t kt;         // contraction extent per tile group
  // Starts at UINT64_MAX and stays there when no tile axis plan exists, which makes the weight
  // panel enormous rather than free.
  std::uint64_t nt;         // output columns per tile
};

// The defaults describe a plan with no weights operand: the huge load then dominates the fallback
// in base_cycles, while split, reorder and stage add nothing.
struct WeightTerms {
  std::uint64_t panel = UINT64_MAX;
  std::uint64_t load = vez_base::div_ceil<std::uint64_t>(UINT64_MAX, 8);
  std::uint64_t split = 0;
  std::uint64_t reorder = 0;
  std::uint64_t stage = 0;
  mid::LocalOperandStaging staging = mid::LocalOperandStaging::Direct;
  bool interleaved = false;
};

// Loading one weight panel per step: halved for the part a row-split blocked weight holds
// locally, reordered when the panel is not blocked, staged when it must match remote panels.
WeightTerms weight_terms(const GemmModel& m) {
  WeightTerms t;
  if (!m.w) return t;
  const TensorType& w = *m.w;
  t.panel = mul(mul(m.nt, m.kt), element_bytes(w));
  const bool panel_buffer = estimate::gemm_uses_panel_buffer(m.dispatch, w, m.partial);
  const bool f16 = w.format.precision == mid::Precision::F16;
  t.interleaved = w.format.layout.memory_class == mid::MemoryClass::Vez21Interleaved;
  if (panel_buffer && f16 && !t.interleaved && is_blocked_right(w)) {
    const bool right_blocked = w.format.layout.order.is_amp(AmpOrder::Kind::RightBlocked);
    // The axis counted from the end depends on the order: the second-to-last for RightBlocked, the
    // last for the transposed form.
    const std::uint64_t kp = first_partitions_on(w.format.layout, mid::TensorAxis::FromEnd(right_blocked ? 2 : 1));
    const std::uint64_t local = ceil_div(t.panel, std::max<std::uint64_t>(kp, 1));
    // The local part moves 8 bytes per cycle and the rest 16. A 4096-byte panel over 4 partitions
    // has 1024 local bytes, so the load is 128 + 192 = 320 cycles.
    t.load = add(ceil_div(local, 8), ceil_div(sub(t.panel, local), 16));
    // Charges the local part's slower rate once more per exchange phase, outside the load term: in
    // the same example, 128 - 64 = 64 cycles for each phase.
    t.split = mul(sub(ceil_div(local, 8), ceil_div(local, 16)),
                  estimate::gemm_exchange_phase_count(m.dispatch, m.inputs, m.partial));
  } else if (panel_buffer && f16) {
    t.load = ceil_div(t.panel, 16);
  } else {
    t.load = ceil_div(t.panel, t.interleaved ? 16 : 8);
  }
  // Twice the panel at 8 bytes per cycle, so a 4096-byte panel adds 1024 cycles.
  if (panel_buffer && f16 && !is_blocked_right(w)) t.reorder = ceil_div(mul(2, t.panel), 8);
  // The weights sit at index 1 - s, the opposite of the streamed operand. A requirements list too
  // short to hold that entry leaves the staging Direct.
  if (panel_buffer && f16 && 1 - m.s < m.requirements.inputs.size()) {
    t.staging = m.requirements.inputs[1 - m.s].local_staging;
  }
  // For a 4096-byte panel this is 683 + 11 = 694 cycles. The staging is kept in the result as
  // well, since base_cycles picks its F16 constant from it.
  if (t.staging == mid::LocalOperandStaging::MatchRemote) t.stage = add(ceil_div(t.panel, 6), 11);
  return t;
}

// Used when there is no parallel reduction. Remote bytes are charged by transfer width, then a
// fixed cost is added for each block of the contraction extent.
std::uint64_t output_stationary_exchange(const GemmModel& m) {
  const std::uint64_t remote = estimate::gemm_remote_bytes_per_tile(m.inputs, m.partial);
  // Weights split by rows but not by columns arrive in wider transfers.
  std::uint64_t width = 4;
  if (m.inputs.size() >= 2) {
    const mid::Layout& right = m.inputs[1].format.layout;
    const bool rows_split = std::any_of(right.tiling.axes.begin(), right.tiling.axes.end(), [](const auto& axis) {
      return axis.axis == mid::TensorAxis::FromEnd(2) && axis.partitions > 1;
    });
    if (rows_split && first_partitions_on(right, mid::TensorAxis::FromEnd(1)) == 1) width = 8;
  }
  std::uint64_t exchange = ceil_div(remote, width);
  if (remote != 0 && m.gemm && m.a && m.a->shape.rank() > m.s) {
    // A contraction extent of 1024 with an inner block of 128 takes 8 blocks, hence 4800 cycles.
    // The extent here is the logical one, not the padded m.k. Plans with nothing remote skip this
    // charge.
    exchange = add(exchange, mul(600, ceil_div(extent_from_end(m.a->shape.dimensions, m.s), m.gemm->inner_block)));
  }
  return exchange;
}

// Weights and activations fetched once, then the partial results summed round by round.
std::uint64_t parallel_reduction_exchange(const GemmModel& m) {
  // Requires a non-null reduction; gemm_cycles calls this function only in that case, after
  // has_zero_divisor has ruled out zero partition counts.
  const auto& r = *m.reduction;
  const std::uint64_t n = extent_from_end(m.output.shape.dimensions, m.s);
  const std::uint64_t weight_bytes =
      mul(mul(ceil_div(m.k, r.inner_partitions), ceil_div(n, r.column_partitions)), m.w ? element_bytes(*m.w) : 0);
  const std::uint64_t activation_bytes = m.a ? estimate::maximum_shard_bytes(*m.a) : 0;
  // Eight inner partitions with fan-in 4 shrink to 2 and then 1: two rounds, with 3 + 1 = 4
  // additions.
  const ReductionTree tree = reduction_tree(r.inner_partitions, r.reduction_fan_in);
  // The fetch counts as one more exchange beside the rounds, hence rounds + 1 fixed charges. With
  // two rounds, four additions and a 1024-byte partial shard, the reduction adds 1024 cycles of
  // transfer, 1800 of fixed charges and 2 * 1035 of summing.
  return add(add(ceil_div(add(weight_bytes, activation_bytes), 4), ceil_div(mul(tree.additions, m.partial_shard), 4)),
             add(mul(600, tree.rounds + 1), mul(tree.rounds, add(m.partial_shard, 11))));
}

// AMP block steps when the blocking suits the engine, else the larger of compute and load plus
// a fixed cost per kernel run.
std::uint64_t base_cycles(const GemmModel& m, const WeightTerms& weights) {
  // With 4096 partial elements, a contraction extent of 256 and F16, this is 2 * 4096 * 256 / 128
  // = 16384 cycles.
  const std::uint64_t compute = ceil_div(mul(mul(2, m.pe), m.kt), multiply_rate(m.op.multiply));
  const std::uint64_t fallback = std::max(compute, weights.load);
  if (!m.gemm) return fallback;
  const std::uint64_t ib = m.gemm->inner_block;
  const std::uint64_t ocb = m.gemm->output_column_block;
  const std::uint64_t steps = ceil_div(m.kt, ib);
  const bool f16 = m.op.multiply == mid::Precision::F16;
  const bool f32 = m.op.multiply == mid::Precision::F32;
  // The block formula divides by nt and by 16 and has constants for F16 and F32 only, so any other
  // case takes the fallback plus 11 cycles per kernel run.
  if (m.nt == 0 || ib % 16 != 0 || ocb % 16 != 0 || !(f16 || f32)) {
    return add(fallback, mul(11, ceil_div(mul(steps, m.nt), ocb)));
  }
  const std::uint64_t mt = ceil_div(m.pe, m.nt);
  std::uint64_t c = 2126;
  // F32 weighs each output row four times as much as F16 does, on top of its larger constant.
  std::uint64_t rows = mul(4, mt);
  if (f16) {
    c = weights.staging == mid::LocalOperandStaging::MatchRemote || weights.interleaved ? 940 : 1063;
    rows = mt;
  }
  // F16 with inner block 128, column block 32, 64 rows and c = 1063 gives 8 * (532 + 512) + 294 =
  // 8646 cycles per step. A contraction extent of 256 and 64 columns need 2 * 2 steps, 34584
  // cycles in all.
  const std::uint64_t per_step =
      add(mul(ib / 16, add(ceil_div(mul(c, ocb / 16), 4), ceil_div(mul(ocb, rows), 4))), 294);
  return mul(mul(steps, ceil_div(m.nt, ocb)), per_step);
}

std::uint64_t gemm_cycles(const mid::MidOperator::Gemm& op, const OperatorDispatch& dispatch,
                          const mid::OperatorRequirements& requirements, std::span<const TensorType> inputs,
                          const TensorType& output) {
  const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch);
  const auto* reduction =
      gemm ? std::get_if<mid::GemmDistribution::ParallelReduction>(&gemm->distribution) : nullptr;
  // Must come before the model is filled in, because the steps below divide by these values.
  if (has_zero_divisor(gemm, reduction)) return infeasible_cost;
  const std::size_t s = gemm && gemm->orientation == mid::GemmOrientation::Swapped ? 1 : 0;
  GemmModel m{op, dispatch, requirements, inputs, output, gemm, reduction, s,
              inputs.size() > s ? &inputs[s] : nullptr, inputs.size() > 1 - s ? &inputs[1 - s] : nullptr,
              estimate::gemm_partial_tensor(dispatch, output), 0, 0, 0, 0, UINT64_MAX};
  // The derived fields are filled in dependency order: pe needs the partial shard, and kt needs
  // the padded extent k. weight_terms and the exchange functions read them afterwards.
  m.partial_shard = estimate::maximum_shard_bytes(m.partial);
  m.pe = ceil_div(m.partial_shard, element_bytes(m.partial));
  m.k = m.a ? extent_from_end(padded_or_logical(*m.a), s) : 1;
  m.kt = reduction ? ceil_div(m.k, reduction->inner_partitions) : m.k;
  // A scalar output has no column axis and keeps the initial nt. With swapped operands the columns
  // are the second-to-last axis, or axis 0 when the rank is too small.
  if (const std::size_t rank = output.shape.rank(); rank > 0) {
    if (auto plan = estimate::tile_axis_plan(m.partial, rank > s ? rank - 1 - s : 0)) m.nt = plan->largest_part_extent();
  }

  const WeightTerms weights = weight_terms(m);
  const std::uint64_t exchange = reduction ? parallel_reduction_exchange(m) : output_stationary_exchange(m);

  const mid::MemoryEstimate memory = estimate::operator_memory_estimate(dispatch, requirements, inputs, output);
  // Interleaved data must fit its own window, while standard data may spill over into the
  // interleaved one; so the sum is compared with both windows together.
  const bool fits = memory.peak.interleaved <= estimate::interleaved_window &&
                    add(memory.peak.standard, memory.peak.interleaved) <=
                        estimate::standard_window + estimate::interleaved_window;
  // Added to the total rather than returned early. Because the sums saturate, a plan that does not
  // fit cannot cost less than infeasible_cost.
  const std::uint64_t penalty = fits ? 0 : infeasible_cost;

  std::uint64_t conversion = 0;
  // A partial result already in the output layout needs no conversion. Otherwise the larger shard
  // of the two sets the price: 4096 bytes cost 1024 + 600 cycles.
  if (m.partial.format.layout != output.format.layout) {
    conversion = add(ceil_div(std::max(m.partial_shard, estimate::maximum_shard_bytes(output)), 4), 600);
  }
  return add(add(add(base_cycles(m, weights), weights.split), add(weights.reorder, weights.stage)),
             add(add(exchange, conversion), penalty));
}

}  // namespace

std::uint64_t Vez21CostModel::operator_cycles(const mid::MidOperator& operator_, const OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const TensorType> inputs, const TensorType& output) const {
  std::uint64_t elements = 1;
  for (std::uint32_t e : padded_or_logical(output)) elements = mul(elements, e);
  // This total covers the whole padded output and its replicas, whereas busiest covers one tile.
  // Head splitting and attention are priced from the total, Gelu and Add from the busiest tile.
  elements = mul(elements, output.format.layout.tiling.replicas);
  const std::uint64_t busiest = busiest_tile_elements(output);
  // There is no catch-all handler, so an operator added to the variant will not compile until it
  // has a formula here.
  return std::visit(vez_base::Overloaded{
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
