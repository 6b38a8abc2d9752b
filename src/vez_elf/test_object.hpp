// Test-only: writes small relocatable ELF objects (32- or 64-bit, little-endian) from a
// description, including malformed ones that no assembler would emit.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vez_elf::testing {

struct TestSection {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint64_t flags = SHF_ALLOC | SHF_EXECINSTR;
  std::uint64_t align = 4;
  // For SHT_NOBITS these bytes are not written to the file.
  std::vector<std::uint8_t> data;
  // sh_size when it differs from the data's length (SHT_NOBITS, or a lie).
  std::uint64_t size = 0;
};

struct TestSymbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint8_t bind = STB_GLOBAL;
  std::uint8_t type = STT_FUNC;
  // The default 0 is SHN_UNDEF, which makes the symbol undefined.
  std::uint16_t shndx = 0;  // a section number as returned by add_section, or SHN_*
};

struct TestRelocation {
  // Must be a number returned by add_section; an entry for another section is left out of the
  // file.
  std::uint32_t section;  // the section it patches
  std::uint64_t offset;
  std::uint32_t symbol;  // as returned by add_symbol; 0 for the null symbol
  std::uint32_t type;
  std::int64_t addend = 0;
  bool rela = true;
};

// Collects sections, symbols and relocations, and writes nothing until bytes() lays out the file.
// Numbers returned by the add methods go into later symbols and relocations, so sections come
// first, then symbols, then relocations. bytes() changes no member, so an object can be copied,
// altered in one field and written again.
class TestObject {
 public:
  std::uint16_t machine = 0xF8;
  bool elf64 = false;
  bool big_endian = false;

  std::uint16_t add_section(TestSection section) {
    sections_.push_back(std::move(section));
    // The size after the push is the section's number, because header 0 is the null section: the
    // first section added gets 1.
    return static_cast<std::uint16_t>(sections_.size());
  }
  // Section of `size` bytes of code (0x11 bytes), aligned to `align`.
  std::uint16_t add_code(std::string name, std::size_t size, std::uint64_t align = 4) {
    return add_section(TestSection{std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, align,
                                   std::vector<std::uint8_t>(size, 0x11), 0});
  }
  std::uint32_t add_symbol(TestSymbol symbol) {
    symbols_.push_back(std::move(symbol));
    // Counts from 1 in the same way, as entry 0 is the null symbol.
    return static_cast<std::uint32_t>(symbols_.size());
  }
  std::uint32_t define(std::string name, std::uint16_t section, std::uint64_t value = 0,
                       std::uint8_t bind = STB_GLOBAL, std::uint8_t type = STT_FUNC) {
    return add_symbol(TestSymbol{std::move(name), value, bind, type, section});
  }
  std::uint32_t undefined(std::string name) { return add_symbol(TestSymbol{std::move(name), 0, STB_GLOBAL, STT_NOTYPE, 0}); }
  void relocate(TestRelocation relocation) { relocations_.push_back(relocation); }

