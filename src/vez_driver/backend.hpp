// The seam between the driver and a card.
//
// Everything the driver does to a card goes through one `Backend`: 32-bit register loads and
// stores in the card's register window, ioctl requests on the card's descriptor, and a monotonic
// clock with a sleep for the driver's waits. Two implementations exist:
//
//   - `LinuxBackend` (linux_backend.hpp): a device node, its register window mapped shared, single
//     volatile 32-bit accesses and real ioctls, the steady clock and a real sleep.
//   - the simulated card (sim/card), selected by a device path "sim:" or "sim:<options>". It plugs
//     in through `set_simulated_card_factory` (simulated_card.hpp); vez_driver never depends on it.
//
// Tests use `RecordingBackend` (testing/recording_backend.hpp).
//
// What the driver guarantees a backend:
//   - Register offsets passed to `read32`/`write32` are multiples of 4 below `register_window_size`
//     (0x80000): the driver bounds-checks every computed offset before it reaches the backend.
//     Values are in host byte order (little-endian).
//   - Accesses arrive one at a time, from the thread that opened the device, in program order;
//     each call is exactly one access. A "read back" is a `read32` whose value the driver drops,
//     issued to flush the preceding store.
//   - `ioctl` receives the Linux _IOC request code (type 0xED; the codes and record layouts are in
//     requests.hpp) and a 64-bit argument: either a plain value (0, or the buffer id of a detach)
//     or the user-space address of a record in the caller's memory, valid for the call's duration.
//     Host buffers attached with "attach host buffer" are ordinary host memory of this process
//     (anonymous mappings made by `HostBuffer`); their address and length arrive in the record and
//     they stay mapped until the detach of their id (request 0xC008ED0C) or "detach all".
//   - Before a store that tells the card to read host memory (an HSP mark), the driver issues a
//     full memory fence itself; after the card lowers a mark the driver fences before reading
//     host memory the card wrote.
//
// What a backend owes the driver:
//   - `now` is monotonic and must keep advancing while the driver spins: the tile-debug waits
//     re-read a status register without sleeping until `now` passes a 100 ms deadline. A virtual
//     clock therefore advances on every access as well as on every `sleep`.
//   - `sleep` returns after (at least) the given duration has passed on `now`'s clock.
//   - `ioctl` returns an empty error_code on success, else the operating-system error (errno) of
//     the failed request; the driver reports it as `DriverError::Io` with the request's text.
//   - Destroying the backend releases the card: the Linux one unmaps the window, then closes the
//     descriptor, ignoring both results.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

namespace vez_driver {

// Bytes 0..0x80000 of the device file: the card's configuration BAR.
inline constexpr std::uint32_t register_window_size = 0x80000;
// The highest offset a 32-bit access may use.
inline constexpr std::uint32_t last_register_offset = register_window_size - 4;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::uint32_t read32(std::uint32_t offset) = 0;
  virtual void write32(std::uint32_t offset, std::uint32_t value) = 0;
  virtual std::error_code ioctl(std::uint32_t request, std::uint64_t argument) = 0;

  // Monotonic time since an arbitrary origin fixed for the backend's life.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;

 protected:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
};

}  // namespace vez_driver
