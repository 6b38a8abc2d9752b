#include "vez_elf/toolchain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "vez_base/format.hpp"

namespace vez_elf {

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "vezc", sdk / "bin" / "vez-objdump", "vez21"};
}

std::expected<void, ElfError> Toolchain::check_sdk() const {
  const std::filesystem::path sdk = vezc.parent_path().parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(sdk, error)) {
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

std::expected<std::vector<std::uint8_t>, ElfError> read_whole_file(const std::filesystem::path& path) {
  return read_whole_file(path, std::numeric_limits<std::uint64_t>::max(), {});
}

std::expected<std::vector<std::uint8_t>, ElfError> read_whole_file(const std::filesystem::path& path,
                                                                   std::uint64_t limit, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ElfError::last_os_error());
  auto too_large = [&] { return ElfError::link(vez_base::format("{} is larger than {} bytes", what, limit)); };
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = ElfError::last_os_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > limit - bytes.size()) {
      ::close(fd);
      return std::unexpected(too_large());
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, ElfError> KernelArtifact::read_object() const {
  return read_whole_file(object, max_object_bytes, "kernel object");
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_object();
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

}  // namespace vez_elf
