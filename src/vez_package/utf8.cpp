#include "vez_package/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "vez_base/debug.hpp"

namespace vez_package {

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Texts are mostly ASCII: eight bytes at a time while no byte has its top bit set.
    for (std::uint64_t block; i + 8 <= n; i += 8) {
      std::memcpy(&block, p + i, 8);
      if ((block & 0x8080808080808080u) != 0) break;
    }
    if (i == n) break;
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The accepted range of the second byte depends on the lead byte; this is what rules out
    // overlong forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_low = 0xA0;
      if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_low = 0x90;
      if (lead == 0xF4) second_high = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const unsigned char c = p[i + k];
      const unsigned char low = k == 1 ? second_low : 0x80;
      const unsigned char high = k == 1 ? second_high : 0xBF;
      if (c < low || c > high) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += length;
  }
  return std::nullopt;
}

void display_fmt(std::string& out, const Utf8Error& error) {
  if (error.error_len) {
    vez_base::format_to(out, "invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                        error.valid_up_to);
  } else {
    vez_base::format_to(out, "incomplete utf-8 byte sequence from index {}", error.valid_up_to);
  }
}

void debug_fmt(std::string& out, const Utf8Error& error) {
  vez_base::debug_record(out, "Utf8Error", "valid_up_to", error.valid_up_to, "error_len",
                         error.error_len);
}

}  // namespace vez_package
