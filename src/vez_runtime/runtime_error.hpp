// The error of the runtime: a driver error, wrapped unchanged so that callers can still find a
// device timeout inside it.
#pragma once

#include <string>

#include "vez_driver/driver_error.hpp"

namespace vez_runtime {

struct RuntimeError {
  struct Driver {
    vez_driver::DriverError error;
    friend bool operator==(const Driver&, const Driver&) = default;
  };
  Driver variant;

  RuntimeError(vez_driver::DriverError error) : variant{std::move(error)} {}
  const vez_driver::DriverError& source() const { return variant.error; }

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// The driver error inside, for error chains that look for a device timeout anywhere.
inline const vez_driver::DriverError* error_cause(const RuntimeError& error) { return &error.source(); }

void display_fmt(std::string& out, const RuntimeError& error);
void debug_fmt(std::string& out, const RuntimeError& error);

}  // namespace vez_runtime
