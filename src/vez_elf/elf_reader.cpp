/*
 * Reads an ELF object from memory with libelf into plain section, symbol and relocation records.
 * `parse` does the work in a fixed order: it checks the header, lists the sections, links
 * relocation sections to their targets, reads the symbols, then decodes relocations and section
 * bytes. The public accessors afterwards look up those stored results and make no libelf calls.
 * Byte spans handed out point into memory held by the handle, so they must not outlive the reader.
 */
#include "vez_elf/elf_reader.hpp"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "vez_base/format.hpp"

namespace vez_elf {
namespace {

ElfError reader_error(int code) {
  const char* text = elf_errmsg(code);
  return ElfError::object(text != nullptr ? text : "unknown ELF reader error");
}

// `elf_errno` returns the pending error and clears it, so a second call would no longer find it.
ElfError reader_error() { return reader_error(elf_errno()); }

// A section's data; a section with no bytes may come back as no data at all, which is no error.
std::expected<const Elf_Data*, ElfError> data_of(Elf* elf, std::size_t index, bool raw) {
  // Clears any error left by earlier calls; otherwise the check below could blame this section for
  // it.
  elf_errno();
  Elf_Scn* scn = elf_getscn(elf, index);
  if (scn == nullptr) return std::unexpected(reader_error());
  // Raw data keeps the bytes as they are in the file, while `elf_getdata` converts them to the
  // host's representation for the typed readers.
  Elf_Data* data = raw ? elf_rawdata(scn, nullptr) : elf_getdata(scn, nullptr);
  if (data == nullptr) {
    if (int code = elf_errno(); code != 0) return std::unexpected(reader_error(code));
    // Static, so the returned pointer stays valid. Its size is 0, and callers that divide it by
    // the entry size get no entries.
    static const Elf_Data empty{};
    return &empty;
  }
  return data;
}

// libelf requires `elf_version` before any other use, and `call_once` lets several threads parse
// at the same time.
void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

}  // namespace

bool ElfSymbol::is_global() const { return bind != STB_LOCAL; }

// File-name symbols also carry `SHN_ABS`, but they have no meaningful address.
bool ElfSymbol::is_absolute() const { return shndx == SHN_ABS && type != STT_FILE; }

bool ElfSymbol::is_definition() const {
  // Reserved indexes such as `SHN_ABS` and `SHN_COMMON` aren't definitions in a section. 0xFFFF is
  // let through, because `SHN_XINDEX` means the real section number is stored elsewhere.
  if (shndx == SHN_UNDEF || (shndx >= 0xFF00 && shndx <= 0xFFFE)) return false;
  if (type == STT_FUNC || type == STT_OBJECT) return true;
  if (type != STT_NOTYPE) return false;
  // A local untyped name such as `$x` marks a place in the code and defines nothing. A global
  // symbol with such a name still counts as a definition.
  const bool marker = bind == STB_LOCAL && name && !name->empty() && (*name)[0] == '$';
  return !marker;
}

// The reader works on its own copy: libelf may convert data in place, and the copy keeps the
// bytes alive as long as the handle.
struct ElfReader::Handle {
  std::vector<char> bytes;
  Elf* elf = nullptr;
  // The body runs before the members are destroyed, so libelf lets go of the buffer while `bytes`
  // still exists.
  ~Handle() {
    if (elf != nullptr) elf_end(elf);
  }
};

ElfReader::ElfReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Moving passes on the heap-allocated handle without moving its contents, so spans already handed
// out stay valid.
ElfReader::ElfReader(ElfReader&&) noexcept = default;
ElfReader& ElfReader::operator=(ElfReader&&) noexcept = default;
// Defined here because destroying the `unique_ptr` needs the complete `Handle` type.
ElfReader::~ElfReader() = default;

std::expected<ElfReader, ElfError> ElfReader::parse(std::span<const std::uint8_t> bytes) {
  init_libelf();
  auto handle = std::make_unique<Handle>();
  handle->bytes.assign(bytes.begin(), bytes.end());
  if (handle->bytes.empty()) return std::unexpected(ElfError::object("empty file"));
  handle->elf = elf_memory(handle->bytes.data(), handle->bytes.size());
  if (handle->elf == nullptr) return std::unexpected(reader_error());
  Elf* elf = handle->elf;
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(ElfError::object("not an ELF file"));
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return std::unexpected(reader_error());

  // libelf reads a header table that runs past the end as no sections at all; that is a broken
  // file, not an empty object.
  if (ehdr.e_shoff != 0 || ehdr.e_shnum != 0) {
    const std::uint64_t entry = gelf_fsize(elf, ELF_T_SHDR, 1, EV_CURRENT);
    // With a table present, a section count of 0 means the real count is kept in the first header,
    // so room for at least one entry is required.
    const std::uint64_t table = entry * std::max<std::uint64_t>(ehdr.e_shnum, 1);
    const std::uint64_t size = bytes.size();
    // Subtracting from the size avoids the overflow that adding offset and length could cause.
    // With 1000 bytes, an offset of 900 and two 64-byte entries, 100 is less than 128 and the file
    // is refused.
    if (ehdr.e_shentsize != entry || ehdr.e_shoff > size || size - ehdr.e_shoff < table) {
      return std::unexpected(ElfError::object("section header table lies outside the file"));
    }
  }

  // `elf` remains usable after the move, since just the owner of the handle changes.
  ElfReader reader(std::move(handle));
  std::size_t count = 0;
  std::size_t names = 0;
  if (elf_getshdrnum(elf, &count) != 0) return std::unexpected(reader_error());
  if (count > 0 && elf_getshdrstrndx(elf, &names) != 0) return std::unexpected(reader_error());
  // Both vectors are indexed by ELF section number. Slot 0, the reserved null section, stays at
  // its defaults.
  reader.sections_.resize(count);
  reader.relocation_sections_.resize(count);
  for (std::size_t i = 1; i < count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr shdr;
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) return std::unexpected(reader_error());
    ElfSection& section = reader.sections_[i];
    if (const char* name = elf_strptr(elf, names, shdr.sh_name)) section.name = name;
    section.type = shdr.sh_type;
    section.flags = shdr.sh_flags;
    section.size = shdr.sh_size;
    section.addralign = shdr.sh_addralign;
    section.link = shdr.sh_link;
    section.info = shdr.sh_info;
    // The first symbol table wins. 0 can mean "none" because section 0 is never a real one.
    if (section.type == SHT_SYMTAB && reader.symbol_table_ == 0) reader.symbol_table_ = static_cast<std::uint32_t>(i);
  }
  // Drop libelf's error state from unreadable names, which are not failures.
  elf_errno();

