// The order of elements inside one tile's shard: row-major, or one of the arrangements the AMP
// (the tiles' matrix engine) kernels expect. How each order places elements is tile lowering's.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vez_base/debug.hpp"

namespace vez_codegen::mid {

// Ordered by variant, then block; only the two blocked variants carry a block (of rows, in
// elements).
class AmpOrder {
 public:
  enum class Kind : std::uint8_t {
    Left,
    TransposedLeft,
    Right,
    TransposedRight,
    TransposedRightBlocked,
    RightBlocked,
    Output,
    TransposedOutput,
  };

  static const AmpOrder Left;
  static const AmpOrder TransposedLeft;
  static const AmpOrder Right;
  static const AmpOrder TransposedRight;
  static constexpr AmpOrder TransposedRightBlocked(std::uint16_t block) {
    return AmpOrder(Kind::TransposedRightBlocked, block);
  }
  static constexpr AmpOrder RightBlocked(std::uint16_t block) { return AmpOrder(Kind::RightBlocked, block); }
  static const AmpOrder Output;
  static const AmpOrder TransposedOutput;

  constexpr AmpOrder() = default;  // Left
  constexpr Kind kind() const { return kind_; }
  // Zero for the unblocked variants.
  constexpr std::uint16_t block() const { return block_; }

  auto operator<=>(const AmpOrder&) const = default;

 private:
  constexpr AmpOrder(Kind kind, std::uint16_t block) : kind_(kind), block_(block) {}
  Kind kind_ = Kind::Left;
  std::uint16_t block_ = 0;
};

inline constexpr AmpOrder AmpOrder::Left{Kind::Left, 0};
inline constexpr AmpOrder AmpOrder::TransposedLeft{Kind::TransposedLeft, 0};
inline constexpr AmpOrder AmpOrder::Right{Kind::Right, 0};
inline constexpr AmpOrder AmpOrder::TransposedRight{Kind::TransposedRight, 0};
inline constexpr AmpOrder AmpOrder::Output{Kind::Output, 0};
inline constexpr AmpOrder AmpOrder::TransposedOutput{Kind::TransposedOutput, 0};

// `RowMajor`, or `Amp` with an AMP order; RowMajor orders first.
class ElementOrder {
 public:
  static const ElementOrder RowMajor;
  static constexpr ElementOrder Amp(AmpOrder order) { return ElementOrder(order); }

  constexpr ElementOrder() = default;  // RowMajor

  constexpr bool is_row_major() const { return !amp_; }
  constexpr const std::optional<AmpOrder>& amp() const { return amp_; }
  constexpr bool is_amp(AmpOrder::Kind kind) const { return amp_ && amp_->kind() == kind; }

  auto operator<=>(const ElementOrder&) const = default;

 private:
  constexpr explicit ElementOrder(AmpOrder order) : amp_(order) {}
  std::optional<AmpOrder> amp_;
};

inline constexpr ElementOrder ElementOrder::RowMajor{};

void debug_fmt(std::string& out, const AmpOrder& order);
void debug_fmt(std::string& out, const ElementOrder& order);

}  // namespace vez_codegen::mid

template <>
struct std::hash<vez_codegen::mid::AmpOrder> {
  std::size_t operator()(const vez_codegen::mid::AmpOrder& order) const noexcept {
    return (static_cast<std::size_t>(order.kind()) << 16) | order.block();
  }
};
template <>
struct std::hash<vez_codegen::mid::ElementOrder> {
  std::size_t operator()(const vez_codegen::mid::ElementOrder& order) const noexcept {
    return order.amp() ? std::hash<vez_codegen::mid::AmpOrder>{}(*order.amp()) + 1 : 0;
  }
};
