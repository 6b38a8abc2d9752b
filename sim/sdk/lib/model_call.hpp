// The body of a device routine or kernel in objects made by the stand-in compiler: one reserved
// model-call word followed by a descriptor that names the native model the simulated card runs and
// carries the compilation's defines. docs/model-calls.md is the format's description for the card.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vez_sim {

// Top byte 0xF8 belongs to no instruction or exchange word family that the compiler emits.
inline constexpr std::uint32_t model_call_word = 0xF800CA11;

// Byte offsets inside a body, from its model-call word.
inline constexpr std::uint32_t model_call_header_bytes = 16;  // call word + three counts
inline constexpr std::uint32_t model_call_parameter_offset(std::uint32_t index) {
  return model_call_header_bytes + 4 * index;
}

// Bounds the decoder accepts, so a stray word in tile memory cannot claim the whole window.
inline constexpr std::uint32_t model_call_max_bytes = 16384;
inline constexpr std::uint32_t model_call_max_parameters = 64;
inline constexpr std::uint32_t model_call_max_defines = 256;

struct ModelDescriptor {
  std::string model;
  // 32-bit words, each a constant or a relocated address in the linked image.
  std::vector<std::uint32_t> parameters;
  // The compilation's -D arguments without "-D", in command-line order: "NAME=VALUE" or "NAME".
  std::vector<std::string> defines;

  friend bool operator==(const ModelDescriptor&, const ModelDescriptor&) = default;
};

// The whole body: the call word, the descriptor and its zero padding to a multiple of 4 bytes.
std::vector<std::uint8_t> encode_model_call(const ModelDescriptor& descriptor);

struct DecodedModelCall {
  ModelDescriptor descriptor;
  std::uint32_t size = 0;  // bytes of the body, call word included
};

// Reads a body at the start of `bytes` (which may run on past it). The error text says what is
// wrong, for the card's fault report.
std::expected<DecodedModelCall, std::string> decode_model_call(std::span<const std::uint8_t> bytes);

// The value of a define as the preprocessor saw it: "VALUE" for "NAME=VALUE", "1" for "NAME".
std::optional<std::string_view> find_define(const ModelDescriptor& descriptor, std::string_view name);

}  // namespace vez_sim