  // A second pass, because a relocation section may come before the symbol table it links to.
  for (std::size_t i = 1; i < count; ++i) {
    const ElfSection& section = reader.sections_[i];
    // `info` names the section being patched. Relocation sections tied to another symbol table are
    // skipped, as their symbol numbers wouldn't match `symbols_`.
    if ((section.type == SHT_REL || section.type == SHT_RELA) && reader.symbol_table_ != 0 &&
        section.link == reader.symbol_table_ && section.info < count) {
      reader.relocation_sections_[section.info].push_back(static_cast<std::uint32_t>(i));
    }
  }

  if (reader.symbol_table_ != 0) {
    auto symbol_data = data_of(elf, reader.symbol_table_, false);
    if (!symbol_data) return std::unexpected(symbol_data.error());
    // The gelf readers take a non-const pointer.
    Elf_Data* data = const_cast<Elf_Data*>(*symbol_data);
    Elf_Data* extended = nullptr;
    for (std::size_t i = 1; i < count; ++i) {
      // This table holds the section numbers that are too large for the 16-bit field of a symbol.
      if (reader.sections_[i].type == SHT_SYMTAB_SHNDX && reader.sections_[i].link == reader.symbol_table_) {
        auto extended_data = data_of(elf, i, false);
        if (!extended_data) return std::unexpected(extended_data.error());
        extended = const_cast<Elf_Data*>(*extended_data);
        break;
      }
    }
    const std::size_t entry_size = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    if (entry_size == 0) return std::unexpected(reader_error());
    const std::size_t symbol_count = data->d_size / entry_size;
    const std::uint32_t string_table = reader.sections_[reader.symbol_table_].link;
    reader.symbols_.resize(symbol_count);
    // Starts at 0 so that positions match ELF symbol numbers, which relocations use directly.
    for (std::size_t i = 0; i < symbol_count; ++i) {
      GElf_Sym sym;
      Elf32_Word xindex = 0;
      if (gelf_getsymshndx(data, extended, static_cast<int>(i), &sym, &xindex) == nullptr) {
        return std::unexpected(reader_error());
      }
      ElfSymbol& symbol = reader.symbols_[i];
      if (const char* name = elf_strptr(elf, string_table, sym.st_name)) symbol.name = name;
      symbol.value = sym.st_value;
      symbol.bind = static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info));
      symbol.type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info));
      symbol.shndx = sym.st_shndx;
      // Without the extended table the real section can't be known, so it becomes 0. Other
      // reserved indexes leave `section` at its default, and `shndx` tells them apart.
      if (sym.st_shndx == SHN_XINDEX) {
        symbol.section = extended != nullptr ? xindex : 0;
      } else if (sym.st_shndx >= 1 && sym.st_shndx <= 0xFEFF) {
        symbol.section = sym.st_shndx;
      }
    }
    elf_errno();
  }
  // Everything else a link reads, decoded now: afterwards the reader only hands out what it holds,
  // so one parse serves every link of a build, on any number of threads at once. A section that
  // cannot be decoded keeps its error for the link that reads it.
  reader.relocations_.reserve(count);
  reader.section_data_.reserve(count);
  // A placeholder for section 0 keeps positions equal to section numbers.
  reader.section_data_.push_back(std::span<const std::uint8_t>{});
  for (std::size_t i = 0; i < count; ++i) {
    // Decoding relies on `sections_` and `relocation_sections_`, so both must be complete by now.
    reader.relocations_.push_back(reader.decode_relocations(static_cast<std::uint32_t>(i)));
    if (i > 0) reader.section_data_.push_back(reader.decode_section_data(static_cast<std::uint32_t>(i)));
  }
  // Clears what failed decodes left in libelf; the errors themselves are stored with their
  // sections.
  elf_errno();
  return reader;
}

