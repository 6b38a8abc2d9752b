#include "vez_codegen/low/gemm_lowering.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <utility>

#include "vez_base/backed_growth.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/low/input_views.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidValueId;
using Invalid = LowLoweringError::InvalidOperatorPlan;

// Fewer small steps than this (runs to fill, windows to narrow) stay on the calling thread.
constexpr std::size_t parallel_steps = 16384;

bool is_interleaved(const LowShard& shard) {
  return shard.tensor.format.layout.memory_class == mid::MemoryClass::Vez21Interleaved;
}

// The kernel reads its weights from wherever the right view lies.
mid::TileKernelSpec with_weights_of(mid::TileKernelSpec kernel, const LowShard& right) {
  if (auto* gemm = std::get_if<mid::TileKernelSpec::Gemm>(&kernel); gemm && is_interleaved(right)) {
    gemm->weights = mid::GemmWeightLoad::Interleaved;
  }
  return kernel;
}

// The two schedules differ only in how a staged right panel is buffered and in whether a column
// block without output shards is an error.
enum class Schedule { OutputStationary, Streamed };

struct GemmOperands {
  MidValueId left;
  MidValueId right;
  MidValueId result;
  std::vector<LowShardId> lefts;
  std::vector<LowShardId> rights;
  std::vector<LowShardId> outputs;
  std::uint32_t inner = 0;    // padded inner length K
  std::uint32_t columns = 0;  // padded column count N
  std::size_t left_rank = 0;
};

// One optional staging entry per (tile, key), kept as a row of tiles per key: the lowering asks
// for every tile of one key in turn.
template <class Entry>
class StagedShards {
 public:
  explicit StagedShards(std::uint16_t tiles) : tiles_(tiles) {}
  std::optional<Entry>& at(std::uint16_t tile, std::uint32_t key) {
    if (!last_ || last_key_ != key) {
      auto& row = rows_[key];
      if (row.empty()) row.resize(tiles_);
      last_ = &row;
      last_key_ = key;
    }
    return (*last_)[tile];
  }

 private:
  std::uint16_t tiles_;
  std::map<std::uint32_t, std::vector<std::optional<Entry>>> rows_;
  std::vector<std::optional<Entry>>* last_ = nullptr;
  std::uint32_t last_key_ = 0;
};

class OutputStationaryGemm {
 public:
  OutputStationaryGemm(LoweringState& state, const mid::MidOperation& operation, const BlockedGemmPlan& plan,
                       const mid::OperatorRequirements& requirements, GemmOperands operands, Schedule schedule)
      : state_(state),
        operation_(operation),
        plan_(plan),
        requirements_(requirements),
        right_requirement_(requirements.inputs[1]),
        operands_(std::move(operands)),
        schedule_(schedule),
        remote_staging_(state.tile_count),
        local_staging_(state.tile_count) {}

  Lowered<void> lower(ListSet& lists) {
    const std::uint32_t ib = plan_.inner_block;
    const std::uint32_t cb = plan_.output_column_block;
    if (schedule_ == Schedule::Streamed) {
      auto decided = decide_streamed_interleaved();
      if (!decided) return std::unexpected(decided.error());
      streamed_interleaved_ = *decided;
    }
    const std::uint32_t column_blocks = operands_.columns / cb;
    columns_.reserve(column_blocks);
    for (std::uint32_t j = 0; j < column_blocks; ++j) columns_.push_back(column_block(j * cb, j * cb + cb));
    remember_left_overlaps();
    // Every output shard of a column block runs once in every inner block.
    std::size_t runs_per_block = 0;
    for (const ColumnBlock& column : columns_) runs_per_block += column.outputs.size();
    vez_base::reserve_backed(state_.kernel_runs, runs_per_block * (operands_.inner / ib));
    for (std::uint32_t k0 = 0; k0 < operands_.inner; k0 += ib) {
      Block block;
      block.left_views = &left_views_.emplace_back(state_.tile_count);
      block.inner_start = k0;
      block.inner_end = k0 + ib;
      block.kernel = k0 == 0 ? &plan_.initialize : &plan_.accumulate;
      block.runs.reserve(runs_per_block);
      block.first_operands = operands_of_runs_.size();
      for (std::uint32_t j = 0; j < column_blocks; ++j) {
        if (auto done = lower_column_block(block, j, j * cb, j * cb + cb); !done) return done;
      }
      if (auto done = finish_block(block, lists); !done) return done;
    }
    fill_operands();
    return {};
  }

