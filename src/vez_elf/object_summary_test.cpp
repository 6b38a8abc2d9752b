/*
 * Runs inspect_object on objects that TestObject builds in memory: one that fills all the lists of
 * the summary, and a table of foreign or cut inputs that must be refused. error_text turns either
 * outcome into a string, which serves both the failure messages and the prefix comparison in the
 * table.
 */
#include "vez_elf/object_summary.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_elf/test_object.hpp"

namespace vez_elf {
namespace {

using testing::TestObject;

std::string error_text(const std::expected<ObjectSummary, ElfError>& result) {
  return result ? std::string("inspected") : vez_base::to_display(result.error());
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocations) {
  TestObject o;
  auto text = o.add_code(".text", 8);
  auto data = o.add_section({".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 4, {0, 0, 0, 0}, 0});
  o.add_symbol({"kernel.S", 0, STB_LOCAL, STT_FILE, SHN_ABS});
  o.add_symbol({"$x", 0, STB_LOCAL, STT_NOTYPE, text});    // a mapping marker, not a definition
  o.add_symbol({"$global", 0, STB_GLOBAL, STT_NOTYPE, text});
  o.add_symbol({"", 0, STB_LOCAL, STT_SECTION, text});
  o.add_symbol({"section_symbol", 0, STB_LOCAL, STT_SECTION, text});
  // An absolute symbol, expected in neither the defined nor the undefined list.
  o.add_symbol({"fixed", 4, STB_GLOBAL, STT_NOTYPE, SHN_ABS});
  o.define("zeta", text);
  o.define("Alpha", data, 0, STB_GLOBAL, STT_OBJECT);
  o.define("zeta", data);  // equal names stay
  auto far = o.undefined("corvane_static_program");
  o.undefined("beta");
  o.relocate({text, 0, far, 8});
  o.relocate({text, 4, far, 3});
  // Without an addend this entry goes to a separate .rel.data table, so both table kinds are read.
  o.relocate({data, 0, far, 8, 0, /*rela=*/false});
  auto summary = inspect_object(o.bytes());
  ASSERT_TRUE(summary) << error_text(summary);
  EXPECT_EQ(summary->architecture, "VEZ");
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".text", ".data", ".symtab", ".strtab", ".rela.text",
                                                         ".rel.data", ".shstrtab"}));
  // Byte order puts '$' (0x24) before 'A' (0x41) before 'z' (0x7A).
  EXPECT_EQ(summary->defined, (std::vector<std::string>{"$global", "Alpha", "zeta", "zeta"}));
  EXPECT_EQ(summary->undefined, (std::vector<std::string>{"beta", "corvane_static_program"}));
  // Types 8, 3 and 8 were added across two tables.
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 8}));
}

TEST(InspectObject, RefusesWhatIsNotAVezObject) {
  TestObject base;
  base.define("k", base.add_code(".text", 4));
  auto valid = base.bytes();
  TestObject wide = base;
  wide.elf64 = true;
  TestObject big = base;
  big.big_endian = true;
  TestObject arm = base;
  arm.machine = 0x28;
  auto cut_headers = valid;
  // An ELF32 section header takes 40 bytes and the header table ends the file, so this cuts the
  // last header in half.
  cut_headers.resize(valid.size() - 20);  // the section headers run past the end
  // 19 bytes stop at the size test; 20 bytes still hold the right machine number, so that error
  // comes from the reader and has its prefix.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {std::vector<std::uint8_t>(valid.begin(), valid.begin() + 19), "link error: kernel object is not little-endian ELF32"},
      {{}, "link error: kernel object is not little-endian ELF32"},
      {wide.bytes(), "link error: kernel object is not little-endian ELF32"},
      {big.bytes(), "link error: kernel object is not little-endian ELF32"},
      {arm.bytes(), "link error: ELF machine 0x28 is not VEZ"},
      {std::vector<std::uint8_t>(valid.begin(), valid.begin() + 20), "object error: "},
      {cut_headers, "object error: "},
  };
  for (const auto& [bytes, error] : cases) {
    auto result = inspect_object(bytes);
    EXPECT_TRUE(error_text(result).starts_with(error)) << error_text(result) << " for " << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace vez_elf
