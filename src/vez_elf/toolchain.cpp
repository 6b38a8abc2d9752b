#include "vez_elf/toolchain.hpp"


namespace vez_elf {

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "vezc", sdk / "bin" / "vez-objdump", "vez21"};
}

std::expected<std::vector<std::uint8_t>, ElfError> read_whole_file(const std::filesystem::path& path,
                                                                   const vez_base::FileKind& kind) {
  auto bytes = vez_base::read_bounded_file(path, kind);
  if (bytes) return std::move(*bytes);
  using Reason = vez_base::FileReadError::Reason;
  const auto& error = bytes.error();
  if (error.reason == Reason::open || error.reason == Reason::read) return std::unexpected(ElfError::io(error.code));
  const auto code = std::make_error_code(error.reason == Reason::too_large ? std::errc::file_too_large
                                                                           : std::errc::invalid_argument);
  return std::unexpected(ElfError::Io{code, error.message()});
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_whole_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

}  // namespace vez_elf
