// The card behind a Linux device node: its register window mapped shared, single volatile 32-bit
// accesses, real ioctls, the steady clock.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "vez_driver/backend.hpp"
#include "vez_driver/driver_error.hpp"

namespace vez_driver {

class LinuxBackend final : public Backend {
 public:
  // Opens `path` read/write with close-on-exec (`Io` "open VEZ device") and maps the register
  // window (`Io` "map configuration BAR", the descriptor closed again). The path must hold no
  // NUL byte; the caller checks.
  static std::expected<std::unique_ptr<LinuxBackend>, DriverError> open(std::string_view path);
  // Unmaps the window, then closes the descriptor, ignoring both results.
  ~LinuxBackend() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;
  std::error_code ioctl(std::uint32_t request, std::uint64_t argument) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;

  int fd() const { return fd_; }

 private:
  LinuxBackend(int fd, volatile std::uint32_t* window) : fd_(fd), window_(window) {}
  int fd_;
  volatile std::uint32_t* window_;
};

}  // namespace vez_driver
