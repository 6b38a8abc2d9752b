// The parallel-reduction GEMM: every A shard (a piece of the inner dimension, one of
// `column_partitions` replicas) multiplies its slice of B into a partial sum on its own tile; the
// partial sums of each output block are then added level by level and written into the output.
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "vez_base/checked.hpp"
#include "vez_codegen/low/gemm_lowering.hpp"
#include "vez_codegen/low/input_views.hpp"
#include "vez_codegen/low/span_copies.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidValueId;
using Invalid = LowLoweringError::InvalidOperatorPlan;

// (start, physical end) per extent: the key of replicas of one A block, and of one output block.
using BlockKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Logical ends and axis numbers are left out, so blocks of the same place and padded size get
// equal keys. Partial sums that differ only in the inner range they cover share a key too, because
// that range isn't among their extents.
BlockKey block_key(std::span<const ShardExtent> extents) {
  BlockKey key;
  key.reserve(extents.size());
  for (const ShardExtent& e : extents) key.emplace_back(e.start, e.physical_end);
  return key;
}

using Partials = std::map<BlockKey, std::vector<std::pair<std::uint16_t, ShardView>>>;
using Runs = PendingRuns;

// Both ends are compared, as the inner block's padding needs room in the outer one as well. With
// unequal ranks only the shared leading positions count.
bool contains(std::span<const ShardExtent> outer, std::span<const ShardExtent> inner) {
  const std::size_t n = std::min(outer.size(), inner.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (outer[i].start > inner[i].start || outer[i].logical_end < inner[i].logical_end ||
        outer[i].physical_end < inner[i].physical_end) {
      return false;
    }
  }
  return true;
}

// Counts stored elements with padding; without extents the product is 1. It saturates instead of
// wrapping round to a small number.
std::uint64_t stored_product(std::span<const ShardExtent> extents) {
  std::uint64_t product = 1;
  for (const ShardExtent& e : extents) product = vez_base::saturating_mul(product, std::uint64_t{e.physical_end - e.start});
  return product;
}

// The step along the inner dimension by which B is looked up and narrowed: the block of B's own
// order when that is one of the two right-blocked kinds, otherwise 64.
std::uint32_t k_step_of(const mid::OperandRequirement& b) {
  const auto& amp = b.format.layout.order.amp();
  if (amp && (amp->kind() == mid::AmpOrder::Kind::RightBlocked || amp->kind() == mid::AmpOrder::Kind::TransposedRightBlocked)) {
    return amp->block();
  }
  return 64;
}

// Column block j's partition under the balanced split that gives the first m partitions q + 1
// consecutive blocks and the others q.
std::uint32_t column_partition(std::uint32_t j, std::uint32_t blocks, std::uint32_t partitions) {
  // With 7 blocks and 3 partitions, q = 2, m = 1 and r = 3: blocks 0 to 2 go to partition 0,
  // blocks 3 and 4 to (3 - 3) / 2 + 1 = 1, blocks 5 and 6 to partition 2.
  const std::uint32_t q = blocks / partitions;
  const std::uint32_t m = blocks % partitions;
  const std::uint32_t r = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{m} * (q + 1), std::numeric_limits<std::uint32_t>::max()));
  if (j < r) return j / (q + 1);
  // With fewer blocks than partitions q is 0 and r equals the number of blocks, so each valid j
  // has returned already; the max keeps the division defined.
  return (j - r) / std::max(q, 1u) + m;
}

// Holds the working state of one lowering. lower() fills the fields below the references, and the
// later stages read them, so it has to run first. The references tie the object to the call that
// made it.
struct Lowering {
  Lowering(LoweringState& state, const mid::MidOperation& operation, const BlockedGemmPlan& plan,
           const mid::GemmDistribution::ParallelReduction& partitions, const mid::OperatorRequirements& requirements,
           ListSet& lists)
      : state(state), operation(operation), plan(plan), partitions(partitions), requirements(requirements), lists(lists) {}

  LoweringState& state;
  const mid::MidOperation& operation;
  const BlockedGemmPlan& plan;
  const mid::GemmDistribution::ParallelReduction& partitions;
  const mid::OperatorRequirements& requirements;
  ListSet& lists;

