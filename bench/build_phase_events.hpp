// The package builder's "package build phase finished" events, handed to the benchmarks that time
// the build's phases; included by them only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vez_base/log.hpp"

namespace bench {

// A subscriber that calls `on_phase` with each finished phase's name and milliseconds.
inline std::shared_ptr<vez_base::log::Subscriber> build_phase_subscriber(
    std::function<void(const std::string& phase, double elapsed_ms)> on_phase) {
  return std::make_shared<vez_base::log::Subscriber>(
      vez_base::log::Filter::parse("off,vez_codegen::package=info").value(), vez_base::log::Format::json,
      [on_phase = std::move(on_phase)](std::string_view line) {
        const auto event = nlohmann::json::parse(line);
        const auto& fields = event["fields"];
        if (fields["message"] != "package build phase finished") return;
        on_phase(fields["phase"].get<std::string>(), fields["elapsed_ms"].get<double>());
      });
}

}  // namespace bench
