// The printed form of a driver error inside a failure dump: like the driver's own debug form, but
// an operating-system source prints whole, as `Os { code: 2, kind: NotFound, message: "..." }`.
#pragma once

#include <string>
#include <system_error>

#include "vez_driver/driver_error.hpp"

namespace tovarin {

struct DumpError {
  vez_driver::DriverError error;
};

void debug_fmt(std::string& out, const DumpError& error);

// "NotFound", "PermissionDenied", ... for an errno value; "Uncategorized" for the rest.
std::string_view error_kind_name(const std::error_code& code);

}  // namespace tovarin
