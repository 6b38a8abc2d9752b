/*
 * Turns the bytes of a device object into plain records, and those records into JSON. read_object
 * checks the identification bytes by hand, opens the image through libelf and then makes three
 * passes: sections, symbols, relocations. The order matters, because a relocation is attached to a
 * section record that must already exist and finds its symbol by index in the raw table. Names and
 * bytes are copied out on the way, so the lookups and the metadata functions need nothing from
 * libelf after read_object returns.
 */
#include "sim/sdk/lib/object_reader.hpp"

#include <gelf.h>
#include <libelf.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/sdk/lib/elf_writer.hpp"

namespace vez_sim {
namespace {

// Owns both the libelf handle and the memory behind it. elf_memory takes a mutable pointer and
// keeps using that buffer, so it gets a private copy instead of the caller's const bytes.
class ElfReader {
 public:
  // libelf requires elf_version before any other call. If the library rejects the version the
  // handle stays null, which read_object reports as a failed "open".
  explicit ElfReader(std::span<const std::uint8_t> bytes)
      : copy_(bytes.begin(), bytes.end()),
        elf_(elf_version(EV_CURRENT) == EV_NONE ? nullptr
                                                : elf_memory(reinterpret_cast<char*>(copy_.data()), copy_.size())) {}
  ~ElfReader() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  // A copied reader would call elf_end twice on one handle.
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;
  Elf* get() const { return elf_; }

 private:
  // Must stay declared before elf_: members are initialized in declaration order, and elf_memory
  // needs the filled copy.
  std::vector<std::uint8_t> copy_;
  Elf* elf_;
};

// elf_errmsg(-1) describes the most recent libelf error, so call this directly after the failing
// step, before another libelf call can replace it.
SdkError reader_error(std::string_view step) { return object_error(fmt::format("{}: {}", step, elf_errmsg(-1))); }

}  // namespace

// The first match wins when names repeat. The pointer goes into `sections` and is no longer valid
// once that vector is changed or destroyed.
const ObjectSection* ObjectDescription::section(std::string_view name) const {
  for (const auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

// Uses the symbol's value as an offset into its section's bytes. An undefined symbol has section
// index 0, which no record carries, so it yields nullopt.
std::optional<ModelDescriptor> ObjectDescription::model_at(const ObjectSymbol& symbol) const {
  for (const auto& s : sections) {
    // A SHT_NOBITS section has no bytes, so even value 0 is out of range and the section is
    // skipped. The test also keeps the subspan below within bounds.
    if (s.index != symbol.section || symbol.value >= s.bytes.size()) continue;
    // The symbol's own size plays no part: with 100 bytes in the section and a value of 40, the
    // decoder is given the last 60.
    auto decoded = decode_model_call(std::span(s.bytes).subspan(symbol.value));
    if (decoded) return decoded->descriptor;
  }
  return std::nullopt;
}

std::expected<ObjectDescription, SdkError> read_object(std::span<const std::uint8_t> bytes) {
  // The length test comes first so that short or empty input is never indexed. Insisting on
  // ELFCLASS32 also means that the offsets and sizes, which gelf widens to 64 bits, fit the 32-bit
  // fields they are narrowed to below.
  if (bytes.size() < EI_NIDENT || bytes[EI_MAG0] != ELFMAG0 || bytes[EI_MAG1] != ELFMAG1 ||
      bytes[EI_MAG2] != ELFMAG2 || bytes[EI_MAG3] != ELFMAG3 || bytes[EI_CLASS] != ELFCLASS32 ||
      bytes[EI_DATA] != ELFDATA2LSB)
    return std::unexpected(object_error("not a little-endian ELF32 file"));
  ElfReader reader(bytes);
  Elf* elf = reader.get();
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) return std::unexpected(reader_error("open"));
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return std::unexpected(reader_error("ELF header"));
  ObjectDescription out;
  out.machine = ehdr.e_machine;
  out.type = ehdr.e_type;
  if (out.machine != device_machine) return std::unexpected(object_error(fmt::format("machine 0x{:x} is not the device's", out.machine)));
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return std::unexpected(reader_error("section names"));

  // `headers` and `scns` run in parallel: entry i of both describes the same section. The later
  // passes need them because the records drop fields such as sh_link, sh_info and sh_entsize.
  std::vector<GElf_Shdr> headers;
  std::vector<Elf_Scn*> scns;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return std::unexpected(reader_error("section header"));
    headers.push_back(shdr);
    scns.push_back(scn);
    ObjectSection s;
    s.index = static_cast<std::uint32_t>(elf_ndxscn(scn));
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    s.name = name != nullptr ? name : "?";
    s.type = shdr.sh_type;
    s.flags = static_cast<std::uint32_t>(shdr.sh_flags);
    s.size = static_cast<std::uint32_t>(shdr.sh_size);
    s.alignment = static_cast<std::uint32_t>(shdr.sh_addralign);
    // A SHT_NOBITS section has a size but occupies nothing in the file, so `bytes` stays empty and
    // `size` alone tells its length.
    if (shdr.sh_type != SHT_NOBITS && shdr.sh_size > 0) {
      // The raw view gives the contents exactly as stored. The symbol and relocation tables below
      // go through elf_getdata instead, which converts their entries to the host's form.
      Elf_Data* data = elf_rawdata(scn, nullptr);
      if (data == nullptr || data->d_size != shdr.sh_size) return std::unexpected(reader_error("section data"));
      auto* p = static_cast<const std::uint8_t*>(data->d_buf);
      s.bytes.assign(p, p + data->d_size);
    }
    out.sections.push_back(std::move(s));
  }
  // Symbols.
  std::vector<GElf_Sym> raw_symbols;
  // Outlives the symbol pass because the relocation pass reads symbol names from the same string
  // table.
  std::size_t strtab = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scns[i], nullptr);
    if (data == nullptr) return std::unexpected(reader_error("symbol table"));
    strtab = headers[i].sh_link;
    // A zero entry size counts as an empty table and avoids a division by zero; 160 bytes of
    // 16-byte entries give 10 symbols.
    const auto count = headers[i].sh_entsize == 0 ? 0 : headers[i].sh_size / headers[i].sh_entsize;
    for (std::size_t k = 0; k < count; ++k) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) return std::unexpected(reader_error("symbol"));
      raw_symbols.push_back(sym);
      // The null symbol goes into raw_symbols but not into out.symbols. Relocations can thus index
      // raw_symbols directly, while raw entry 3 is out.symbols[2].
      if (k == 0) continue;
      const char* name = elf_strptr(elf, strtab, sym.st_name);
      out.symbols.push_back(ObjectSymbol{name != nullptr ? name : "",
                                         static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info)),
                                         static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info)), sym.st_shndx,
                                         static_cast<std::uint32_t>(sym.st_value),
                                         static_cast<std::uint32_t>(sym.st_size)});
    }
  }
  // Relocations, attached to the sections they patch.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].sh_type != SHT_RELA && headers[i].sh_type != SHT_REL) continue;
    Elf_Data* data = elf_getdata(scns[i], nullptr);
    if (data == nullptr) return std::unexpected(reader_error("relocations"));
    // sh_info of a relocation section holds the index of the section it patches. The pointer stays
    // valid because this pass adds nothing to out.sections.
    ObjectSection* target = nullptr;
    for (auto& s : out.sections)
      if (s.index == headers[i].sh_info) target = &s;
    if (target == nullptr) return std::unexpected(object_error("relocations for a missing section"));
    const auto count = headers[i].sh_entsize == 0 ? 0 : headers[i].sh_size / headers[i].sh_entsize;
    for (std::size_t k = 0; k < count; ++k) {
      // Zeroed because a SHT_REL entry has no addend field: its offset and info are copied over
      // and the addend remains 0.
      GElf_Rela rela{};
      if (headers[i].sh_type == SHT_RELA) {
        if (gelf_getrela(data, static_cast<int>(k), &rela) == nullptr) return std::unexpected(reader_error("relocation"));
      } else {
        GElf_Rel rel;
        if (gelf_getrel(data, static_cast<int>(k), &rel) == nullptr) return std::unexpected(reader_error("relocation"));
        rela.r_offset = rel.r_offset;
        rela.r_info = rel.r_info;
      }
      ObjectRelocation r;
      r.offset = static_cast<std::uint32_t>(rela.r_offset);
      r.type = static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info));
      r.addend = static_cast<std::int32_t>(rela.r_addend);
      const auto sym = GELF_R_SYM(rela.r_info);
      if (sym >= raw_symbols.size()) return std::unexpected(object_error("relocation names a missing symbol"));
      const auto& s = raw_symbols[sym];
      // Section symbols commonly have no name of their own, so the section's name is recorded in
      // section_symbol and `symbol` is left empty.
      if (GELF_ST_TYPE(s.st_info) == STT_SECTION) {
        for (const auto& section : out.sections)
          if (section.index == s.st_shndx) r.section_symbol = section.name;
      } else {
        const char* name = elf_strptr(elf, strtab, s.st_name);
        r.symbol = name != nullptr ? name : "";
      }
      target->relocations.push_back(std::move(r));
    }
  }
  return out;
}

