/*
 * Renders a RuntimeError as display and debug text, with the wrapped driver error's own text
 * inside.
 */
#include "vez_runtime/runtime_error.hpp"

#include "vez_base/debug.hpp"

namespace vez_runtime {

void display_fmt(std::string& out, const RuntimeError& error) {
  vez_base::format_to(out, "driver error: {}", error.variant.error);
}

void debug_fmt(std::string& out, const RuntimeError& error) { vez_base::debug_tuple(out, "Driver", error.variant.error); }

}  // namespace vez_runtime
