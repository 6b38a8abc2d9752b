// The error of a kernel model: what a real kernel would get wrong on the card (an access outside
// the tile memory it was given, or a shape its compiled form cannot handle). The card reports it
// as a stopped context; the models never touch memory outside the span they are handed.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <variant>

namespace vez_sim {

struct KernelFault {
  struct OutOfRange {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::uint64_t memory_size = 0;
    friend bool operator==(const OutOfRange&, const OutOfRange&) = default;
  };
  struct UnsupportedShape {
    std::string kernel;
    std::string detail;
    friend bool operator==(const UnsupportedShape&, const UnsupportedShape&) = default;
  };

  std::variant<OutOfRange, UnsupportedShape> kind;

  friend bool operator==(const KernelFault&, const KernelFault&) = default;
};

void display_fmt(std::string& out, const KernelFault& fault);
void debug_fmt(std::string& out, const KernelFault& fault);

KernelFault unsupported_shape(std::string_view kernel, std::string detail);

// The `bytes` bytes at `offset` of `memory`, or OutOfRange. Offsets and sizes are 64-bit so that
// no product of kernel parameters wraps before it is checked.
std::expected<std::span<std::uint8_t>, KernelFault> memory_region(std::span<std::uint8_t> memory,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t bytes);

// A byte count as a product of kernel parameters; an overflow saturates, which no memory holds.
std::uint64_t byte_count(std::initializer_list<std::uint64_t> factors);

}  // namespace vez_sim
