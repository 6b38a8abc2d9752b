// Links arbitrary bytes as a device object into a tile's executable regions, alone and after a
// well-formed runtime object whose symbols it can use, clash with or leave undefined: no crash,
// and a linked image is consistent with its segments, symbols and entry.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vez_elf/link.hpp"
#include "vez_elf/test_object.hpp"

namespace {

std::vector<std::uint8_t> runtime_object() {
  vez_elf::testing::TestObject o;
  auto complete = o.add_code(".text.corvane_static_complete", 8);
  auto helper = o.add_code(".text.helper", 8, 8);
  auto bss = o.add_section({".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 4, {}, 16});
  o.define("corvane_static_complete", complete);
  auto helper_symbol = o.define("helper", helper, 0, STB_LOCAL);
  auto state = o.define("state", bss, 0, STB_GLOBAL, STT_OBJECT);
  o.relocate({complete, 0, helper_symbol, 8});
  o.relocate({complete, 4, o.undefined("corvane_static_completion"), 4});
  o.relocate({helper, 0, o.undefined("kernel_entry"), 3});
  o.relocate({helper, 4, state, 9, 4});
  return o.bytes();
}

void check(const std::expected<vez_elf::LinkedImage, vez_elf::ElfError>& linked, const vez_elf::LinkOptions& options) {
  if (!linked) return;
  for (const auto& segment : linked->segments) {
    if (segment.offset > linked->image.size() || linked->image.size() - segment.offset < segment.size ||
        segment.address < 0x4C018 || segment.address + segment.size > 0x80000) {
      std::abort();
    }
  }
  auto entry = linked->symbols.find(options.entry);
  if (entry == linked->symbols.end() || entry->second != linked->entry) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> runtime = runtime_object();
  const std::vector<std::uint8_t> input(data, data + size);
  const vez_elf::LinkOptions options{{{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                                     "corvane_static_start",
                                     {"corvane_static_complete"},
                                     {{"corvane_static_program", 0x60000}, {"corvane_static_completion", 0x58000}},
                                     0x4C000};
  check(vez_elf::link(std::vector<std::vector<std::uint8_t>>{input}, options), options);
  check(vez_elf::link(std::vector<std::vector<std::uint8_t>>{runtime, input}, options), options);
  return 0;
}
