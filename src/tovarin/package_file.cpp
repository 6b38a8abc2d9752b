#include "tovarin/package_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vez_base/format.hpp"

namespace tovarin {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

Error os_error(std::error_code code, std::string_view context, const std::filesystem::path& path) {
  return Error::from(code).context(vez_base::format("{} {}", context, path));
}

// A new file beside the target, so that the final rename stays within one file system. The
// target's folder may be one that others can write (the default lies in the shared temporary
// folder), so the name is unguessable and the file is made fresh: an existing name, a planted
// symlink included, is never opened.
struct Temporary {
  vez_package::UniqueFd file;
  std::filesystem::path path;
};

std::expected<Temporary, std::error_code> create_temporary_beside(const std::filesystem::path& path) {
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    std::filesystem::path name = path.filename();
    name += vez_base::format(".{:016x}.tmp", nonce);
    std::filesystem::path temporary = path.parent_path() / name;
    vez_package::UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) return Temporary{std::move(file), std::move(temporary)};
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<void, Error> write_package(const vez_package::Application& application,
                                         const std::filesystem::path& path) {
  auto created = create_temporary_beside(path);
  if (!created) return std::unexpected(os_error(created.error(), "create", path));
  vez_package::UniqueFd file = std::move(created->file);
  const std::filesystem::path temporary = std::move(created->path);
  auto discard = [&temporary] { ::unlink(temporary.c_str()); };
  if (auto written = application.write(file.get()); !written) {
    discard();
    return std::unexpected(Error::from(std::move(written.error())));
  }
  if (auto closed = file.close(); !closed) {
    discard();
    return std::unexpected(os_error(closed.error(), "create", path));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::error_code code = last_os_error();
    discard();
    return std::unexpected(os_error(code, "create", path));
  }
  return {};
}

std::expected<vez_package::Application, Error> read_package(const std::filesystem::path& path) {
  vez_package::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_error(last_os_error(), "open", path));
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
