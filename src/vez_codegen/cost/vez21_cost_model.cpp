/*
 * Prices layout conversions, inputs read through a deferred split, and the exchange phases and
 * chunks an operator needs. Conversions and footprints start from traffic estimates, which are
 * turned into cycles, row bytes or chunk counts with saturating arithmetic. Cases that cannot be
 * priced are answered explicitly: an infeasible cost, the caller's unfused figure, or an empty
 * footprint.
 */
#include "vez_codegen/cost/vez21_cost_model.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_codegen/cost/reduction_tree.hpp"
#include "vez_codegen/estimate/conversion_traffic.hpp"
#include "vez_codegen/estimate/gemm_estimates.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::cost {

namespace {

using mid::OperatorDispatch;

constexpr auto add = vez_base::saturating_add<std::uint64_t>;
constexpr auto mul = vez_base::saturating_mul<std::uint64_t>;
constexpr auto ceil_div = vez_base::div_ceil<std::uint64_t>;

// A receive or send row as the exchange lowering packs it: its mux, address and count words and the
// delays that time it.
constexpr std::uint64_t words_per_exchange_row = 5;

// The second-to-last extent, or the only one of a rank-1 shape.
std::optional<std::uint64_t> row_extent(const mid::TensorShape& shape) {
  // Returning nothing for a scalar lets each caller choose its own substitute: one row for a
  // deferred read, zero keys for attention.
  if (shape.rank() == 0) return std::nullopt;
  return shape.dimensions[shape.rank() >= 2 ? shape.rank() - 2 : 0];
}

// A parallel reduction takes one phase to fetch and one per round, so 8 inner partitions with
// fan-in 4 take 3. Otherwise each inner block of the contraction extent is a phase.
std::uint64_t gemm_phases(const OperatorDispatch::BlockedGemm& gemm, std::span<const mid::TensorType> inputs,
                          std::uint64_t remote_bytes) {
  if (const auto* reduction = std::get_if<mid::GemmDistribution::ParallelReduction>(&gemm.distribution)) {
    return 1 + reduction_tree(reduction->inner_partitions, reduction->reduction_fan_in).rounds;
  }
  const std::size_t s = gemm.orientation == mid::GemmOrientation::Swapped ? 1 : 0;
  // The rank test also keeps the index below from wrapping around.
  if (remote_bytes == 0 || inputs.size() <= s || inputs[s].shape.rank() <= s) return 0;
  const std::uint64_t k = inputs[s].shape.dimensions[inputs[s].shape.rank() - 1 - s];
  return ceil_div(k, gemm.inner_block);
}

}  // namespace

RearrangementCost Vez21CostModel::rearrangement_cost(const mid::TensorShape& shape, mid::Precision precision,
                                                     const mid::Layout& from, const mid::Layout& to) const {
  const auto traffic = estimate::conversion_traffic(shape, precision, from, to);
  if (!traffic) return {infeasible_cost, infeasible_cost};
  const std::uint64_t latency = traffic->remote_transfers != 0 ? 600 : 0;

  // The largest of three bounds governs, for bytes here and for transfers below. Remote bytes of
  // 4096 with maxima of 1024 and 1536 give x = 2048.
  const std::uint64_t x = std::max({ceil_div(traffic->remote_bytes, 2), traffic->maximum_source_bytes,
                                    traffic->maximum_destination_remote_bytes});
  const std::uint64_t y = std::max({ceil_div(traffic->remote_transfers, 2), traffic->maximum_source_transfers,
                                    traffic->maximum_destination_copies});
  // With x = 2048, y = 8 and some remote transfer, this is 512 + 1008 + 600 = 2120 cycles.
  const std::uint64_t exchange = add(add(ceil_div(x, 4), mul(126, y)), latency);

  const bool same_order = from.order == to.order;
  // With an unchanged element order only the locally kept bytes are copied. A changed order
  // rewrites everything at the destination, counted twice, and pays for each destination piece.
  const std::uint64_t bytes = same_order ? traffic->maximum_local_bytes : mul(2, traffic->maximum_destination_bytes);
  const std::uint64_t pieces = same_order ? traffic->has_local_piece : traffic->maximum_destination_pieces;
  const std::uint64_t local = add(ceil_div(bytes, 8), mul(288, pieces));

  RearrangementCost cost{add(exchange, local), 0};
  if (from.tiling != to.tiling) {
    // The busiest tile receives its group's runs and sends its own group's, a row each.
    const std::uint64_t rows = add(traffic->maximum_destination_runs, traffic->maximum_source_runs);
    // Three destination runs and two source runs make 5 rows, so 5 * 5 + 1 = 26 words, or 104
    // bytes. Conversions that keep the tiling leave this at zero.
    cost.exchange_row_bytes = mul(4, add(mul(words_per_exchange_row, rows), 1));
  }
  return cost;
}

