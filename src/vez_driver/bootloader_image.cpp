// The secondary bootloader out of the SDK's tile bootloader ELF file.
#include <gelf.h>
#include <libelf.h>

#include <memory>
#include <optional>

#include "vez_driver/loader.hpp"

namespace vez_driver {

namespace {
// elf_errmsg(-1) describes the latest libelf error, so call this right after the failed call,
// before another libelf call can replace it.
DriverError elf_error() { return DriverError::elf(elf_errmsg(-1)); }

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> secondary_bootloader(std::span<const std::uint8_t> bytes) {
  // libelf wants its version agreed before any other call; elf_memory fails without this.
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(elf_error());
  // libelf reads from a mutable image; it keeps pointing into it, so the copy outlives the handle.
  std::vector<char> image(bytes.begin(), bytes.end());
  // Declared after `image`, so it is destroyed first and elf_end runs while the bytes still exist.
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(image.data(), image.size()));
  if (!elf) return std::unexpected(elf_error());
  if (elf_kind(elf.get()) != ELF_K_ELF) return std::unexpected(DriverError::elf("not an ELF object"));
  std::size_t headers = 0;
  if (elf_getphdrnum(elf.get(), &headers) != 0) return std::unexpected(elf_error());

  std::optional<std::vector<std::uint8_t>> segment;
  for (std::size_t i = 0; i < headers; ++i) {
    GElf_Phdr header;
    if (!gelf_getphdr(elf.get(), static_cast<int>(i), &header)) return std::unexpected(elf_error());
    if (header.p_type != PT_LOAD || header.p_vaddr != loader_limits::bootloader_address || header.p_memsz == 0) {
      continue;
    }
    if (segment) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    // The offset is tested first, so the subtraction cannot wrap; adding offset and size instead
    // could overflow on a hostile-sized header.
    if (header.p_offset > image.size() || header.p_filesz > image.size() - header.p_offset) {
      return std::unexpected(DriverError::elf("load segment data lies outside the file"));
    }
    const auto* begin = bytes.data() + header.p_offset;
    segment.emplace(begin, begin + header.p_filesz);
  }
  if (!segment) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (segment->size() > loader_limits::max_bootloader_bytes) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  const std::size_t frame = loader_limits::frame_bytes;
  // Rounds up to whole frames with zero bytes. If a frame were 1024 bytes, 1500 would become 2048,
  // while 2048 would stay as it is.
  segment->resize((segment->size() + frame - 1) / frame * frame, 0);
  // `*segment` is not a plain local name, so without the explicit move the vector would be copied.
  return std::move(*segment);
}

}  // namespace vez_driver
