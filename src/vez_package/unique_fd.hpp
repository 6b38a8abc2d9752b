// An owned file descriptor: the package file and the profile report are handed over as open
// files, and whoever holds this closes it exactly once.
#pragma once

#include <expected>
#include <system_error>

namespace vez_package {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting what the destructor would have to swallow (a deferred write error).
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

}  // namespace vez_package
