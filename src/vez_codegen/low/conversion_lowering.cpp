// Precision casts and layout rearrangements: a tile-local kernel per result shard, or the
// result assembled from its intersections with the input's shards.
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "vez_base/background_release.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/kernel/device_kernels.hpp"
#include "vez_codegen/low/lowering_state.hpp"
#include "vez_codegen/low/shard_overlap_index.hpp"
#include "vez_codegen/low/span_copies.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidValueId;

// Equal element orders, the block of the blocked orders included.
bool same_order(const mid::ElementOrder& a, const mid::ElementOrder& b) { return a == b; }

// Whether a kernel rearranges the row-major staging of `shard` into it.
bool has_rearrangement_kernel(const LowShard& shard) {
  const mid::TensorFormat staging{
      shard.tensor.format.precision,
      mid::Layout{mid::ElementOrder::RowMajor, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Vez21Standard}};
  return kernel::device_implements(mid::TileKernelSpec::Rearrange{staging.layout, shard.tensor.format.layout},
                                   std::span(&staging, 1), shard.tensor.format);
}

std::vector<ShardExtent> without_padding(std::vector<ShardExtent> extents) {
  for (ShardExtent& extent : extents) extent.physical_end = extent.logical_end;
  return extents;
}

// The row-major block on a destination's tile that a staged destination is assembled in first.
LowShard row_major_staging(const LowShard& destination) {
  mid::TensorType type = destination.tensor;
  type.format.layout =
      mid::Layout{mid::ElementOrder::RowMajor, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Vez21Standard};
  return LowShard{std::move(type), without_padding(destination.extents), ShardOrigin::Scratch(), {}, destination.tile};
}

mid::OperandRequirement direct_requirement(const mid::TensorFormat& format) {
  return mid::OperandRequirement{format, 2, 0, mid::LocalOperandStaging::Direct,
                                 mid::OperandMaterialization::Complete};
}

bool has_padding(const LowShard& shard) {
  return std::any_of(shard.extents.begin(), shard.extents.end(),
                     [](const ShardExtent& extent) { return extent.physical_end > extent.logical_end; });
}

// The bytes of a block of `size` bytes outside `data` (both ascending).
std::vector<storage::ByteSpan> complement(std::uint32_t size, std::span<const storage::ByteSpan> data) {
  std::vector<storage::ByteSpan> rest;
  std::uint32_t at = 0;
  for (const storage::ByteSpan& span : data) {
    if (span.offset > at) rest.push_back({at, span.offset - at});
    at = std::max(at, span.offset + span.length);
  }
  if (size > at) rest.push_back({at, size - at});
  return rest;
}

Lowered<std::vector<storage::ByteSpan>> padding_spans(const LowShard& shard) {
  auto size = storage::storage_bytes(shard);
  if (!size) return std::unexpected(LowLoweringError::Storage{size.error()});
  auto data = storage::view_byte_spans(shard, ShardView{shard.id, without_padding(shard.extents)});
  if (!data) return std::unexpected(LowLoweringError::Storage{data.error()});
  return complement(*size, *data);
}

bool stored_in_words(const LowShard& shard, const ShardExtents& piece) {
  return storage::view_in_whole_words(shard, ShardView{shard.id, piece});
}

// A piece of two shards in one order moves as it is stored, and an exchange moves whole words
// only: a piece that ends an axis with an odd count of 2-byte elements would not move at all.
// Where it ends that axis on both shards, it may carry the padding they share, zero on both sides
// (and the destination's is written again from the zero block), which makes the runs whole again.
ShardExtents word_aligned_piece(const LowShard& source, const LowShard& destination, ShardExtents piece) {
  ShardExtents padded = piece;
  for (std::size_t i = 0; i < padded.size(); ++i) {
    ShardExtent& extent = padded[i];
    if (extent.logical_end == source.extents[i].logical_end &&
        extent.logical_end == destination.extents[i].logical_end) {
      extent.physical_end = std::min(source.extents[i].physical_end, destination.extents[i].physical_end);
    }
  }
  // Most pieces share no padding; they are listed only when the exchange lowers them.
  if (padded == piece) return piece;
  if (stored_in_words(source, piece) && stored_in_words(destination, piece)) return piece;
  if (stored_in_words(source, padded) && stored_in_words(destination, padded)) return padded;
  return piece;
}

