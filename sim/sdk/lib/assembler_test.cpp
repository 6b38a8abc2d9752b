/*
 * Drives the assembler from source strings and checks both its successes and its exact error
 * messages. The layout and model-call tests go through `build`, which assembles, writes the module
 * as ELF and reads it back, so the expectations cover all three steps as one. The other tests look
 * at the assembled module or its error directly. `word` and `relocs` turn a section that was read
 * back into plain values that the matchers can compare.
 */
#include "sim/sdk/lib/assembler.hpp"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim/sdk/lib/elf_writer.hpp"
#include "sim/sdk/lib/object_reader.hpp"

namespace vez_sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each stage reports its own error message, so a failing test shows whether assembling, writing or
// reading broke. Sources without line markers are reported as `t.S`.
ObjectDescription build(std::string_view source, const std::vector<std::string>& defines = {}) {
  auto module = assemble(source, "t.S", defines);
  EXPECT_TRUE(module) << module.error().message;
  auto bytes = write_relocatable(*module);
  EXPECT_TRUE(bytes) << bytes.error().message;
  auto object = read_object(*bytes);
  EXPECT_TRUE(object) << object.error().message;
  return *object;
}

// Reads a little-endian word. The top byte is widened to unsigned first, because a byte promotes
// to int and a value of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t word(const ObjectSection& s, std::size_t at) {
  return s.bytes[at] | s.bytes[at + 1] << 8 | s.bytes[at + 2] << 16 | static_cast<std::uint32_t>(s.bytes[at + 3]) << 24;
}

// A relocation flattened for comparison. When it goes through a section symbol, `symbol` is empty
// and `section_symbol` names the section; otherwise it is the other way round.
struct Reloc {
  std::uint32_t offset, type;
  std::string symbol, section_symbol;
  std::int32_t addend;
  friend bool operator==(const Reloc&, const Reloc&) = default;
};

std::vector<Reloc> relocs(const ObjectSection& s) {
  std::vector<Reloc> out;
  for (const auto& r : s.relocations) out.push_back({r.offset, r.type, r.symbol, r.section_symbol, r.addend});
  return out;
}

