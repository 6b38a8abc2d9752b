/*
 * Gives the driver access to a real card through its Linux device file. Opening yields an object
 * that owns both the descriptor and a shared mapping of the registers; reads and writes go through
 * the mapping, requests through the descriptor, and destruction releases both.
 */
#include "vez_driver/linux_backend.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace vez_driver {

static_assert((O_RDWR | O_CLOEXEC) == 0x80002);

std::expected<std::unique_ptr<LinuxBackend>, DriverError> LinuxBackend::open(std::string_view path) {
  const std::string terminated(path);
  const int fd = ::open(terminated.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DriverError::last_os_error("open VEZ device"));
  void* window = ::mmap(nullptr, register_window_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (window == MAP_FAILED) {
    // Taken before the descriptor is closed, since close may change errno.
    auto error = DriverError::last_os_error("map configuration BAR");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return std::unique_ptr<LinuxBackend>(new LinuxBackend(fd, static_cast<volatile std::uint32_t*>(window)));
}

LinuxBackend::~LinuxBackend() {
  ::munmap(const_cast<std::uint32_t*>(window_), register_window_size);
  ::close(fd_);
}

// The window is indexed in 32-bit words, so a byte offset is divided by 4: 0x3030 becomes word
// 0xC0C.
std::uint32_t LinuxBackend::read32(std::uint32_t offset) { return window_[offset / 4]; }

void LinuxBackend::write32(std::uint32_t offset, std::uint32_t value) { window_[offset / 4] = value; }

std::error_code LinuxBackend::ioctl(std::uint32_t request, std::uint64_t argument) {
  if (::ioctl(fd_, static_cast<unsigned long>(request), static_cast<unsigned long>(argument)) < 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

std::chrono::nanoseconds LinuxBackend::now() { return std::chrono::steady_clock::now().time_since_epoch(); }

void LinuxBackend::sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vez_driver
