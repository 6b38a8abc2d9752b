// The byte form of instruction and data words as they lie in tile memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vez_codegen::host {

// Each word in order, least significant byte first.
inline std::vector<std::uint8_t> words(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::uint8_t* out = bytes.data();
  for (const std::uint32_t word : words) {
    *out++ = static_cast<std::uint8_t>(word);
    *out++ = static_cast<std::uint8_t>(word >> 8);
    *out++ = static_cast<std::uint8_t>(word >> 16);
    *out++ = static_cast<std::uint8_t>(word >> 24);
  }
  return bytes;
}

}  // namespace vez_codegen::host
