// Links arbitrary bytes as a device object into a tile's executable regions: no crash, and a
// linked image is consistent with its segments, symbols and entry.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vez_elf/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::vector<std::uint8_t>> objects = {std::vector<std::uint8_t>(data, data + size)};
  const vez_elf::LinkOptions options{{{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                                     "corvane_static_start",
                                     {"corvane_static_complete"},
                                     {{"corvane_static_program", 0x60000}, {"corvane_static_completion", 0x58000}},
                                     0x4C000};
  auto linked = vez_elf::link(objects, options);
  if (!linked) return 0;
  for (const auto& segment : linked->segments) {
    if (segment.offset > linked->image.size() || linked->image.size() - segment.offset < segment.size ||
        segment.address < 0x4C018 || segment.address + segment.size > 0x80000) {
      std::abort();
    }
  }
  auto entry = linked->symbols.find(options.entry);
  if (entry == linked->symbols.end() || entry->second != linked->entry) std::abort();
  return 0;
}
