// Read access to one ELF object held in memory: section headers, the symbol table, the
// relocations that apply to each section and each section's bytes. Shared by the object check
// and the linker, which need the same facts. Everything is decoded by `parse`, so a reader is
// immutable afterwards and may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vez_elf/elf_error.hpp"

namespace vez_elf {

struct ElfSection {
  std::optional<std::string> name;  // absent when it cannot be read
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t addralign = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
};

struct ElfSymbol {
  std::optional<std::string> name;  // absent when it cannot be read
  std::uint64_t value = 0;
  std::uint8_t bind = 0;
  std::uint8_t type = 0;
  // The raw section index, and the section it names (0 when it names none): an index from 1 to
  // 0xFEFF, or the entry of the extended index table for SHN_XINDEX.
  std::uint32_t shndx = 0;
  std::uint32_t section = 0;

  bool is_undefined() const { return shndx == 0; }
  bool is_global() const;
  // SHN_ABS and not a file symbol.
  bool is_absolute() const;
  // Has a section index that is not SHN_UNDEF nor reserved, and is a function, an object, or an
  // untyped symbol other than a local "$" mapping marker.
  bool is_definition() const;
};

struct ElfRelocation {
  std::uint64_t offset = 0;
  std::uint32_t symbol = 0;
  std::uint32_t type = 0;
  std::int64_t addend = 0;  // 0 for SHT_REL entries: the field's content is not an addend
};

class ElfReader {
 public:
  static std::expected<ElfReader, ElfError> parse(std::span<const std::uint8_t> bytes);

  ElfReader(ElfReader&&) noexcept;
  ElfReader& operator=(ElfReader&&) noexcept;
  ~ElfReader();

  // Every section header, the null section at index 0 included.
  const std::vector<ElfSection>& sections() const { return sections_; }
  // Every entry of the symbol table, the null symbol at index 0 included; empty without one.
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  std::expected<const ElfSymbol*, ElfError> symbol(std::uint64_t index) const;
  std::expected<const ElfSection*, ElfError> section(std::uint64_t index) const;

  // The entries of every SHT_REL or SHT_RELA section that applies to `section` (its sh_info)
  // against the symbol table (its sh_link), tables in header order, entries in table order.
  std::expected<std::span<const ElfRelocation>, ElfError> relocations(std::uint32_t section) const;
  bool has_relocations(std::uint32_t section) const;

  // A section's stored bytes (empty for SHT_NOBITS).
  std::expected<std::span<const std::uint8_t>, ElfError> section_data(std::uint32_t section) const;

 private:
  struct Handle;
  explicit ElfReader(std::unique_ptr<Handle> handle);
  std::expected<std::vector<ElfRelocation>, ElfError> decode_relocations(std::uint32_t section) const;
  std::expected<std::span<const std::uint8_t>, ElfError> decode_section_data(std::uint32_t section) const;

  std::unique_ptr<Handle> handle_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::uint32_t symbol_table_ = 0;
  // For each section, the relocation sections that apply to it, in header order.
  std::vector<std::vector<std::uint32_t>> relocation_sections_;
  // Decoded once by `parse`, per section.
  std::vector<std::expected<std::vector<ElfRelocation>, ElfError>> relocations_;
  std::vector<std::expected<std::span<const std::uint8_t>, ElfError>> section_data_;
};

}  // namespace vez_elf
