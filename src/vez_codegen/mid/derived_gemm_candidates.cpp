/*
 * Derives shape-specific GEMM candidates by copying a static candidate and rewriting its layouts,
 * and for reductions its kernels and dispatch too. The reduction search splits the contraction,
 * columns and rows over the tiles, prices each split, drops those over the memory budgets and
 * keeps a front that trades cycles for exchange. Surviving designs that can be laid out become one
 * candidate per weight load, built separately for the two orientations. The independent storage
 * path runs its own grid search and re-tiles a single weight operand. The two stages of the
 * reduction path both derive block counts from the input shapes, so their formulas have to stay in
 * step.
 */
#include "vez_codegen/mid/derived_gemm_candidates.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"

namespace vez_codegen::mid {

namespace {

// Saturation keeps a huge shape looking expensive: a wrapped product could come out small, pass
// the memory budgets and win the ordering.
constexpr auto add = vez_base::saturating_add<std::uint64_t>;
constexpr auto mul = vez_base::saturating_mul<std::uint64_t>;
constexpr auto ceil_div = vez_base::div_ceil<std::uint64_t>;

// The design search budgets a whole tile: standard and interleaved memory together, and the
// interleaved window alone.
constexpr std::uint64_t tile_bytes = 588'064;
// Compared with weights plus partial results for every design, before the weight load is chosen,
// so the same designs are offered for Standard and Interleaved loads.
constexpr std::uint64_t interleaved_bytes = 425'984;

// Yields the first tiling entry for the axis, or null when the layout does not tile it. The
// pointer refers into `layout` and is valid only while that layout lives unchanged.
const AxisTiling* first_axis_on(const Layout& layout, TensorAxis axis) {
  for (const AxisTiling& tiling : layout.tiling.axes) {
    if (tiling.axis == axis) return &tiling;
  }
  return nullptr;
}

// Gatekeeper for the reduction path. Later code relies on it when it takes the BlockedGemm
// alternative without testing, indexes two inputs and reads the last two dimensions of each.
bool qualifies_for_reduction(const OperatorCandidate& base, std::span<const TensorType> inputs) {
  const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&base.dispatch);
  if (!gemm || !std::holds_alternative<GemmDistribution::OutputStationary>(gemm->distribution) ||
      gemm->output_column_block != 64) {
    return false;
  }
  const auto* op = std::get_if<MidOperator::Gemm>(&base.operator_);
  if (!op || op->multiply != Precision::F16) return false;
  if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2) return false;
  const Layout& output = base.requirements.output.format.layout;
  const AxisTiling* columns = first_axis_on(output, TensorAxis::FromEnd(1));
  // The column split alone has to account for the output's whole tile count, which the search then
  // reuses as its tile budget.
  if (!columns || columns->partitions != output.tiling.tile_count) return false;
  if (base.requirements.inputs.size() < 2) return false;
  const OperandRequirement& weights = base.requirements.inputs[1];
  return weights.format.layout.memory_class == MemoryClass::Vez21Standard &&
         weights.local_staging == LocalOperandStaging::Direct;
}

std::uint64_t element_bytes(const OperandRequirement& r) { return r.format.precision.element_bytes(); }

// Whether each of the balanced `partitions` of `rows` elements of `bytes` fills whole 32-bit words.
bool partitions_fill_words(std::uint64_t rows, std::uint64_t partitions, std::uint64_t bytes) {
  // Balanced partitions hold either `base` or `base + 1` elements, so both sizes are tested when
  // the split is uneven. Ten 2-byte rows over 4 partitions give sizes 2 and 3; 3 rows take 6
  // bytes, so the answer is no.
  const std::uint64_t base = rows / partitions;
  const bool uneven = rows % partitions != 0;
  return mul(base, bytes) % 4 == 0 && (!uneven || mul(base + 1, bytes) % 4 == 0);
}

// The elements of `bytes` each that fill whole 32-bit words.
std::uint64_t word_elements(std::uint64_t bytes) { return 4 / std::gcd(std::uint64_t{4}, bytes); }

// `from_end` counts from the last dimension, which is 1. `partitions` is narrowed to 16 bits, so
// callers have to bound it beforehand.
AxisTiling axis(std::uint16_t from_end, std::uint32_t partitions, std::uint32_t block, Padding padding,
                std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{TensorAxis::FromEnd(from_end), static_cast<std::uint16_t>(partitions), block, padding, stride};
}

