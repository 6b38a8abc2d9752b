/*
 * Fills message templates and renders the numbers and text that go into them. The template walk
 * copies literal text, parses each placeholder's spec and passes it with the next argument to that
 * argument's type-erased writer, which comes back here for integers, floats and strings. Numbers
 * of every kind end in one routine that joins sign, prefix and digits and applies the width. One
 * UTF-8 decoder serves validation, replacement and escaping. A malformed template throws
 * std::logic_error, and text appended before the throw stays in the output.
 */
#include "vez_base/format.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace vez_base {
namespace {

// Counts every byte that is not a continuation byte (10xxxxxx), so the two bytes of "é" count
// once. A combining mark still counts as a character of its own.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

void append_fill(std::string& out, char fill, std::size_t n) { out.append(n, fill); }

// Reads the optional parts in one fixed order: "#010x" gives alternate, zero, width 10 and type x.
// A part out of order, as in "0#", falls through to the type check and throws.
FormatSpec parse_spec(std::string_view spec) {
  FormatSpec result;
  std::size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '^' || c == '>'; };
  // The second character is tested first, so that an align character can itself be the fill: "<>4"
  // fills with '<' and aligns right. The fill is a single byte.
  if (spec.size() >= 2 && is_align(spec[1])) {
    result.fill = spec[0];
    result.align = spec[1];
    i = 2;
  } else if (!spec.empty() && is_align(spec[0])) {
    result.align = spec[0];
    i = 1;
  }
  if (i < spec.size() && spec[i] == '+') {
    result.plus = true;
    ++i;
  }
  if (i < spec.size() && spec[i] == '#') {
    result.alternate = true;
    ++i;
  }
  // Must come before the width: "08" means zero padding to width 8, while in "10" the zero is
  // reached only as a digit of the width.
  if (i < spec.size() && spec[i] == '0') {
    result.zero = true;
    ++i;
  }
  // Returns nullopt rather than 0 when there are no digits, which keeps ".0" (precision zero)
  // apart from a bare ".".
  auto read_number = [&]() -> std::optional<std::size_t> {
    std::size_t start = i;
    std::size_t value = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') value = value * 10 + (spec[i++] - '0');
    if (i == start) return std::nullopt;
    return value;
  };
  result.width = read_number();
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    result.precision = read_number();
    if (!result.precision) throw std::logic_error("format spec: precision without digits");
  }
  if (i < spec.size()) {
    char type = spec[i++];
    if (type != '?' && type != 'x' && type != 'X' && type != 'b' && type != 'o') {
      throw std::logic_error("format spec: unknown type");
    }
    result.type = type;
  }
  if (i != spec.size()) throw std::logic_error("format spec: trailing characters");
  return result;
}

// Writes a number's sign, prefix and digits with width, fill and zero padding applied.
void write_number(std::string& out, const FormatSpec& spec, std::string_view sign,
                  std::string_view prefix, std::string_view digits) {
  std::size_t length = sign.size() + prefix.size() + digits.size();
  std::size_t width = spec.width.value_or(0);
  // Zeros go between prefix and digits, and fill and align are ignored. With width 10, "0x" and
  // "1234" make length 6, so four zeros give "0x00001234".
  if (spec.zero) {
    out += sign;
    out += prefix;
    if (width > length) out.append(width - length, '0');
    out += digits;
    return;
  }
  std::string body;
  body.reserve(length);
  body += sign;
  body += prefix;
  body += digits;
  detail::pad(out, spec, body, '>');
}

std::string_view float_sign(bool negative, const FormatSpec& spec) {
  if (negative) return "-";
  return spec.plus ? "+" : "";
}

