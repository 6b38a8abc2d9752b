#include "vez_codegen/low/input_views.hpp"

#include <map>

#include "vez_codegen/low/span_copies.hpp"

namespace vez_codegen::low {

Lowered<std::vector<IntersectingPiece>> intersecting_shards(LoweringState& state, mid::MidValueId value,
                                                            std::span<const ShardExtent> extents,
                                                            std::uint16_t tile) {
  auto key = std::make_pair(value, std::vector<ShardExtent>(extents.begin(), extents.end()));
  auto cached = state.intersection_cache.find(key);
  if (cached == state.intersection_cache.end()) {
    auto list = state.shards_of(value);
    if (!list) return std::unexpected(list.error());
    std::map<std::vector<ShardExtent>, std::vector<LowShardId>> overlaps;
    for (LowShardId id : *list) {
      const LowShard& piece = state.shard(id);
      if (piece.extents.size() != extents.size()) continue;
      if (auto overlap = intersect_extents(piece.extents, extents)) overlaps[std::move(*overlap)].push_back(id);
    }
    std::vector<std::pair<std::vector<ShardExtent>, std::vector<LowShardId>>> entry(overlaps.begin(), overlaps.end());
    cached = state.intersection_cache.emplace(std::move(key), std::move(entry)).first;
  }
  std::vector<IntersectingPiece> pieces;
  pieces.reserve(cached->second.size());
  for (const auto& [overlap, holders] : cached->second) {
    LowShardId serving = holders.front();
    for (LowShardId id : holders) {
      if (state.shard(id).tile == tile) {
        serving = id;
        break;
      }
    }
    pieces.emplace_back(overlap, serving);
  }
  return pieces;
}

Lowered<ShardView> dispatch_input_view(LoweringState& state, mid::MidValueId value, std::uint16_t tile,
                                       std::span<const ViewRange> ranges, ExchangeMap& exchanges,
                                       TileCopies& copies) {
  auto local = state.local_shard(value, tile);
  if (!local) return std::unexpected(local.error());
  auto window = state.narrow_view(*local, ranges);
  if (!window) return window;
  auto deferred = state.deferred_conversions.find(value);
  if (deferred == state.deferred_conversions.end()) return window;

  auto staging = state.push_shard(LowShard{state.shard(*local).tensor, window->extents, ShardOrigin::Staging(), {}, tile});
  if (!staging) return std::unexpected(staging.error());
  auto pieces = intersecting_shards(state, deferred->second, window->extents, tile);
  if (!pieces) return std::unexpected(pieces.error());
  if (pieces->empty()) return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  for (auto& [extents, holder] : *pieces) {
    ShardView source{holder, extents};
    ShardView destination{*staging, std::move(extents)};
    if (state.shard(holder).tile == tile) {
      if (auto copied = append_logical_span_copies(state.shards, source, destination, tile, copies); !copied) {
        return std::unexpected(copied.error());
      }
    } else {
      exchanges[std::move(source)].push_back(std::move(destination));
    }
  }
  return state.full_view(*staging);
}

}  // namespace vez_codegen::low
