// Checked and saturating arithmetic, and narrowing.
//
// Sizes, addresses and counts use the checked forms: an overflow comes back as an empty optional,
// which the caller turns into its own error naming the quantity. Costs use the saturating forms.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace vez_base {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return b > a ? T{0} : static_cast<T>(a - b);
}

// Ceiling division; the divisor must not be zero.
template <std::unsigned_integral T>
constexpr T div_ceil(T a, T b) {
  return a / b + (a % b != 0);
}

// Rounds up to a multiple of `step` (nonzero), or nothing on overflow.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_round_up(T value, T step) {
  T rest = value % step;
  if (rest == 0) return value;
  return checked_add<T>(value, static_cast<T>(step - rest));
}

// The error of a narrowing that does not fit its target type.
struct TryFromIntError {
  friend bool operator==(const TryFromIntError&, const TryFromIntError&) = default;
  static constexpr const char* text = "out of range integral type conversion attempted";
};
inline void display_fmt(std::string& out, const TryFromIntError&) { out += TryFromIntError::text; }
inline void debug_fmt(std::string& out, const TryFromIntError&) { out += "TryFromIntError(())"; }

template <std::integral To, std::integral From>
constexpr std::expected<To, TryFromIntError> narrow(From value) {
  if (!std::in_range<To>(value)) return std::unexpected(TryFromIntError{});
  return static_cast<To>(value);
}

}  // namespace vez_base