 private:
  // A GEMM run recorded before its operands are made: the run holds its right view in place of its
  // output until then. The left view lies in its block's per-tile cache and the output view in its
  // column block's, both kept to the end.
  struct RunOperands {
    std::size_t run = 0;  // position in the block's runs, then in the state's
    const ShardView* left = nullptr;
    const ShardView* output = nullptr;
  };

  struct Block {
    std::uint32_t inner_start = 0;
    std::uint32_t inner_end = 0;
    const mid::TileKernelSpec* kernel = nullptr;
    ExchangeMap exchanges;
    TileCopies copies;
    TileCopies packing;  // copies the exchanges read: pieces packed on their own tiles
    std::map<ShardView, LowShardId> packed;
    PendingRuns runs;
    std::size_t first_operands = 0;  // the block's first entry in `operands_of_runs_`
    GatherMap gathered;  // the left operand's pieces from other tiles, when gathered apart
    std::vector<std::optional<ShardView>>* left_views = nullptr;  // per tile
  };

  // What every inner block of a column block reads and writes: the right shards that cover its
  // columns, in list order, and the output shards with their column views.
  struct ColumnBlock {
    std::vector<LowShardId> rights;
    std::vector<LowShardId> outputs;
    std::vector<Lowered<ShardView>> output_views;  // beside `outputs`
  };

  ColumnBlock column_block(std::uint32_t c0, std::uint32_t c1) const {
    const auto covering = [&](const std::vector<LowShardId>& shards) {
      std::vector<LowShardId> found;
      for (LowShardId id : shards) {
        const ShardExtent& last = state_.shard(id).extents.back();
        if (last.start <= c0 && last.physical_end >= c1) found.push_back(id);
      }
      return found;
    };
    ColumnBlock column{covering(operands_.rights), covering(operands_.outputs), {}};
    column.output_views.reserve(column.outputs.size());
    for (LowShardId out : column.outputs) {
      // The output's own last axis: a rank-3 activation times a rank-2 weight must narrow the
      // columns, not the rows.
      const ViewRange columns{state_.shard(out).extents.size() - 1, c0, c1};
      column.output_views.push_back(state_.narrow_view(out, std::span(&columns, 1)));
    }
    return column;
  }

