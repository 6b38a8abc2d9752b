/*
 * Renders a PackageError as text, either as a readable sentence or as a debug form that names the
 * alternative, by visiting its variant.
 */
#include "vez_package/package_error.hpp"

#include <cerrno>

#include "vez_base/debug.hpp"

namespace vez_package {

// Reads errno at the moment of the call, so call it straight after the failure, before any other
// library call can overwrite the value.
PackageError PackageError::last_os_error() { return Io{std::error_code(errno, std::system_category())}; }

void display_fmt(std::string& out, const PackageError& error) {
  // With no catch-all overload, a new alternative in the variant fails to compile until it is
  // handled here.
  struct Visitor {
    std::string& out;
    void operator()(const PackageError::Capnp& e) { vez_base::format_to(out, "Cap'n Proto error: {}", e.message); }
    void operator()(const PackageError::Io& e) { vez_base::format_to(out, "I/O error: {}", e.code.message()); }
    void operator()(const PackageError::Utf8& e) { vez_base::format_to(out, "invalid UTF-8 text: {}", e.error); }
    void operator()(const PackageError::SchemaEnum& e) {
      vez_base::format_to(out, "unknown schema enum value: {}", e.value);
    }
    void operator()(const PackageError::Invalid& e) { vez_base::format_to(out, "invalid package: {}", e.message); }
  };
  std::visit(Visitor{out}, error.variant);
}

void debug_fmt(std::string& out, const PackageError& error) {
  struct Visitor {
    std::string& out;
    void operator()(const PackageError::Capnp& e) { vez_base::debug_tuple(out, "Capnp", e.message); }
    void operator()(const PackageError::Io& e) {
      // Keeps the number beside its text: on Linux, ENOENT gives code 2 and "No such file or
      // directory", where display_fmt gives the text alone.
      vez_base::debug_record(out, "Io", "code", e.code.value(), "message", e.code.message());
    }
    void operator()(const PackageError::Utf8& e) { vez_base::debug_tuple(out, "Utf8", e.error); }
    void operator()(const PackageError::SchemaEnum& e) { vez_base::debug_tuple(out, "SchemaEnum", e.value); }
    void operator()(const PackageError::Invalid& e) { vez_base::debug_tuple(out, "Invalid", e.message); }
  };
  std::visit(Visitor{out}, error.variant);
}

}  // namespace vez_package
