/*
 * Derives the tool paths from an SDK folder, checks that they exist, and reads files under a size
 * limit, turning failures into ElfError values. Inspection goes through the same bounded read as a
 * plain object read, so the parser gets no more than the limit allows. The two readers share one
 * translation of read failures and differ in how they classify an oversized file.
 */
#include "vez_elf/toolchain.hpp"

#include "vez_base/format.hpp"

namespace vez_elf {

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "vezc", sdk / "bin" / "vez-objdump", "vez21"};
}

std::expected<void, ElfError> Toolchain::check_sdk() const {
  // Two steps up undo from_sdk: "/opt/sdk/bin/vezc" leads back to "/opt/sdk".
  const std::filesystem::path sdk = vezc.parent_path().parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(sdk, error)) {
    // A false answer may come without an error, as when the path is a regular file, so a fitting
    // reason is chosen before reporting.
    if (!error) error = std::make_error_code(std::filesystem::exists(sdk) ? std::errc::not_a_directory
                                                                          : std::errc::no_such_file_or_directory);
    return std::unexpected(path_error("SDK folder", sdk, error));
  }
  for (const std::filesystem::path& tool : {vezc, objdump}) {
    if (!std::filesystem::exists(tool, error)) {
      if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(path_error("SDK tool", tool, error));
    }
  }
  return {};
}

namespace {

ElfError read_error(const vez_base::FileReadError& error) {
  using Reason = vez_base::FileReadError::Reason;
  // Open and read failures pass on their own code. The other reasons get the nearest standard code
  // here, with the text taken from message().
  if (error.reason == Reason::open || error.reason == Reason::read) return ElfError::io(error.code);
  const auto code = std::make_error_code(error.reason == Reason::too_large ? std::errc::file_too_large
                                                                           : std::errc::invalid_argument);
  return ElfError::Io{code, error.message()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ElfError> read_whole_file(const std::filesystem::path& path,
                                                                   const vez_base::FileKind& kind) {
  auto bytes = vez_base::read_bounded_file(path, kind);
  // Dereferencing gives an lvalue, so without the move the whole buffer would be copied into the
  // result.
  if (bytes) return std::move(*bytes);
  return std::unexpected(read_error(bytes.error()));
}

std::expected<std::vector<std::uint8_t>, ElfError> KernelArtifact::read_object() const {
  auto bytes = vez_base::read_bounded_file(object, device_object_file);
  if (bytes) return std::move(*bytes);
  // Too large is the object's fault, not the file system's: the cache rebuilds such an entry.
  if (bytes.error().reason == vez_base::FileReadError::Reason::too_large) {
    return std::unexpected(ElfError::link(vez_base::format("kernel object is larger than {} bytes", max_object_bytes)));
  }
  return std::unexpected(read_error(bytes.error()));
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_object();
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

}  // namespace vez_elf