// Leaves a kernel of another kind untouched, so it can be applied to both the initialize and
// accumulate kernels without a check at the call.
void set_gemm_kernel(TileKernelSpec& kernel, std::uint32_t inner_block, std::uint32_t columns, GemmWeightLoad load) {
  if (auto* gemm = std::get_if<TileKernelSpec::Gemm>(&kernel)) {
    gemm->inner_block = inner_block;
    gemm->output_columns = columns;
    gemm->weights = load;
  }
}

// Turns one priced design into a full candidate. `k` and `c` count 16-element blocks per partition
// and are scaled to elements here; `row_block` matters only for the Swapped orientation. The
// search has already kept r·j·i within the base output's tile count, so the 16-bit tile counts
// hold.
OperatorCandidate reduction_candidate(const OperatorCandidate& base, const ReductionDesign& design, std::uint64_t k,
                                      std::uint64_t c, std::uint32_t row_block, GemmOrientation orientation,
                                      GemmWeightLoad load) {
  const std::uint32_t r = design.row_partitions;
  const std::uint32_t j = design.column_partitions;
  const std::uint32_t i = design.inner_partitions;
  const auto k_span = static_cast<std::uint32_t>(16 * k);
  const auto c_span = static_cast<std::uint32_t>(16 * c);
  const auto all_tiles = static_cast<std::uint16_t>(r * j * i);
  const auto output_tiles = static_cast<std::uint16_t>(r * j);
  const MemoryClass weight_memory =
      load == GemmWeightLoad::Interleaved ? MemoryClass::Vez21Interleaved : MemoryClass::Vez21Standard;

  OperatorCandidate out = base;
  OperatorRequirements& req = out.requirements;
  // In each layout the axis partitions times the second tiling argument equal the tile count. Here
  // the left operand has i·r partitions and factor j, which covers all r·j·i tiles, while the
  // weights sit on just j·i tiles with factor 1.
  if (orientation == GemmOrientation::Normal) {
    req.inputs[0].format.layout =
        Layout{ElementOrder::Amp(AmpOrder::Left),
               TensorTiling{all_tiles, static_cast<std::uint16_t>(j),
                            {axis(1, i, k_span, Padding::Zero), axis(2, r, 1, Padding::Reject)}},
               MemoryClass::Vez21Standard};
    req.inputs[1].format.layout =
        Layout{ElementOrder::Amp(AmpOrder::RightBlocked(static_cast<std::uint16_t>(k_span))),
               TensorTiling{static_cast<std::uint16_t>(j * i), 1,
                            {axis(1, j, c_span, Padding::Zero, 1), axis(2, i, k_span, Padding::Zero)}},
               weight_memory};
    req.output.format.layout = Layout::amp_output_grid(c_span, output_tiles, static_cast<std::uint16_t>(r),
                                                       static_cast<std::uint16_t>(j), false);
  } else {
    // The roles trade places: input 0 now takes the blocked order and the memory class chosen by
    // `load`, while input 1 is split by rows. Both cover all tiles, with factors r and j.
    req.inputs[0].format.layout =
        Layout{ElementOrder::Amp(AmpOrder::TransposedRightBlocked(static_cast<std::uint16_t>(k_span))),
               TensorTiling{all_tiles, static_cast<std::uint16_t>(r),
                            {axis(2, j, c_span, Padding::Zero, 1), axis(1, i, k_span, Padding::Zero)}},
               weight_memory};
    req.inputs[0].materialization = OperandMaterialization::Complete;
    req.inputs[1].format.layout =
        Layout{ElementOrder::Amp(AmpOrder::TransposedLeft),
               TensorTiling{all_tiles, static_cast<std::uint16_t>(j),
                            {axis(2, i, k_span, Padding::Zero), axis(1, r, row_block, Padding::Reject)}},
               MemoryClass::Vez21Standard};
    req.inputs[1].materialization = OperandMaterialization::DispatchSlices;
    req.output.format.layout =
        Layout{ElementOrder::Amp(AmpOrder::TransposedOutput),
               TensorTiling{output_tiles, 1,
                            {axis(2, j, c_span, Padding::Zero, 1),
                             axis(1, r, row_block, Padding::Reject, static_cast<std::uint16_t>(j))}},
               MemoryClass::Vez21Interleaved};
    // This assignment replaces any relations copied from the base, whereas the Normal branch keeps
    // them.
    req.memory_relations = {MemoryRelation::DistinctElements{{MemoryOperand::Output, MemoryOperand::Input(1)}}};
  }
  auto& gemm = std::get<OperatorDispatch::BlockedGemm>(out.dispatch);
  set_gemm_kernel(gemm.initialize, k_span, c_span, load);
  set_gemm_kernel(gemm.accumulate, k_span, c_span, load);
  gemm.inner_block = k_span;
  gemm.output_column_block = c_span;
  gemm.orientation = orientation;
  // The cap of 4 on the last value matches the factor used for partial results in the memory
  // estimate of `parallel_reduction_designs`; changing one without the other makes the budget
  // check describe a different plan.
  gemm.distribution = GemmDistribution::ParallelReduction{
      design.row_partitions, design.column_partitions, design.inner_partitions,
      static_cast<std::uint16_t>(std::min<std::uint32_t>(i, 4))};
  return out;
}

}  // namespace

