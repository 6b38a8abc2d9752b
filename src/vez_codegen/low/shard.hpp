// Shards, the pieces of tensor storage that tile lowering spreads over tiles, and views onto them.
#pragma once

#include <algorithm>
#include <compare>
#include <span>
#include <cstdint>
#include <string>
#include <vector>

#include "vez_base/debug.hpp"
#include "vez_codegen/low/shard_extents.hpp"
#include "vez_codegen/mid/mid_value_id.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::low {

struct LowShardId {
  std::uint32_t value = 0;
  auto operator<=>(const LowShardId&) const = default;
};

struct ExchangePhaseId {
  std::uint32_t value = 0;
  auto operator<=>(const ExchangePhaseId&) const = default;
};

inline void debug_fmt(std::string& out, const LowShardId& id) { vez_base::debug_tuple(out, "LowShardId", id.value); }
inline void debug_fmt(std::string& out, const ExchangePhaseId& id) {
  vez_base::debug_tuple(out, "ExchangePhaseId", id.value);
}

// A window on one shard, one extent per axis of the shard. Ordered by shard, then extents
// lexicographically (a prefix first), which the exchange maps keyed by views rely on.
struct ShardView {
  LowShardId shard;
  ShardExtents extents;
  auto operator<=>(const ShardView&) const = default;
};

// A view held elsewhere, for looking views up without copying their extents. Ordered against
// views exactly as views order among themselves.
struct ShardViewRef {
  LowShardId shard;
  std::span<const ShardExtent> extents;
  friend std::strong_ordering operator<=>(const ShardView& a, const ShardViewRef& b) {
    if (auto c = a.shard <=> b.shard; c != 0) return c;
    return std::lexicographical_compare_three_way(a.extents.begin(), a.extents.end(), b.extents.begin(),
                                                  b.extents.end());
  }
  friend bool operator==(const ShardView& a, const ShardViewRef& b) { return (a <=> b) == 0; }
};

inline void debug_fmt(std::string& out, const ShardView& view) {
  vez_base::debug_record(out, "ShardView", "shard", view.shard, "extents", view.extents);
}

// Why a shard exists: a tag with one 32-bit payload (a value id, a shard id, or nothing).
class ShardOrigin {
 public:
  enum class Kind : std::uint8_t { Value, Staging, LocalStaging, Scratch, Alias, InPlace, Deferred };

  static constexpr ShardOrigin Value(mid::MidValueId value) { return {Kind::Value, value.value}; }
  static constexpr ShardOrigin Staging() { return {Kind::Staging, 0}; }
  static constexpr ShardOrigin LocalStaging(LowShardId of) { return {Kind::LocalStaging, of.value}; }
  static constexpr ShardOrigin Scratch() { return {Kind::Scratch, 0}; }
  static constexpr ShardOrigin Alias(LowShardId of) { return {Kind::Alias, of.value}; }
  static constexpr ShardOrigin InPlace(LowShardId of) { return {Kind::InPlace, of.value}; }
  static constexpr ShardOrigin Deferred(mid::MidValueId value) { return {Kind::Deferred, value.value}; }

  constexpr ShardOrigin() = default;  // Staging
  constexpr Kind kind() const { return kind_; }
  constexpr std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  constexpr std::uint32_t payload() const { return payload_; }
  // Whether the storage belongs to another shard (placement gives it that shard's address).
  constexpr bool shares_storage() const { return kind_ == Kind::Alias || kind_ == Kind::InPlace; }
  // Kept when a deferred value's origin becomes `Deferred`.
  constexpr ShardOrigin deferred() const { return {Kind::Deferred, payload_}; }

  auto operator<=>(const ShardOrigin&) const = default;

 private:
  constexpr ShardOrigin(Kind kind, std::uint32_t payload) : kind_(kind), payload_(payload) {}
  Kind kind_ = Kind::Staging;
  std::uint32_t payload_ = 0;
};

void debug_fmt(std::string& out, const ShardOrigin& origin);

// One contiguous block of storage on one tile. `tensor` is the type of the whole tensor the shard
// is a piece of; its layout gives the element order inside the block.
struct LowShard {
  mid::TensorType tensor;
  ShardExtents extents;  // one per tensor axis, axis 0 first; inline, beside the record
  ShardOrigin origin;
  LowShardId id;
  std::uint16_t tile = 0;

  ShardView full_view() const { return ShardView{id, extents}; }
  friend bool operator==(const LowShard&, const LowShard&) = default;
};

void debug_fmt(std::string& out, const LowShard& shard);

}  // namespace vez_codegen::low
