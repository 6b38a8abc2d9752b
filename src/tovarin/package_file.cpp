#include "tovarin/package_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tovarin/replace_file.hpp"
#include "vez_base/format.hpp"
#include "vez_package/card_limits.hpp"

namespace tovarin {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

Error os_error(std::error_code code, std::string_view context, const std::filesystem::path& path) {
  return Error::from(code).context(vez_base::format("{} {}", context, path));
}

}  // namespace

Error read_error(const vez_base::FileReadError& error) {
  using Reason = vez_base::FileReadError::Reason;
  if (error.reason == Reason::open || error.reason == Reason::read) return os_error(error.code, "read", error.path);
  return Error(error.message());
}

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
  // Without blocking, so that a FIFO opens at once and is then refused as no regular file.
  vez_package::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_error(last_os_error(), "open", path));
  if (auto checked = vez_base::check_file(file.get(), path, vez_package::package_file_kind); !checked) {
    return std::unexpected(read_error(checked.error()));
  }
  return read_package(std::move(file));
}

std::expected<vez_package::Application, Error> read_package(vez_package::UniqueFd file) {
  auto application = vez_package::Application::read(std::move(file));
  if (!application) return std::unexpected(Error::from(std::move(application.error())));
  return std::move(*application);
}

std::expected<std::vector<std::uint8_t>, Error> read_file(const std::filesystem::path& path,
                                                          const vez_base::FileKind& kind) {
  auto bytes = vez_base::read_bounded_file(path, kind);
  if (!bytes) return std::unexpected(read_error(bytes.error()));
  return std::move(*bytes);
}

}  // namespace tovarin
