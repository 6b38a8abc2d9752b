// The error of the driver layer: every failure of device access, configuration replay, the tile
// debug interface, the loader and host sessions is one of these.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "vez_package/package_error.hpp"

namespace vez_driver {

struct DriverError {
  // A failed operating-system call: `operation` names the step, `source` is errno right after it.
  struct Io {
    std::string operation;
    std::error_code source;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // An expired device wait, or a step whose wait failed. The test driver resets the card and
  // retries once when one of these stands in an error's chain.
  struct Timeout {
    std::string message;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Package {
    vez_package::PackageError error;
    friend bool operator==(const Package&, const Package&) = default;
  };
  // The ELF reader's failure, with the reader's own text.
  struct Elf {
    std::string message;
    friend bool operator==(const Elf&, const Elf&) = default;
  };

  using Variant = std::variant<Io, Invalid, Timeout, Package, Elf>;
  Variant variant;

  template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative&&>
  DriverError(Alternative&& alternative) : variant(std::forward<Alternative>(alternative)) {}

  static DriverError io(std::string operation, std::error_code source) {
    return Io{std::move(operation), source};
  }
  // `Io` with errno as it stands now: call right after the failing call.
  static DriverError last_os_error(std::string operation);
  static DriverError invalid(std::string message) { return Invalid{std::move(message)}; }
  static DriverError timeout(std::string message) { return Timeout{std::move(message)}; }
  static DriverError package(vez_package::PackageError error) { return Package{std::move(error)}; }
  static DriverError elf(std::string message) { return Elf{std::move(message)}; }

  bool is_timeout() const { return std::holds_alternative<Timeout>(variant); }

  friend bool operator==(const DriverError&, const DriverError&) = default;
};

void display_fmt(std::string& out, const DriverError& error);
void debug_fmt(std::string& out, const DriverError& error);

}  // namespace vez_driver