  Lowered<void> lower_column_block(Block& block, std::uint32_t j, std::uint32_t c0, std::uint32_t c1) {
    const ColumnBlock& column = columns_[j];
    const std::vector<LowShardId> rights =
        right_shards_for_block(state_, column.rights, c0, c1, block.inner_start, block.inner_end);
    if (rights.empty()) return std::unexpected(Invalid{});
    const std::vector<LowShardId>& outs = column.outputs;
    if (outs.empty()) {
      if (schedule_ == Schedule::Streamed) return {};
      return std::unexpected(Invalid{});
    }
    bool uniform = false;
    if (schedule_ == Schedule::OutputStationary) {
      // Decided once per column block: the panels staged in block 0 would otherwise count against
      // the room of later blocks and could flip the decision, aliasing interleaved storage from
      // standard memory.
      auto known = uniform_staging_.find(j);
      if (known == uniform_staging_.end()) {
        auto decided = use_uniform_interleaved_staging(outs, c0, c1);
        if (!decided) return std::unexpected(decided.error());
        known = uniform_staging_.emplace(j, *decided).first;
      }
      uniform = known->second;
    }
    for (std::size_t o = 0; o < outs.size(); ++o) {
      const LowShardId out = outs[o];
      const std::uint16_t tile = state_.shard(out).tile;
      std::optional<ShardView>& cached = block.left_views->at(tile);
      if (!cached) {
        const ViewRange inner{operands_.left_rank - 1, block.inner_start, block.inner_end};
        auto view = dispatch_input_view(state_, operands_.left, tile, std::span(&inner, 1), block.exchanges,
                                        block.copies,
                                        PaddedGather{block.runs, operation_.source, block.packing, block.packed},
                                        gather_apart() ? &block.gathered : nullptr);
        if (!view) return std::unexpected(view.error());
        cached = std::move(*view);
      }
      const auto right = prefer_local_shard(rights, state_, tile);
      if (!right) return std::unexpected(Invalid{});
      const std::uint64_t e = state_.shard(*right).extents.size();
      const ViewRange panel_ranges[] = {{e - 2, block.inner_start, block.inner_end}, {e - 1, c0, c1}};
      auto panel = state_.narrow_view(*right, panel_ranges);
      if (!panel) return std::unexpected(panel.error());
      auto right_view = place_right_panel(block, tile, *right, *panel, j, c0, uniform, outs.size());
      if (!right_view) return std::unexpected(right_view.error());
      const Lowered<ShardView>& output_view = column.output_views[o];
      if (!output_view) return std::unexpected(output_view.error());
      mid::TileKernelSpec kernel = with_weights_of(*block.kernel, state_.shard(right_view->shard));
      operands_of_runs_.push_back(RunOperands{block.runs.size(), &*cached, &*output_view});
      block.runs.emplace_back(tile, KernelRun{kernel_metadata(std::move(kernel)), {}, std::move(*right_view)});
    }
    return {};
  }

  // Makes the operands and outputs of every GEMM run once all are in the state, a stretch of runs
  // per task: three allocations per run, which need nothing from the others.
  void fill_operands() {
    constexpr std::size_t runs_per_task = 1024;
    const std::size_t count = operands_of_runs_.size();
    const std::size_t tasks = (count + runs_per_task - 1) / runs_per_task;
    vez_base::parallel_indices(tasks, workers_for(count), [&](std::size_t, std::size_t t) {
      for (std::size_t i = t * runs_per_task; i < std::min(count, (t + 1) * runs_per_task); ++i) {
        const RunOperands& made = operands_of_runs_[i];
        KernelRun& run = state_.kernel_runs[made.run];
        run.operands = single_view_operands(*made.left, std::move(run.output));
        run.output = *made.output;
      }
    });
    operands_of_runs_.clear();
  }

  // A gathered left operand: the overlaps of every window the inner blocks will gather, found on
  // the workers ahead of the walk, which otherwise finds them one tile at a time. The windows are
  // those `dispatch_input_view` narrows to; one that cannot be made is left for it to report.
  void remember_left_overlaps() {
    auto deferred = state_.deferred_conversions.find(operands_.left);
    if (deferred == state_.deferred_conversions.end()) return;
    std::vector<std::uint16_t> tiles;
    for (const ColumnBlock& column : columns_) {
      for (LowShardId out : column.outputs) tiles.push_back(state_.shard(out).tile);
    }
    std::sort(tiles.begin(), tiles.end());
    tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
    const std::uint32_t ib = plan_.inner_block;
    const std::size_t blocks = operands_.inner / ib;
    std::vector<std::vector<ShardExtents>> windows(blocks);
    vez_base::parallel_indices(blocks, workers_for(blocks * tiles.size()), [&](std::size_t, std::size_t b) {
      const ViewRange inner{operands_.left_rank - 1, static_cast<std::uint32_t>(b) * ib,
                            static_cast<std::uint32_t>(b + 1) * ib};
      for (std::uint16_t tile : tiles) {
        auto local = state_.local_shard(operands_.left, tile);
        if (!local) continue;
        auto window = state_.narrow_view(*local, std::span(&inner, 1));
        if (window) windows[b].push_back(std::move(window->extents));
      }
      // Tiles holding replicas of one shard gather one window.
      std::sort(windows[b].begin(), windows[b].end());
      windows[b].erase(std::unique(windows[b].begin(), windows[b].end()), windows[b].end());
    });
    std::vector<ShardExtents> all;
    for (auto& block : windows) std::move(block.begin(), block.end(), std::back_inserter(all));
    remember_overlaps(state_, deferred->second, std::move(all));
  }

