/*
 * Answers repeated rearrangement queries from a hash map. On a miss it scales the wrapped model's
 * cycles to the planning tile count before storing them, so a hit returns the finished value.
 */
#include "vez_codegen/cost/memoized_cost_model.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_base/hash_combine.hpp"

namespace vez_codegen::cost {

// Stored keys hash through here too, so a key and a view of equal values agree.
std::size_t MemoizedCostModel::KeyHash::operator()(const KeyView& k) const {
  std::size_t seed = 0;
  vez_base::hash_combine(seed, k.shape);
  vez_base::hash_combine(seed, k.precision);
  vez_base::hash_combine(seed, k.from);
  vez_base::hash_combine(seed, k.to);
  return seed;
}

RearrangementCost MemoizedCostModel::rearrangement_cost(const mid::TensorShape& shape, mid::Precision precision,
                                                        const mid::Layout& from, const mid::Layout& to) const {
  const KeyView key{shape, precision, from, to};
  if (auto hit = cache_.find(key); hit != cache_.end()) return hit->second;

  const RearrangementCost inner = inner_.rearrangement_cost(shape, precision, from, to);
  const std::uint64_t tiles = std::max(from.tiling.tile_count, to.tiling.tile_count);
  RearrangementCost scaled{infeasible_cost, inner.exchange_row_bytes};
  if (tiles != 0) {
    // Multiplying first rounds only once: 100 inner cycles, 64 program tiles and 48 layout tiles
    // give 6400 / 48, rounded up to 134.
    scaled.cycles = vez_base::div_ceil<std::uint64_t>(
        vez_base::saturating_mul<std::uint64_t>(inner.cycles, tile_count_), tiles);
  }
  cache_.emplace(Key{shape, precision, from, to}, scaled);
  return scaled;
}

}  // namespace vez_codegen::cost
