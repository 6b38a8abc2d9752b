/*
 * Clears leftover files out of a folder, deciding by flock and inode identity which may go. The
 * sweep gathers matching names, then checks, locks and removes them one by one. A writer takes the
 * same exclusive lock and then looks at the link count, so it notices a removal that came first.
 */
#include "vez_base/abandoned_temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vez_base {
namespace {

int lock(int fd, int operation) {
  int result = 0;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes one candidate while holding its lock, so that its writer, should it still be about to
// take the lock, finds it gone and makes another.
void reclaim(const std::filesystem::path& path, bool folders) {
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0 || named.st_uid != ::geteuid()) return;
  const bool is_folder = S_ISDIR(named.st_mode);
  if (!(S_ISREG(named.st_mode) || (folders && is_folder))) return;
  // O_NOFOLLOW refuses a link put at the name since the lstat, and O_NONBLOCK keeps a FIFO put
  // there from stalling the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_folder ? O_DIRECTORY : 0));
  if (fd < 0) return;
  struct stat opened;
  if (::fstat(fd, &opened) == 0 && same_file(named, opened) && lock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat again;
    // Looked up again under the lock: before it was taken, the writer may have renamed its file
    // away and another entry may have taken the name, which must stay.
    if (::lstat(path.c_str(), &again) == 0 && same_file(again, opened)) {
      std::error_code ignored;
      if (is_folder) {
        std::filesystem::remove_all(path, ignored);
      } else {
        ::unlink(path.c_str());
      }
    }
  }
  ::close(fd);
}

}  // namespace

bool hold_temporary(int fd) {
  if (lock(fd, LOCK_EX) != 0) return false;
  struct stat facts;
  // An unlinked file stays open with a link count of 0, so holding the lock does not prove the
  // name still exists.
  return ::fstat(fd, &facts) == 0 && facts.st_nlink > 0;
}

void reclaim_temporaries(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_temporary,
                         bool folders) {
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temporary(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : candidates) reclaim(folder / name, folders);
}

bool made_of(std::string_view text, std::size_t count, std::string_view alphabet) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace vez_base
