// Writes the stand-in compiler's objects and the bootloader image as little-endian ELF32 files for
// the device (machine 0xF8), through libelf.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sim/sdk/lib/object_module.hpp"
#include "sim/sdk/lib/sdk_error.hpp"

namespace vez_sim {

inline constexpr std::uint16_t device_machine = 0xF8;

// A relocatable object: the module's sections, one SHT_RELA section for each that has
// relocations, and a symbol table of section symbols, global definitions and undefined names.
std::expected<std::vector<std::uint8_t>, SdkError> write_relocatable(const ObjectModule& module);

// An executable with one loadable segment holding `bytes` at `address`, which is also its entry.
std::expected<std::vector<std::uint8_t>, SdkError> write_executable(std::span<const std::uint8_t> bytes,
                                                                    std::uint32_t address);

}  // namespace vez_sim
