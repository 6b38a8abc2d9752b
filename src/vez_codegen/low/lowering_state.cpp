/*
 * Implements the basic operations by which lowerings add shards, phases, kernel runs and copies to
 * the state, and the lookups and view arithmetic they share. An append takes the record table's
 * current size as the new index, after checking that it fits 32 bits, and puts a matching entry on
 * the work lists. Phases go on every list, kernel runs and copies on one tile's list. Failures
 * come back as `LowLoweringError` values, and records appended before a failure stay in the state.
 */
#include "vez_codegen/low/lowering_state.hpp"

#include <algorithm>
#include <limits>

#include "vez_base/backed_growth.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::low {

namespace {

// Tables are checked before a record is added, so the greatest id handed out is 2^32 - 1.
constexpr std::uint64_t kIdLimit = std::uint64_t{1} << 32;
constexpr std::string_view kTarget = "vez_codegen::low";

std::optional<std::uint32_t> optional_number(const auto& id) {
  if (!id) return std::nullopt;
  return id->value;
}

}  // namespace

// Ranges [0, 4) and [2, 8) give [2, 4), with the logical end also used as the physical end. The
// axis is taken from `a`, so both lists should describe the same axes in the same order.
std::optional<ShardExtents> intersect_extents(std::span<const ShardExtent> a, std::span<const ShardExtent> b) {
  if (!extents_overlap(a, b)) return std::nullopt;
  const std::size_t n = std::min(a.size(), b.size());
  ShardExtents result;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t end = std::min(a[i].logical_end, b[i].logical_end);
    result.push_back(ShardExtent{a[i].axis, std::max(a[i].start, b[i].start), end, end});
  }
  return result;
}

ListSet LoweringState::empty_lists() const {
  ListSet lists(tile_count);
  for (std::uint16_t t = 0; t < tile_count; ++t) lists[t].tile = t;
  return lists;
}

// Whatever id the caller set is replaced by the shard's position in the table.
Lowered<LowShardId> LoweringState::push_shard(LowShard shard) {
  if (shards.size() >= kIdLimit) return std::unexpected(LowLoweringError::IdOverflow{});
  shard.id = LowShardId{static_cast<std::uint32_t>(shards.size())};
  return vez_base::push_back_backed(shards, std::move(shard)).id;
}

Lowered<LowShardId> LoweringState::push_flat_block(const mid::TensorType& like, std::uint64_t elements,
                                                   std::uint16_t tile) {
  const std::uint64_t bytes = like.format.precision.element_bytes();
  // Rounds the byte count up to a multiple of 4 and turns it back into elements: 3 elements of 2
  // bytes are 6 bytes, rounded to 8, so 4 elements are stored.
  const std::uint64_t stored = (elements * bytes + 3) / 4 * 4 / bytes;
  if (stored > UINT32_MAX) return std::unexpected(LowLoweringError::IdOverflow{});
  const auto n = static_cast<std::uint32_t>(stored);
  const mid::Layout dense{mid::ElementOrder::RowMajor, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Vez21Standard};
  const mid::TensorType flat{mid::TensorShape{{n}}, mid::TensorFormat{like.format.precision, dense}};
  return push_shard(LowShard{flat, {{0, 0, n, n}}, ShardOrigin::Scratch(), {}, tile});
}

// Logical and physical end are both `elements`, so the view leaves out the elements added by
// rounding to words. `elements` must be no more than the count the block was made for.
ShardView LoweringState::flat_prefix(LowShardId flat, std::uint64_t elements) {
  const auto n = static_cast<std::uint32_t>(elements);
  return ShardView{flat, {ShardExtent{0, 0, n, n}}};
}

Lowered<std::span<const LowShardId>> LoweringState::shards_of(mid::MidValueId value) const {
  if (value.value >= value_shards.size() || value_shards[value.value].empty()) {
    return std::unexpected(LowLoweringError::UnknownValue{value});
  }
  // The span looks into `value_shards`, so it is good only while that value's list is left
  // unchanged.
  return std::span<const LowShardId>(value_shards[value.value]);
}

Lowered<LowShardId> LoweringState::local_shard(mid::MidValueId value, std::uint16_t tile) const {
  auto list = shards_of(value);
  if (!list) return std::unexpected(list.error());
  // Quick path for values with shard t on tile t; the tile is still compared, since a list may
  // place its shards differently.
  if (tile < list->size() && shard((*list)[tile]).tile == tile) return (*list)[tile];
  for (LowShardId id : *list) {
    if (shard(id).tile == tile) return id;
  }
  return std::unexpected(LowLoweringError::UnknownValue{value});
}