  // `a` and `b` name roles, not input positions: for a swapped GEMM `a` is the second input.
  MidValueId a{}, b{}, result{};
  std::vector<LowShardId> a_shards, b_shards, outputs;
  bool swapped = false;
  // Positions in the extents of each operand. At rank 3 a normal A has its rows at 1 and the inner
  // dimension at 2; a swapped one has them the other way round.
  std::size_t a_inner = 0, b_inner = 0, b_columns = 0, out_rows = 0, out_columns = 0, a_rows = 0;
  // The output's leading axes along which B varies (a swapped GEMM's activation batch). A kernel
  // folds only A's leading axes into its rows, so every index of these gets runs of its own.
  struct BatchAxis {
    std::size_t output = 0;
    std::size_t b = 0;
    std::optional<std::size_t> a;  // when A varies along it too
  };
  std::vector<BatchAxis> batch_axes;
  // Requirements with A first and B second, as the kernel runs take their operands; `requirements`
  // stays in input order.
  mid::OperatorRequirements role_requirements;

  WorkProvenance kernel_provenance() const {
    return WorkProvenance{operation.source, result, WorkReason::OperatorKernel()};
  }

  // Checks the plan, settles roles and axis positions, then runs the four stages. Each depends on
  // the one before: ranks pick the columns of each replica, products fill the partials, and the
  // reduction leaves one partial per block for the write-back.
  Lowered<void> lower() {
    if (operation.inputs.size() != 2) return std::unexpected(Invalid{});
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    // Zero sizes would be divided by later, and a fan-in below 2 would never shorten the lists in
    // reduce(), whose loop would not end.
    if (plan.inner_block == 0 || plan.output_column_block == 0 || partitions.row_partitions == 0 ||
        partitions.column_partitions == 0 || partitions.inner_partitions < 2 || partitions.reduction_fan_in < 2 ||
        requirements.inputs.size() < 2) {
      return std::unexpected(Invalid{});
    }
    swapped = plan.orientation == mid::GemmOrientation::Swapped;
    a = operation.inputs[swapped ? 1 : 0];
    b = operation.inputs[swapped ? 0 : 1];
    result = operation.results[0];
    // The ids are copied into lists of their own, because later stages push shards while walking
    // them.
    for (auto [value, list] : {std::pair{a, &a_shards}, std::pair{b, &b_shards}, std::pair{result, &outputs}}) {
      auto shards = state.shards_of(value);
      if (!shards) return std::unexpected(shards.error());
      list->assign(shards->begin(), shards->end());
    }
    // B is narrowed straight from its own shards, whereas A goes through dispatch_input_view, so B
    // shards that are not filled are refused.
    if (any_unfilled(state, b_shards)) return std::unexpected(Invalid{});
    const std::size_t ra = state.shard(a_shards.front()).extents.size();
    const std::size_t rb = state.shard(b_shards.front()).extents.size();
    const std::size_t ro = state.shard(outputs.front()).extents.size();
    if (ra < 2 || ro < 2 || rb < 2) return std::unexpected(Invalid{});
    a_rows = swapped ? ra - 1 : ra - 2;
    a_inner = swapped ? ra - 2 : ra - 1;
    b_inner = swapped ? rb - 1 : rb - 2;
    b_columns = swapped ? rb - 2 : rb - 1;
    out_rows = swapped ? ro - 1 : ro - 2;
    out_columns = swapped ? ro - 2 : ro - 1;
    role_requirements = requirements;
    // After this, index 0 is A and index 1 is B whatever the orientation.
    if (swapped) std::swap(role_requirements.inputs[0], role_requirements.inputs[1]);
    const auto& a_shape = state.shard(a_shards.front()).tensor.shape.dimensions;
    const auto& b_shape = state.shard(b_shards.front()).tensor.shape.dimensions;
    const std::size_t o_leading = ro - 2;
    // Broadcasting aligns the leading axes of both operands with the output's last ones.
    auto position = [&](std::size_t rank, std::size_t p) -> std::optional<std::size_t> {
      // For an output with two leading axes and an operand of rank 3, p = 0 gives nothing (0 + 1 <
      // 2) and p = 1 gives operand axis 1 + 1 - 2 = 0.
      if (rank < 2 || p + (rank - 2) < o_leading) return std::nullopt;
      return p + (rank - 2) - o_leading;
    };
    for (std::size_t p = 0; p < o_leading; ++p) {
      const auto on_b = position(b_shape.size(), p);
      // When B lacks the axis or has size 1 there, one matrix of B serves every index, and no
      // separate runs are needed.
      if (!on_b || b_shape[*on_b] == 1) continue;
      auto on_a = position(a_shape.size(), p);
      // A size-1 axis of A is reused for each index, so A must not be narrowed along it.
      if (on_a && a_shape[*on_a] == 1) on_a.reset();
      batch_axes.push_back(BatchAxis{p, *on_b, on_a});
    }

    auto ranks = replica_ranks();
    if (!ranks) return std::unexpected(ranks.error());
    auto partials = partial_products(*ranks);
    if (!partials) return std::unexpected(partials.error());
    if (auto reduced = reduce(*partials); !reduced) return reduced;
    return write_back(*partials);
  }