  // Threads for `steps` small steps: starting them costs more than a few thousand.
  std::size_t workers_for(std::size_t steps) const { return steps < parallel_steps ? 1 : state_.workers; }

  // The shared record of a kernel run: the runs of one operation mostly use one, so the last one
  // made is reused while it matches instead of copying the requirements for every run.
  std::shared_ptr<const KernelRunMetadata> kernel_metadata(mid::TileKernelSpec kernel) {
    const WorkProvenance provenance{operation_.source, operands_.result, WorkReason::OperatorKernel()};
    if (!metadata_ || metadata_->provenance != provenance || metadata_->kernel.spec() != kernel) {
      metadata_ = std::make_shared<const KernelRunMetadata>(KernelRunMetadata{
          provenance, TileKernel{TileKernel::Planned{std::move(kernel)}}, KernelRequirements::Operator{requirements_}});
    }
    return metadata_;
  }

  // `readers` is how many output shards the column block has: at most that many tiles receive
  // the panel.
  Lowered<ShardView> place_right_panel(Block& block, std::uint16_t tile, LowShardId right, const ShardView& panel,
                                       std::uint32_t j, std::uint32_t c0, bool uniform, std::size_t readers) {
    const LowShard& source = state_.shard(right);
    const bool interleaved_staging = schedule_ == Schedule::Streamed ? streamed_interleaved_ : uniform;
    if (source.tile != tile) {
      std::optional<ShardView>& staged = remote_staging_.at(tile, schedule_ == Schedule::Streamed ? c0 : j);
      if (!staged) {
        mid::TensorType tensor = source.tensor;
        if (schedule_ == Schedule::Streamed && streamed_interleaved_) {
          tensor.format.layout.memory_class = mid::MemoryClass::Vez21Interleaved;
        }
        auto pushed = state_.push_shard(LowShard{std::move(tensor), panel.extents, ShardOrigin::Staging(), {}, tile});
        if (!pushed) return std::unexpected(pushed.error());
        staged = state_.full_view(*pushed);
      }
      auto [exchange, made] = block.exchanges.try_emplace(panel);
      if (made) exchange->second.reserve(readers);
      exchange->second.push_back(*staged);
      return *staged;
    }

    auto spans = storage::view_byte_spans(source, panel);
    if (!spans) return std::unexpected(LowLoweringError::Storage{spans.error()});
    if (spans->size() == 1 &&
        (!interleaved_staging || right_requirement_.local_staging == mid::LocalOperandStaging::Direct)) {
      return panel;
    }
    LowShardId buffer;
    std::optional<LowShardId>& first = local_staging_.at(tile, c0);
    if (schedule_ == Schedule::Streamed && first) {
      buffer = *first;
    } else {
      mid::TensorType tensor = source.tensor;
      if (interleaved_staging) tensor.format.layout.memory_class = mid::MemoryClass::Vez21Interleaved;
      ShardOrigin origin = schedule_ == Schedule::Streamed ? ShardOrigin::Scratch()
                           : first                         ? ShardOrigin::Alias(*first)
                                                           : ShardOrigin::LocalStaging(right);
      auto pushed = state_.push_shard(LowShard{std::move(tensor), panel.extents, origin, {}, tile});
      if (!pushed) return std::unexpected(pushed.error());
      buffer = *pushed;
      if (!first) first = buffer;
    }
    std::uint32_t offset = 0;
    for (const storage::ByteSpan& span : *spans) {
      block.copies.emplace_back(tile, LocalCopy{right, span.offset, buffer, offset, span.length, LocalCopyPattern::Contiguous{}});
      auto next = vez_base::checked_add(offset, span.length);
      if (!next) return std::unexpected(LowLoweringError::IdOverflow{});
      offset = *next;
    }
    return state_.full_view(buffer);
  }

