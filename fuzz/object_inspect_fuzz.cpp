// Inspects arbitrary bytes as a compiled device object: no crash, and a summary keeps its promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vez_elf/object_summary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto summary = vez_elf::inspect_object(std::span<const std::uint8_t>(data, size));
  if (!summary) return 0;
  const auto& types = summary->relocation_types;
  if (summary->architecture != "VEZ" || !std::is_sorted(summary->defined.begin(), summary->defined.end()) ||
      !std::is_sorted(summary->undefined.begin(), summary->undefined.end()) ||
      std::adjacent_find(types.begin(), types.end(), [](auto a, auto b) { return a >= b; }) != types.end()) {
    std::abort();
  }
  return 0;
}