// Ranges apply in turn, so a second range for the same position must lie within the first.
Lowered<ShardView> LoweringState::narrow_view(LowShardId id, std::span<const ViewRange> ranges) const {
  ShardView view = full_view(id);
  for (const ViewRange& range : ranges) {
    if (range.position >= view.extents.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    ShardExtent& extent = view.extents[range.position];
    if (!(extent.start <= range.start && range.start < range.end && range.end <= extent.physical_end)) {
      return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    }
    // Keeps the logical end inside the new range. With start 0, logical end 6 and physical end 8,
    // the range 4 to 8 keeps logical end 6, while 7 to 8 gives logical end 7, equal to its start:
    // a view of padding only.
    extent.logical_end = std::max(range.start, std::min(extent.logical_end, range.end));
    extent.start = range.start;
    extent.physical_end = range.end;
  }
  return view;
}

Lowered<void> LoweringState::append_phase(ExchangeMap&& exchanges, const WorkProvenance& provenance,
                                          ListSet& lists) {
  if (exchanges.empty()) return {};
  if (phases.size() >= kIdLimit) return std::unexpected(LowLoweringError::IdOverflow{});
  const ExchangePhaseId id{static_cast<std::uint32_t>(phases.size())};
  ExchangePhase phase{id, {}, provenance};
  phase.exchanges.reserve(exchanges.size());
  // Map keys are const, so taking each node out is what lets its source view be moved instead of
  // copied. Taking the first node each time keeps the map's sorted order.
  while (!exchanges.empty()) {
    auto node = exchanges.extract(exchanges.begin());
    phase.exchanges.push_back(LogicalExchange{std::move(node.key()), std::move(node.mapped())});
  }
  phases.push_back(std::move(phase));
  // Checked first so that the debug strings are not built when nobody reads them.
  if (vez_base::log::enabled(vez_base::log::Level::debug, kTarget)) {
    vez_base::log::debug(kTarget, "scheduled exchange phase",
                         {{"phase", id.value},
                          {"operation", vez_base::to_debug(optional_number(provenance.operation))},
                          {"value", vez_base::to_debug(optional_number(provenance.value))},
                          {"reason", vez_base::to_debug(provenance.reason)}});
  }
  // Tiles that neither send nor receive get the entry too, so every list in the set names the same
  // phases in the same order.
  for (TileWorkList& list : lists) list.work.push_back(TileWork::Exchange(id));
  return {};
}

// Replaces the run's metadata with the pooled record of equal content, so that equal runs share
// one. The record found last is tried first, by pointer and then by content, before the whole pool
// is searched.
Lowered<void> LoweringState::append_kernel(ListSet& lists, std::uint16_t tile, KernelRun run) {
  // The bound check covers the empty pool, where the remembered index 0 names no record yet.
  if (last_kernel_metadata < kernel_metadata.size() &&
      (kernel_metadata[last_kernel_metadata] == run.metadata || *kernel_metadata[last_kernel_metadata] == *run.metadata)) {
    run.metadata = kernel_metadata[last_kernel_metadata];
  } else {
    auto pooled = std::find_if(kernel_metadata.begin(), kernel_metadata.end(),
                               [&](const auto& record) { return *record == *run.metadata; });
    if (pooled == kernel_metadata.end()) pooled = kernel_metadata.insert(kernel_metadata.end(), run.metadata);
    run.metadata = *pooled;
    last_kernel_metadata = static_cast<std::size_t>(pooled - kernel_metadata.begin());
  }
  // Checked before the list entry is added, so a failure leaves no entry naming a run that was
  // never stored.
  if (kernel_runs.size() >= kIdLimit) return std::unexpected(LowLoweringError::IdOverflow{});
  lists[tile].work.push_back(TileWork::Kernel(static_cast<std::uint32_t>(kernel_runs.size())));
  vez_base::push_back_backed(kernel_runs, std::move(run));
  return {};
}

Lowered<void> LoweringState::append_local_copy(ListSet& lists, std::uint16_t tile, LocalCopy copy) {
  if (local_copies.size() >= kIdLimit) return std::unexpected(LowLoweringError::IdOverflow{});
  lists[tile].work.push_back(TileWork::LocalCopy(static_cast<std::uint32_t>(local_copies.size())));
  local_copies.push_back(std::move(copy));
  return {};
}

// Copies land on each tile's list in the order given. The first failure stops the loop, and the
// copies before it stay recorded.
Lowered<void> LoweringState::append_local_copies(ListSet& lists, const TileCopies& copies) {
  for (const auto& [tile, copy] : copies) {
    if (auto appended = append_local_copy(lists, tile, copy); !appended) return appended;
  }
  return {};
}

// Follows conversions from result back to source until a deferred value is met or the chain ends.
// If c was converted from b, b from a, and a is deferred, then c counts as deferred.
bool LoweringState::has_deferred_value(mid::MidValueId value) const {
  mid::MidValueId current = value;
  // One move more than there are conversions ends any cycle.
  for (std::size_t moves = 0; moves <= deferred_conversions.size(); ++moves) {
    if (deferred_values.contains(current)) return true;
    auto next = deferred_conversions.find(current);
    if (next == deferred_conversions.end()) return false;
    current = next->second;
  }
  return deferred_values.contains(current);
}

// Five stored elements of 2 bytes with 2 extra bytes and alignment 8 give 10, then 12, then 16.
// Each step is checked in 64 bits, and the result must also fit 32.
Lowered<std::uint32_t> LoweringState::shard_stride(LowShardId id, std::uint32_t alignment, std::uint32_t extra) const {
  const LowShard& s = shard(id);
  auto elements = storage::stored_element_count(s.extents);
  if (!elements) return std::unexpected(LowLoweringError::IdOverflow{});
  auto bytes = vez_base::checked_mul<std::uint64_t>(*elements, s.tensor.format.precision.element_bytes());
  if (!bytes) return std::unexpected(LowLoweringError::IdOverflow{});
  auto padded = vez_base::checked_add<std::uint64_t>(*bytes, extra);
  if (!padded) return std::unexpected(LowLoweringError::IdOverflow{});
  auto rounded = vez_base::checked_round_up<std::uint64_t>(*padded, alignment == 0 ? 1 : alignment);
  if (!rounded || *rounded > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LowLoweringError::IdOverflow{});
  }
  return static_cast<std::uint32_t>(*rounded);
}

}  // namespace vez_codegen::low
