#include "vez_package/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace vez_package {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

std::expected<void, std::error_code> UniqueFd::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone even when close fails, so it must never be retried.
  int result = ::close(release());
  if (result != 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace vez_package