  // Lays out the file as ELF header, section data, symbol table, string table, relocation tables,
  // section names and, last, the section header table. Offsets are recorded as the parts are
  // appended, so the header that points to them is built at the end.
  std::vector<std::uint8_t> bytes() const {
    const std::size_t ehsize = elf64 ? 64 : 52, shentsize = elf64 ? 64 : 40, symsize = elf64 ? 24 : 16,
                      relasize = elf64 ? 24 : 12, relsize = elf64 ? 16 : 8;
    // Reserves room for the ELF header, which is copied over these zeros once the table offset and
    // the section count are known.
    std::vector<std::uint8_t> out(ehsize, 0);
    // Both tables start with a zero byte, so offset 0 is the empty name used by the null entries.
    std::string shstrtab(1, '\0'), strtab(1, '\0');
    // Holds fields at their ELF64 width; for ELF32 only the low four bytes are written.
    struct Header {
      std::uint32_t name, type;
      std::uint64_t flags, offset, size;
      std::uint32_t link, info;
      std::uint64_t align, entsize;
    };
    std::vector<Header> headers(1, Header{});
    auto name_of = [&](const std::string& name) {
      auto at = static_cast<std::uint32_t>(shstrtab.size());
      shstrtab += name;
      shstrtab += '\0';
      return at;
    };
    // Pads with zeros to a multiple of `align` and returns the offset after the padding: at size
    // 61 with align 8 the data starts at 64.
    auto append = [&](const void* data, std::size_t size, std::uint64_t align) {
      while (align > 1 && out.size() % align != 0) out.push_back(0);
      std::uint64_t at = out.size();
      const auto* p = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), p, p + size);
      return at;
    };
    for (const TestSection& s : sections_) {
      // Data goes in without padding; the requested alignment is only stated in the header. A
      // SHT_NOBITS section adds no bytes and takes the current end as its offset.
      std::uint64_t at = s.type == SHT_NOBITS ? out.size() : append(s.data.data(), s.data.size(), 1);
      // A nonzero size overrides the data's length, so 4 bytes of data can claim to be 100. For
      // SHT_NOBITS it counts even when 0.
      std::uint64_t size = s.size != 0 || s.type == SHT_NOBITS ? s.size : s.data.size();
      headers.push_back(Header{name_of(s.name), s.type, s.flags, at, size, 0, 0, s.align, 0});
    }
    // Symbol table: the null symbol, then the given ones in order.
    std::vector<std::uint8_t> symtab(symsize, 0);
    std::uint32_t first_global = 1;
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      const TestSymbol& sym = symbols_[i];
      auto name = static_cast<std::uint32_t>(strtab.size());
      strtab += sym.name;
      strtab += '\0';
      // Moves on only while the locals are unbroken from the start. After two locals it is 3, and
      // a local that follows a global leaves it there.
      if (sym.bind == STB_LOCAL && first_global == i + 1) first_global = static_cast<std::uint32_t>(i + 2);
      const std::uint8_t info = static_cast<std::uint8_t>((sym.bind << 4) | sym.type);
      if (elf64) {
        // ELF64 puts the info and section fields before the value, ELF32 after it, hence two
        // orders. The symbol size is written as 0 in both.
        put(symtab, name, 4), put(symtab, info, 1), put(symtab, 0, 1), put(symtab, sym.shndx, 2);
        put(symtab, sym.value, 8), put(symtab, 0, 8);
      } else {
        put(symtab, name, 4), put(symtab, sym.value, 4), put(symtab, 0, 4), put(symtab, info, 1);
        put(symtab, 0, 1), put(symtab, sym.shndx, 2);
      }
    }
    // Taken before the push, so it is the symbol table's own index. The string table has to follow
    // directly, as the link field is this index plus 1.
    const auto symtab_index = static_cast<std::uint32_t>(headers.size());
    headers.push_back(Header{name_of(".symtab"), SHT_SYMTAB, 0, append(symtab.data(), symtab.size(), 8),
                             symtab.size(), symtab_index + 1, first_global, 8, symsize});
    headers.push_back(Header{name_of(".strtab"), SHT_STRTAB, 0, append(strtab.data(), strtab.size(), 1),
                             strtab.size(), 0, 0, 1, 0});
    for (std::uint32_t target = 1; target <= sections_.size(); ++target) {
      // A section with both kinds of entries gets two tables, .rela before .rel.
      for (bool rela : {true, false}) {
        std::vector<std::uint8_t> table;
        for (const TestRelocation& r : relocations_) {
          if (r.section != target || r.rela != rela) continue;
          if (elf64) {
            // The symbol number sits above the type: in the upper 32 bits for ELF64, above the low
            // 8 bits for ELF32, where a larger type is cut to one byte.
            put(table, r.offset, 8), put(table, (std::uint64_t{r.symbol} << 32) | r.type, 8);
            if (rela) put(table, static_cast<std::uint64_t>(r.addend), 8);
          } else {
            put(table, r.offset, 4), put(table, (r.symbol << 8) | (r.type & 0xFF), 4);
            if (rela) put(table, static_cast<std::uint64_t>(r.addend), 4);
          }
        }
        // Without entries there is no header, so section numbers depend on which tables exist.
        if (table.empty()) continue;
        headers.push_back(Header{name_of((rela ? ".rela" : ".rel") + sections_[target - 1].name),
                                 static_cast<std::uint32_t>(rela ? SHT_RELA : SHT_REL), 0,
                                 append(table.data(), table.size(), 8), table.size(), symtab_index, target, 8,
                                 rela ? relasize : relsize});
      }
    }
    const auto shstrndx = static_cast<std::uint16_t>(headers.size());
    // Pushed with zeros first: its own name must be in the table before the table is written, and
    // offset and size are known only then.
    headers.push_back(Header{0, SHT_STRTAB, 0, 0, 0, 0, 0, 1, 0});
    headers.back().name = name_of(".shstrtab");
    headers.back().offset = append(shstrtab.data(), shstrtab.size(), 1);
    headers.back().size = shstrtab.size();

    while (out.size() % 8 != 0) out.push_back(0);
    const std::uint64_t shoff = out.size();
    for (const Header& h : headers) {
      if (elf64) {
        put(out, h.name, 4), put(out, h.type, 4), put(out, h.flags, 8), put(out, 0, 8), put(out, h.offset, 8);
        put(out, h.size, 8), put(out, h.link, 4), put(out, h.info, 4), put(out, h.align, 8), put(out, h.entsize, 8);
      } else {
        put(out, h.name, 4), put(out, h.type, 4), put(out, h.flags, 4), put(out, 0, 4), put(out, h.offset, 4);
        put(out, h.size, 4), put(out, h.link, 4), put(out, h.info, 4), put(out, h.align, 4), put(out, h.entsize, 4);
      }
    }
    // The ELF header.
    std::vector<std::uint8_t> eh;
    // The nine bytes not listed are zero.
    const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(elf64 ? 2 : 1),
                                    static_cast<std::uint8_t>(big_endian ? 2 : 1), 1};
    eh.insert(eh.end(), ident, ident + 16);
    put(eh, ET_REL, 2), put(eh, machine, 2), put(eh, 1, 4);
    if (elf64) {
      put(eh, 0, 8), put(eh, 0, 8), put(eh, shoff, 8);
    } else {
      put(eh, 0, 4), put(eh, 0, 4), put(eh, shoff, 4);
    }
    put(eh, 0, 4), put(eh, ehsize, 2), put(eh, 0, 2), put(eh, 0, 2), put(eh, shentsize, 2);
    put(eh, headers.size(), 2), put(eh, shstrndx, 2);
    // The fields put above add up to 52 bytes for ELF32 and 64 for ELF64, just the room reserved.
    std::memcpy(out.data(), eh.data(), eh.size());
    if (big_endian) swap_header(out);
    return out;
  }

 private:
  static void put(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    // Writes the low `width` bytes, lowest first, and drops the rest. A negative addend converted
    // to unsigned keeps its two's complement form: -4 in four bytes is FC FF FF FF.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // Enough of a big-endian file for the class and data checks: only the header's machine field is
  // swapped, the rest stays as written.
  static void swap_header(std::vector<std::uint8_t>& out) { std::swap(out[18], out[19]); }

  std::vector<TestSection> sections_;
  std::vector<TestSymbol> symbols_;
  std::vector<TestRelocation> relocations_;
};

}  // namespace vez_elf::testing