std::uint64_t Vez21CostModel::deferred_input_cycles(const mid::DeferredTransform& transform,
                                                    const mid::TensorType& source, const mid::TensorType& view,
                                                    const mid::TensorType& required,
                                                    std::uint64_t unfused_cycles) const {
  // std::get throws if the transform holds another alternative, so callers must pass a last-axis
  // split.
  const auto& split = std::get<mid::DeferredTransform::SplitLastAxisIntoLeading>(transform);
  if (split.parts == 0 || source.shape.rank() != 3 || view.shape.rank() != 3) return unfused_cycles;
  const std::uint64_t e = required.format.precision.element_bytes();
  // Source bytes are divided by the required type's element size, so both parts of the price count
  // the same unit.
  const std::uint64_t source_elements = ceil_div(estimate::maximum_shard_bytes(source), e);

  const std::uint64_t rows = row_extent(required.shape).value_or(1);
  const std::uint64_t cols = required.shape.rank() == 0 ? 1 : required.shape.dimensions.back();
  const std::uint64_t width = std::min<std::uint64_t>(cols, 16);

  std::uint64_t blocks = 1;
  std::uint64_t run = 0;
  std::uint64_t factor = 2;
  const mid::ElementOrder& order = required.format.layout.order;
  if (order.is_amp(mid::AmpOrder::Kind::TransposedRight)) {
    // Rows are read in blocks of at most 64: 100 rows make 2 blocks, both priced at the full run
    // of 64.
    blocks = ceil_div(rows, 64);
    run = std::min<std::uint64_t>(rows, 64);
    factor = 3;
  } else if (order.is_amp(mid::AmpOrder::Kind::RightBlocked)) {
    const std::uint64_t block = order.amp()->block();
    // A zero block (or a zero extent below) has no runs to price: the read cannot be planned.
    if (block == 0) return infeasible_cost;
    blocks = ceil_div(rows, block);
    run = std::min(rows, block);
    factor = 4;
  } else {
    if (cols == 0) return infeasible_cost;
    // Other orders are one block whose run is the number of rows in the largest required shard.
    run = ceil_div(ceil_div(estimate::maximum_shard_bytes(required), e), cols);
  }
  const std::uint64_t x = mul(run, width);
  // TransposedRight with 128 rows, 32 columns and 2-byte elements has x = 64 * 16 = 1024, so a
  // step costs 256 + 3072 + 512 + 1200 = 5040 cycles. Two blocks make 10080, plus two cycles per
  // source element.
  const std::uint64_t step = add(add(add(ceil_div(x, 4), mul(factor, x)), ceil_div(mul(x, e), 4)), 1200);
  return add(mul(2, source_elements), mul(blocks, step));
}

ExchangeFootprint Vez21CostModel::operator_exchange_footprint(const OperatorDispatch& dispatch,
                                                              std::span<const mid::TensorType> inputs,
                                                              const mid::TensorType& output) const {
  if (const auto* attention = std::get_if<OperatorDispatch::BlockedAttention>(&dispatch)) {
    const std::uint64_t keys = inputs.size() >= 2 ? row_extent(inputs[1].shape).value_or(0) : 0;
    const std::uint64_t key_blocks = ceil_div(keys, std::max<std::uint64_t>(attention->key_block_rows, 1));
    // The sum is formed in 64 bits before the cap, so two large dimensions cannot wrap.
    const std::uint64_t widths = std::min<std::uint64_t>(
        std::uint64_t{attention->padded_query_dimension} + attention->padded_value_dimension, UINT32_MAX);
    // With 64 keys in blocks of 16 and widths summing to 128, this gives 4 + 2 = 6 phases and 4 *
    // 4 = 16 chunks.
    return {key_blocks + 2, mul(key_blocks, ceil_div(ceil_div(widths, 16), 2))};
  }
  const std::uint64_t remote = estimate::gemm_remote_bytes_per_tile(inputs, output);
  const std::uint64_t phases = std::visit(vez_base::Overloaded{
                                              [](const OperatorDispatch::SplitHeads&) -> std::uint64_t { return 1; },
                                              [&](const OperatorDispatch::BlockedGemm& gemm) {
                                                return gemm_phases(gemm, inputs, remote);
                                              },
                                              [](const auto&) -> std::uint64_t { return 0; },
                                          },
                                          dispatch);
  // The sentinel must be caught before the division below, which would turn it into an ordinary
  // chunk count.
  if (phases == 0 || remote == estimate::not_computable_bytes) return {0, 0};
  // Each phase accounts for at least one chunk, even when the remote bytes would fill fewer.
  return {phases, std::max(ceil_div(remote, transfer_chunk_bytes), phases)};
}

}  // namespace vez_codegen::cost
