/*
 * Checks the identification bytes and the machine number itself, then lets ElfReader parse the
 * object and gathers names and relocation types from its sections and symbols. The first failure
 * is returned at once, so a caller gets a whole summary or an error. Symbols and types are sorted
 * last, which keeps table order out of comparisons.
 */
#include "vez_elf/object_summary.hpp"

#include <elf.h>

#include <algorithm>

#include "vez_base/format.hpp"
#include "vez_elf/elf_reader.hpp"

namespace vez_elf {

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  // The size test must come first: bytes up to index 19 are read here and below, before the reader
  // has checked anything.
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  const unsigned machine = bytes[18] | (unsigned{bytes[19]} << 8);
  if (machine != 0xF8) {
    return std::unexpected(ElfError::link(vez_base::format("ELF machine 0x{:x} is not VEZ", machine)));
  }
  auto reader = ElfReader::parse(bytes);
  if (!reader) return std::unexpected(reader.error());

  ObjectSummary summary;
  summary.architecture = "VEZ";
  const auto& sections = reader->sections();
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].name) summary.sections.push_back(*sections[i].name);
  }
  const auto& symbols = reader->symbols();
  for (std::size_t i = 1; i < symbols.size(); ++i) {
    const ElfSymbol& symbol = symbols[i];
    if (!symbol.name || symbol.name->empty() || symbol.type == STT_FILE) continue;
    // A symbol that is neither undefined nor a definition lands in no list.
    if (symbol.is_undefined()) {
      summary.undefined.push_back(*symbol.name);
    } else if (symbol.is_definition()) {
      summary.defined.push_back(*symbol.name);
    }
  }
  for (std::size_t i = 1; i < sections.size(); ++i) {
    auto relocations = reader->relocations(static_cast<std::uint32_t>(i));
    if (!relocations) return std::unexpected(relocations.error());
    for (const ElfRelocation& r : *relocations) summary.relocation_types.push_back(r.type);
  }
  std::stable_sort(summary.defined.begin(), summary.defined.end());
  std::stable_sort(summary.undefined.begin(), summary.undefined.end());
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  // unique drops only neighbouring repeats, so the sort must come before it: 8, 3, 8 becomes 3, 8,
  // 8 and then 3, 8.
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());
  return summary;
}

}  // namespace vez_elf