void debug_fmt(std::string& out, const ReductionDesign& d) {
  vez_base::debug_record(out, "ReductionDesign", "estimated_cycles", d.estimated_cycles, "exchange_blocks",
                         d.exchange_blocks, "peak_bytes", d.peak_bytes, "idle_tiles", d.idle_tiles, "row_partitions",
                         d.row_partitions, "column_partitions", d.column_partitions, "inner_partitions",
                         d.inner_partitions);
}

void debug_fmt(std::string& out, const ParameterGrid& g) {
  vez_base::debug_record(out, "ParameterGrid", "blocks_per_tile", g.blocks_per_tile, "tile_use_key", g.tile_use_key,
                         "column_partitions", g.column_partitions, "row_partitions", g.row_partitions);
}

// Tries each inner and column split and gives the rows as many of the remaining tiles as they can
// use, then sorts the affordable designs and thins them to the front. An unqualified base or an
// empty extent gives an empty result.
std::vector<ReductionDesign> parallel_reduction_designs(const OperatorCandidate& base,
                                                        std::span<const TensorType> inputs,
                                                        const PipelineConfig& config, GemmOrientation orientation) {
  if (!qualifies_for_reduction(base, inputs)) return {};
  const bool normal = orientation == GemmOrientation::Normal;
  const std::vector<std::uint32_t>& left = inputs[0].shape.dimensions;
  const std::uint64_t k_extent = left[left.size() - 1];
  const std::uint64_t m = left[left.size() - 2];
  const std::uint64_t n = inputs[1].shape.dimensions.back();
  // `x` is the extent cut into 16-element column blocks and `y` the one cut into rows; swapping
  // the orientation exchanges them, and the pricing below then works unchanged.
  const std::uint64_t x = normal ? n : m;
  const std::uint64_t y = normal ? m : n;
  const std::uint64_t kb = ceil_div(k_extent, 16);
  const std::uint64_t nb = ceil_div(x, 16);
  // Partition counts never exceed these block counts, so this bound lets them be stored in 16
  // bits.
  if (kb > UINT16_MAX || nb > UINT16_MAX) return {};
  std::uint64_t batch = 1;
  for (std::size_t d = 0; d + 2 < left.size(); ++d) batch = mul(batch, left[d]);
  const std::uint64_t t = base.requirements.output.format.layout.tiling.tile_count;

  const OperandRequirement& streamed = base.requirements.inputs[normal ? 0 : 1];
  const OperandRequirement& stationary = base.requirements.inputs[normal ? 1 : 0];
  const std::uint64_t streamed_bytes = element_bytes(streamed);
  const std::uint64_t weight_bytes = element_bytes(stationary);
  const std::uint64_t output_bytes = element_bytes(base.requirements.output);

  std::vector<ReductionDesign> designs;
  const std::uint64_t p = std::min(t, kb);
  // Starts at 2 because a single inner partition leaves no partial results to sum.
  for (std::uint64_t i = 2; i <= p; ++i) {
    const std::uint64_t groups = t / i;
    for (std::uint64_t j = 1; j <= std::min(groups, nb); ++j) {
      // With 64 tiles, i = 3 and j = 2, there are 21 groups and at most 10 row partitions, using
      // 60 tiles and leaving 4 idle.
      const std::uint64_t r = std::min({y, std::uint64_t{UINT16_MAX}, groups / j});
      const std::uint64_t used = r * j * i;
      // At least half the tiles, rounded up, must work: 4 of 7. This also drops r = 0, which an
      // empty row extent produces, before the division by `r` below.
      if (used < t - t / 2) continue;
      const std::uint64_t c = ceil_div(nb, j);
      const std::uint64_t k = ceil_div(kb, i);
      // Rounding up can leave the last partition empty. Five column blocks over j = 4 give c = 2,
      // and three partitions already hold them all, since 3·2 ≥ 5.
      if ((j - 1) * c >= nb || (i - 1) * k >= kb) continue;
      const std::uint64_t rows = ceil_div(y, r);
      std::uint64_t a = mul(batch, rows);
      if (a > (std::uint64_t{1} << 62) - 1) a = UINT64_MAX;

      ReductionDesign design;
      // Each of the k·c block pairs costs 4 per row plus a fixed 235. With k = 16, c = 4 and a = 8
      // that is 64·267 = 17,088.
      design.estimated_cycles = mul(mul(k, c), add(mul(4, a), 235));
      // Counts both operands' blocks arriving at a tile, then the partial results of the other i -
      // 1 inner partitions. For rows = 8, c = 4, k = 16 and i = 2: 12·16 + 4·8 = 224.
      design.exchange_blocks = add(mul(add(rows, c), k), mul(mul(c, i - 1), rows));
      const std::uint64_t activation = mul(mul(mul(a, k), 16), streamed_bytes);
      const std::uint64_t weights = mul(mul(mul(k, c), 256), weight_bytes);
      const std::uint64_t out = mul(mul(mul(a, c), 16), output_bytes);
      const std::uint64_t partial = mul(out, std::min<std::uint64_t>(i, 4));
      // Takes the larger of two totals: both operands with one output, or up to four partial
      // outputs alone.
      design.peak_bytes = std::max(add(add(activation, weights), out), partial);
      if (design.peak_bytes > tile_bytes || add(weights, partial) > interleaved_bytes) continue;
      design.idle_tiles = t - used;
      design.row_partitions = static_cast<std::uint16_t>(r);
      design.column_partitions = static_cast<std::uint16_t>(j);
      design.inner_partitions = static_cast<std::uint16_t>(i);
      designs.push_back(design);
    }
  }
  std::sort(designs.begin(), designs.end());
  // Keep the front of designs each needing strictly less exchange than every cheaper one.
  std::vector<ReductionDesign> front;
  for (const ReductionDesign& design : designs) {
    // Exchange falls strictly along the front, so comparing with its last entry is enough. Designs
    // of (cycles, exchange) (10, 50), (12, 50) and (15, 30) keep the first and third.
    if (front.empty() || design.exchange_blocks < front.back().exchange_blocks) front.push_back(design);
  }
  // A beam width of 0 still keeps one design, and the outer minimum ensures the resize only
  // shrinks.
  front.resize(std::min<std::size_t>(front.size(), std::max<std::uint64_t>(1, config.beam_width)));
  return front;
}