  // The left operand's gathered pieces can wait apart from the block's other exchanges when no
  // right panel can come from the same source: the panels' sources are shards of another value.
  bool gather_apart() const {
    auto deferred = state_.deferred_conversions.find(operands_.left);
    return deferred != state_.deferred_conversions.end() && deferred->second != operands_.right;
  }

  Lowered<void> finish_block(Block& block, ListSet& lists) {
    move_gathered_into(std::move(block.gathered), block.exchanges, state_.workers);
    const bool deferred_left = state_.deferred_conversions.contains(operands_.left);
    const WorkProvenance provenance =
        deferred_left ? WorkProvenance{operation_.source, std::nullopt, WorkReason::OperatorInputs()}
                      : WorkProvenance{operation_.source, operands_.right, WorkReason::OperatorInput(1)};
    if (auto done = state_.append_local_copies(lists, block.packing); !done) return done;
    if (auto done = state_.append_phase(std::move(block.exchanges), provenance, lists); !done) return done;
    if (auto done = state_.append_local_copies(lists, block.copies); !done) return done;
    const std::size_t first_run = state_.kernel_runs.size();
    for (auto& [tile, run] : block.runs) {
      if (auto done = state_.append_kernel(lists, tile, std::move(run)); !done) return done;
    }
    for (std::size_t i = block.first_operands; i < operands_of_runs_.size(); ++i) operands_of_runs_[i].run += first_run;
    return {};
  }

  // Every output tile of the column block holds its own first-block F16 panel, scattered over
  // several spans, and has interleaved room left for it.
  Lowered<bool> use_uniform_interleaved_staging(std::span<const LowShardId> outs, std::uint32_t c0, std::uint32_t c1) {
    const std::uint32_t ib = plan_.inner_block;
    if (operands_.rights.empty()) return false;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> panels;
    for (std::size_t o = 0; o < outs.size(); ++o) {
      const LowShardId out = outs[o];
      const std::uint16_t tile = state_.shard(out).tile;
      std::optional<LowShardId> candidate;
      for (LowShardId id : operands_.rights) {
        const LowShard& r = state_.shard(id);
        if (r.extents.size() < 2) continue;
        const ShardExtent& column = r.extents.back();
        const ShardExtent& inner = r.extents[r.extents.size() - 2];
        if (!(column.start <= c0 && column.physical_end >= c1 && inner.start == 0 && inner.physical_end >= ib)) continue;
        if (r.tile == tile) {
          candidate = id;
          break;
        }
        if (!candidate) candidate = id;
      }
      if (!candidate) return false;
      const LowShard& q = state_.shard(*candidate);
      if (q.tile != tile || q.tensor.format.precision != mid::Precision::F16 || q.extents.size() < 2) return false;
      const std::uint64_t e = q.extents.size();
      const ViewRange ranges[] = {{e - 2, 0, ib}, {e - 1, c0, c1}};
      auto view = state_.narrow_view(*candidate, ranges);
      if (!view) return std::unexpected(view.error());
      auto spans = storage::view_byte_spans(q, *view);
      if (!spans) return std::unexpected(LowLoweringError::Storage{spans.error()});
      if (spans->size() < 2) return false;
      std::uint32_t size = 0;
      for (const storage::ByteSpan& span : *spans) {
        auto sum = vez_base::checked_add(size, span.length);
        if (!sum) return std::unexpected(LowLoweringError::IdOverflow{});
        size = *sum;
      }
      panels.emplace_back(tile, size);
    }
    // Nothing is pushed while the panels are judged, so the room of every tile is counted once.
    const auto used = interleaved_bytes_in_use(state_, right_requirement_.access_tail_bytes);
    for (const auto& [tile, size] : panels) {
      auto fits = fits_interleaved(used, tile, size);
      if (!fits || !*fits) return fits;
    }
    return true;
  }