// Result shards are matched on the calling thread while their count times the input shards' stays
// below this: starting threads, each of which takes a heap of its own once it allocates, costs
// more than matching them. A result shard may meet hundreds of input shards, so the count of
// result shards alone does not measure the work.
constexpr std::size_t parallel_matched_shard_pairs = 16384;
// Likewise for the pairs of mapped views whose spans are judged.
constexpr std::size_t parallel_judged_pairs = 16384;

// The pieces of one result shard, each paired with the input shard it comes from, in the order of
// the pieces' extents. Where input replicas hold the same piece, one on the result's own tile
// saves an exchange (the last such in input order), else the first in input order serves.
std::vector<std::pair<ShardView, ShardView>> matched_pieces(const LoweringState& state,
                                                            std::span<const LowShardId> input_shards,
                                                            const ShardOverlapIndex& index, LowShardId target,
                                                            bool same) {
  const LowShard& destination = state.shard(target);
  const std::vector<std::size_t> positions = index.overlapping(destination.extents);
  std::vector<std::pair<ShardExtents, LowShardId>> overlaps;
  overlaps.reserve(positions.size());
  for (std::size_t position : positions) {
    const LowShard& source = state.shard(input_shards[position]);
    auto overlap = intersect_extents(source.extents, destination.extents);
    if (!overlap) continue;
    if (same) *overlap = word_aligned_piece(source, destination, std::move(*overlap));
    overlaps.emplace_back(std::move(*overlap), input_shards[position]);
  }
  const auto by_extents = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Input shards in order mostly meet a result shard in order already.
  if (!std::is_sorted(overlaps.begin(), overlaps.end(), by_extents)) {
    std::stable_sort(overlaps.begin(), overlaps.end(), by_extents);
  }
  std::vector<std::pair<ShardView, ShardView>> pairs;
  pairs.reserve(overlaps.size());
  for (auto run = overlaps.begin(); run != overlaps.end();) {
    const auto end = std::find_if(run, overlaps.end(), [&](const auto& o) { return o.first != run->first; });
    LowShardId source = run->second;
    for (auto o = std::next(run); o != end; ++o) {
      if (state.shard(o->second).tile == destination.tile) source = o->second;
    }
    pairs.emplace_back(ShardView{source, run->first}, ShardView{target, run->first});
    run = end;
  }
  return pairs;
}

// A block on `tile` in the piece's own order holding exactly the piece, into which it moves as stored.
LowShard received_block(const ShardView& piece, const LowShard& holder, std::uint16_t tile) {
  mid::TensorType type = holder.tensor;
  type.format.layout =
      mid::Layout{holder.tensor.format.layout.order, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Vez21Standard};
  return LowShard{std::move(type), piece.extents, ShardOrigin::Scratch(), {}, tile};
}

// The zero block: a 64-row matrix in the left order of one logical column stored in 32, which the
// rearrangement fills from a one-column staging block, writing every other column zero.
constexpr std::uint32_t kZeroBlockRows = 64;
constexpr std::uint32_t kZeroBlockColumns = 32;