// Rebuilds the block sizes of each surviving design and emits its candidates in the designs'
// order. A design that cannot be laid out is skipped without a replacement, so fewer than the beam
// width may remain.
std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(const OperatorCandidate& base,
                                                                             std::span<const TensorType> inputs,
                                                                             const PipelineConfig& config,
                                                                             GemmOrientation orientation) {
  const std::vector<ReductionDesign> designs = parallel_reduction_designs(base, inputs, config, orientation);
  // Returning here comes before the shape reads below, because a nonempty result is what shows
  // that the inputs passed the qualification.
  if (designs.empty()) return {};
  const bool normal = orientation == GemmOrientation::Normal;
  const std::uint64_t kb = ceil_div(inputs[0].shape.dimensions.back(), 16);
  const std::uint64_t x = normal ? inputs[1].shape.dimensions.back() : inputs[0].shape.dimensions.end()[-2];
  const std::uint64_t nb = ceil_div(x, 16);
  std::vector<OperatorCandidate> out;
  // A swapped design splits the rows of its weight and output, unpadded, into contiguous runs that
  // the exchange moves as whole words: where single rows would leave a partition short of a word,
  // the rows are split in blocks of a word's elements, and a design whose rows do not come in
  // whole blocks is not offered.
  const std::uint64_t y = inputs[1].shape.dimensions.back();
  const std::uint64_t output_bytes = element_bytes(base.requirements.output);
  const std::uint64_t weight_bytes = element_bytes(base.requirements.inputs[1]);
  // The least common multiple suits output and weight at once: 2-byte elements need 2 rows and
  // 1-byte elements need 4, which together give blocks of 4.
  const std::uint64_t word_rows = std::lcm(word_elements(output_bytes), word_elements(weight_bytes));
  auto row_block = [&](const ReductionDesign& design) -> std::optional<std::uint32_t> {
    const std::uint64_t r = design.row_partitions;
    if (normal || (partitions_fill_words(y, r, output_bytes) && partitions_fill_words(y, r, weight_bytes))) return 1;
    // Ten 2-byte rows over 4 partitions go in blocks of 2, as the 5 blocks suffice. Eleven rows do
    // not divide evenly, and 6 rows make only 3 blocks, so both are refused.
    if (y % word_rows != 0 || y / word_rows < r) return std::nullopt;
    return static_cast<std::uint32_t>(word_rows);
  };
  for (const ReductionDesign& design : designs) {
    const std::uint64_t k = ceil_div(kb, design.inner_partitions);
    const std::uint64_t c = ceil_div(nb, design.column_partitions);
    // At the limit, 16·4095 = 65,520 still fits; one block more would be 65,536 and wrap to 0 in
    // the cast.
    if (k > 4095) continue;  // the blocked weight order keeps its block in 16 bits
    const auto rows = row_block(design);
    if (!rows) continue;
    for (GemmWeightLoad load : {GemmWeightLoad::Standard, GemmWeightLoad::Interleaved}) {
      out.push_back(reduction_candidate(base, design, k, c, *rows, orientation, load));
    }
  }
  return out;
}

