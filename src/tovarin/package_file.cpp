#include "tovarin/package_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vez_base/format.hpp"
#include "vez_package/card_limits.hpp"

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

Error read_error(const vez_base::FileReadError& error) {
  using Reason = vez_base::FileReadError::Reason;
  if (error.reason == Reason::open || error.reason == Reason::read) return os_error(error.code, "read", error.path);
  return Error(error.message());
}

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
  // Without blocking, so that a FIFO opens at once and is then refused as no regular file.
  vez_package::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_error(last_os_error(), "open", path));
  if (auto checked = vez_base::check_file(file.get(), path, vez_package::package_file_kind); !checked) {
    return std::unexpected(read_error(checked.error()));
  }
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