// Instantiated for float and double separately because the shortest digits depend on the type:
// 0.1f prints "0.1", but widened to double first it would print "0.10000000149011612". A precision
// is tested before the debug type, so it wins when a spec has both.
template <class F>
void write_float_impl(std::string& out, const FormatSpec& spec, F value) {
  // signbit rather than a comparison with zero, since -0.0 < 0 is false and the sign would be
  // lost.
  bool negative = std::signbit(value);
  if (std::isnan(value)) {
    write_number(out, spec, "", "", "NaN");
    return;
  }
  F magnitude = std::fabs(value);
  if (std::isinf(value)) {
    write_number(out, spec, float_sign(negative, spec), "", "inf");
    return;
  }
  char buffer[512];
  std::to_chars_result written;
  if (spec.precision) {
    std::size_t precision = *spec.precision;
    if (precision > 400) throw std::logic_error("format spec: float precision too large");
    // The largest double has 309 digits before the point, so 400 extra bytes leave room for them
    // and the point at any accepted precision.
    std::string digits(precision + 400, '\0');
    auto r = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude,
                           std::chars_format::fixed, static_cast<int>(precision));
    digits.resize(static_cast<std::size_t>(r.ptr - digits.data()));
    write_number(out, spec, float_sign(negative, spec), "", digits);
    return;
  }
  if (spec.type == '?') {
    // Zero is below 1e-4 too and would come out as "0e0" without the first test.
    bool exponent = magnitude != F(0) && (magnitude < F(1e-4) || magnitude >= F(1e16));
    if (exponent) {
      written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
      std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
      // to_chars writes "1.5e-05" or "1e+16"; the debug form is "1.5e-5" and "1e16".
      std::size_t e = text.find('e');
      // For "1.5e-05" this keeps "1.5e"; the steps below add '-', drop the sign character that
      // to_chars writes for either direction, and strip zeros down to "5". At least one exponent
      // digit remains.
      std::string digits(text.substr(0, e + 1));
      std::string_view exp = text.substr(e + 1);
      if (exp[0] == '-') digits += '-';
      exp.remove_prefix(1);
      while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
      digits += exp;
      write_number(out, spec, float_sign(negative, spec), "", digits);
      return;
    }
    written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::fixed);
    std::string digits(buffer, written.ptr);
    // The shortest fixed form of a whole number has no point, so 1.0 arrives as "1" and leaves as
    // "1.0".
    if (digits.find('.') == std::string::npos) digits += ".0";
    write_number(out, spec, float_sign(negative, spec), "", digits);
    return;
  }
  // Even the smallest doubles, with over 300 zeros after the point, stay under 350 characters, so
  // the buffer holds every value.
  written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::fixed);
  write_number(out, spec, float_sign(negative, spec), "",
               std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
}