  // Numbers the replicas of each A block by tile, and the number decides which column partition a
  // replica computes. Replicas on tiles 5 and 1 get ranks 1 and 0.
  Lowered<std::map<LowShardId, std::uint16_t>> replica_ranks() const {
    std::map<BlockKey, std::vector<LowShardId>> groups;
    for (LowShardId id : a_shards) groups[block_key(state.shard(id).extents)].push_back(id);
    std::map<LowShardId, std::uint16_t> ranks;
    for (auto& [key, group] : groups) {
      std::stable_sort(group.begin(), group.end(),
                       [&](LowShardId x, LowShardId y) { return state.shard(x).tile < state.shard(y).tile; });
      // With too few replicas some column blocks would have no tile to compute them; one too many
      // would have no partition.
      if (group.size() != partitions.column_partitions) return std::unexpected(Invalid{});
      for (std::size_t r = 0; r < group.size(); ++r) ranks[group[r]] = static_cast<std::uint16_t>(r);
    }
    return ranks;
  }

  // Finds the first B shard that holds the whole rectangle of columns, inner range and batch
  // indices. Pieces are not joined: callers turn nullopt into an invalid plan.
  std::optional<LowShardId> first_b_covering(std::uint32_t c0, std::uint32_t c1, std::uint32_t k0, std::uint32_t k1,
                                             std::span<const ViewRange> batch) const {
    auto covers = [](const ShardExtent& e, std::uint32_t start, std::uint32_t end) {
      // Uses physical ends because the ranges may run into padding, as the last column block does
      // when the width isn't a multiple of the block.
      return e.start <= start && e.physical_end >= end;
    };
    for (LowShardId id : b_shards) {
      const auto& e = state.shard(id).extents;
      if (e.size() <= std::max(b_inner, b_columns)) continue;
      if (covers(e[b_columns], c0, c1) && covers(e[b_inner], k0, k1) &&
          std::all_of(batch.begin(), batch.end(),
                      [&](const ViewRange& r) { return covers(e[r.position], r.start, r.end); })) {
        return id;
      }
    }
    return std::nullopt;
  }

  // The ranges that narrow each operand and the output to one matrix of the batch axes.
  struct BatchMatrix {
    std::vector<ViewRange> a, b, output;
  };

  // One entry per index of the batch axes over the partial extents; a single empty one when there
  // are none.
  std::vector<BatchMatrix> batch_matrices(std::span<const ShardExtent> partial_extents) const {
    // Begins with one empty entry and multiplies it out axis by axis: sizes 2 and 3 give six
    // entries, the later axis running fastest.
    std::vector<BatchMatrix> matrices{{}};
    for (const BatchAxis& axis : batch_axes) {
      const ShardExtent& e = partial_extents[axis.output];
      std::vector<BatchMatrix> grown;
      for (const BatchMatrix& matrix : matrices) {
        // Runs to the physical end, so padded indices get their matrices too.
        for (std::uint32_t index = e.start; index < e.physical_end; ++index) {
          BatchMatrix& next = grown.emplace_back(matrix);
          next.b.push_back(ViewRange{axis.b, index, index + 1});
          next.output.push_back(ViewRange{axis.output, index, index + 1});
          if (axis.a) next.a.push_back(ViewRange{*axis.a, index, index + 1});
        }
      }
      matrices = std::move(grown);
    }
    return matrices;
  }

  // B narrowed to inner range [k0, k1), columns [c0, c1) and one matrix of its batch.
  std::vector<ViewRange> b_ranges(std::uint32_t k0, std::uint32_t k1, std::uint32_t c0, std::uint32_t c1,
                                  std::span<const ViewRange> b_batch) const {
    // narrow_view refuses a position named twice; the batch ranges hold leading axes only, so they
    // can't clash with these two.
    std::vector<ViewRange> ranges{{b_inner, k0, k1}, {b_columns, c0, c1}};
    ranges.insert(ranges.end(), b_batch.begin(), b_batch.end());
    return ranges;
  }

