/*
 * Converts a ModelDescriptor to the bytes of a model-call body and back. The encoder writes four
 * header words, the parameter words, then the model name and defines as zero-terminated strings
 * padded to 4 bytes. The decoder checks the header, sizes and counts before it reads any parameter
 * or string, because its input may be arbitrary memory. find_define then looks up values in a
 * descriptor.
 */
#include "sim/sdk/lib/model_call.hpp"

#include <fmt/format.h>

namespace vez_sim {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must know that four bytes exist from `at`.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::vector<std::uint8_t> encode_model_call(const ModelDescriptor& descriptor) {
  std::vector<std::uint8_t> text;
  auto field = [&](std::string_view s) {
    text.insert(text.end(), s.begin(), s.end());
    text.push_back(0);
  };
  field(descriptor.model);
  for (const auto& define : descriptor.defines) field(define);
  while (text.size() % 4 != 0) text.push_back(0);

  std::vector<std::uint8_t> out;
  // Leaves out the call word and the size word itself. Two parameters and 24 bytes of text give 8
  // + 8 + 24 = 40, for a body of 48 bytes.
  const auto after_size_word = 8 + 4 * descriptor.parameters.size() + text.size();
  put_u32(out, model_call_word);
  put_u32(out, static_cast<std::uint32_t>(after_size_word));
  put_u32(out, static_cast<std::uint32_t>(descriptor.parameters.size()));
  put_u32(out, static_cast<std::uint32_t>(descriptor.defines.size()));
  for (auto p : descriptor.parameters) put_u32(out, p);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::expected<DecodedModelCall, std::string> decode_model_call(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < model_call_header_bytes) return std::unexpected("model call is cut short");
  if (get_u32(bytes, 0) != model_call_word)
    return std::unexpected(fmt::format("word 0x{:08x} is not a model call", get_u32(bytes, 0)));
  const auto after_size_word = get_u32(bytes, 4);
  const auto parameters = get_u32(bytes, 8);
  const auto defines = get_u32(bytes, 12);
  // The largest size word accepted is 16376, which makes a body of exactly 16384 bytes.
  if (after_size_word % 4 != 0 || after_size_word > model_call_max_bytes - 8)
    return std::unexpected(fmt::format("model call size {} is invalid", after_size_word));
  const std::size_t size = 8 + std::size_t{after_size_word};
  if (size > bytes.size()) return std::unexpected("model call is cut short");
  // Bounding the count first keeps the offset arithmetic from wrapping: with 64 parameters the
  // text starts at 16 + 256 = 272.
  if (parameters > model_call_max_parameters || defines > model_call_max_defines)
    return std::unexpected("model call has too many parameters or defines");
  const std::size_t text_start = model_call_parameter_offset(parameters);
  // Also refuses size words too small for the header: 0 gives a size of 8, while text starts at 16
  // or later. Past this check, the parameter words all lie inside the body.
  if (text_start >= size) return std::unexpected("model call has no model name");

  DecodedModelCall decoded;
  decoded.size = static_cast<std::uint32_t>(size);
  for (std::uint32_t i = 0; i < parameters; ++i)
    decoded.descriptor.parameters.push_back(get_u32(bytes, model_call_parameter_offset(i)));
  std::size_t at = text_start;
  // Takes the string up to the next zero and steps past that zero. A string that reaches the
  // body's end unterminated gives nullopt, so `at` never exceeds `size`.
  auto next_field = [&]() -> std::optional<std::string> {
    std::size_t end = at;
    while (end < size && bytes[end] != 0) ++end;
    if (end == size) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(bytes.data() + at), end - at);
    at = end + 1;
    return s;
  };
  auto model = next_field();
  if (!model || model->empty()) return std::unexpected("model call has no model name");
  decoded.descriptor.model = std::move(*model);
  for (std::uint32_t i = 0; i < defines; ++i) {
    auto define = next_field();
    // If the count is too high, the padding zeros read as an empty string, so an empty define
    // counts as missing.
    if (!define || define->empty()) return std::unexpected(fmt::format("model call define {} is missing", i));
    decoded.descriptor.defines.push_back(std::move(*define));
  }
  // Padding to 4 bytes adds three bytes at most, so four or more left over are not padding.
  if (size - at >= 4) return std::unexpected("model call has bytes past its defines");
  for (; at < size; ++at)
    if (bytes[at] != 0) return std::unexpected("model call padding is not zero");
  return decoded;
}

// The view returned for "NAME=VALUE" points into the descriptor, which must outlive it. Requiring
// '=' right after the name stops "ROW" from matching "ROWS=64".
std::optional<std::string_view> find_define(const ModelDescriptor& descriptor, std::string_view name) {
  for (std::string_view define : descriptor.defines) {
    if (define == name) return "1";
    if (define.size() > name.size() && define.starts_with(name) && define[name.size()] == '=')
      return define.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace vez_sim
