// A device over a recording backend, for the driver's own tests.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>
#include <algorithm>
#include <ostream>
#include <string>

#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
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

// The events of this thread while it lives, every level, as their JSON objects.
struct LogCapture {
  std::vector<nlohmann::json> events;
  vez_base::log::ScopedSubscriber scope{std::make_shared<vez_base::log::Subscriber>(
      *vez_base::log::Filter::parse("trace"), vez_base::log::Format::json,
      [this](std::string_view line) { events.push_back(nlohmann::json::parse(line)); })};

  // The fields (message included) of the events at `level` and above that `target` raised.
  std::vector<nlohmann::json> fields(std::string_view level = "DEBUG") const {
    static constexpr std::string_view order[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    auto rank = [](std::string_view name) { return std::find(std::begin(order), std::end(order), name) - order; };
    std::vector<nlohmann::json> out;
    for (const auto& event : events) {
      if (event["target"] == "vez_driver" && rank(event["level"].get<std::string>()) >= rank(level)) {
        out.push_back(event["fields"]);
      }
    }
    return out;
  }
};

// The display text of a failed result's error ("" on success).
template <class Result>
std::string error_text(const Result& result) {
  return result ? std::string() : vez_base::to_display(result.error());
}

}  // namespace vez_driver::testing