std::expected<const ElfSymbol*, ElfError> ElfReader::symbol(std::uint64_t index) const {
  // Index 0, the null symbol, is accepted here, whereas `section` refuses 0. The returned pointer
  // goes into the reader's own vector.
  if (index >= symbols_.size()) {
    return std::unexpected(ElfError::object(vez_base::format("invalid symbol index {}", index)));
  }
  return &symbols_[index];
}

std::expected<const ElfSection*, ElfError> ElfReader::section(std::uint64_t index) const {
  if (index == 0 || index >= sections_.size()) {
    return std::unexpected(ElfError::object(vez_base::format("invalid section index {}", index)));
  }
  return &sections_[index];
}

bool ElfReader::has_relocations(std::uint32_t section) const {
  return section < relocation_sections_.size() && !relocation_sections_[section].empty();
}

std::expected<std::vector<ElfRelocation>, ElfError> ElfReader::decode_relocations(std::uint32_t section) const {
  std::vector<ElfRelocation> out;
  if (section >= relocation_sections_.size()) return out;
  Elf* elf = handle_->elf;
  // Several relocation sections may target the same section; their entries are joined in section
  // order.
  for (std::uint32_t index : relocation_sections_[section]) {
    const bool rela = sections_[index].type == SHT_RELA;
    auto relocation_data = data_of(elf, index, false);
    if (!relocation_data) return std::unexpected(relocation_data.error());
    Elf_Data* data = const_cast<Elf_Data*>(*relocation_data);
    const std::size_t entry_size = gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    if (entry_size == 0) return std::unexpected(reader_error());
    const std::size_t n = data->d_size / entry_size;
    for (std::size_t i = 0; i < n; ++i) {
      ElfRelocation r;
      // REL entries carry no addend, so in that branch `addend` keeps its default.
      if (rela) {
        GElf_Rela entry;
        if (gelf_getrela(data, static_cast<int>(i), &entry) == nullptr) return std::unexpected(reader_error());
        r.offset = entry.r_offset;
        r.symbol = static_cast<std::uint32_t>(GELF_R_SYM(entry.r_info));
        r.type = static_cast<std::uint32_t>(GELF_R_TYPE(entry.r_info));
        r.addend = entry.r_addend;
      } else {
        GElf_Rel entry;
        if (gelf_getrel(data, static_cast<int>(i), &entry) == nullptr) return std::unexpected(reader_error());
        r.offset = entry.r_offset;
        r.symbol = static_cast<std::uint32_t>(GELF_R_SYM(entry.r_info));
        r.type = static_cast<std::uint32_t>(GELF_R_TYPE(entry.r_info));
      }
      out.push_back(r);
    }
  }
  return out;
}

std::expected<std::span<const std::uint8_t>, ElfError> ElfReader::decode_section_data(std::uint32_t section) const {
  if (section == 0 || section >= sections_.size()) {
    return std::unexpected(ElfError::object(vez_base::format("invalid section index {}", section)));
  }
  // Such a section takes up no space in the file; its size is still found in `ElfSection::size`.
  if (sections_[section].type == SHT_NOBITS) return std::span<const std::uint8_t>{};
  auto raw = data_of(handle_->elf, section, true);
  if (!raw) return std::unexpected(raw.error());
  const Elf_Data* data = *raw;
  if (data->d_buf == nullptr) return std::span<const std::uint8_t>{};
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data->d_buf), data->d_size);
}

std::expected<std::span<const ElfRelocation>, ElfError> ElfReader::relocations(std::uint32_t section) const {
  // An unknown section yields an empty list, unlike `section_data`, which reports an error.
  if (section >= relocations_.size()) return std::span<const ElfRelocation>{};
  const auto& decoded = relocations_[section];
  // A decode failure saved by `parse` surfaces here, for the section that has it.
  if (!decoded) return std::unexpected(decoded.error());
  return std::span<const ElfRelocation>(*decoded);
}

std::expected<std::span<const std::uint8_t>, ElfError> ElfReader::section_data(std::uint32_t section) const {
  if (section == 0 || section >= section_data_.size()) {
    return std::unexpected(ElfError::object(vez_base::format("invalid section index {}", section)));
  }
  return section_data_[section];
}

}  // namespace vez_elf
