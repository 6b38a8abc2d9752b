/*
 * Moves packages and other whole files between disk and memory, and words the failures. Writing
 * hands replace_file a callback that fills and closes the new file. Reading a package by path
 * opens it once, checks the kind of file and who could have written it, then passes that same
 * descriptor to the overload that parses it. Other inputs go through the bounded reader, and both
 * reading roads share one translation of its errors.
 */
#include "tovarin/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "tovarin/replace_file.hpp"
#include "tovarin/trusted_file.hpp"
#include "vez_base/format.hpp"
#include "vez_package/card_limits.hpp"

namespace tovarin {
namespace {

// Reads errno at the moment of the call, so it must directly follow the failed system call, before
// anything else can overwrite it.
std::error_code last_os_error() { return {errno, std::system_category()}; }

Error os_error(std::error_code code, std::string_view context, const std::filesystem::path& path) {
  return Error::from(code).context(vez_base::format("{} {}", context, path));
}

}  // namespace

Error read_error(const vez_base::FileReadError& error) {
  using Reason = vez_base::FileReadError::Reason;
  // A failed open is worded "read" here too, whereas read_package words its own failed open as
  // "open".
  if (error.reason == Reason::open || error.reason == Reason::read) return os_error(error.code, "read", error.path);
  return Error(error.message());
}

std::expected<vez_package::UniqueFd, Error> write_package(const vez_package::Application& application,
                                                          const std::filesystem::path& path) {
  // The callback owns the descriptor it is given and has to finish with it, closing included,
  // before it returns success.
  return replace_file(path, [&](vez_package::UniqueFd file) -> std::expected<void, Error> {
    if (auto written = application.write(file.get()); !written) {
      // A failed write (a full disk) says which file it was writing; the package's own refusals
      // name what they refuse.
      const bool io = std::holds_alternative<vez_package::PackageError::Io>(written.error().variant);
      // This moves the error away, which is why `io` is worked out before it.
      Error error = Error::from(std::move(written.error()));
      if (io) error = std::move(error).context(vez_base::format("write {}", path));
      return std::unexpected(std::move(error));
    }
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not return that error.
    if (auto closed = file.close(); !closed) return std::unexpected(os_error(closed.error(), "create", path));
    return {};
  });
}

std::expected<vez_package::Application, Error> read_package(const std::filesystem::path& path) {
  struct stat link;
  // lstat describes the name itself, without following a symbolic link, so the ownership check
  // below sees the link as well as the file it leads to.
  if (::lstat(path.c_str(), &link) != 0) return std::unexpected(os_error(last_os_error(), "open", path));
  // Without blocking, so that a FIFO opens at once and is then refused as no regular file.
  vez_package::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_error(last_os_error(), "open", path));
  // From here on the checks ask the open descriptor, not the path, so they concern the very file
  // that is read even if the name is given to another one meanwhile.
  if (auto checked = vez_base::check_file(file.get(), path, vez_package::package_file_kind); !checked) {
    return std::unexpected(read_error(checked.error()));
  }
  // A package is code the card runs and texts the run prints: one that somebody else could have
  // written (in the shared temporary folder, say) is not loaded.
  struct stat facts;
  if (::fstat(file.get(), &facts) != 0) return std::unexpected(os_error(last_os_error(), "open", path));
  // A value here is the reason for refusing; an empty result lets the read go on.
  if (auto reason = untrusted_file_reason(link, facts)) {
    return std::unexpected(Error(vez_base::format("another user could have written it: {}", *reason))
                               .context(vez_base::format("open {}", path)));
  }
  return read_package(std::move(file), path);
}

std::expected<vez_package::Application, Error> read_package(vez_package::UniqueFd file,
                                                            const std::filesystem::path& path) {
  auto application = vez_package::Application::read(std::move(file));
  if (!application) {
    Error error = Error::from(std::move(application.error()));
    // An empty path, the default, means the caller has no name to give, and the reader's error
    // then goes out without a context line.
    if (!path.empty()) error = std::move(error).context(vez_base::format("read {}", path));
    return std::unexpected(std::move(error));
  }
  return std::move(*application);
}

std::expected<std::vector<std::uint8_t>, Error> read_file(const std::filesystem::path& path,
                                                          const vez_base::FileKind& kind) {
  auto bytes = vez_base::read_bounded_file(path, kind);
  if (!bytes) return std::unexpected(read_error(bytes.error()));
  // Moved out, so that a capture of several megabytes is not copied.
  return std::move(*bytes);
}

}  // namespace tovarin
