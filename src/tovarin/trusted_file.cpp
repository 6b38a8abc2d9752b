/*
 * Gives the first reason to refuse a file, or nullopt if there is none, from stat results the
 * caller has already taken.
 */
#include "tovarin/trusted_file.hpp"

#include <unistd.h>

#include "vez_base/format.hpp"

namespace tovarin {

std::optional<std::string> untrusted_file_reason(const struct stat& link, const struct stat& file) {
  const uid_t user = ::geteuid();
  auto foreign = [user](uid_t owner) { return owner != user && owner != 0; };
  // For a link, ownership alone is tested; the write bits are checked on the opened file.
  if (S_ISLNK(link.st_mode) && foreign(link.st_uid)) {
    return vez_base::format("a symbolic link owned by uid {}", link.st_uid);
  }
  if (!S_ISREG(file.st_mode)) return std::string("not a regular file");
  if (foreign(file.st_uid)) return vez_base::format("owned by uid {}", file.st_uid);
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("writable by group or others");
  return std::nullopt;
}

}  // namespace tovarin
