// Small ELF32 executables for tests: a header and program headers with their data, nothing else.
#pragma once

#include <cstdint>
#include <vector>

namespace vez_driver::testing {

inline constexpr std::uint32_t pt_load = 1, pt_note = 4;

struct ProgramHeader {
  std::uint32_t type;
  std::uint32_t address;
  std::uint32_t memory_size;
  std::vector<std::uint8_t> data;
};

// A little-endian ELF32 executable with the given program headers and nothing else.
inline std::vector<std::uint8_t> elf_with(const std::vector<ProgramHeader>& headers) {
  std::vector<std::uint8_t> out = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  out.resize(16, 0);
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put16(2);     // executable
  put16(0xF8);  // machine
  put32(1);
  put32(0x4C000);
  put32(headers.empty() ? 0 : 52);  // program headers right after this header
  put32(0);
  put32(0);
  put16(52);
  put16(32);
  put16(static_cast<std::uint16_t>(headers.size()));
  put16(40);
  put16(0);
  put16(0);
  std::uint32_t data_offset = 52 + 32 * static_cast<std::uint32_t>(headers.size());
  for (const auto& h : headers) {
    put32(h.type);
    put32(data_offset);
    put32(h.address);
    put32(h.address);
    put32(static_cast<std::uint32_t>(h.data.size()));
    put32(h.memory_size);
    put32(5);
    put32(4);
    data_offset += static_cast<std::uint32_t>(h.data.size());
  }
  for (const auto& h : headers) out.insert(out.end(), h.data.begin(), h.data.end());
  return out;
}


}  // namespace vez_driver::testing
