#include "tovarin/package_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tovarin/replace_file.hpp"
#include "vez_base/format.hpp"

namespace tovarin {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

Error os_error(std::error_code code, std::string_view context, const std::filesystem::path& path) {
  return Error::from(code).context(vez_base::format("{} {}", context, path));
}

}  // namespace

std::expected<vez_package::UniqueFd, Error> write_package(const vez_package::Application& application,
                                                          const std::filesystem::path& path) {
  return replace_file(path, [&](vez_package::UniqueFd file) -> std::expected<void, Error> {
    if (auto written = application.write(file.get()); !written) {
      return std::unexpected(Error::from(std::move(written.error())));
    }
    if (auto closed = file.close(); !closed) return std::unexpected(os_error(closed.error(), "create", path));
    return {};
  });
}

std::expected<vez_package::Application, Error> read_package(const std::filesystem::path& path) {
  vez_package::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_error(last_os_error(), "open", path));
  return read_package(std::move(file));
}

std::expected<vez_package::Application, Error> read_package(vez_package::UniqueFd file) {
  auto application = vez_package::Application::read(std::move(file));
  if (!application) return std::unexpected(Error::from(std::move(application.error())));
  return std::move(*application);
}

std::expected<std::vector<std::uint8_t>, Error> read_file(const std::filesystem::path& path) {
  vez_package::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_error(last_os_error(), "read", path));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(last_os_error(), "read", path));
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

}  // namespace tovarin
