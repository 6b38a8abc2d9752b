// Whole-file reads of files that come from outside the program (a package, a configuration
// capture, a bootloader image, a device source, a `.env`): only regular files, and never more
// bytes than a file of that kind can sensibly hold, so that /dev/zero, a FIFO or a huge file ends
// in an error naming the path instead of a blocked open or an exhausted address space.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vez_base {

// What a read expects of one kind of file: its name in messages and its largest size in bytes.
struct FileKind {
  std::string_view name;
  std::uint64_t max_bytes;
};

struct FileReadError {
  enum class Reason { open, not_regular, too_large, read };
  Reason reason;
  std::filesystem::path path;
  FileKind kind;
  std::error_code code{};  // the system's error, for `open` and `read`

  // "{kind} {path} is not a regular file", "{kind} {path} is larger than {max} bytes", or
  // "open {path}: {system error}" / "read {path}: {system error}".
  std::string message() const;
};

void display_fmt(std::string& out, const FileReadError& error);

// That the open file `fd` is a regular file no larger than the kind allows: for a caller that
// hands the descriptor on to a reader of its own.
std::expected<void, FileReadError> check_file(int fd, const std::filesystem::path& path, const FileKind& kind);

// Opens `path` without blocking (a FIFO opens at once) and reads it whole.
std::expected<std::vector<std::uint8_t>, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                                          const FileKind& kind);

// Reads the open file `fd` whole from its current position; `path` only names it in errors.
// The descriptor stays open.
std::expected<std::vector<std::uint8_t>, FileReadError> read_bounded_fd(int fd, const std::filesystem::path& path,
                                                                        const FileKind& kind);

// Bytes whose storage is left as it is when they grow, for buffers written in full right after.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using FileBytes = std::vector<std::uint8_t, UnzeroedAllocator<std::uint8_t>>;

// `read_bounded_fd` for large files: the buffer is not zeroed before the file is read into it.
std::expected<FileBytes, FileReadError> read_bounded_fd_unzeroed(int fd, const std::filesystem::path& path,
                                                                 const FileKind& kind);

}  // namespace vez_base
