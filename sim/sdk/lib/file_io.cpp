/*
 * Moves whole files through raw POSIX descriptors and reports a failed open, read or write as an
 * SdkError built from errno. write_file creates a temporary file, sets its mode, hands the
 * descriptor to write_all, closes it and only then renames it, so the target keeps its old content
 * until the last step.
 */
#include "sim/sdk/lib/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vez_sim {

std::expected<std::vector<std::uint8_t>, SdkError> read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(path, std::strerror(errno)));
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      const int e = errno;
      close(fd);
      return std::unexpected(io_error(path, std::strerror(e)));
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  close(fd);
  return out;
}

std::expected<void, SdkError> write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& name) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(name, std::strerror(errno)));
    }
    // write may take fewer bytes than asked: if 60 of 100 go out, the next call starts at offset
    // 60 with 40 left.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, SdkError> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(path, std::strerror(errno)));
  // The umask can only be read by setting it, so it is put back at once. mkostemp creates the file
  // as 0600, and fchmod below widens it: a mask of 022 gives 0644.
  const mode_t mask = umask(0);
  umask(mask);
  auto fail = [&](int e) {
    close(fd);
    unlink(temporary.c_str());
    return std::unexpected(io_error(path, std::strerror(e)));
  };
  if (fchmod(fd, 0666 & ~mask) != 0) return fail(errno);
  if (auto r = write_all(fd, bytes, path); !r) {
    close(fd);
    unlink(temporary.c_str());
    return std::unexpected(r.error());
  }
  // close can report a delayed write error, so it is checked before the rename.
  if (close(fd) != 0) {
    const int e = errno;
    unlink(temporary.c_str());
    return std::unexpected(io_error(path, std::strerror(e)));
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temporary.c_str());
    return std::unexpected(io_error(path, std::strerror(e)));
  }
  return {};
}

}  // namespace vez_sim
