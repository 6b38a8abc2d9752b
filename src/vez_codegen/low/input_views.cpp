#include "vez_codegen/low/input_views.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/low/shard_overlap_index.hpp"
#include "vez_codegen/low/span_copies.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::low {

// The index holds its own copy of the extents: a value's shards and their extents never change
// once cut, and the copy stays valid wherever the lowering state moves.
struct ValueOverlapIndex {
  ValueOverlapIndex(const LoweringState& state, std::span<const LowShardId> shards)
      : extents(extents_of(state, shards)), index(spans_of(extents)) {}

  std::vector<std::vector<ShardExtent>> extents;  // by position in the value's shard list
  ShardOverlapIndex index;

 private:
  static std::vector<std::vector<ShardExtent>> extents_of(const LoweringState& state,
                                                          std::span<const LowShardId> shards) {
    std::vector<std::vector<ShardExtent>> all;
    all.reserve(shards.size());
    for (LowShardId id : shards) all.push_back(state.shard(id).extents);
    return all;
  }
  static std::vector<std::span<const ShardExtent>> spans_of(const std::vector<std::vector<ShardExtent>>& all) {
    return {all.begin(), all.end()};
  }
};

namespace {

using Overlaps = std::vector<std::pair<std::vector<ShardExtent>, std::vector<LowShardId>>>;

// The value's overlap index, made on first use.
const ValueOverlapIndex& overlap_index(LoweringState& state, mid::MidValueId value, std::span<const LowShardId> list) {
  std::shared_ptr<const ValueOverlapIndex>& index = state.overlap_indices[value];
  if (!index) index = std::make_shared<const ValueOverlapIndex>(state, list);
  return *index;
}

// The distinct overlaps of the value's shards (`list`, indexed by `index`) with `extents`, each
// with every shard holding it. Only reads the state.
Overlaps overlaps_in(const LoweringState& state, const ValueOverlapIndex& index, std::span<const LowShardId> list,
                     std::span<const ShardExtent> extents) {
  std::map<std::vector<ShardExtent>, std::vector<LowShardId>> overlaps;
  for (std::size_t position : index.index.overlapping(extents)) {
    const LowShardId id = list[position];
    if (auto overlap = intersect_extents(state.shard(id).extents, extents)) overlaps[std::move(*overlap)].push_back(id);
  }
  Overlaps entry;
  entry.reserve(overlaps.size());
  while (!overlaps.empty()) {
    auto node = overlaps.extract(overlaps.begin());
    entry.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  return entry;
}

// The distinct overlaps of the value's shards with `extents`, each with every shard holding it.
Lowered<const Overlaps*> overlaps_of(LoweringState& state, mid::MidValueId value,
                                     std::span<const ShardExtent> extents) {
  auto cached = state.intersection_cache.find(IntersectionKeyLess::Key{value, extents});
  if (cached == state.intersection_cache.end()) {
    auto list = state.shards_of(value);
    if (!list) return std::unexpected(list.error());
    Overlaps entry = overlaps_in(state, overlap_index(state, value, *list), *list, extents);
    cached = state.intersection_cache
                 .emplace(std::pair(value, std::vector<ShardExtent>(extents.begin(), extents.end())), std::move(entry))
                 .first;
  }
  return &cached->second;
}

// The entry of the source view (holder, extents), made when missing. The one after `next` is tried
// first: every tile meets the pieces in the same order, so the entry after the last one found is
// usually the next one wanted.
template <class Map>
typename Map::iterator entry_for(Map& map, typename Map::iterator& next, LowShardId holder,
                                 std::span<const ShardExtent> extents) {
  const ShardViewRef key{holder, extents};
  auto entry = next != map.end() && next->first == key ? next : map.find(key);
  if (entry == map.end()) entry = map.try_emplace(ShardView{holder, ShardExtents(extents)}).first;
  next = std::next(entry);
  return entry;
}

// The holder that serves an overlap to `tile`: a replica on the tile when there is one.
LowShardId serving_holder(const LoweringState& state, std::span<const LowShardId> holders, std::uint16_t tile) {
  for (LowShardId id : holders) {
    if (state.shard(id).tile == tile) return id;
  }
  return holders.front();
}

}  // namespace

Lowered<std::vector<IntersectingPiece>> intersecting_shards(LoweringState& state, mid::MidValueId value,
                                                            std::span<const ShardExtent> extents,
                                                            std::uint16_t tile) {
  auto overlaps = overlaps_of(state, value, extents);
  if (!overlaps) return std::unexpected(overlaps.error());
  std::vector<IntersectingPiece> pieces;
  pieces.reserve((*overlaps)->size());
  for (const auto& [overlap, holders] : **overlaps) pieces.emplace_back(overlap, serving_holder(state, holders, tile));
  return pieces;
}

namespace {

bool has_padding(std::span<const ShardExtent> extents) {
  return std::any_of(extents.begin(), extents.end(), [](const ShardExtent& e) { return e.logical_end < e.physical_end; });
}

// Whether the view's elements, listed in its row-major order, lie in runs of whole words, as an
// exchange into a row-major block moves them.
bool listed_in_words(const LowShard& shard, const ShardView& view) {
  auto spans = storage::logical_view_byte_spans(shard, view);
  return spans && std::all_of(spans->begin(), spans->end(), [](const auto& span) { return storage::whole_words(span); });
}

// `listed_in_words` for a piece of a source shard, remembered.
bool piece_listed_in_words(LoweringState& state, const ShardView& piece) {
  auto known = state.pieces_in_words.find(ShardViewRef{piece.shard, piece.extents});
  if (known == state.pieces_in_words.end()) {
    known = state.pieces_in_words.emplace(piece, listed_in_words(state.shard(piece.shard), piece)).first;
  }
  return known->second;
}

// The piece packed in its row-major order into a flat block of whole words on its holder's tile,
// once for all its readers.
Lowered<LowShardId> packed_piece(LoweringState& state, const ShardView& piece, std::uint64_t elements,
                                 PaddedGather& padded) {
  auto found = padded.packed.find(piece);
  if (found != padded.packed.end()) return found->second;
  const LowShard& holder = state.shard(piece.shard);
  const std::uint16_t tile = holder.tile;
  auto flat = state.push_flat_block(holder.tensor, elements, tile);
  if (!flat) return flat;
  if (auto copied = append_logical_span_copies(state.shards, piece, LoweringState::flat_prefix(*flat, elements), tile, padded.packing);
      !copied) {
    return std::unexpected(copied.error());
  }
  padded.packed.emplace(piece, *flat);
  return *flat;
}

// Orders the row-major-to-AMP rearrangement writes, padding zeroed.
bool rearrangement_target(const mid::TensorFormat& format) {
  const auto& amp = format.layout.order.amp();
  return format.precision == mid::Precision::F16 && amp &&
         (amp->kind() == mid::AmpOrder::Kind::Left || amp->kind() == mid::AmpOrder::Kind::TransposedRight ||
          amp->kind() == mid::AmpOrder::Kind::RightBlocked);
}

}  // namespace

// Gathers with fewer destination views than this make them on the calling thread.
constexpr std::size_t parallel_gather_views = 16384;

void move_gathered_into(GatherMap&& gathered, ExchangeMap& exchanges, std::size_t workers) {
  std::vector<std::pair<std::vector<ShardView>*, GatherMap::node_type>> lists;
  lists.reserve(gathered.size());
  while (!gathered.empty()) {
    auto node = gathered.extract(gathered.begin());
    std::vector<ShardView>& destinations = exchanges.try_emplace(exchanges.end(), node.key())->second;
    lists.emplace_back(&destinations, std::move(node));
  }
  std::size_t views = 0;
  for (const auto& list : lists) views += list.second.mapped().size();
  // Starting threads costs more than making a few thousand views.
  if (views < parallel_gather_views) workers = 1;
  vez_base::parallel_indices(lists.size(), workers, [&](std::size_t, std::size_t i) {
    auto& [destinations, node] = lists[i];
    const ShardExtents& extents = node.key().extents;
    // Filled apart and moved into place: neighbouring lists may share cache lines.
    std::vector<ShardView> views;
    views.reserve(destinations->size() + node.mapped().size());
    std::move(destinations->begin(), destinations->end(), std::back_inserter(views));
    for (LowShardId staging : node.mapped()) views.push_back(ShardView{staging, extents});
    *destinations = std::move(views);
  });
}

// Regions with fewer overlaps to find than this are left to be found when asked for.
constexpr std::size_t parallel_overlap_regions = 64;

void remember_overlaps(LoweringState& state, mid::MidValueId value, std::vector<ShardExtents> regions) {
  auto list = state.shards_of(value);
  if (!list) return;  // reported where the overlaps are asked for
  // Most regions are known or repeat one met before: those are passed over without moving them.
  const auto by_extents = [](std::span<const ShardExtent> a, std::span<const ShardExtent> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  std::set<std::span<const ShardExtent>, decltype(by_extents)> missing(by_extents);
  for (const ShardExtents& region : regions) {
    if (!state.intersection_cache.contains(IntersectionKeyLess::Key{value, region})) missing.insert(region);
  }
  if (missing.size() < parallel_overlap_regions) return;
  const std::vector<std::span<const ShardExtent>> found_for(missing.begin(), missing.end());
  const ValueOverlapIndex& index = overlap_index(state, value, *list);
  std::vector<Overlaps> found(found_for.size());
  vez_base::parallel_indices(found_for.size(), state.workers, [&](std::size_t, std::size_t r) {
    found[r] = overlaps_in(state, index, *list, found_for[r]);
  });
  for (std::size_t r = 0; r < found_for.size(); ++r) {
    state.intersection_cache.emplace(std::pair(value, std::vector<ShardExtent>(found_for[r].begin(), found_for[r].end())),
                                     std::move(found[r]));
  }
}

Lowered<ShardView> dispatch_input_view(LoweringState& state, mid::MidValueId value, std::uint16_t tile,
                                       std::span<const ViewRange> ranges, ExchangeMap& exchanges,
                                       TileCopies& copies, std::optional<PaddedGather> padded,
                                       GatherMap* gathered) {
  auto local = state.local_shard(value, tile);
  if (!local) return std::unexpected(local.error());
  auto window = state.narrow_view(*local, ranges);
  if (!window) return window;
  auto deferred = state.deferred_conversions.find(value);
  if (deferred == state.deferred_conversions.end()) {
    // Its producer was deferred into another reader: nothing ever fills this shard.
    if (state.shard(*local).origin.kind() == ShardOrigin::Kind::Deferred) {
      return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    }
    return window;
  }

  // Copied: the shard list grows below, which may move the local shard.
  LowShard staged{state.shard(*local).tensor, window->extents, ShardOrigin::Staging(), {}, tile};
  // The pieces cover only data; kernels read the padding too, so a padded operand is gathered
  // row-major and rearranged into place, which writes its padding zero.
  std::optional<mid::TensorType> dense;
  if (padded && has_padding(window->extents) && rearrangement_target(staged.tensor.format)) {
    dense = staged.tensor;
    dense->format.layout = mid::Layout{mid::ElementOrder::RowMajor, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Vez21Standard};
  }
  auto staging = state.push_shard(std::move(staged));
  if (!staging) return std::unexpected(staging.error());
  std::optional<LowShardId> raw;
  if (dense) {
    std::vector<ShardExtent> extents = window->extents;
    for (ShardExtent& e : extents) e.physical_end = e.logical_end;
    auto pushed = state.push_shard(LowShard{std::move(*dense), std::move(extents), ShardOrigin::Staging(), {}, tile});
    if (!pushed) return std::unexpected(pushed.error());
    raw = *pushed;
  }
  const LowShardId staged_into = raw ? *raw : *staging;
  // A gather of the whole operand meets every shard of the source: each piece is looked up in
  // the map without copying its extents first.
  auto overlaps = overlaps_of(state, deferred->second, window->extents);
  if (!overlaps) return std::unexpected(overlaps.error());
  if ((*overlaps)->empty()) return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  auto next_exchange = exchanges.end();
  auto next_gathered = gathered ? gathered->end() : GatherMap::iterator{};
  for (const auto& [extents, holders] : **overlaps) {
    const LowShardId holder = serving_holder(state, holders, tile);
    if (state.shard(holder).tile == tile) {
      const ShardView source{holder, extents};
      const ShardView destination{staged_into, extents};
      if (auto copied = append_logical_span_copies(state.shards, source, destination, tile, copies); !copied) {
        return std::unexpected(copied.error());
      }
      continue;
    }
    // An exchange moves whole words: a piece whose runs on either side are not is packed into
    // flat blocks of whole words on both tiles, and copied into place from the received one.
    const ShardView piece{holder, extents};
    const ShardView into{staged_into, extents};
    if (raw && (!piece_listed_in_words(state, piece) || !listed_in_words(state.shard(staged_into), into))) {
      std::uint64_t elements = 1;
      for (const ShardExtent& e : extents) elements *= e.physical_end - e.start;
      auto sent = packed_piece(state, piece, elements, *padded);
      if (!sent) return std::unexpected(sent.error());
      auto received = state.push_flat_block(state.shard(holder).tensor, elements, tile);
      if (!received) return std::unexpected(received.error());
      exchanges[state.full_view(*sent)].push_back(state.full_view(*received));
      if (auto copied = append_logical_span_copies(state.shards, LoweringState::flat_prefix(*received, elements), into, tile, copies);
          !copied) {
        return std::unexpected(copied.error());
      }
      continue;
    }
    if (gathered) {
      entry_for(*gathered, next_gathered, holder, extents)->second.push_back(staged_into);
    } else {
      entry_for(exchanges, next_exchange, holder, extents)->second.push_back(ShardView{staged_into, ShardExtents(extents)});
    }
  }
  if (raw) {
    const LowShard& from = state.shard(*raw);
    const LowShard& to = state.shard(*staging);
    auto requirement = [](const mid::TensorFormat& format) {
      return mid::OperandRequirement{format, 4, 0, mid::LocalOperandStaging::Direct,
                                     mid::OperandMaterialization::Complete};
    };
    padded->runs.emplace_back(
        tile, KernelRun::new_(WorkProvenance{padded->operation, value, WorkReason::LayoutRearrangement()},
                              mid::TileKernelSpec::Rearrange{from.tensor.format.layout, to.tensor.format.layout},
                              {KernelOperand{{from.full_view()}}}, to.full_view(),
                              KernelRequirements::Conversion{requirement(from.tensor.format), requirement(to.tensor.format)}));
  }
  return state.full_view(*staging);
}

}  // namespace vez_codegen::low