// The offsets expected below follow from the source: five words for two `setzi` and two `call`,
// then the first of the two words `jump` takes, so `after` stands at 24. In the data section the
// two bytes and two halves end at 6, alignment moves `far` to 8, and its eight bytes put
// `local_byte` at 16.
TEST(Assembler, WritesSectionsSymbolsAndRelocationsOfEveryOperandKind) {
  const auto object = build(R"(
    .section .text.entry, "ax", @progbits
    .globl entry
    .type entry, @function
    .p2align 3
entry:
    setzi r11, stack + 0x600
    setzi m2, 0x58004
    call helper
    call 0x4C010
    jump program
after:
    .insn 9, 0xFFFFFFFF, target + 8
    .word after, table + 4
    .section .data.table, "aw"
    .globl table
table:
    .byte 1, local_byte
    .half 0xBEEF, helper
    .p2align 2
    .quad far
local_byte:
    .bss
    .space 24
)");
  EXPECT_EQ(object.machine, 0xF8);
  EXPECT_EQ(object.type, ET_REL);
  const auto* text = object.section(".text.entry");
  const auto* data = object.section(".data.table");
  const auto* bss = object.section(".bss");
  ASSERT_TRUE(text && data && bss);
  EXPECT_EQ(text->type, SHT_PROGBITS);
  EXPECT_EQ(text->flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(text->alignment, 8u);
  EXPECT_EQ(data->flags, SHF_ALLOC | SHF_WRITE);
  EXPECT_EQ(bss->type, SHT_NOBITS);
  EXPECT_EQ(bss->size, 24u);

  // Constants are encoded in place; symbols leave the base word for the linker.
  EXPECT_EQ(word(*text, 0), 0x19B00000u);
  // The register number sits in bits 20 to 23 and the value in the low 20 bits: register 2 with
  // 0x58004 gives 0x19200000 | 0x58004. A call holds its target divided by four, as the 0x4C010
  // case shows.
  EXPECT_EQ(word(*text, 4), 0x19258004u);
  EXPECT_EQ(word(*text, 8), 0x18A00000u);
  EXPECT_EQ(word(*text, 12), 0x18A00000u | (0x4C010 >> 2));
  EXPECT_EQ(word(*text, 16), 0x19000000u);
  EXPECT_EQ(word(*text, 20), 0x43000000u);
  EXPECT_EQ(word(*text, 24), 0xFFFFFFFFu);
  EXPECT_EQ(text->size, 36u);
  // A label that is not global is addressed through its section symbol, never by its own name.
  EXPECT_THAT(relocs(*text), ElementsAre(Reloc{0, 3, "stack", "", 0x600}, Reloc{8, 8, "helper", "", 0},
                                         Reloc{16, 3, "program", "", 0}, Reloc{24, 9, "target", "", 8},
                                         Reloc{28, 4, "", ".text.entry", 24}, Reloc{32, 4, "table", "", 4}));
  // `local_byte` is defined after its use, so its offset 16 can only be filled in once the section
  // has been read.
  EXPECT_THAT(relocs(*data), ElementsAre(Reloc{1, 1, "", ".data.table", 16}, Reloc{4, 2, "helper", "", 0},
                                         Reloc{8, 5, "far", "", 0}));
  EXPECT_EQ(data->bytes[0], 1);
  EXPECT_EQ(data->bytes[2] | data->bytes[3] << 8, 0xBEEF);

  std::vector<std::string> named;
  for (const auto& s : object.symbols) {
    if (s.type == STT_SECTION) {
      EXPECT_EQ(s.binding, STB_LOCAL);
      continue;
    }
    EXPECT_EQ(s.binding, STB_GLOBAL) << s.name;
    named.push_back(s.name + (s.section == SHN_UNDEF ? " undefined" : ""));
  }
  // Defined globals come first in label order, then undefined names in the order relocations first
  // mention them. `helper` is used in both sections but appears once, and the local labels `after`
  // and `local_byte` do not appear.
  EXPECT_THAT(named, ElementsAre("entry", "table", "stack undefined", "helper undefined", "program undefined",
                                 "target undefined", "far undefined"));
  // The three section symbols take indices 0 to 2, so `entry` is at 3. Its size is the whole 36
  // bytes because `after` is not global and does not end it.
  EXPECT_EQ(object.symbols[3].type, STT_FUNC);
  EXPECT_EQ(object.symbols[3].size, 36u);
}

TEST(Assembler, InsnTakesEveryRelocationTypeWhoseFieldLiesInOneWord) {
  // Types 0 and 18 lie just outside the accepted values and must be refused too. The base word has
  // four different bytes, so a wrong byte order would show.
  for (std::uint32_t type = 0; type <= 18; ++type) {
    auto module = assemble(fmt::format(".insn {}, 0x12345678, s + 4", type), "t.S", {});
    const bool word_field = type == 1 || type == 2 || type == 3 || (type >= 6 && type <= 9) || (type >= 14 && type <= 17);
    ASSERT_EQ(module.has_value(), word_field) << type;
    if (!word_field) continue;
    EXPECT_EQ(module->sections[0].relocations, (std::vector<AsmRelocation>{{0, type, "s", 4}})) << type;
    EXPECT_EQ(module->sections[0].bytes, (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12})) << type;
  }
}

TEST(Assembler, ModelCallCarriesParametersDefinesAndRelocatedAddresses) {
  const auto object = build(R"(
    .globl kernel
kernel:
    .model gemm_f16, 1, 64, seed + 8
    .globl next
next:
    .model complete
)",
                            {"ROWS=64", "FLAG"});
  const auto* text = object.section(".text");
  ASSERT_TRUE(text);
  const auto& kernel = object.symbols[1];
  ASSERT_EQ(kernel.name, "kernel");
  auto model = object.model_at(kernel);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model, "gemm_f16");
  // The third parameter reads as 0 because its value is a symbol: the word stays empty and the
  // relocation checked below carries `seed + 8`.
  EXPECT_THAT(model->parameters, ElementsAre(1u, 64u, 0u));
  EXPECT_THAT(model->defines, ElementsAre("ROWS=64", "FLAG"));
  EXPECT_THAT(relocs(*text), ElementsAre(Reloc{model_call_parameter_offset(2), 4, "seed", "", 8}));
  const auto decoded = decode_model_call(text->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(object.symbols[2].name, "next");
  // Decoding starts at the section's first byte and yields the first body only, so its size must
  // be exactly where `next` begins.
  EXPECT_EQ(object.symbols[2].value, decoded->size);
  EXPECT_EQ(object.model_at(object.symbols[2])->model, "complete");
}

