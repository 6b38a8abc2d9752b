// The byte form of instruction and data words as they lie in tile memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vez_codegen::host {

// Each word in order, least significant byte first.
inline std::vector<std::uint8_t> words(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

}  // namespace vez_codegen::host
