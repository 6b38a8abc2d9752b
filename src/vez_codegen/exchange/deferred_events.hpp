// Log events recorded on a worker thread and emitted later on the calling thread, so that a
// parallel lowering logs the same lines in the same order as a sequential one.
#pragma once

#include <source_location>
#include <string_view>
#include <vector>

#include "vez_base/log.hpp"

namespace vez_codegen::exchange {

class DeferredEvents {
 public:
  void info(std::string_view target, std::string_view message, std::vector<vez_base::log::Field> fields,
            const std::source_location& location = std::source_location::current()) {
    events_.push_back(Event{target, message, std::move(fields), location});
  }
  void emit() const {
    for (const Event& e : events_) vez_base::log::event(vez_base::log::Level::info, e.target, e.message, e.fields, e.location);
  }

 private:
  struct Event {
    std::string_view target;
    std::string_view message;
    std::vector<vez_base::log::Field> fields;
    std::source_location location;
  };
  std::vector<Event> events_;
};

}  // namespace vez_codegen::exchange