// The beam width applies to each orientation separately and the two lists are joined without
// ranking them against each other. A width of 3 can therefore yield up to 3·2·2 = 12 candidates.
std::vector<OperatorCandidate> parallel_reduction_candidates(const OperatorCandidate& base,
                                                             std::span<const TensorType> inputs,
                                                             const PipelineConfig& config) {
  std::vector<OperatorCandidate> out =
      parallel_reduction_candidates_for_orientation(base, inputs, config, GemmOrientation::Normal);
  std::vector<OperatorCandidate> swapped =
      parallel_reduction_candidates_for_orientation(base, inputs, config, GemmOrientation::Swapped);
  std::move(swapped.begin(), swapped.end(), std::back_inserter(out));
  return out;
}

// Searches grids of whole weight blocks for the one with the smallest largest share per tile.
// Unlike the reduction search, it takes its tile budget from `config`, and it leaves the dispatch
// and kernels as they are.
std::vector<OperatorCandidate> independent_parameter_storage(const OperatorCandidate& base,
                                                             std::span<const TensorType> inputs, std::size_t index,
                                                             const PipelineConfig& config) {
  const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&base.dispatch);
  if (!gemm || index >= base.requirements.inputs.size() || index >= inputs.size()) return {};
  const Layout& weights = base.requirements.inputs[index].format.layout;
  // A zero block is refused because it divides the row extent below.
  if (!weights.order.is_amp(AmpOrder::Kind::RightBlocked) || weights.order.amp()->block() == 0) return {};
  if (inputs[index].shape.rank() < 2 || gemm->output_column_block < 64) return {};

  const std::uint32_t block = weights.order.amp()->block();
  const std::uint32_t w = gemm->output_column_block;
  const std::vector<std::uint32_t>& dims = inputs[index].shape.dimensions;
  const std::uint64_t rb = ceil_div(dims.end()[-2], block);
  const std::uint64_t cb = ceil_div(dims.back(), w);
  const std::uint64_t t = config.tile_count;

  // A zero extent or tile count forms no grid at all: then there is no candidate.
  std::optional<ParameterGrid> best;
  for (std::uint64_t d = 1; d <= std::min(t, rb); ++d) {
    for (std::uint64_t g = 1; g <= std::min(cb, t / d); ++g) {
      // Subtracting the tiles used makes the ascending order prefer more tiles on equal load. For
      // 8 by 4 blocks on 16 tiles, 8 rows by 2 columns and 4 by 4 both hold 2 blocks per tile on
      // 16 tiles; the tie goes to fewer columns, so 8 by 2 wins.
      const ParameterGrid grid{
          static_cast<std::uint32_t>(std::min<std::uint64_t>(mul(ceil_div(rb, d), ceil_div(cb, g)), UINT32_MAX)),
          static_cast<std::uint32_t>(UINT32_MAX - d * g), static_cast<std::uint32_t>(g),
          static_cast<std::uint32_t>(d)};
      if (!best || grid < *best) best = grid;
    }
  }
  // The `axis` helper narrows partition counts to 16 bits, so larger grids are turned away first.
  if (!best || best->column_partitions > UINT16_MAX || best->row_partitions > UINT16_MAX) return {};
  const std::uint64_t tiles = std::uint64_t{best->column_partitions} * best->row_partitions;
  // Only this operand's tiling changes; its element order and memory class carry over, so the
  // weight block size stays what the kernels were given.
  OperatorCandidate out = base;
  out.requirements.inputs[index].format.layout = Layout{
      weights.order,
      TensorTiling{static_cast<std::uint16_t>(tiles > UINT16_MAX ? 0 : tiles), 1,
                   {axis(1, best->column_partitions, w, Padding::Zero, 1),
                    axis(2, best->row_partitions, block, Padding::Zero)}},
      weights.memory_class};
  return {out};
}

}  // namespace vez_codegen::mid
