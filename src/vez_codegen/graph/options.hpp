// The option records of graph operations. Their printed forms appear in planning log lines.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <string>

#include "vez_base/debug.hpp"

namespace vez_codegen::graph {

struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;
  auto operator<=>(const GemmOptions&) const = default;
};

enum class BroadcastMode : std::uint8_t { Numpy };

struct AddOptions {
  BroadcastMode broadcasting = BroadcastMode::Numpy;
  auto operator<=>(const AddOptions&) const = default;
};

struct SplitHeadsOptions {
  std::uint32_t heads = 0;
  auto operator<=>(const SplitHeadsOptions&) const = default;
};

// The softmax scale of attention: 1/sqrt(query width), or an explicit single-precision value kept
// as its bit pattern so that options compare and hash exactly.
class AttentionScale {
 public:
  enum class Kind : std::uint8_t { InverseSqrtQueryWidth, ValueBits };

  static const AttentionScale InverseSqrtQueryWidth;
  static constexpr AttentionScale ValueBits(std::uint32_t bits) { return AttentionScale(Kind::ValueBits, bits); }
  static constexpr AttentionScale value(float scale) { return ValueBits(std::bit_cast<std::uint32_t>(scale)); }

  constexpr AttentionScale() = default;
  constexpr Kind kind() const { return kind_; }
  // The bit pattern of a `ValueBits` scale; 0 for the default scale.
  constexpr std::uint32_t bits() const { return bits_; }

  auto operator<=>(const AttentionScale&) const = default;

 private:
  constexpr AttentionScale(Kind kind, std::uint32_t bits) : kind_(kind), bits_(bits) {}
  Kind kind_ = Kind::InverseSqrtQueryWidth;
  std::uint32_t bits_ = 0;
};

inline constexpr AttentionScale AttentionScale::InverseSqrtQueryWidth{};

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;
  auto operator<=>(const AttentionOptions&) const = default;
};

inline void debug_fmt(std::string& out, const GemmOptions& o) {
  vez_base::debug_record(out, "GemmOptions", "transpose_left", o.transpose_left, "transpose_right", o.transpose_right);
}
inline void debug_fmt(std::string& out, BroadcastMode) { out += "Numpy"; }
inline void debug_fmt(std::string& out, const AddOptions& o) {
  vez_base::debug_record(out, "AddOptions", "broadcasting", o.broadcasting);
}
inline void debug_fmt(std::string& out, const SplitHeadsOptions& o) {
  vez_base::debug_record(out, "SplitHeadsOptions", "heads", o.heads);
}
inline void debug_fmt(std::string& out, const AttentionScale& s) {
  if (s.kind() == AttentionScale::Kind::InverseSqrtQueryWidth) {
    out += "InverseSqrtQueryWidth";
  } else {
    vez_base::debug_tuple(out, "ValueBits", s.bits());
  }
}
inline void debug_fmt(std::string& out, const AttentionOptions& o) {
  vez_base::debug_record(out, "AttentionOptions", "causal", o.causal, "scale", o.scale);
}

}  // namespace vez_codegen::graph
