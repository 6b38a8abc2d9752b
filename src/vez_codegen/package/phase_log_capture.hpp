// Test helper: collects the package builder's log events as parsed JSON lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vez_base/log.hpp"

namespace vez_codegen::package::testing {

class PhaseLogCapture {
 public:
  explicit PhaseLogCapture(std::string_view filter = "info")
      : scope_(std::make_shared<vez_base::log::Subscriber>(
            vez_base::log::Filter::parse(filter).value(), vez_base::log::Format::json,
            [this](std::string_view line) { lines_.push_back(nlohmann::json::parse(line)); })) {}

  const std::vector<nlohmann::json>& lines() const { return lines_; }

  // The "package build phase finished" events, in order.
  std::vector<nlohmann::json> phase_events() const {
    std::vector<nlohmann::json> events;
    for (const auto& line : lines_) {
      if (line["fields"]["message"] == "package build phase finished") events.push_back(line);
    }
    return events;
  }

  // The phase names of those events, with "!" appended to a failed one.
  std::vector<std::string> phase_outcomes() const {
    std::vector<std::string> outcomes;
    for (const auto& event : phase_events()) {
      std::string name = event["fields"]["phase"].get<std::string>();
      if (!event["fields"]["success"].get<bool>()) name += "!";
      outcomes.push_back(name);
    }
    return outcomes;
  }

 private:
  std::vector<nlohmann::json> lines_;
  vez_base::log::ScopedSubscriber scope_;
};

}  // namespace vez_codegen::package::testing
