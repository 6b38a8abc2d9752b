/*
 * Writes a driver error as text for a failure dump. An I/O error has its code wrapped in OsSource,
 * whose debug_fmt prints number, kind and message; other errors keep the driver's own form.
 */
#include "tovarin/dump_forms.hpp"

#include <cerrno>
#include <variant>

#include "vez_base/debug.hpp"

namespace tovarin {

std::string_view error_kind_name(const std::error_code& code) {
  // An errno number has its meaning only in these two categories; a 2 from another category need
  // not be ENOENT.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) return "Other";
  switch (code.value()) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    // On Linux EWOULDBLOCK has the same value, so this covers both, and a second label would not
    // compile.
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOSYS: return "Unsupported";
    default: return "Uncategorized";
  }
}

namespace {

// A type of its own selects the long form by overload and leaves the printing of a plain
// std::error_code alone.
struct OsSource {
  std::error_code code;
};

void debug_fmt(std::string& out, const OsSource& source) {
  out += "Os { code: ";
  out += std::to_string(source.code.value());
  out += ", kind: ";
  out += error_kind_name(source.code);
  out += ", message: ";
  vez_base::write_debug(out, source.code.message());
  out += " }";
}

}  // namespace

void debug_fmt(std::string& out, const DumpError& error) {
  if (const auto* io = std::get_if<vez_driver::DriverError::Io>(&error.error.variant)) {
    vez_base::debug_record(out, "Io", "operation", io->operation, "source", OsSource{io->source});
    return;
  }
  vez_base::write_debug(out, error.error);
}

}  // namespace tovarin