// The destinations of the pairs `sent(g, p)` picks, moved out of their groups into one list per
// source view, each list in group order and then pair order; `as_is` marks the pairs taken. Each
// of `runs` workers takes a stretch of groups and numbers the sources it meets; once every list is
// sized, each moves its destinations into its own stretch of each list, so no destination is
// copied twice and no list grows.
template <class Sent>
ExchangeMap gather_sent_as_is(LoweringState::MappedGroups& groups, const Sent& sent, std::size_t runs,
                              std::vector<std::vector<char>>& as_is) {
  struct Run {
    std::map<ShardView, std::uint32_t> sources;  // → the run's own number
    std::vector<std::size_t> counts;             // by the run's number
    std::vector<std::uint32_t> lists;            // by the run's number: the list it goes to
    std::vector<std::size_t> starts;             // by the run's number: where its stretch starts
  };
  std::vector<Run> parts(runs);
  std::vector<std::vector<std::uint32_t>> source_of(groups.size());  // the run's number, per pair
  const auto first_group = [&](std::size_t r) { return groups.size() * r / runs; };
  vez_base::parallel_indices(runs, runs, [&](std::size_t, std::size_t r) {
    Run& run = parts[r];
    for (std::size_t g = first_group(r); g < first_group(r + 1); ++g) {
      const auto& group = groups[g].second;
      as_is[g].resize(group.size());
      source_of[g].resize(group.size());
      for (std::size_t p = 0; p < group.size(); ++p) {
        if (!sent(g, p)) continue;
        as_is[g][p] = 1;
        auto [found, made] = run.sources.try_emplace(group[p].first, static_cast<std::uint32_t>(run.counts.size()));
        if (made) run.counts.push_back(0);
        ++run.counts[found->second];
        source_of[g][p] = found->second;
      }
    }
  });
  // The lists are numbered in source order, and each run's stretches follow the runs before it.
  std::map<ShardView, std::uint32_t> numbers;
  for (const Run& run : parts) {
    for (const auto& [source, number] : run.sources) numbers.try_emplace(source, 0);
  }
  std::uint32_t next = 0;
  for (auto& [source, number] : numbers) number = next++;
  std::vector<std::size_t> sizes(numbers.size(), 0);
  for (Run& run : parts) {
    run.lists.resize(run.counts.size());
    run.starts.resize(run.counts.size());
    for (const auto& [source, number] : run.sources) {
      const std::uint32_t list = numbers.find(source)->second;
      run.lists[number] = list;
      run.starts[number] = sizes[list];
      sizes[list] += run.counts[number];
    }
  }
  std::vector<std::vector<ShardView>> lists(numbers.size());
  vez_base::parallel_indices(lists.size(), runs, [&](std::size_t, std::size_t l) { lists[l].resize(sizes[l]); });
  vez_base::parallel_indices(runs, runs, [&](std::size_t, std::size_t r) {
    Run& run = parts[r];
    for (std::size_t g = first_group(r); g < first_group(r + 1); ++g) {
      auto& group = groups[g].second;
      for (std::size_t p = 0; p < group.size(); ++p) {
        if (!as_is[g][p]) continue;
        const std::uint32_t number = source_of[g][p];
        lists[run.lists[number]][run.starts[number]++] = std::move(group[p].second);
      }
    }
  });
  ExchangeMap exchanges;
  for (const auto& [source, number] : numbers) exchanges.emplace_hint(exchanges.end(), source, std::move(lists[number]));
  return exchanges;
}

}  // namespace

Lowered<std::pair<LowShardId, storage::ByteSpan>> LoweringState::zero_block(std::uint16_t tile,
                                                                           const WorkProvenance& provenance,
                                                                           ListSet& lists) {
  const mid::TensorShape shape{{kZeroBlockRows, 1}};
  const mid::Layout dense{mid::ElementOrder::RowMajor, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Vez21Standard};
  const mid::Layout left{mid::ElementOrder::Amp(mid::AmpOrder::Left), mid::TensorTiling{1, 1, {}},
                         mid::MemoryClass::Vez21Standard};
  const mid::TensorType staging_type{shape, mid::TensorFormat{mid::Precision::F16, dense}};
  const mid::TensorType block_type{shape, mid::TensorFormat{mid::Precision::F16, left}};
  auto staging = push_shard(LowShard{staging_type, {{0, 0, kZeroBlockRows, kZeroBlockRows}, {1, 0, 1, 1}},
                                     ShardOrigin::Scratch(), {}, tile});
  if (!staging) return std::unexpected(staging.error());
  auto block = push_shard(LowShard{block_type, {{0, 0, kZeroBlockRows, kZeroBlockRows}, {1, 0, 1, kZeroBlockColumns}},
                                   ShardOrigin::Scratch(), {}, tile});
  if (!block) return std::unexpected(block.error());
  KernelRun run = KernelRun::new_(provenance, mid::TileKernelSpec::Rearrange{dense, left},
                                  {KernelOperand{{full_view(*staging)}}}, full_view(*block),
                                  KernelRequirements::Conversion{direct_requirement(staging_type.format),
                                                                 direct_requirement(block_type.format)});
  if (auto appended = append_kernel(lists, tile, std::move(run)); !appended) return std::unexpected(appended.error());
  auto zeros = padding_spans(shard(*block));
  if (!zeros) return std::unexpected(zeros.error());
  const auto longest = std::max_element(zeros->begin(), zeros->end(),
                                        [](const auto& a, const auto& b) { return a.length < b.length; });
  if (longest == zeros->end()) return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  return std::pair{*block, *longest};
}

