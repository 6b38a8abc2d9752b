// The encodings of the device's ELF relocation types (machine 0xF8): which bits of which field
// receive which form of a resolved value, with the range and alignment rules of each type.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vez_elf/elf_error.hpp"

namespace vez_elf {

// Patches one resolved relocation into `image` at byte `position`. `value` is the symbol address
// plus addend (never negative); `base` is the link's relocation base, which the base-relative
// types subtract. On an error the image is unchanged.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t position,
                                               std::uint32_t type, std::uint64_t value, std::uint32_t base);

// The little-endian word at `position`; "relocation outside section" unless all four bytes lie
// inside the image.
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t position);
std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t word);

}  // namespace vez_elf
