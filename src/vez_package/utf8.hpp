// Where a byte string stops being UTF-8, for the package's texts: the file format stores text
// as bytes, and nothing but our own check keeps a malformed name out of a package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vez_package {

struct Utf8Error {
  std::size_t valid_up_to = 0;  // length of the longest valid prefix
  // Length of the malformed sequence at `valid_up_to`; none when the text ends inside a sequence
  // that could still have been completed.
  std::optional<std::uint8_t> error_len;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// None when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view bytes);

void display_fmt(std::string& out, const Utf8Error& error);
void debug_fmt(std::string& out, const Utf8Error& error);

}  // namespace vez_package