Lowered<void> LoweringState::lower_conversion(const mid::MidOperation& operation, ListSet& lists) {
  if (!operation.conversion_plan) return std::unexpected(LowLoweringError::MissingConversionPlan{});
  const mid::ConversionPlan& plan = *operation.conversion_plan;
  const WorkReason reason = std::holds_alternative<mid::MidOperationKind::CastPrecision>(operation.kind)
                                ? WorkReason::PrecisionCast()
                                : WorkReason::LayoutRearrangement();
  if (operation.inputs.size() != 1) return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  const MidValueId input = operation.inputs[0];
  const MidValueId result = operation.results[0];
  const WorkProvenance provenance{operation.source, result, reason};

  if (plan.dispatch == mid::ConversionDispatch::Local) {
    auto result_shards = shards_of(result);
    if (!result_shards) return std::unexpected(result_shards.error());
    const std::vector<LowShardId> targets(result_shards->begin(), result_shards->end());
    for (LowShardId target : targets) {
      const std::uint16_t tile = shard(target).tile;
      auto source = local_shard(input, tile);
      if (!source) return std::unexpected(source.error());
      KernelRun run = KernelRun::new_(provenance, plan.kernel, {KernelOperand{{full_view(*source)}}},
                                      full_view(target), KernelRequirements::Conversion{plan.input, plan.output});
      if (auto appended = append_kernel(lists, tile, std::move(run)); !appended) return appended;
    }
    return {};
  }

  auto input_shards = shards_of(input);
  if (!input_shards) return std::unexpected(input_shards.error());
  auto result_shards = shards_of(result);
  if (!result_shards) return std::unexpected(result_shards.error());
  const bool same = same_order(plan.input.format.layout.order, plan.output.format.layout.order);
  std::vector<std::span<const ShardExtent>> input_extents;
  input_extents.reserve(input_shards->size());
  for (LowShardId candidate : *input_shards) input_extents.emplace_back(shard(candidate).extents);
  const ShardOverlapIndex index(std::move(input_extents));
  // Each result shard is matched on its own, and the pieces are listed in result shard order.
  std::vector<std::vector<std::pair<ShardView, ShardView>>> pieces(result_shards->size());
  const std::size_t matching_workers =
      result_shards->size() * input_shards->size() < parallel_matched_shard_pairs ? 1 : workers;
  vez_base::parallel_indices(result_shards->size(), matching_workers, [&](std::size_t, std::size_t i) {
    pieces[i] = matched_pieces(*this, *input_shards, index, (*result_shards)[i], same);
  });
  // The pieces of each result shard are its group as they stand; only the groups are put in shard order.
  MappedGroups groups;
  groups.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) groups.emplace_back((*result_shards)[i], std::move(pieces[i]));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return lower_mapped_groups(std::move(groups), !same, provenance, lists);
}

Lowered<void> LoweringState::lower_mapped_views(std::vector<std::pair<ShardView, ShardView>> pairs, bool logical,
                                                const WorkProvenance& provenance, ListSet& lists) {
  std::map<LowShardId, std::vector<std::pair<ShardView, ShardView>>> grouped;
  for (auto& pair : pairs) grouped[pair.second.shard].push_back(std::move(pair));
  MappedGroups groups;
  groups.reserve(grouped.size());
  for (auto& [target, group] : grouped) groups.emplace_back(target, std::move(group));
  return lower_mapped_groups(std::move(groups), logical, provenance, lists);
}