  Lowered<bool> decide_streamed_interleaved() {
    if (right_requirement_.format.precision != mid::Precision::F16) return false;
    auto panel = vez_base::checked_mul(plan_.inner_block, plan_.output_column_block);
    if (!panel) return std::unexpected(LowLoweringError::IdOverflow{});
    auto bytes = vez_base::checked_mul(*panel, right_requirement_.format.precision.element_bytes());
    if (!bytes) return std::unexpected(LowLoweringError::IdOverflow{});
    const auto used = interleaved_bytes_in_use(state_, right_requirement_.access_tail_bytes);
    for (LowShardId id : operands_.rights) {
      auto fits = fits_interleaved(used, state_.shard(id).tile, *bytes);
      if (!fits || !*fits) return fits;
    }
    return true;
  }

  // `used` is what `interleaved_bytes_in_use` found on every tile.
  Lowered<bool> fits_interleaved(std::span<const Lowered<std::uint32_t>> used, std::uint16_t tile,
                                 std::uint32_t panel_bytes) const {
    const Lowered<std::uint32_t> on_tile = tile < used.size() ? used[tile] : Lowered<std::uint32_t>{0u};
    if (!on_tile) return std::unexpected(on_tile.error());
    const std::uint64_t total = std::uint64_t{*on_tile} + panel_bytes + right_requirement_.access_tail_bytes;
    return total <= kInterleavedRegionBytes;
  }

  LoweringState& state_;
  const mid::MidOperation& operation_;
  const BlockedGemmPlan& plan_;
  const mid::OperatorRequirements& requirements_;
  const mid::OperandRequirement& right_requirement_;
  GemmOperands operands_;
  Schedule schedule_;
  bool streamed_interleaved_ = false;
  std::shared_ptr<const KernelRunMetadata> metadata_;  // the last record made
  std::map<std::uint32_t, bool> uniform_staging_;  // column block → decision
  std::vector<ColumnBlock> columns_;  // by column block
  // The left views of every inner block by tile, and the runs whose operands they make.
  std::deque<std::vector<std::optional<ShardView>>> left_views_;
  std::vector<RunOperands> operands_of_runs_;
  // Remote panels: (tile, column block) for the output-stationary schedule, (tile, column start)
  // for the streamed one.
  // The remote entries keep the staged shard's whole view: reading it back from the shard record
  // for every later inner block was a cache miss per run.
  StagedShards<ShardView> remote_staging_;
  StagedShards<LowShardId> local_staging_;
};

bool splits_right_inner(const mid::OperandRequirement& right) {
  return std::any_of(right.format.layout.tiling.axes.begin(), right.format.layout.tiling.axes.end(),
                     [](const mid::AxisTiling& axis) { return axis.axis == mid::TensorAxis::FromEnd(2) && axis.partitions > 1; });
}

Lowered<std::uint32_t> padded_last(const LowShard& shard) {
  auto padded = shard.tensor.format.layout.padded_shape(shard.tensor.shape);
  if (!padded) return std::unexpected(LowLoweringError::Layout{padded.error()});
  if (padded->empty()) return std::unexpected(Invalid{});
  return padded->back();
}

}  // namespace

std::optional<LowShardId> prefer_local_shard(std::span<const LowShardId> shards, const LoweringState& state,
                                             std::uint16_t tile) {
  for (LowShardId id : shards) {
    if (state.shard(id).tile == tile) return id;
  }
  if (shards.empty()) return std::nullopt;
  return shards.front();
}

std::vector<LowShardId> right_shards_for_block(const LoweringState& state, std::span<const LowShardId> rights,
                                               std::uint32_t column_start, std::uint32_t column_end,
                                               std::uint32_t inner_start, std::uint32_t inner_end) {
  std::vector<LowShardId> found;
  for (LowShardId id : rights) {
    const auto& extents = state.shard(id).extents;
    if (extents.size() < 2) continue;
    const ShardExtent& column = extents.back();
    const ShardExtent& inner = extents[extents.size() - 2];
    if (column.start <= column_start && column.physical_end >= column_end && inner.start <= inner_start &&
        inner.physical_end >= inner_end) {
      found.push_back(id);
    }
  }
  return found;
}

