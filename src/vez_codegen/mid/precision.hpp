// Element precisions of stored tensors and of kernel accumulation.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vez_base/debug.hpp"

namespace vez_codegen::mid {

// The element format of a stored tensor. The scale exponent of F8F143 (1 sign, 4 exponent and 3
// mantissa bits) is part of the format: two exponents are two formats. Ordered by variant, then
// by scale exponent.
class Precision {
 public:
  enum class Kind : std::uint8_t { F8F143 = 0, F16 = 1, F32 = 2 };

  static constexpr Precision F8F143(std::int8_t scale_exponent) { return Precision(Kind::F8F143, scale_exponent); }
  static const Precision F16;
  static const Precision F32;

  constexpr Precision() = default;  // F16
  constexpr Kind kind() const { return kind_; }
  // Zero for every precision but F8F143.
  constexpr std::int8_t scale_exponent() const { return scale_exponent_; }
  constexpr std::uint32_t element_bytes() const {
    switch (kind_) {
      case Kind::F8F143:
        return 1;
      case Kind::F16:
        return 2;
      case Kind::F32:
        return 4;
    }
    return 0;
  }
  // The element type text of a package binding: "f8f143", "f16" or "f32".
  constexpr std::string_view element_type() const {
    switch (kind_) {
      case Kind::F8F143:
        return "f8f143";
      case Kind::F16:
        return "f16";
      case Kind::F32:
        return "f32";
    }
    return "";
  }

  auto operator<=>(const Precision&) const = default;

 private:
  constexpr Precision(Kind kind, std::int8_t scale_exponent) : kind_(kind), scale_exponent_(scale_exponent) {}
  Kind kind_ = Kind::F16;
  std::int8_t scale_exponent_ = 0;
};

inline constexpr Precision Precision::F16{Kind::F16, 0};
inline constexpr Precision Precision::F32{Kind::F32, 0};

enum class AccumulationPrecision : std::uint8_t { F16, F32 };

inline void debug_fmt(std::string& out, const Precision& precision) {
  switch (precision.kind()) {
    case Precision::Kind::F8F143:
      vez_base::debug_record(out, "F8F143", "scale_exponent", precision.scale_exponent());
      return;
    case Precision::Kind::F16:
      out += "F16";
      return;
    case Precision::Kind::F32:
      out += "F32";
      return;
  }
}

inline void debug_fmt(std::string& out, AccumulationPrecision precision) {
  out += precision == AccumulationPrecision::F16 ? "F16" : "F32";
}

}  // namespace vez_codegen::mid

template <>
struct std::hash<vez_codegen::mid::Precision> {
  std::size_t operator()(const vez_codegen::mid::Precision& p) const noexcept {
    return (static_cast<std::size_t>(p.kind()) << 8) | static_cast<std::uint8_t>(p.scale_exponent());
  }
};