Lowered<void> LoweringState::lower_mapped_groups(MappedGroups groups, bool logical, const WorkProvenance& provenance,
                                                 ListSet& lists) {
  std::size_t pair_count = 0;
  for (const auto& [target, group] : groups) pair_count += group.size();

  ExchangeMap exchanges;
  TileCopies into_staging;
  // An exchange delivers bytes in storage order, so a remote piece in an AMP order would land
  // permuted in the row-major region it is paired with: it is first copied into row-major order on
  // its own tile, once for all its readers.
  std::map<ShardView, LowShardId> unpacked;
  auto row_major_piece = [&](const ShardView& piece, std::map<ShardView, LowShardId>& made,
                             TileCopies& copies) -> Lowered<ShardView> {
    const LowShard& holder = shard(piece.shard);
    if (holder.tensor.format.layout.order.is_row_major()) return piece;
    auto found = made.find(piece);
    if (found == made.end()) {
      mid::TensorType dense = holder.tensor;
      dense.format.layout =
          mid::Layout{mid::ElementOrder::RowMajor, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Vez21Standard};
      const std::uint16_t tile = holder.tile;
      auto scratch = push_shard(LowShard{std::move(dense), without_padding(piece.extents), ShardOrigin::Scratch(), {}, tile});
      if (!scratch) return std::unexpected(scratch.error());
      if (auto copied = append_logical_span_copies(shards, piece, full_view(*scratch), tile, copies); !copied) {
        return std::unexpected(copied.error());
      }
      found = made.emplace(piece, *scratch).first;
    }
    return full_view(found->second);
  };
  // Unpacking a piece of the column-grouped orders into row-major order takes a copy for every two
  // columns of a row, and the pieces of a result may lie on a few tiles or be read by a few. A piece
  // that holds whole column groups may instead move as stored into a block of its own order on the
  // reading tile and be unpacked there (see `receive_at` below). The block's stored bytes, when it can.
  auto receivable = [&](const ShardView& piece) -> std::optional<std::uint32_t> {
    const LowShard& holder = shard(piece.shard);
    const mid::ElementOrder& order = holder.tensor.format.layout.order;
    const bool grouped = order.is_amp(mid::AmpOrder::Kind::Output) || order.is_amp(mid::AmpOrder::Kind::Left);
    if (!grouped || holder.tensor.format.precision != mid::Precision::F16 || piece.extents.empty()) {
      return std::nullopt;
    }
    const std::uint32_t group = storage::amp_group_width(holder.tensor.format.precision);
    for (const ShardExtent& extent : piece.extents) {
      if (extent.physical_end != extent.logical_end) return std::nullopt;
    }
    const ShardExtent& columns = piece.extents.back();
    if (columns.start % group != 0 || (columns.logical_end - columns.start) % group != 0) return std::nullopt;
    auto stored = storage::storage_bytes(received_block(piece, holder, holder.tile));
    auto sent = storage::view_byte_spans(holder, piece);
    if (!stored || !sent) return std::nullopt;
    std::uint64_t total = 0;
    for (const storage::ByteSpan& span : *sent) {
      if (!storage::whole_words(span)) return std::nullopt;
      total += span.length;
    }
    if (total != *stored) return std::nullopt;
    return *stored;
  };
  // An exchange moves whole words, listed as the exchange lowering lists them: in storage order
  // between shards of one order, else in row-major order (a source in an AMP order is sent from its
  // row-major copy, a block of the piece's elements).
  auto exchanged_in_words = [&](const ShardView& source, const LowShard& to, const ShardView& destination) {
    const LowShard& from = shard(source.shard);
    auto in_words = [](const auto& spans) {
      return spans && std::all_of(spans->begin(), spans->end(), [](const auto& span) { return storage::whole_words(span); });
    };
    if (logical && !from.tensor.format.layout.order.is_row_major()) {
      std::uint64_t elements = 1;
      for (const ShardExtent& extent : source.extents) elements *= extent.logical_end - extent.start;
      return elements * from.tensor.format.precision.element_bytes() % 4 == 0 &&
             in_words(storage::logical_view_byte_spans(to, destination));
    }
    if (same_order(from.tensor.format.layout.order, to.tensor.format.layout.order)) {
      return storage::view_in_whole_words(from, source) && storage::view_in_whole_words(to, destination);
    }
    return in_words(storage::logical_view_byte_spans(from, source)) &&
           in_words(storage::logical_view_byte_spans(to, destination));
  };
  // A piece that would not move in whole words is packed in its row-major order into a flat block
  // of whole words on its own tile, once for all its readers, sent whole into a flat block on each
  // reading tile and copied into place from there.
  std::map<ShardView, LowShardId> packed;
  TileCopies direct;
  auto exchange_packed = [&](const ShardView& source, const ShardView& destination) -> Lowered<void> {
    // Copied: pushing shards moves the shard list.
    const mid::TensorType like = shard(source.shard).tensor;
    const std::uint16_t holder_tile = shard(source.shard).tile;
    std::uint64_t elements = 1;
    for (const ShardExtent& extent : source.extents) elements *= extent.physical_end - extent.start;
    auto sent = packed.find(source);
    if (sent == packed.end()) {
      auto flat = push_flat_block(like, elements, holder_tile);
      if (!flat) return std::unexpected(flat.error());
      if (auto copied = append_logical_span_copies(shards, source, flat_prefix(*flat, elements), holder_tile,
                                                   into_staging);
          !copied) {
        return copied;
      }
      sent = packed.emplace(source, *flat).first;
    }
    const std::uint16_t tile = shard(destination.shard).tile;
    auto received = push_flat_block(like, elements, tile);
    if (!received) return std::unexpected(received.error());
    exchanges[full_view(sent->second)].push_back(full_view(*received));
    return append_logical_span_copies(shards, flat_prefix(*received, elements), destination, tile, direct);
  };
  std::vector<std::pair<std::uint16_t, KernelRun>> kernels;
  // Copies move only the data, and kernels read a destination's padding as data: the padding of
  // a destination that no rearrangement writes is copied from a block of zeros afterwards.
  std::vector<LowShardId> padded;
  auto stages = [&](LowShardId target, const std::vector<std::pair<ShardView, ShardView>>& group) -> Lowered<bool> {
    bool staged = false;
    if (!logical) return staged;
    const mid::ElementOrder& order = shard(target).tensor.format.layout.order;
    for (const auto& [source, destination] : group) {
      if (!same_order(shard(source.shard).tensor.format.layout.order, order)) staged = true;
    }
    for (const auto& [source, destination] : group) {
      auto spans = storage::logical_view_byte_spans(shard(destination.shard), destination);
      if (!spans) return std::unexpected(LowLoweringError::Storage{spans.error()});
      for (const storage::ByteSpan& span : *spans) {
        if (!storage::whole_words(span)) staged = true;
      }
    }
    return staged;
  };
  // Which remote pieces of staged destinations are unpacked on their reading tile: walking the
  // pairs in order, each piece goes to whichever of its two tiles has unpacked fewer bytes so far
  // (the reading one on a tie; a piece already unpacked on its holder is read from there). That is
  // kept only when it lowers the most bytes any tile unpacks below unpacking every piece on its
  // holder, as the pieces that cannot move as stored are.
  // Whether each group is staged, and which of its pairs between two tiles move in whole words,
  // found for every group side by side: both only read the shards. A staged group is received
  // into its row-major staging block, so its pairs are judged against that block.
  std::vector<Lowered<bool>> staged_groups(groups.size(), false);
  std::vector<std::vector<char>> in_words(groups.size());
  const std::size_t judging_workers = pair_count < parallel_judged_pairs ? 1 : workers;
  vez_base::parallel_indices(groups.size(), judging_workers, [&](std::size_t, std::size_t g) {
    const auto& [target, group] = groups[g];
    staged_groups[g] = stages(target, group);
    if (!staged_groups[g]) return;
    const LowShard& d = shard(target);
    std::optional<LowShard> staging;
    if (*staged_groups[g]) {
      staging = row_major_staging(d);
      staging->id = target;  // judged through the group's views, which still name the target
    }
    const LowShard& receiver = staging ? *staging : d;
    in_words[g].resize(group.size());
    for (std::size_t p = 0; p < group.size(); ++p) {
      const auto& [source, destination] = group[p];
      in_words[g][p] = shard(source.shard).tile == d.tile || exchanged_in_words(source, receiver, destination);
    }
  });
  for (const Lowered<bool>& staged : staged_groups) {
    if (!staged) return std::unexpected(staged.error());
  }
  // Where no group is staged, a pair between two tiles that moves in whole words only adds its
  // destination to its source's exchange (a logical pairing first makes an AMP-ordered source
  // row-major, so only row-major sources qualify there). Those pairs are nearly all of a large
  // conversion. Their exchanges are gathered apart, each worker taking a run of groups, and joined
  // in group order, the order the loop below would add them in. Every other exchange this call
  // adds is keyed by a block it pushes itself, so no exchange takes pairs from both.
  const bool none_staged =
      std::none_of(staged_groups.begin(), staged_groups.end(), [](const Lowered<bool>& staged) { return *staged; });
  auto sent_as_is = [&](std::size_t g, std::size_t p) {
    const auto& [source, destination] = groups[g].second[p];
    const LowShard& holder = shard(source.shard);
    return none_staged && in_words[g][p] && holder.tile != shard(destination.shard).tile &&
           (!logical || holder.tensor.format.layout.order.is_row_major());
  };
  std::vector<std::vector<char>> as_is(groups.size());
  exchanges = gather_sent_as_is(groups, sent_as_is, judging_workers, as_is);
  std::set<std::pair<ShardView, std::uint16_t>> receive_at;
  {
    std::map<std::uint16_t, std::uint64_t> holders_only, balanced;
    std::set<ShardView> held_once, held_balanced;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!*staged_groups[g]) continue;
      const auto& [target, group] = groups[g];
      const std::uint16_t tile = shard(target).tile;
      for (const auto& [source, destination] : group) {
        const LowShard& holder = shard(source.shard);
        if (holder.tensor.format.layout.order.is_row_major()) continue;
        std::uint64_t bytes = holder.tensor.format.precision.element_bytes();
        for (const ShardExtent& extent : source.extents) bytes *= extent.logical_end - extent.start;
        if (holder.tile == tile) {
          holders_only[tile] += bytes;
          balanced[tile] += bytes;
          continue;
        }
        if (held_once.insert(source).second) holders_only[holder.tile] += bytes;
        if (held_balanced.contains(source)) continue;
        const std::optional<std::uint32_t> stored = receivable(source);
        if (stored && balanced[tile] <= balanced[holder.tile]) {
          balanced[tile] += *stored;
          receive_at.emplace(source, tile);
        } else {
          balanced[holder.tile] += bytes;
          held_balanced.insert(source);
        }
      }
    }
    auto most = [](const std::map<std::uint16_t, std::uint64_t>& load) {
      std::uint64_t m = 0;
      for (const auto& [tile, bytes] : load) m = std::max(m, bytes);
      return m;
    };
    if (most(balanced) >= most(holders_only)) receive_at.clear();
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& [target, group] = groups[g];
    const bool staged = *staged_groups[g];
    std::optional<LowShardId> staging;
    if (staged) {
      auto pushed = push_shard(row_major_staging(shard(target)));
      if (!pushed) return std::unexpected(pushed.error());
      staging = *pushed;
    }
    for (std::size_t p = 0; p < group.size(); ++p) {
      if (as_is[g][p]) continue;
      auto& [source, destination] = group[p];
      if (staging) destination.shard = *staging;
      const std::uint16_t source_tile = shard(source.shard).tile;
      const std::uint16_t destination_tile = shard(destination.shard).tile;
      if (!in_words[g][p]) {
        if (auto moved = exchange_packed(source, destination); !moved) return moved;
        continue;
      }
      if (staging && receive_at.contains({source, destination_tile})) {
        auto received = push_shard(received_block(source, shard(source.shard), destination_tile));
        if (!received) return std::unexpected(received.error());
        exchanges[source].push_back(full_view(*received));
        auto copied = append_logical_span_copies(shards, full_view(*received), destination, destination_tile, direct);
        if (!copied) return copied;
        continue;
      }
      if (logical && source_tile != destination_tile) {
        auto dense = row_major_piece(source, unpacked, into_staging);
        if (!dense) return std::unexpected(dense.error());
        source = std::move(*dense);
      }
      if (source_tile == destination_tile) {
        TileCopies& into = staging ? into_staging : direct;
        auto copied = logical ? append_logical_span_copies(shards, source, destination, destination_tile, into)
                              : append_span_copies(shards, source, destination, destination_tile, into);
        if (!copied) return copied;
      } else {
        exchanges[source].push_back(destination);
      }
    }
    const bool rearranged = staging && has_rearrangement_kernel(shard(target));
    if (!rearranged && has_padding(shard(target))) padded.push_back(target);
    if (!staging) continue;
    const LowShard& d = shard(target);
    const LowShard& s = shard(*staging);
    if (rearranged) {
      kernels.emplace_back(
          d.tile, KernelRun::new_(provenance, mid::TileKernelSpec::Rearrange{s.tensor.format.layout, d.tensor.format.layout},
                                  {KernelOperand{{s.full_view()}}}, d.full_view(),
                                  KernelRequirements::Conversion{direct_requirement(s.tensor.format),
                                                                 direct_requirement(d.tensor.format)}));
    } else {
      const ShardView logical_part{target, without_padding(d.extents)};
      auto copied = append_logical_span_copies(shards, s.full_view(), logical_part, d.tile, direct);
      if (!copied) return copied;
    }
  }

  // A million pairs took longer to free than the rest of the lowering after them.
  if (pair_count >= parallel_judged_pairs) vez_base::release_detached(std::move(groups));
  if (auto appended = append_local_copies(lists, into_staging); !appended) return appended;
  if (auto appended = append_phase(std::move(exchanges), provenance, lists); !appended) return appended;
  if (auto appended = append_local_copies(lists, direct); !appended) return appended;
  for (auto& [tile, run] : kernels) {
    if (auto appended = append_kernel(lists, tile, std::move(run)); !appended) return appended;
  }
  return zero_copied_padding(padded, provenance, lists);
}

