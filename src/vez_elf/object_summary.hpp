// A quick check and summary of one compiled device object, used to judge cache entries.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vez_elf/elf_error.hpp"

namespace vez_elf {

struct ObjectSummary {
  std::string architecture;           // always "VEZ"
  std::vector<std::string> sections;  // header order, without the null section
  std::vector<std::string> defined;   // sorted by bytes; equal names stay
  std::vector<std::string> undefined;
  std::vector<std::uint32_t> relocation_types;  // ascending, each once
  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// Requires a little-endian ELF32 object for machine 0xF8.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

}  // namespace vez_elf
