// One dimension of a tensor named from either end, so that a layout applies to any rank.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vez_base/debug.hpp"

namespace vez_codegen::mid {

class TensorAxis {
 public:
  enum class Kind : std::uint8_t { FromStart, FromEnd };

  // Dimension k, counted from the outermost (0).
  static constexpr TensorAxis FromStart(std::uint16_t k) { return TensorAxis(Kind::FromStart, k); }
  // Dimension rank - k; FromEnd(1) is the innermost.
  static constexpr TensorAxis FromEnd(std::uint16_t k) { return TensorAxis(Kind::FromEnd, k); }

  constexpr TensorAxis() = default;  // FromStart(0)
  constexpr Kind kind() const { return kind_; }
  constexpr std::uint16_t index() const { return index_; }

  // The dimension this axis names in a shape of `rank` dimensions, if any.
  constexpr std::optional<std::size_t> resolve(std::size_t rank) const {
    if (kind_ == Kind::FromStart) {
      if (index_ < rank) return index_;
      return std::nullopt;
    }
    if (index_ >= 1 && index_ <= rank) return rank - index_;
    return std::nullopt;
  }

  auto operator<=>(const TensorAxis&) const = default;

 private:
  constexpr TensorAxis(Kind kind, std::uint16_t index) : kind_(kind), index_(index) {}
  Kind kind_ = Kind::FromStart;
  std::uint16_t index_ = 0;
};

inline void debug_fmt(std::string& out, const TensorAxis& axis) {
  vez_base::debug_tuple(out, axis.kind() == TensorAxis::Kind::FromStart ? "FromStart" : "FromEnd", axis.index());
}

}  // namespace vez_codegen::mid

template <>
struct std::hash<vez_codegen::mid::TensorAxis> {
  std::size_t operator()(const vez_codegen::mid::TensorAxis& axis) const noexcept {
    return (static_cast<std::size_t>(axis.kind()) << 16) | axis.index();
  }
};