Lowered<void> LoweringState::zero_copied_padding(std::span<const LowShardId> destinations,
                                                 const WorkProvenance& provenance, ListSet& lists) {
  std::map<std::uint16_t, std::pair<LowShardId, storage::ByteSpan>> blocks;
  TileCopies zeroing;
  for (LowShardId target : destinations) {
    const std::uint16_t tile = shard(target).tile;
    auto block = blocks.find(tile);
    if (block == blocks.end()) {
      auto made = zero_block(tile, provenance, lists);
      if (!made) return std::unexpected(made.error());
      block = blocks.emplace(tile, *made).first;
    }
    auto padding = padding_spans(shard(target));
    if (!padding) return std::unexpected(padding.error());
    const storage::ByteSpan zeros = block->second.second;
    std::vector<storage::ByteSpan> sources;
    std::vector<storage::ByteSpan> pieces;
    for (const storage::ByteSpan& span : *padding) {
      for (std::uint32_t done = 0; done < span.length;) {
        const std::uint32_t n = std::min(zeros.length, span.length - done);
        sources.push_back({zeros.offset, n});
        pieces.push_back({span.offset + done, n});
        done += n;
      }
    }
    if (auto copied = append_byte_span_copies(block->second.first, target, tile, sources, pieces, zeroing); !copied) {
      return copied;
    }
  }
  return append_local_copies(lists, zeroing);
}

}  // namespace vez_codegen::low