// Puts six bits into each continuation byte and the rest into the lead byte: U+00E9 becomes 0xC3
// 0xA9. The value is not checked, so callers pass only scalar values.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 scalar value at `i`; returns false (and advances by one byte) when the
// bytes there are not a valid, shortest encoding.
bool decode_utf8(std::string_view bytes, std::size_t& i, char32_t& c) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Requires i < bytes.size(); callers' loops test this first.
  unsigned char lead = byte(i);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    c = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    // `minimum` is the smallest value that needs this length; anything lower is an overlong form.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return false;
  }
  if (i + length > bytes.size()) {
    ++i;
    return false;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Advances past the lead byte only, so the byte that broke the sequence is looked at again
      // and may start a valid character.
      ++i;
      return false;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // 0xC0 0x80 decodes to 0, below its minimum 0x80; 0xED 0xA0 0x80 decodes to the surrogate
  // 0xD800. Both are refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return false;
  }
  c = value;
  i += length;
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t c;
  while (i < bytes.size()) {
    if (!decode_utf8(bytes, i, c)) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  char32_t c;
  while (i < bytes.size()) {
    std::size_t start = i;
    if (decode_utf8(bytes, i, c)) {
      out.append(bytes.substr(start, i - start));
    } else {
      // One replacement for each byte refused, so 0xC0 0x80 becomes two.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

namespace detail {

void pad(std::string& out, const FormatSpec& spec, std::string_view body, char default_align) {
  std::size_t count = char_count(body);
  std::size_t width = spec.width.value_or(0);
  if (count >= width) {
    out += body;
    return;
  }
  std::size_t missing = width - count;
  char align = spec.align ? spec.align : default_align;
  // An odd remainder when centring goes to the right: "ab" in width 7 gets two fills before and
  // three after.
  std::size_t before = align == '>' ? missing : align == '^' ? missing / 2 : 0;
  append_fill(out, spec.fill, before);
  out += body;
  append_fill(out, spec.fill, missing - before);
}

void write_unsigned(std::string& out, const FormatSpec& spec, std::uint64_t value) {
  // Base 2 needs up to 64 digits; sign and prefix are added elsewhere.
  char buffer[72];
  int base = 10;
  std::string_view prefix;
  switch (spec.type) {
    case 'x':
    case 'X':
      base = 16;
      prefix = "0x";
      break;
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    default:
      break;
  }
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  // to_chars writes lower-case digits. Only the digits are raised, so the prefix stays "0x" for
  // 'X' as well.
  if (spec.type == 'X') {
    for (char* p = buffer; p != r.ptr; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  write_number(out, spec, spec.plus ? "+" : "", spec.alternate ? prefix : "",
               std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
}

void write_signed(std::string& out, const FormatSpec& spec, std::int64_t value, unsigned bits) {
  if (spec.type == 'x' || spec.type == 'X' || spec.type == 'b' || spec.type == 'o') {
    // Radix forms of signed numbers show their two's complement bits.
    std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    // The sign extension above the type's own width is masked off: an 8-bit -1 prints "ff", not
    // sixteen f's. Width 64 has its own mask because shifting by 64 is undefined.
    write_unsigned(out, spec, static_cast<std::uint64_t>(value) & mask);
    return;
  }
  char buffer[24];
  // Negating as unsigned keeps the minimum in range: -2^63 has no positive int64 counterpart, but
  // 0 - 2^63 wraps to 2^63 here.
  std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  auto r = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  write_number(out, spec, value < 0 ? "-" : (spec.plus ? "+" : ""), "",
               std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
}

void write_float(std::string& out, const FormatSpec& spec, double value) {
  write_float_impl(out, spec, value);
}
void write_float(std::string& out, const FormatSpec& spec, float value) {
  write_float_impl(out, spec, value);
}

void write_text(std::string& out, const FormatSpec& spec, std::string_view text) {
  if (spec.precision) {
    // A precision on text keeps that many characters.
    std::size_t keep = *spec.precision;
    std::size_t i = 0;
    // Stops at the first byte of character keep + 1, not after the first byte of the last one
    // kept, so no multi-byte character is cut in half.
    for (std::size_t n = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        if (n == keep) break;
        ++n;
      }
    }
    text = text.substr(0, i);
  }
  if (!spec.width) {
    out += text;
  } else {
    pad(out, spec, text, '<');
  }
}

namespace {

// The range 0x80 to 0x9F holds the C1 controls, which terminals may also act on.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// The debug form's escape of a control character.
void write_control(std::string& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  out += "\\u{";
  char buffer[8];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(c), 16);
  out.append(buffer, static_cast<std::size_t>(r.ptr - buffer));
  out += '}';
}

// Escapes one character of a quoted debug form; `quote` is the delimiter that needs escaping.
void write_escaped(std::string& out, char32_t c, char quote) {
  // The backslash is escaped first of all so that the output stays unambiguous. Only the active
  // delimiter is escaped: a single quote inside text stays bare.
  if (c == '\\') {
    out += "\\\\";
  } else if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (is_control(c)) {
    write_control(out, c);
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

void write_debug_char(std::string& out, char32_t c) {
  out += '\'';
  write_escaped(out, c, '\'');
  out += '\'';
}

void write_debug_text(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  char32_t c;
  while (i < text.size()) {
    if (decode_utf8(text, i, c)) {
      write_escaped(out, c, '"');
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  out += '"';
}

}  // namespace detail

// Backslashes and quotes pass through unchanged, unlike in the quoted form.
void write_escaped_controls(std::string& out, std::string_view text) {
  std::size_t i = 0;
  char32_t c;
  while (i < text.size()) {
    // A failed decode has already moved i on by one byte, so the loop ends on any input.
    if (!decode_utf8(text, i, c)) {
      out += "\xEF\xBF\xBD";
    } else if (detail::is_control(c)) {
      detail::write_control(out, c);
    } else {
      append_utf8(out, c);
    }
  }
}

namespace detail {

void vformat(std::string& out, std::string_view tmpl, std::span<const FormatArg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (c == '{') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        out += '{';
        i += 2;
        continue;
      }
      // The first '}' ends the placeholder, so a brace cannot serve as a fill character.
      std::size_t close = tmpl.find('}', i);
      if (close == std::string_view::npos) throw std::logic_error("format template: unclosed placeholder");
      std::string_view inside = tmpl.substr(i + 1, close - i - 1);
      FormatSpec spec;
      if (!inside.empty()) {
        if (inside[0] != ':') throw std::logic_error("format template: only sequential placeholders");
        spec = parse_spec(inside.substr(1));
      }
      // Must precede the call: format_to ends its list with an entry whose writer is null, kept
      // outside this span.
      if (next >= args.size()) throw std::logic_error("format template: too few arguments");
      args[next].write(out, spec, args[next].value);
      ++next;
      i = close + 1;
    } else if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw std::logic_error("format template: lone closing brace");
    } else {
      // Copies the whole run up to the next brace at once; c is no brace, so i moves on by at
      // least one.
      std::size_t end = tmpl.find_first_of("{}", i);
      if (end == std::string_view::npos) end = tmpl.size();
      out.append(tmpl.substr(i, end - i));
      i = end;
    }
  }
  // Known only once the template is used up, when all its text is already in `out`.
  if (next != args.size()) throw std::logic_error("format template: too many arguments");
}

}  // namespace detail
}  // namespace vez_base