TEST(Assembler, ReportsTheSourceLineThroughPreprocessorMarkers) {
  auto module = assemble("# 1 \"k.S\"\n\n# 7 \"k.S\"\n  .word 1\n  bogus r1\n", "ignored", {});
  ASSERT_FALSE(module);
  EXPECT_EQ(module.error().message, "k.S:8: unknown instruction bogus");
}

TEST(Assembler, RejectsMalformedStatements) {
  struct Case {
    std::string source, message;
  };
  // Messages are compared whole, position included. Several cases sit on a boundary: 0x100000 is
  // the first value past 20 bits, 0x200000 the first call target out of range, and `.space
  // 0x9C000` fills the section exactly, so only the byte after it fails. The unaligned call is at
  // 5 because `.word` after one byte does not align itself.
  const std::vector<Case> cases = {
      {"x:\nx:", "t.S:2: symbol x is defined twice"},
      {".frobnicate 1", "t.S:1: unknown directive .frobnicate"},
      {"setzi r16, 1", "t.S:1: r16 is not a register r0 to r15"},
      {"setzi r1, 0x100000", "t.S:1: setzi value 1048576 does not fit 20 bits"},
      {"call 0x4C012", "t.S:1: call target 311314 is not word-aligned below 0x200000"},
      {"call 0x200000", "t.S:1: call target 2097152 is not word-aligned below 0x200000"},
      {".byte 256", "t.S:1: value 256 does not fit 8 bits"},
      {".word a + b", "t.S:1: expression a + b names more than one symbol"},
      {".word 4 - a", "t.S:1: expression 4 - a subtracts a symbol"},
      {".word a - 8", "t.S:1: address a - 8 is negative"},
      {".word 1 +", "t.S:1: expression 1 + ends with an operator"},
      {".word 12z", "t.S:1: bad number 12z"},
      {".word", "t.S:1: .word takes 1 to 4096 operands"},
      {".insn 4, 0, a", "t.S:1: relocation type 4 has no field inside one word"},
      {".insn 8, 0, 16", "t.S:1: a relocated field needs a symbol"},
      {".byte 1\n.word 0\ncall f", "t.S:3: instruction at unaligned offset 5"},
      {".bss\n.word 1", "t.S:2: section .bss holds no data"},
      {".p2align 17", "t.S:1: alignment 2^17 is too large"},
      {".balign 12", "t.S:1: alignment 12 is not a power of two up to 65536"},
      {".section .x, \"q\"", "t.S:1: unknown section flag 'q'"},
      {".section .x, ax", "t.S:1: section flags ax are not quoted"},
      {".section .x, \"a\", @note", "t.S:1: unknown section type @note"},
      {".type f, @function", "t.S:1: .type names f, which is never defined"},
      {".model 9lives", "t.S:1: 9lives is not a model name"},
      {".globl 1x", "t.S:1: 1x is not a symbol name"},
      {".space 0x9C000\n.byte 1", "t.S:2: section .text is larger than tile memory"},
      {".space 0x9C001", "t.S:1: section .text is larger than tile memory"},
  };
  for (const auto& c : cases) {
    auto module = assemble(c.source, "t.S", {});
    ASSERT_FALSE(module) << c.source;
    EXPECT_EQ(module.error().message, c.message) << c.source;
    EXPECT_EQ(module.error().kind, SdkError::Kind::Syntax);
  }
}

TEST(Assembler, SeparatesStatementsAtSemicolonsOutsideQuotes) {
  // The label shares its statement with `.word 7`, and the two words land in `.t`, which is the
  // first section because nothing was emitted before it.
  auto module = assemble(".section .t, \"a\"; .globl f; f: .word 7; .word 8", "t.S", {});
  ASSERT_TRUE(module) << module.error().message;
  EXPECT_EQ(module->sections[0].bytes.size(), 8u);
  EXPECT_TRUE(module->labels.contains("f"));
  // A quoted ';' stays part of its operand.
  auto quoted = assemble(".section .t, \"a;x\"", "t.S", {});
  // `a` is a valid flag, so the first complaint must be about the semicolon. Splitting inside the
  // quotes would have left an unterminated operand and another message.
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message, "t.S:1: unknown section flag ';'");
}

}  // namespace
}  // namespace vez_sim
