/*
 * Creates an Io error from errno and writes driver errors as text, either for people or in a debug
 * form that names the alternative. Both writers append to the given string and visit the variant.
 */
#include "vez_driver/driver_error.hpp"

#include <cerrno>

#include "vez_base/debug.hpp"

namespace vez_driver {

DriverError DriverError::last_os_error(std::string operation) {
  // The Io converts to a DriverError through the constructor template that takes any alternative.
  return Io{std::move(operation), std::error_code(errno, std::system_category())};
}

void display_fmt(std::string& out, const DriverError& error) {
  // Needs one overload for each alternative: a new one in the variant stops the build until it
  // gets its text here.
  struct Visitor {
    std::string& out;
    void operator()(const DriverError::Io& e) { vez_base::format_to(out, "{}: {}", e.operation, e.source.message()); }
    void operator()(const DriverError::Invalid& e) { vez_base::format_to(out, "invalid device data: {}", e.message); }
    void operator()(const DriverError::Timeout& e) { vez_base::format_to(out, "device timeout: {}", e.message); }
    void operator()(const DriverError::Package& e) { vez_base::format_to(out, "package error: {}", e.error); }
    void operator()(const DriverError::Elf& e) { vez_base::format_to(out, "ELF error: {}", e.message); }
  };
  std::visit(Visitor{out}, error.variant);
}

void debug_fmt(std::string& out, const DriverError& error) {
  struct Visitor {
    std::string& out;
    void operator()(const DriverError::Io& e) {
      // Writes the system's message, not the numeric code.
      vez_base::debug_record(out, "Io", "operation", e.operation, "source", e.source.message());
    }
    void operator()(const DriverError::Invalid& e) { vez_base::debug_tuple(out, "Invalid", e.message); }
    void operator()(const DriverError::Timeout& e) { vez_base::debug_tuple(out, "Timeout", e.message); }
    void operator()(const DriverError::Package& e) { vez_base::debug_tuple(out, "Package", e.error); }
    void operator()(const DriverError::Elf& e) { vez_base::debug_tuple(out, "Elf", e.message); }
  };
  std::visit(Visitor{out}, error.variant);
}

}  // namespace vez_driver
