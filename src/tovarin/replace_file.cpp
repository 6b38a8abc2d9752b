#include "tovarin/replace_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vez_base/abandoned_temporaries.hpp"
#include "vez_base/background_release.hpp"
#include "vez_base/format.hpp"

namespace tovarin {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

Error create_error(Error cause, const std::filesystem::path& target) {
  return std::move(cause).context(vez_base::format("create {}", target));
}

std::expected<void, Error> check_target(const std::filesystem::path& target) {
  struct stat facts;
  if (::stat(target.c_str(), &facts) != 0) return {};  // absent, or the create below says why
  if (!S_ISREG(facts.st_mode)) return std::unexpected(create_error(Error("not a regular file"), target));
  return {};
}

// A new file beside the target, so that the final rename stays within one file system. The
// target's folder may be one that others can write (the default package lies in the shared
// temporary folder), so the name is unguessable and the file is made fresh: an existing name, a
// planted symlink included, is never opened. It is opened for reading too, so that the caller
// can read back exactly what was written.
struct Temporary {
  vez_package::UniqueFd file;
  std::filesystem::path path;
};

std::expected<Temporary, std::error_code> create_temporary_beside(const std::filesystem::path& target) {
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    std::filesystem::path name = target.filename();
    name += vez_base::format(".{:016x}.tmp", nonce);
    std::filesystem::path temporary = target.parent_path() / name;
    vez_package::UniqueFd file(
        ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) {
      // Held until the rename: a temporary nobody holds is one a killed run left behind.
      if (vez_base::hold_temporary(file.get())) return Temporary{std::move(file), std::move(temporary)};
      ::unlink(temporary.c_str());  // unless a reclaimer took it first
      continue;
    }
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// "{target's name}.{16 hexadecimal digits}.tmp", as `create_temporary_beside` names them.
bool is_temporary_of(std::string_view name, std::string_view target) {
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with(target) || !name.ends_with(suffix) || name.size() != target.size() + 1 + 16 + suffix.size()) {
    return false;
  }
  return name[target.size()] == '.' && vez_base::made_of(name.substr(target.size() + 1, 16), 16, "0123456789abcdef");
}

// The file now at `target`, held open so that the rename does not take it apart: a large old
// package's cached pages cost a good part of a second to drop. Absent where there is none, or
// it cannot be read.
vez_package::UniqueFd hold_replaced(const std::filesystem::path& target) {
  vez_package::UniqueFd file(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat facts;
  if (file.valid() && (::fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode))) return {};
  return file;
}

}  // namespace

std::expected<void, Error> check_replaceable(const std::filesystem::path& target) {
  if (auto checked = check_target(target); !checked) return checked;
  const std::filesystem::path folder = folder_of(target);
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(create_error(Error::from(last_os_error()), target));
  }
  struct stat existing;
  struct stat parent;
  const uid_t user = ::geteuid();
  if (user != 0 && ::lstat(target.c_str(), &existing) == 0 && ::stat(folder.c_str(), &parent) == 0 &&
      (parent.st_mode & S_ISVTX) != 0 && existing.st_uid != user && parent.st_uid != user) {
    return std::unexpected(create_error(
        Error(vez_base::format("it belongs to uid {}, and only its owner may replace it in the sticky folder {}",
                               existing.st_uid, folder)),
        target));
  }
  return {};
}

std::expected<vez_package::UniqueFd, Error> replace_file(const std::filesystem::path& target,
                                                         const FileWriter& write) {
  if (auto checked = check_target(target); !checked) return std::unexpected(std::move(checked.error()));
  const std::string name = target.filename().native();
  vez_base::reclaim_temporaries(folder_of(target), [&name](std::string_view entry) { return is_temporary_of(entry, name); },
                                false);
  auto created = create_temporary_beside(target);
  if (!created) return std::unexpected(create_error(Error::from(created.error()), target));
  const std::filesystem::path temporary = std::move(created->path);
  auto fail = [&temporary](Error error) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  // The writer closes its descriptor (so that a deferred write error is seen); this one, sharing
  // the open file, stays for reading back.
  vez_package::UniqueFd written(::fcntl(created->file.get(), F_DUPFD_CLOEXEC, 0));
  if (!written.valid()) return fail(create_error(Error::from(last_os_error()), target));
  if (auto wrote = write(std::move(created->file)); !wrote) return fail(std::move(wrote.error()));
  // Checked again just before the rename, which would replace whatever stands at the name.
  if (auto checked = check_target(target); !checked) return fail(std::move(checked.error()));
  vez_package::UniqueFd replaced = hold_replaced(target);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return fail(create_error(Error::from(last_os_error()), target));
  }
  // Closed where dropping it holds nothing up.
  if (replaced.valid()) vez_base::release_detached(std::move(replaced));
  if (::lseek(written.get(), 0, SEEK_SET) != 0) return std::unexpected(create_error(Error::from(last_os_error()), target));
  return written;
}

}  // namespace tovarin
