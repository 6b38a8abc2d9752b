/*
 * Turns an assembled module, or one block of code, into a 32-bit little-endian ELF image. Both
 * writers follow the same path: `open_writer` attaches libelf to a memory file, `begin` fills the
 * header, `new_section` appends sections, `elf_update` writes, and `contents` reads the result
 * back. A section's number is simply its place in the order of `new_section` calls, so numbers
 * worked out beforehand hold only while that order is kept. libelf stores pointers to the section
 * data instead of copying it, so each buffer must live, unmoved, until the last `elf_update`.
 */
#include "sim/sdk/lib/elf_writer.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>

namespace vez_sim {
namespace {

// An in-memory file for libelf to write into; closed on every path.
class MemoryFile {
 public:
  // A failed creation leaves -1 here, as a constructor has no result to return; `open_writer`
  // turns it into an error.
  MemoryFile() : fd_(memfd_create("vez-object", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

  // `pread` takes its own offset, so the seek to the end used for the size does no harm. It may
  // return fewer bytes than asked, hence the loop; reaching the end early is an error, not a
  // shorter result.
  std::expected<std::vector<std::uint8_t>, SdkError> contents() const {
    const off_t size = lseek(fd_, 0, SEEK_END);
    if (size < 0) return std::unexpected(object_error(std::strerror(errno)));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n <= 0) return std::unexpected(object_error(n == 0 ? "short read" : std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
};

// Ends the libelf handle on every return path. The writers declare it after their `MemoryFile`, so
// it is destroyed first, while the descriptor is still open.
class ElfHandle {
 public:
  explicit ElfHandle(Elf* elf) : elf_(elf) {}
  ~ElfHandle() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_;
};

// The argument -1 asks libelf for its most recent error, so this has to be called before any other
// libelf call.
SdkError libelf_error(std::string_view step) { return object_error(fmt::format("{}: {}", step, elf_errmsg(-1))); }

// An ELF string table. The leading zero byte makes offset 0 the empty name; in a fresh table
// `.text` gets offset 1 and the next string 7, after five letters and a terminator. Equal strings
// are not merged.
struct StringTable {
  std::vector<std::uint8_t> bytes{0};
  std::uint32_t add(std::string_view s) {
    if (s.empty()) return 0;
    const auto at = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return at;
  }
};

// Keeps every buffer handed to libelf alive until the file is written.
struct Buffers {
  // A deque leaves its elements in place as it grows, so references and data pointers taken
  // earlier stay valid.
  std::deque<std::vector<std::uint8_t>> bytes;
  std::deque<std::vector<Elf32_Rela>> relas;
  std::deque<std::vector<Elf32_Sym>> syms;
};

// Appends a section and returns its header for the caller to complete. `data` may be null for a
// section that has a size but no bytes in the file. The header belongs to the libelf handle and
// must not be used after it ends.
std::expected<Elf32_Shdr*, SdkError> new_section(Elf* elf, const void* data, std::size_t size, Elf_Type type,
                                                 std::uint32_t alignment) {
  Elf_Scn* scn = elf_newscn(elf);
  if (scn == nullptr) return std::unexpected(libelf_error("new section"));
  Elf_Data* d = elf_newdata(scn);
  if (d == nullptr) return std::unexpected(libelf_error("new section data"));
  d->d_buf = const_cast<void*>(data);
  d->d_size = size;
  d->d_type = type;
  d->d_align = alignment;
  d->d_version = EV_CURRENT;
  Elf32_Shdr* shdr = elf32_getshdr(scn);
  if (shdr == nullptr) return std::unexpected(libelf_error("section header"));
  shdr->sh_addralign = alignment;
  return shdr;
}

std::expected<Elf32_Ehdr*, SdkError> begin(Elf* elf, std::uint16_t type) {
  Elf32_Ehdr* ehdr = elf32_newehdr(elf);
  if (ehdr == nullptr) return std::unexpected(libelf_error("ELF header"));
  ehdr->e_ident[EI_CLASS] = ELFCLASS32;
  ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr->e_ident[EI_VERSION] = EV_CURRENT;
  ehdr->e_ident[EI_OSABI] = ELFOSABI_NONE;
  ehdr->e_type = type;
  ehdr->e_machine = device_machine;
  ehdr->e_version = EV_CURRENT;
  return ehdr;
}

// libelf requires `elf_version` before `elf_begin`. On success the caller owns `elf` and must wrap
// it in an `ElfHandle`.
std::expected<void, SdkError> open_writer(MemoryFile& file, Elf*& elf) {
  if (file.fd() < 0) return std::unexpected(object_error(std::strerror(errno)));
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(libelf_error("libelf version"));
  elf = elf_begin(file.fd(), ELF_C_WRITE, nullptr);
  if (elf == nullptr) return std::unexpected(libelf_error("begin"));
  return {};
}

// Each global definition's size runs to the next global definition of its section or the
// section's end; local labels inside it do not end it.
std::uint32_t symbol_size(const ObjectModule& module, const AsmLabel& label) {
  // Only strictly greater offsets shorten the range, so two global names at the same offset both
  // get the full size instead of one getting zero.
  std::uint64_t end = module.sections[label.section].size();
  for (const auto& [name, other] : module.labels)
    if (module.globals.contains(name) && other.section == label.section && other.offset > label.offset)
      end = std::min(end, other.offset);
  return static_cast<std::uint32_t>(end - label.offset);
}

}  // namespace

// Section order is: null, the module's sections, one relocation section for each of them that
// needs it, then `.symtab`, `.strtab` and `.shstrtab`. With three sections, two of them with
// relocations, these last three are numbers 6, 7 and 8.
std::expected<std::vector<std::uint8_t>, SdkError> write_relocatable(const ObjectModule& module) {
  MemoryFile file;
  Elf* raw = nullptr;
  if (auto r = open_writer(file, raw); !r) return std::unexpected(r.error());
  ElfHandle elf(raw);
  auto ehdr = begin(elf.get(), ET_REL);
  if (!ehdr) return std::unexpected(ehdr.error());

  const auto n = static_cast<std::uint32_t>(module.sections.size());
  std::uint32_t rela_count = 0;
  for (const auto& s : module.sections) rela_count += s.relocations.empty() ? 0 : 1;
  // Computed in advance because relocation headers link to the symbol table before it exists.
  const std::uint32_t symtab_index = 1 + n + rela_count;
  const std::uint32_t strtab_index = symtab_index + 1;
  const std::uint32_t shstrtab_index = symtab_index + 2;

  // Symbols: null, one section symbol per section, then the globals.
  StringTable strtab;
  // ELF wants local symbols ahead of global ones. The null symbol and the section symbols fill 0
  // to n, so section i has symbol 1 + i and the first global is 1 + n, the value later stored in
  // the symbol table's `sh_info`.
  std::vector<Elf32_Sym> syms(1 + n, Elf32_Sym{});
  for (std::uint32_t i = 0; i < n; ++i) {
    syms[1 + i].st_info = ELF32_ST_INFO(STB_LOCAL, STT_SECTION);
    syms[1 + i].st_shndx = static_cast<Elf32_Half>(1 + i);
  }
  std::map<std::string, std::uint32_t> global_index;
  // Appends one global and records its index for the relocations. A name without a label becomes
  // undefined and loses any declared type.
  auto add_global = [&](const std::string& name) {
    Elf32_Sym sym{};
    sym.st_name = strtab.add(name);
    auto label = module.labels.find(name);
    std::uint8_t type = STT_NOTYPE;
    if (auto t = module.types.find(name); t != module.types.end()) type = t->second;
    if (label != module.labels.end()) {
      sym.st_value = static_cast<Elf32_Addr>(label->second.offset);
      sym.st_size = symbol_size(module, label->second);
      sym.st_shndx = static_cast<Elf32_Half>(1 + label->second.section);
    } else {
      sym.st_shndx = SHN_UNDEF;
      type = STT_NOTYPE;
    }
    sym.st_info = ELF32_ST_INFO(STB_GLOBAL, type);
    global_index[name] = static_cast<std::uint32_t>(syms.size());
    syms.push_back(sym);
  };
  // Three passes fix the order: defined globals as their labels appear, declared globals without a
  // label, then names known only from relocations. The index lookup keeps a name from being added
  // twice. Local labels get no symbol.
  for (const auto& name : module.label_order)
    if (module.globals.contains(name)) add_global(name);
  for (const auto& name : module.global_order)
    if (!global_index.contains(name)) add_global(name);
  for (const auto& s : module.sections)
    for (const auto& r : s.relocations)
      if (!module.labels.contains(r.symbol) && !global_index.contains(r.symbol)) add_global(r.symbol);

  Buffers keep;
  StringTable shstrtab;
  std::vector<std::uint32_t> rela_of(n, 0);
  std::uint32_t next_rela = 1 + n;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& s = module.sections[i];
    Elf32_Shdr* shdr = nullptr;
    // The size counts in the header, but no bytes go into the file.
    if (s.type == SHT_NOBITS) {
      auto h = new_section(elf.get(), nullptr, s.nobits_size, ELF_T_BYTE, s.alignment);
      if (!h) return std::unexpected(h.error());
      shdr = *h;
    } else {
      const auto& bytes = keep.bytes.emplace_back(s.bytes);
      auto h = new_section(elf.get(), bytes.data(), bytes.size(), ELF_T_BYTE, s.alignment);
      if (!h) return std::unexpected(h.error());
      shdr = *h;
    }
    shdr->sh_name = shstrtab.add(s.name);
    shdr->sh_type = s.type;
    shdr->sh_flags = s.flags;
    if (!s.relocations.empty()) rela_of[i] = next_rela++;
  }
  // A separate loop, so that all content sections are numbered before the first relocation section
  // and section i keeps number 1 + i.
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& s = module.sections[i];
    if (s.relocations.empty()) continue;
    auto& relas = keep.relas.emplace_back();
    for (const auto& r : s.relocations) {
      std::uint32_t sym = 0;
      std::int64_t addend = r.addend;
      if (auto g = global_index.find(r.symbol); g != global_index.end()) {
        sym = g->second;
      } else {
        // A local label has no symbol of its own, so the relocation uses its section's symbol and
        // adds the label's offset: a reference to a label at 24 with addend 0 becomes the section
        // symbol plus 24.
        const auto& label = module.labels.at(r.symbol);
        sym = static_cast<std::uint32_t>(1 + label.section);
        addend += static_cast<std::int64_t>(label.offset);
      }
      // The sum is kept in 64 bits so that this check sees the true value before it is narrowed.
      if (addend < INT32_MIN || addend > INT32_MAX)
        return std::unexpected(object_error(fmt::format("addend {} of {} does not fit 32 bits", addend, r.symbol)));
      Elf32_Rela rela{};
      rela.r_offset = static_cast<Elf32_Addr>(r.offset);
      rela.r_info = ELF32_R_INFO(sym, r.type);
      rela.r_addend = static_cast<Elf32_Sword>(addend);
      relas.push_back(rela);
    }
    // Taken only after the last `push_back`, since growing the vector would move the records.
    auto h = new_section(elf.get(), relas.data(), relas.size() * sizeof(Elf32_Rela), ELF_T_RELA, 4);
    if (!h) return std::unexpected(h.error());
    (*h)->sh_name = shstrtab.add(".rela" + s.name);
    (*h)->sh_type = SHT_RELA;
    (*h)->sh_flags = SHF_INFO_LINK;
    (*h)->sh_link = symtab_index;
    (*h)->sh_info = 1 + i;
    (*h)->sh_entsize = sizeof(Elf32_Rela);
  }
  {
    // No global may be added after this move; the index map and `.strtab` are complete here.
    auto& kept = keep.syms.emplace_back(std::move(syms));
    auto h = new_section(elf.get(), kept.data(), kept.size() * sizeof(Elf32_Sym), ELF_T_SYM, 4);
    if (!h) return std::unexpected(h.error());
    (*h)->sh_name = shstrtab.add(".symtab");
    (*h)->sh_type = SHT_SYMTAB;
    (*h)->sh_link = strtab_index;
    (*h)->sh_info = 1 + n;
    (*h)->sh_entsize = sizeof(Elf32_Sym);
  }
  {
    auto h = new_section(elf.get(), strtab.bytes.data(), strtab.bytes.size(), ELF_T_BYTE, 1);
    if (!h) return std::unexpected(h.error());
    (*h)->sh_name = shstrtab.add(".strtab");
    (*h)->sh_type = SHT_STRTAB;
  }
  {
    // The table's own name goes in before the copy, otherwise the copy would lack it.
    const auto name = shstrtab.add(".shstrtab");
    auto& bytes = keep.bytes.emplace_back(shstrtab.bytes);
    auto h = new_section(elf.get(), bytes.data(), bytes.size(), ELF_T_BYTE, 1);
    if (!h) return std::unexpected(h.error());
    (*h)->sh_name = name;
    (*h)->sh_type = SHT_STRTAB;
  }
  (*ehdr)->e_shstrndx = static_cast<Elf32_Half>(shstrtab_index);
  if (elf_update(elf.get(), ELF_C_WRITE) < 0) return std::unexpected(libelf_error("write"));
  return file.contents();
}

// Builds an image with a single loadable segment. The code is both the segment's whole content and
// the entry point, so execution starts at its first byte.
std::expected<std::vector<std::uint8_t>, SdkError> write_executable(std::span<const std::uint8_t> bytes,
                                                                    std::uint32_t address) {
  MemoryFile file;
  Elf* raw = nullptr;
  if (auto r = open_writer(file, raw); !r) return std::unexpected(r.error());
  ElfHandle elf(raw);
  auto ehdr = begin(elf.get(), ET_EXEC);
  if (!ehdr) return std::unexpected(ehdr.error());
  (*ehdr)->e_entry = address;
  // Created before the layout so that room is reserved for it. Its fields can be filled only
  // later, when the file offset of the code is known.
  Elf32_Phdr* phdr = elf32_newphdr(elf.get(), 1);
  if (phdr == nullptr) return std::unexpected(libelf_error("program header"));

  StringTable shstrtab;
  std::vector<std::uint8_t> text(bytes.begin(), bytes.end());
  auto h = new_section(elf.get(), text.data(), text.size(), ELF_T_BYTE, 4);
  if (!h) return std::unexpected(h.error());
  (*h)->sh_name = shstrtab.add(".text");
  (*h)->sh_type = SHT_PROGBITS;
  (*h)->sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  (*h)->sh_addr = address;
  Elf32_Shdr* text_header = *h;
  const auto name = shstrtab.add(".shstrtab");
  // Copied once both names are in, so the buffer handed to libelf no longer changes.
  auto names = shstrtab.bytes;
  auto s = new_section(elf.get(), names.data(), names.size(), ELF_T_BYTE, 1);
  if (!s) return std::unexpected(s.error());
  (*s)->sh_name = name;
  (*s)->sh_type = SHT_STRTAB;
  (*ehdr)->e_shstrndx = 2;

  // Lay the file out first so that the segment can point at the section's bytes.
  if (elf_update(elf.get(), ELF_C_NULL) < 0) return std::unexpected(libelf_error("layout"));
  // The layout pass has set `sh_offset`, which the segment now takes over. File and memory size
  // are equal, so nothing beyond the given bytes is reserved.
  phdr = elf32_getphdr(elf.get());
  phdr->p_type = PT_LOAD;
  phdr->p_offset = text_header->sh_offset;
  phdr->p_vaddr = address;
  phdr->p_paddr = address;
  phdr->p_filesz = static_cast<Elf32_Word>(text.size());
  phdr->p_memsz = static_cast<Elf32_Word>(text.size());
  phdr->p_flags = PF_R | PF_X;
  phdr->p_align = 4;
  // Tells libelf that the program header changed after the layout pass, so that the final update
  // writes the new fields.
  elf_flagphdr(elf.get(), ELF_C_SET, ELF_F_DIRTY);
  if (elf_update(elf.get(), ELF_C_WRITE) < 0) return std::unexpected(libelf_error("write"));
  return file.contents();
}

}  // namespace vez_sim
