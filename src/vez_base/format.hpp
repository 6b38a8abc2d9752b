// Message templates in the system's own notation.
//
// A template is text with placeholders `{}` and `{:spec}`, filled from the arguments in order;
// `{{` and `}}` stand for braces. The spec is `[[fill]align][+][#][0][width][.precision][type]`
// with align one of `<`, `^`, `>` and type one of `?` (debug form), `x`, `X`, `b`, `o`.
//
// These rules differ from fmt's defaults on purpose:
//   - `{}` of a float is the shortest decimal that reads back exactly, never in exponent form
//     and without a trailing ".0" (1.0 -> "1", 1e-7 -> "0.0000001"); "inf", "-inf", "NaN".
//   - `{:.6}` of a float is exactly six digits after the point, correctly rounded.
//   - `{:?}` is the debug form (see debug.hpp); of a float it keeps ".0" and switches to
//     exponent form below 1e-4 or from 1e16 on ("1e-5", "1e16").
//   - `{:#x}` prefixes "0x" (zero prints "0x0"); `{:08x}` pads with zeros to eight digits.
//   - Width counts characters, not bytes; numbers align right and everything else left.
//
// A type takes part in `{}` through an ADL function `void display_fmt(std::string&, const T&)`
// and in `{:?}` through `void debug_fmt(std::string&, const T&)`. Standard containers, optionals,
// variants, pairs, tuples and expecteds have debug forms already.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vez_base {

struct FormatSpec {
  char fill = ' ';
  char align = 0;  // 0 (type's default), '<', '^' or '>'
  bool plus = false;
  bool alternate = false;
  bool zero = false;
  std::optional<std::size_t> width;
  std::optional<std::size_t> precision;
  char type = 0;  // 0, '?', 'x', 'X', 'b', 'o'
};

namespace detail {

template <class T>
inline constexpr bool is_string_like_v =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
inline constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                     !std::is_same_v<T, char>;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector_like : std::false_type {};
template <class T, class A>
struct is_vector_like<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_vector_like<std::array<T, N>> : std::true_type {};
template <class T, std::size_t N>
struct is_vector_like<std::span<T, N>> : std::true_type {};

template <class T>
struct is_map_like : std::false_type {};
template <class K, class V, class C, class A>
struct is_map_like<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct is_set_like : std::false_type {};
template <class K, class C, class A>
struct is_set_like<std::set<K, C, A>> : std::true_type {};

template <class T>
struct is_pair_or_tuple : std::false_type {};
template <class A, class B>
struct is_pair_or_tuple<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_pair_or_tuple<std::tuple<A...>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
concept HasDisplay = requires(std::string& out, const T& v) { display_fmt(out, v); };

template <class T>
struct is_displayable : std::bool_constant<HasDisplay<T> || std::is_arithmetic_v<T> || is_string_like_v<T> ||
                                           std::is_same_v<T, std::filesystem::path>> {};
template <class... A>
struct is_displayable<std::variant<A...>> : std::bool_constant<(is_displayable<A>::value && ...)> {};
template <class T>
inline constexpr bool is_displayable_v = is_displayable<T>::value;
template <class T>
concept HasDebug = requires(std::string& out, const T& v) { debug_fmt(out, v); };

void write_signed(std::string& out, const FormatSpec& spec, std::int64_t value, unsigned bits);
void write_unsigned(std::string& out, const FormatSpec& spec, std::uint64_t value);
void write_float(std::string& out, const FormatSpec& spec, double value);
void write_float(std::string& out, const FormatSpec& spec, float value);
void write_text(std::string& out, const FormatSpec& spec, std::string_view text);
void write_debug_text(std::string& out, std::string_view text);
void write_debug_char(std::string& out, char32_t c);
void pad(std::string& out, const FormatSpec& spec, std::string_view body, char default_align);

}  // namespace detail

// Text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// `text` unquoted, but with every control character (newlines and tabs among them) written as in
// the debug form ("\n", "\u{1b}") and invalid UTF-8 replaced by U+FFFD: text that came from a
// file can then neither start a line of its own nor move the terminal's cursor.
void write_escaped_controls(std::string& out, std::string_view text);
inline std::string escaped_controls(std::string_view text) {
  std::string out;
  write_escaped_controls(out, text);
  return out;
}
bool is_valid_utf8(std::string_view bytes);

template <class T>
void write_debug(std::string& out, const T& value);

// `{}` of one value.
template <class T>
void write_display(std::string& out, const T& value) {
  static const FormatSpec plain{};
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += value;
  } else if constexpr (detail::is_integer_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      detail::write_signed(out, plain, value, sizeof(T) * 8);
    } else {
      detail::write_unsigned(out, plain, value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::write_float(out, plain, value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    out += lossy_utf8(value.native());
  } else if constexpr (detail::is_string_like_v<T>) {
    out += std::string_view(value);
  } else if constexpr (detail::is_variant<T>::value) {
    std::visit([&](const auto& alt) { write_display(out, alt); }, value);
  } else if constexpr (detail::HasDisplay<T>) {
    display_fmt(out, value);
  } else {
    static_assert(detail::HasDisplay<T>, "type has no display_fmt");
  }
}

template <class T>
std::string to_display(const T& value) {
  std::string out;
  write_display(out, value);
  return out;
}

template <class T>
std::string to_debug(const T& value) {
  std::string out;
  write_debug(out, value);
  return out;
}

namespace detail {

// One placeholder's worth of formatting for one argument.
template <class T>
void format_one(std::string& out, const FormatSpec& spec, const T& value) {
  if constexpr (is_integer_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      write_signed(out, spec, value, sizeof(T) * 8);
    } else {
      write_unsigned(out, spec, value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    write_float(out, spec, value);
  } else if constexpr (is_string_like_v<T> && !HasDisplay<T>) {
    if (spec.type == '?') {
      std::string body;
      write_debug_text(body, std::string_view(value));
      pad(out, spec, body, '<');
    } else {
      write_text(out, spec, std::string_view(value));
    }
  } else {
    std::string body;
    if (spec.type == '?') {
      body = to_debug(value);
    } else if constexpr (is_displayable_v<T>) {
      body = to_display(value);
    } else {
      throw std::logic_error("format template: {} of a type that has only a debug form");
    }
    if (!spec.width) {
      out += body;
    } else {
      pad(out, spec, body, '<');
    }
  }
}

struct FormatArg {
  const void* value;
  void (*write)(std::string&, const FormatSpec&, const void*);
};

template <class T>
FormatArg make_arg(const T& value) {
  return FormatArg{&value, [](std::string& out, const FormatSpec& spec, const void* p) {
                     format_one(out, spec, *static_cast<const T*>(p));
                   }};
}

void vformat(std::string& out, std::string_view tmpl, std::span<const FormatArg> args);

}  // namespace detail

template <class... Args>
void format_to(std::string& out, std::string_view tmpl, const Args&... args) {
  const detail::FormatArg list[] = {detail::make_arg(args)..., detail::FormatArg{nullptr, nullptr}};
  detail::vformat(out, tmpl, std::span<const detail::FormatArg>(list, sizeof...(Args)));
}

template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  std::string out;
  format_to(out, tmpl, args...);
  return out;
}

}  // namespace vez_base

#include "vez_base/debug.hpp"
