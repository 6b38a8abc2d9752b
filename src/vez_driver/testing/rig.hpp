// A device over a recording backend, for the driver's own tests.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "vez_base/debug.hpp"
#include "vez_driver/device.hpp"
#include "vez_driver/testing/recording_backend.hpp"

namespace vez_driver {
inline void PrintTo(const DriverError& error, std::ostream* os) { *os << vez_base::to_debug(error); }
}  // namespace vez_driver

namespace vez_driver::testing {

inline void PrintTo(const Access& access, std::ostream* os) {
  static constexpr const char* kinds[] = {"read", "write", "ioctl", "sleep"};
  *os << kinds[static_cast<int>(access.kind)] << vez_base::format("(0x{:x}, 0x{:x})", access.offset, access.value);
}

struct Rig {
  RecordingBackend* card;
  Device device;
};

inline Rig make_rig() {
  auto backend = std::make_unique<RecordingBackend>();
  auto* card = backend.get();
  return Rig{card, Device(std::move(backend))};
}

// The display text of a failed result's error ("" on success).
template <class Result>
std::string error_text(const Result& result) {
  return result ? std::string() : vez_base::to_display(result.error());
}

}  // namespace vez_driver::testing