nlohmann::json object_metadata(const ObjectDescription& object, std::string_view target, std::string_view source) {
  nlohmann::json sections = nlohmann::json::array();
  for (const auto& s : object.sections) {
    // Leaves out the bookkeeping sections, such as the symbol, string and relocation tables.
    if (s.type != SHT_PROGBITS && s.type != SHT_NOBITS) continue;
    sections.push_back({{"name", s.name},
                        {"size", s.size},
                        {"alignment", s.alignment},
                        {"nobits", s.type == SHT_NOBITS},
                        {"relocations", s.relocations.size()}});
  }
  nlohmann::json defined = nlohmann::json::array();
  nlohmann::json undefined = nlohmann::json::array();
  for (const auto& sym : object.symbols) {
    if (sym.name.empty() || sym.type == STT_SECTION || sym.type == STT_FILE) continue;
    if (sym.section == SHN_UNDEF) {
      undefined.push_back(sym.name);
      continue;
    }
    // A weak symbol also reports "global": true, since only STB_LOCAL counts as local.
    nlohmann::json entry{{"name", sym.name}, {"global", sym.binding != STB_LOCAL}, {"offset", sym.value}};
    // The "section" key is missing when no record has the symbol's index, as for an absolute
    // symbol.
    for (const auto& s : object.sections)
      if (s.index == sym.section) entry["section"] = s.name;
    if (auto model = object.model_at(sym)) entry["model"] = model->model;
    defined.push_back(std::move(entry));
  }
  return {{"target", target},      {"source", source},     {"architecture", "VEZ"},
          {"sections", sections},  {"defined", defined},   {"undefined", undefined}};
}

std::string object_metadata_text(const ObjectDescription& object, std::string_view target, std::string_view source) {
  // The default error handler throws on a string that is not valid UTF-8, and names are taken from
  // the object unchecked. The `false` keeps valid non-ASCII characters as they are instead of
  // escaping them.
  return object_metadata(object, target, source).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace vez_sim