  // Plans the multiplications: for each column block, each A shard of the matching rank gets a
  // partial buffer, B pieces where needed and its kernel runs. Everything is gathered first and
  // appended in a fixed order at the end. Returns the partials grouped by output block, one entry
  // per contributing A shard.
  Lowered<Partials> partial_products(const std::map<LowShardId, std::uint16_t>& ranks) {
    const std::uint32_t ib = plan.inner_block;
    const std::uint32_t cb = plan.output_column_block;
    const LowShard& first_output = state.shard(outputs.front());
    const auto& out_shape = first_output.tensor.shape.dimensions;
    if (out_columns >= out_shape.size()) return std::unexpected(Invalid{});
    const std::uint32_t n = out_shape[out_columns];
    // A width of 100 with blocks of 64 gives two blocks, the second partly padding.
    const std::uint32_t blocks = static_cast<std::uint32_t>(vez_base::div_ceil(std::uint64_t{n}, std::uint64_t{cb}));
    // `requirements` is in input order, so B sits at index 0 when swapped.
    const std::uint32_t k_step = k_step_of(requirements.inputs[swapped ? 0 : 1]);
    if (k_step == 0) return std::unexpected(Invalid{});

    // Shape and precision are the output's, but the layout is the output grid that the kernels'
    // column blocks fit. partial_buffer compares with it to see whether an output shard can take
    // the sum directly.
    mid::TensorType partial_type = first_output.tensor;
    const std::uint16_t grid_tiles = static_cast<std::uint16_t>(std::min<std::uint32_t>(
        std::uint32_t{partitions.row_partitions} * partitions.column_partitions, 65535));
    partial_type.format.layout =
        swapped ? mid::Layout::amp_transposed_output_grid(cb, grid_tiles, partitions.row_partitions,
                                                          partitions.column_partitions)
                : mid::Layout::amp_output_grid(cb, grid_tiles, partitions.row_partitions,
                                               partitions.column_partitions, false);
    auto padded = partial_type.format.layout.padded_shape(partial_type.shape);
    if (!padded) return std::unexpected(LowLoweringError::Layout{padded.error()});
    if (out_columns > 65535) return std::unexpected(LowLoweringError::IdOverflow{});

    const mid::OperandRequirement& a_requirement = requirements.inputs[swapped ? 1 : 0];
    // Each A shard is met once per column block; the cache keeps its exchanges and copies from
    // being planned again.
    std::map<LowShardId, ShardView> left_views;
    std::map<std::pair<std::uint16_t, LowShardId>, LowShardId> panel_buffers;
    Partials partials;
    ExchangeMap exchanges;
    TileCopies copies;
    TileCopies packing;
    // Shared by all A shards, so a packed source can be found again for another one.
    std::map<ShardView, LowShardId> packed;
    Runs runs;

    for (std::uint32_t j = 0; j < blocks; ++j) {
      const std::uint32_t c0 = j * cb;
      const std::uint32_t c1 = c0 + cb;
      // The logical end stops at the real width: for n = 100 and blocks of 64, block 1 has c0 =
      // 64, e = 100 and c1 = 128.
      const std::uint32_t e = std::min(n, c1);
      const std::uint32_t p = column_partition(j, blocks, partitions.column_partitions);
      for (LowShardId x : a_shards) {
        const LowShard& a_shard = state.shard(x);
        const std::uint16_t tile = a_shard.tile;
        auto cached = left_views.find(x);
        if (cached == left_views.end()) {
          std::vector<ViewRange> whole;
          // Asks for the shard with its padding, since the kernels run over whole inner blocks.
          for (std::size_t i = 0; i < a_shard.extents.size(); ++i) {
            whole.push_back(ViewRange{i, a_shard.extents[i].start, a_shard.extents[i].physical_end});
          }
          auto view = dispatch_input_view(state, a, tile, whole, exchanges, copies,
                                          PaddedGather{runs, operation.source, packing, packed});
          if (!view) return std::unexpected(view.error());
          // Complete means the operand has to be read where it lies; a view into another shard
          // would mean that it was gathered.
          if (a_requirement.materialization == mid::OperandMaterialization::Complete && view->shard != x) {
            return std::unexpected(Invalid{});
          }
          cached = left_views.emplace(x, std::move(*view)).first;
        }
        const ShardView left_view = cached->second;
        // Looked up again rather than through a_shard, because dispatch_input_view may have added
        // shards.
        const std::uint32_t k0 = state.shard(x).extents[a_inner].start;
        const std::uint32_t k1 = state.shard(x).extents[a_inner].physical_end;
        // The loop over i takes whole inner blocks, so the range has to divide evenly.
        if ((k1 - k0) % ib != 0) return std::unexpected(Invalid{});
        // Another replica handles this column block. The view and the size were checked first, so
        // a replica that gets no columns is checked as well.
        if (ranks.at(x) != p) continue;

        // Starts from the whole padded output, then cuts the leading axes and the rows to this A
        // shard and the columns to block j.
        std::vector<ShardExtent> partial_extents;
        for (std::size_t i = 0; i < partial_type.shape.rank(); ++i) {
          partial_extents.push_back(ShardExtent{static_cast<std::uint16_t>(std::min<std::size_t>(i, 65535)), 0,
                                                partial_type.shape.dimensions[i], (*padded)[i]});
        }
        const LowShard& a_now = state.shard(x);
        // A's leading axes are the output's last leading axes; a weight of lower rank (a swapped
        // GEMM's A) has none, and its inner extent must not land on the output's batch axis.
        const std::size_t a_leading = a_now.extents.size() - 2;
        const std::size_t o_leading = partial_extents.size() - 2;
        // Along a batch axis the partial spans the whole output; its matrices get their own runs.
        for (std::size_t i = 0; i < std::min(a_leading, o_leading); ++i) {
          // Pairs the axes from the last leading one backwards: with two on the output and one on
          // A, i = 0 maps A's axis 0 to output axis 1.
          const std::size_t p = o_leading - 1 - i;
          if (std::any_of(batch_axes.begin(), batch_axes.end(), [&](const BatchAxis& b) { return b.output == p; })) {
            continue;
          }
          partial_extents[p] = a_now.extents[a_leading - 1 - i];
          // The extent comes from A, whose axis number differs from the output's when the ranks
          // differ.
          partial_extents[p].axis = static_cast<std::uint16_t>(p);
        }
        if (out_rows >= partial_extents.size() || out_columns >= partial_extents.size()) return std::unexpected(Invalid{});
        partial_extents[out_rows] = a_now.extents[a_rows];
        partial_extents[out_rows].axis = static_cast<std::uint16_t>(out_rows);
        partial_extents[out_columns] = ShardExtent{static_cast<std::uint16_t>(out_columns), c0, e, c1};

        auto buffer = partial_buffer(tile, partial_type, partial_extents);
        if (!buffer) return std::unexpected(buffer.error());
        // A shards with the same rows but other inner pieces meet under one key; these are the
        // sums to be added up later.
        partials[block_key(partial_extents)].emplace_back(tile, *buffer);

        for (const BatchMatrix& matrix : batch_matrices(partial_extents)) {
          // Added in 64 bits so that a range near the top of 32 bits can't wrap, and capped at the
          // end of A's range.
          const std::uint32_t k_first = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{k0} + k_step, k1));
          const auto first = first_b_covering(c0, c1, k0, k_first, matrix.b);
          if (!first) return std::unexpected(Invalid{});
          std::optional<LowShardId> panel;
          const LowShard& f = state.shard(*first);
          // A single local B shard over the whole inner range is read in place. In any other case
          // a staging panel is made ready for the pieces that have to be sent.
          if (!(f.tile == tile && f.extents[b_inner].start <= k0 && f.extents[b_inner].physical_end >= k1)) {
            // Keyed by tile and first B shard, so column blocks and batch matrices found in the
            // same B shard share one panel.
            auto made = panel_buffers.find({tile, *first});
            if (made == panel_buffers.end()) {
              mid::TensorType tensor = f.tensor;
              // The kernel's weight load is chosen from this memory class in run_for.
              tensor.format.layout.memory_class = mid::MemoryClass::Vez21Interleaved;
              // Columns and batch axes span all of the first B shard, and the inner axis spans
              // this A shard. Shards further along the inner dimension deliver into the same
              // panel.
              std::vector<ShardExtent> extents = f.extents;
              const ShardExtent& inner = state.shard(x).extents[a_inner];
              extents[b_inner].start = inner.start;
              extents[b_inner].logical_end = inner.logical_end;
              extents[b_inner].physical_end = inner.physical_end;
              auto pushed = state.push_shard(LowShard{std::move(tensor), std::move(extents), ShardOrigin::Staging(), {}, tile});
              if (!pushed) return std::unexpected(pushed.error());
              made = panel_buffers.emplace(std::pair{tile, *first}, *pushed).first;
            }
            panel = made->second;
          }
          ShardView output = *buffer;
          for (const ViewRange& r : matrix.output) {
            ShardExtent& e = output.extents[r.position];
            // Keeps the logical end at or above the start: a padded index 5 with logical end 5
            // becomes 5 to 5, padded to 6.
            e = ShardExtent{e.axis, r.start, std::max(r.start, std::min(e.logical_end, r.end)), r.end};
          }

          // Inner blocks run in order, as the first one initializes the output that the others add
          // to.
          for (std::uint32_t i = 0; i * ib < k1 - k0; ++i) {
            const std::uint32_t s = k0 + i * ib;
            if (auto done = inner_block_runs(tile, left_view, panel, output, matrix, i, s, c0, c1, k_step, exchanges, runs);
                !done) {
              return std::unexpected(done.error());
            }
          }
        }
      }
    }
    const WorkProvenance inputs{operation.source, b, WorkReason::OperatorInput(swapped ? 0 : 1)};
    // The order is what each tile executes: packing copies, the exchange, the remaining copies,
    // then the kernels, which find their operands in place.
    if (auto done = state.append_local_copies(lists, packing); !done) return std::unexpected(done.error());
    if (auto done = state.append_phase(std::move(exchanges), inputs, lists); !done) return std::unexpected(done.error());
    if (auto done = state.append_local_copies(lists, copies); !done) return std::unexpected(done.error());
    for (auto& [tile, run] : runs) {
      if (auto done = state.append_kernel(lists, tile, std::move(run)); !done) return std::unexpected(done.error());
    }
    return partials;
  }

  // The partial sum lands in an output shard of the tile when one holds the block in the partial
  // order; otherwise in scratch.
  Lowered<ShardView> partial_buffer(std::uint16_t tile, const mid::TensorType& partial_type,
                                    const std::vector<ShardExtent>& extents) {
    // A match spares the scratch shard and the final copy. The view belongs to the result value,
    // which is how reduce() and write_back() recognize a sum that is already in place.
    for (LowShardId id : outputs) {
      const LowShard& o = state.shard(id);
      if (o.tile == tile && o.tensor.format.layout.order == partial_type.format.layout.order &&
          o.tensor.format.layout.memory_class == partial_type.format.layout.memory_class &&
          contains(o.extents, extents)) {
        return ShardView{id, extents};
      }
    }
    auto pushed = state.push_shard(LowShard{partial_type, extents, ShardOrigin::Scratch(), {}, tile});
    if (!pushed) return std::unexpected(pushed.error());
    return state.full_view(*pushed);
  }

  // Emits the runs of one inner block. B's share is cut into steps of k_step, remote steps are
  // sent into the panel, and the block becomes either one run or one run per step.
  Lowered<void> inner_block_runs(std::uint16_t tile, const ShardView& left_view, std::optional<LowShardId> panel,
                                 const ShardView& output, const BatchMatrix& matrix, std::uint32_t i,
                                 std::uint32_t s, std::uint32_t c0, std::uint32_t c1, std::uint32_t k_step,
                                 ExchangeMap& exchanges, Runs& runs) {
    const std::uint32_t ib = plan.inner_block;
    std::vector<std::pair<ShardView, bool>> sub_panels;
    // An inner block of 128 with steps of 64 gives two pieces, each of which may lie in a
    // different B shard.
    for (std::uint64_t k = s; k < std::uint64_t{s} + ib; k += k_step) {
      const std::uint32_t k_lo = static_cast<std::uint32_t>(k);
      const std::uint32_t k_hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(k + k_step, 0xFFFFFFFFu));
      const auto g = first_b_covering(c0, c1, k_lo, k_hi, matrix.b);
      if (!g) return std::unexpected(Invalid{});
      const auto ranges = b_ranges(k_lo, k_hi, c0, c1, matrix.b);
      auto view = state.narrow_view(*g, ranges);
      if (!view) return std::unexpected(view.error());
      const bool local = state.shard(*g).tile == tile;
      if (!local) {
        if (!panel) return std::unexpected(Invalid{});
        auto destination = state.narrow_view(*panel, ranges);
        if (!destination) return std::unexpected(destination.error());
        // Keyed by the source view, so tiles that need the same piece share one exchange. Source
        // and panel are narrowed by the same ranges and match in size.
        exchanges[*view].push_back(std::move(*destination));
      }
      sub_panels.emplace_back(std::move(*view), local);
    }
    const bool any_local =
        std::any_of(sub_panels.begin(), sub_panels.end(), [](const auto& entry) { return entry.second; });

    // Makes one run over `depth` inner elements from k_lo. Given a local view it reads B there,
    // otherwise from the panel, which must then hold that range.
    auto run_for = [&](std::uint32_t k_lo, std::uint32_t depth, bool first, std::optional<ShardView> local_b) -> Lowered<void> {
      std::vector<ViewRange> a_ranges{{a_inner, k_lo, k_lo + depth}};
      a_ranges.insert(a_ranges.end(), matrix.a.begin(), matrix.a.end());
      auto a_view = state.narrow_view(left_view.shard, a_ranges);
      if (!a_view) return std::unexpected(a_view.error());
      ShardView b_view;
      if (local_b) {
        b_view = std::move(*local_b);
      } else {
        if (!panel) return std::unexpected(Invalid{});
        auto staged = state.narrow_view(*panel, b_ranges(k_lo, k_lo + depth, c0, c1, matrix.b));
        if (!staged) return std::unexpected(staged.error());
        b_view = std::move(*staged);
      }
      // The first run overwrites the buffer, so it needs no clearing; a second initializing run
      // would discard the sum so far.
      mid::TileKernelSpec kernel = first ? plan.initialize : plan.accumulate;
      if (auto* gemm = std::get_if<mid::TileKernelSpec::Gemm>(&kernel)) {
        // A run may cover a single step rather than the whole block, so the plan's depth is
        // replaced.
        gemm->inner_block = depth;
        // Follows where B really lies for this run: in its own shard or in the interleaved panel.
        gemm->weights = state.shard(b_view.shard).tensor.format.layout.memory_class == mid::MemoryClass::Vez21Interleaved
                            ? mid::GemmWeightLoad::Interleaved
                            : mid::GemmWeightLoad::Standard;
      }
      runs.emplace_back(tile, KernelRun::new_(kernel_provenance(), std::move(kernel),
                                              single_view_operands(std::move(*a_view), std::move(b_view)),
                                              output, KernelRequirements::Operator{role_requirements}));
      return {};
    };

    // Local pieces stay in their shards and remote ones arrive in the panel, so no single view
    // spans the block and each piece needs its own run.
    if (sub_panels.size() >= 2 && any_local) {
      for (std::size_t m = 0; m < sub_panels.size(); ++m) {
        const std::uint32_t k_lo = s + static_cast<std::uint32_t>(m) * k_step;
        auto& [view, local] = sub_panels[m];
        // Only the first piece of the first inner block initializes; later pieces accumulate even
        // within block 0.
        if (auto done = run_for(k_lo, k_step, i == 0 && m == 0, local ? std::optional(view) : std::nullopt); !done) {
          return done;
        }
      }
      return {};
    }
    std::optional<ShardView> local_b;
    // What remains is one piece, read in place if local, or pieces that are all remote and lie
    // side by side in the panel, where one run takes the full depth.
    if (sub_panels.size() == 1 && sub_panels[0].second) local_b = sub_panels[0].first;
    return run_for(s, ib, i == 0, std::move(local_b));
  }

  // Adds up the partials of each output block in groups of the fan-in until one is left. Five
  // partials with a fan-in of 2 shrink to 3, then 2, then 1.
  Lowered<void> reduce(Partials& partials) {
    const std::uint32_t fan_in = partitions.reduction_fan_in;
    auto is_result_shard = [&](const ShardView& view) {
      return state.shard(view.shard).origin == ShardOrigin::Value(result);
    };
    for (auto& [key, list] : partials) {
      // The first entry heads the first group on each level and survives to the end. Moving a
      // partial that lies in the result there lets the total build up in place.
      auto head = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return is_result_shard(entry.second); });
      if (head != list.end()) std::iter_swap(list.begin(), head);
    }
    auto busy = [&] {
      return std::any_of(partials.begin(), partials.end(), [](const auto& entry) { return entry.second.size() > 1; });
    };
    // All blocks move up a level together, so a level costs one exchange phase however many blocks
    // there are.
    while (busy()) {
      ExchangeMap exchanges;
      Runs runs;
      for (auto& [key, list] : partials) {
        std::vector<std::pair<std::uint16_t, ShardView>> heads;
        for (std::size_t at = 0; at < list.size(); at += fan_in) {
          const auto& [tile, head] = list[at];
          // The head is both the first operand and the output, so the sum replaces it and stays on
          // its tile.
          std::vector<KernelOperand> operands{KernelOperand{{head}}};
          for (std::size_t m = at + 1; m < std::min<std::size_t>(at + fan_in, list.size()); ++m) {
            // Has the head's type and extents, so all operands of the sum have the same shape.
            auto buffer =
                state.push_shard(LowShard{state.shard(head.shard).tensor, head.extents, ShardOrigin::Staging(), {}, tile});
            if (!buffer) return std::unexpected(buffer.error());
            exchanges[list[m].second].push_back(state.full_view(*buffer));
            operands.push_back(KernelOperand{{state.full_view(*buffer)}});
          }
          // A partial left alone in its group moves up unchanged, without a kernel.
          if (operands.size() >= 2) {
            // The operand count is passed on in eight bits.
            if (operands.size() > 255) return std::unexpected(LowLoweringError::IdOverflow{});
            const auto inputs = static_cast<std::uint8_t>(operands.size());
            runs.emplace_back(tile, KernelRun::new_(kernel_provenance(), mid::TileKernelSpec::ReductionSum{inputs},
                                                    std::move(operands), head, KernelRequirements::Operator{requirements}));
          }
          heads.emplace_back(tile, head);
        }
        // Replaced after the walk, because `head` and `tile` refer into the old list.
        list = std::move(heads);
      }
      const WorkProvenance provenance{operation.source, result, WorkReason::OperatorInputs()};
      // Added level by level: the next level sends what these kernels write, so its phase has to
      // come after them.
      if (auto done = state.append_phase(exchanges, provenance, lists); !done) return done;
      for (auto& [tile, run] : runs) {
        if (auto done = state.append_kernel(lists, tile, std::move(run)); !done) return done;
      }
    }
    return {};
  }

  // Moves each finished sum that is not yet in the result into the output shards it overlaps, by a
  // local copy on the same tile and by an exchange otherwise.
  Lowered<void> write_back(const Partials& partials) {
    ExchangeMap exchanges;
    TileCopies copies;
    for (const auto& [key, list] : partials) {
      if (list.size() != 1) return std::unexpected(Invalid{});
      const auto& [tile, sum] = list.front();
      if (state.shard(sum.shard).origin == ShardOrigin::Value(result)) continue;
      // Adds up the stored size of the overlaps to prove that the block is written in full: a sum
      // of 32 × 64 = 2048 elements over two output shards of 32 × 32 needs 1024 + 1024.
      std::uint64_t covered = 0;
      for (LowShardId y : outputs) {
        const LowShard& out = state.shard(y);
        std::vector<ShardExtent> overlap;
        bool empty = false;
        for (std::size_t i = 0; i < std::min(out.extents.size(), sum.extents.size()); ++i) {
          const ShardExtent& o = out.extents[i];
          const ShardExtent& v = sum.extents[i];
          // Intersects the padded ranges, so padding is moved as well; the logical end is then set
          // apart and kept from falling below the start.
          ShardExtent x{v.axis, std::max(o.start, v.start), 0, std::min(o.physical_end, v.physical_end)};
          x.logical_end = std::max(x.start, std::min(o.logical_end, v.logical_end));
          if (x.start >= x.physical_end) {
            empty = true;
            break;
          }
          overlap.push_back(x);
        }
        if (empty) continue;
        covered = vez_base::saturating_add(covered, stored_product(overlap));
        // Both views use the same extents, so each element keeps its place in the tensor though
        // the two shards may store it in another order.
        ShardView source{sum.shard, overlap};
        ShardView destination{y, std::move(overlap)};
        if (out.tile == tile) {
          if (auto done = append_logical_span_copies(state.shards, source, destination, tile, copies); !done) return done;
        } else {
          exchanges[std::move(source)].push_back(std::move(destination));
        }
      }
      // A gap leaves the count too low and overlapping output shards make it too high; both are
      // refused.
      if (covered != stored_product(sum.extents)) return std::unexpected(Invalid{});
    }
    const WorkProvenance provenance{operation.source, result, WorkReason::OperatorInputs()};
    // When no sum has to leave its tile the map is empty and no phase is added.
    if (auto done = state.append_phase(exchanges, provenance, lists); !done) return done;
    return state.append_local_copies(lists, copies);
  }
};

}  // namespace

// Entry point for a GEMM whose plan splits the inner dimension. Work is appended to `lists` and
// shards to `state` as the stages run, and an error does not take them back, so the caller must
// not go on with either after a failure.
Lowered<void> lower_parallel_reduction_gemm(LoweringState& state, const mid::MidOperation& operation,
                                            const BlockedGemmPlan& plan,
                                            const mid::GemmDistribution::ParallelReduction& partitions,
                                            const mid::OperatorRequirements& requirements, ListSet& lists) {
  Lowering lowering{state, operation, plan, partitions, requirements, lists};
  return lowering.lower();
}

}  // namespace vez_codegen::low
