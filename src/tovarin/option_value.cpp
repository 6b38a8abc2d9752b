/*
 * Turns the text of one option value into a typed value, or into a sentence saying why it is
 * refused. The integer readers share a template that checks the characters first and leaves the
 * range to std::from_chars. Floats pass a hand-written syntax check before strtof sees them, and
 * the tolerance reader adds its range rule on top of the float reader. No state is kept between
 * calls.
 */
#include "tovarin/option_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vez_base/format.hpp"

namespace tovarin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text need not be valid UTF-8 (parse_text refuses it for just that), so it is converted
// before it goes into a message.
std::string quoted(std::string_view text) { return vez_base::format("{:?}", vez_base::lossy_utf8(text)); }

template <class T>
std::expected<T, std::string> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes no leading plus, so one is dropped here. A second one stays and fails
  // the digit check: "++5" leaves "+5".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Starting from false for no digits refuses both "" and a lone "+".
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && is_digit(c);
  if (!all_digits) return std::unexpected(vez_base::format("invalid value {}: not a decimal integer", quoted(text)));
  T value{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  // Only digits are left by now, so what fails here is the range: 4294967296 read as 32 bits is
  // refused with "not in 0..=4294967295".
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected(
        vez_base::format("invalid value {}: not in 0..={}", quoted(text), std::numeric_limits<T>::max()));
  }
  return value;
}

// Folds only `text`, and only its ASCII letters, so `lower` must be given in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// [+-] (digits [. digits] | . digits) [(e|E) [+-] digits], or a named special value.
bool is_float_syntax(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") ||
      equals_ignoring_case(text, "nan")) {
    return true;
  }
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  // The count covers both sides of the point, so "5." and ".5" pass while "." and "e5" are
  // refused.
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    // "1e" and "1e+" stop here; strtof would read the 1 and silently leave the rest.
    if (exponent_digits == 0) return false;
  }
  // Leftover characters refuse the text: "1.5f" stops at index 3 of 4, and "0x10" at index 1.
  return i == text.size();
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  return parse_decimal<std::uint32_t>(text);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  return parse_decimal<std::uint64_t>(text);
}

std::expected<float, std::string> parse_f32(std::string_view text) {
  if (!is_float_syntax(text)) {
    return std::unexpected(vez_base::format("invalid value {}: not a decimal number", quoted(text)));
  }
  // With the syntax checked, strtof sees nothing it would read differently; it rounds correctly
  // and takes a magnitude too large for f32 to infinity, since tolerances have no range.
  std::string copy(text);
  // The copy supplies the terminating null that strtof needs and a string_view does not promise.
  return std::strtof(copy.c_str(), nullptr);
}

std::expected<float, std::string> parse_tolerance(std::string_view text) {
  auto value = parse_f32(text);
  if (!value) return value;
  // This also refuses "1e50", which parse_f32 has taken to infinity. "-0" passes, since negative
  // zero is not less than zero.
  if (!std::isfinite(*value) || *value < 0.0f) {
    return std::unexpected(vez_base::format("invalid value {}: a tolerance must be finite and not negative", quoted(text)));
  }
  return value;
}

std::expected<std::filesystem::path, std::string> parse_path(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("a path must not be empty"));
  return std::filesystem::path(std::string(text));
}

std::expected<std::string, std::string> parse_text(std::string_view text) {
  if (!vez_base::is_valid_utf8(text)) {
    return std::unexpected(vez_base::format("invalid value {}: not valid UTF-8", quoted(text)));
  }
  return std::string(text);
}

std::expected<Workload, std::string> parse_workload(std::string_view text) {
  if (auto workload = workload_from_name(text)) return *workload;
  // The accepted names are gathered from the `workloads` table, so the message follows whatever
  // the table holds.
  std::string names;
  for (const auto& info : workloads) {
    if (!names.empty()) names += ", ";
    names += info.name;
  }
  return std::unexpected(vez_base::format("invalid value {}: expected one of {}", quoted(text), names));
}

}  // namespace tovarin
