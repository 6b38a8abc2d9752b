#include "vez_base/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"

namespace vez_base {
namespace {

std::unexpected<FileReadError> failure(FileReadError::Reason reason, const std::filesystem::path& path,
                                       const FileKind& kind, std::error_code code = {}) {
  return std::unexpected(FileReadError{reason, path, kind, code});
}

std::error_code last_error() { return {errno, std::system_category()}; }

// The file's size as it stands, once it is known to be a regular file within the limit.
std::expected<std::uint64_t, FileReadError> checked_size(int fd, const std::filesystem::path& path,
                                                        const FileKind& kind) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failure(FileReadError::Reason::read, path, kind, last_error());
  if (!S_ISREG(info.st_mode)) return failure(FileReadError::Reason::not_regular, path, kind);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (size > kind.max_bytes) return failure(FileReadError::Reason::too_large, path, kind);
  return size;
}

}  // namespace

std::string FileReadError::message() const {
  switch (reason) {
    case Reason::open: return format("open {}: {}", path, code.message());
    case Reason::not_regular: return format("{} {} is not a regular file", kind.name, path);
    case Reason::too_large: return format("{} {} is larger than {} bytes", kind.name, path, kind.max_bytes);
    case Reason::read: break;
  }
  return format("read {}: {}", path, code.message());
}

void display_fmt(std::string& out, const FileReadError& error) { out += error.message(); }

std::expected<void, FileReadError> check_file(int fd, const std::filesystem::path& path, const FileKind& kind) {
  auto size = checked_size(fd, path, kind);
  if (!size) return std::unexpected(std::move(size.error()));
  return {};
}

namespace {

// A large file is read in pieces on several threads: the fresh pages of the buffer cost the
// kernel work, which one read() does on one thread.
constexpr std::uint64_t parallel_read_bytes = std::uint64_t{8} << 20;
constexpr std::size_t parallel_piece_bytes = std::size_t{4} << 20;

// Reads the first `size` bytes from the file's position into `into`, pieces side by side, and
// leaves the position after what was read. Returns how many bytes from the start are there in
// full: fewer than `size` where the file ended early (it shrank since it was measured).
std::expected<std::size_t, FileReadError> read_pieces(int fd, std::uint8_t* into, std::size_t size,
                                                      const std::filesystem::path& path, const FileKind& kind) {
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return failure(FileReadError::Reason::read, path, kind, last_error());
  const std::size_t count = (size + parallel_piece_bytes - 1) / parallel_piece_bytes;
  // Made here: a worker that allocates takes a heap of its own.
  std::vector<std::size_t> got(count, 0);
  std::vector<int> errors(count, 0);
  parallel_indices(count, worker_count(count), [&](std::size_t, std::size_t i) {
    const std::size_t begin = i * parallel_piece_bytes;
    const std::size_t length = std::min(parallel_piece_bytes, size - begin);
    while (got[i] < length) {
      const ssize_t n = ::pread(fd, into + begin + got[i], length - got[i], start + static_cast<off_t>(begin + got[i]));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) errors[i] = errno;
      if (n <= 0) return;
      got[i] += static_cast<std::size_t>(n);
    }
  });
  std::size_t whole = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (errors[i] != 0) return failure(FileReadError::Reason::read, path, kind, {errors[i], std::system_category()});
    whole += got[i];
    if (got[i] < std::min(parallel_piece_bytes, size - i * parallel_piece_bytes)) break;
  }
  if (::lseek(fd, start + static_cast<off_t>(whole), SEEK_SET) < 0) {
    return failure(FileReadError::Reason::read, path, kind, last_error());
  }
  return whole;
}

// The whole read, into bytes of any vector type: a `FileBytes` grows without zeroing what the
// read then overwrites.
template <class Bytes>
std::expected<Bytes, FileReadError> read_whole(int fd, const std::filesystem::path& path, const FileKind& kind) {
  auto size = checked_size(fd, path, kind);
  if (!size) return std::unexpected(std::move(size.error()));
  // The size is only a hint: a file that grows while it is read, or a /proc file that reports 0,
  // is still cut off one byte past the limit.
  Bytes bytes(static_cast<std::size_t>(std::max<std::uint64_t>(*size + 1, 4096)));
  std::size_t got = 0;
  // Only where the buffer is not zeroed first: a zeroed one has had its pages made already.
  if (!std::is_same_v<Bytes, std::vector<std::uint8_t>> && *size >= parallel_read_bytes) {
    auto read = read_pieces(fd, bytes.data(), static_cast<std::size_t>(*size), path, kind);
    if (!read) return std::unexpected(std::move(read.error()));
    got = *read;
  }
  for (;;) {
    if (got == bytes.size()) {
      if (got > kind.max_bytes) return failure(FileReadError::Reason::too_large, path, kind);
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * std::uint64_t{got}, kind.max_bytes + 1)));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(FileReadError::Reason::read, path, kind, last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kind.max_bytes) return failure(FileReadError::Reason::too_large, path, kind);
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FileReadError> read_bounded_fd(int fd, const std::filesystem::path& path,
                                                                        const FileKind& kind) {
  return read_whole<std::vector<std::uint8_t>>(fd, path, kind);
}

std::expected<FileBytes, FileReadError> read_bounded_fd_unzeroed(int fd, const std::filesystem::path& path,
                                                                 const FileKind& kind) {
  return read_whole<FileBytes>(fd, path, kind);
}

std::expected<std::vector<std::uint8_t>, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                                          const FileKind& kind) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failure(FileReadError::Reason::open, path, kind, last_error());
  auto bytes = read_bounded_fd(fd, path, kind);
  ::close(fd);
  return bytes;
}

}  // namespace vez_base