std::vector<Lowered<std::uint32_t>> interleaved_bytes_in_use(const LoweringState& state, std::uint32_t tail) {
  std::vector<Lowered<std::uint32_t>> used(state.tile_count, 0u);
  for (const LowShard& shard : state.shards) {
    if (!is_interleaved(shard)) continue;
    const ShardOrigin::Kind kind = shard.origin.kind();
    if (kind == ShardOrigin::Kind::Staging || kind == ShardOrigin::Kind::Alias || kind == ShardOrigin::Kind::InPlace) {
      continue;
    }
    if (shard.tile >= used.size()) used.resize(shard.tile + std::size_t{1}, 0u);
    Lowered<std::uint32_t>& on_tile = used[shard.tile];
    if (!on_tile) continue;
    auto bytes = storage::storage_bytes(shard);
    if (!bytes) {
      on_tile = std::unexpected(LowLoweringError::Storage{bytes.error()});
      continue;
    }
    auto sum = vez_base::checked_add(*bytes, tail);
    if (sum) sum = vez_base::checked_add(*on_tile, *sum);
    if (!sum) {
      on_tile = std::unexpected(LowLoweringError::IdOverflow{});
      continue;
    }
    on_tile = *sum;
  }
  return used;
}

bool any_unfilled(const LoweringState& state, std::span<const LowShardId> shards) {
  return std::any_of(shards.begin(), shards.end(),
                     [&](LowShardId id) { return state.shard(id).origin.kind() == ShardOrigin::Kind::Deferred; });
}

Lowered<void> lower_blocked_gemm(LoweringState& state, const mid::MidOperation& operation,
                                 const BlockedGemmPlan& plan, const mid::OperatorRequirements& requirements,
                                 ListSet& lists) {
  if (const auto* partitions = std::get_if<mid::GemmDistribution::ParallelReduction>(&plan.distribution)) {
    return lower_parallel_reduction_gemm(state, operation, plan, *partitions, requirements, lists);
  }
  if (plan.orientation == mid::GemmOrientation::Swapped || operation.inputs.size() != 2) {
    return std::unexpected(Invalid{});
  }
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  if (requirements.inputs.size() < 2) return std::unexpected(Invalid{});
  const Schedule schedule = splits_right_inner(requirements.inputs[1]) ? Schedule::Streamed : Schedule::OutputStationary;
  if (plan.inner_block == 0 || plan.output_column_block == 0) return std::unexpected(Invalid{});

  GemmOperands operands{operation.inputs[0], operation.inputs[1], operation.results[0], {}, {}, {}, 0, 0, 0};
  for (auto [value, list] : {std::pair{operands.left, &operands.lefts}, std::pair{operands.right, &operands.rights},
                             std::pair{operands.result, &operands.outputs}}) {
    auto shards = state.shards_of(value);
    if (!shards) return std::unexpected(shards.error());
    list->assign(shards->begin(), shards->end());
  }
  if (any_unfilled(state, operands.rights)) return std::unexpected(Invalid{});
  const LowShard& first_left = state.shard(operands.lefts.front());
  const LowShard& first_right = state.shard(operands.rights.front());
  operands.left_rank = first_left.tensor.shape.rank();
  if (operands.left_rank < 2 || first_right.tensor.shape.rank() < 2) return std::unexpected(Invalid{});
  auto inner = padded_last(first_left);
  if (!inner) return std::unexpected(inner.error());
  auto columns = padded_last(first_right);
  if (!columns) return std::unexpected(columns.error());
  if (*inner % plan.inner_block != 0 || *columns % plan.output_column_block != 0) return std::unexpected(Invalid{});
  operands.inner = *inner;
  operands.columns = *columns;
  for (LowShardId id : operands.outputs) {
    if (state.shard(id).extents.empty()) return std::unexpected(Invalid{});
  }
  for (LowShardId id : operands.rights) {
    if (state.shard(id).extents.size() < 2) return std::unexpected(Invalid{});
  }
  return OutputStationaryGemm(state, operation, plan, requirements, std::move(operands), schedule).lower(lists);
}

}  // namespace vez_codegen::low
