// The package library's error: every failure to write, read or query a package is one of these.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "vez_package/utf8.hpp"

namespace vez_package {

struct PackageError {
  // The message reader's or writer's failure, with the library's own text (or ours for the
  // framing we check before the library sees the bytes).
  struct Capnp {
    std::string message;
    friend bool operator==(const Capnp&, const Capnp&) = default;
  };
  struct Io {
    std::error_code code;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Utf8 {
    Utf8Error error;
    friend bool operator==(const Utf8&, const Utf8&) = default;
  };
  // An enumeration value outside the schema.
  struct SchemaEnum {
    std::uint16_t value;
    friend bool operator==(const SchemaEnum&, const SchemaEnum&) = default;
  };
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  using Variant = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;
  Variant variant;

  template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative&&>
  PackageError(Alternative&& alternative) : variant(std::forward<Alternative>(alternative)) {}

  static PackageError invalid(std::string message) { return Invalid{std::move(message)}; }
  static PackageError capnp(std::string message) { return Capnp{std::move(message)}; }
  // The error of the last failed system call (errno).
  static PackageError last_os_error();

  friend bool operator==(const PackageError&, const PackageError&) = default;
};

void display_fmt(std::string& out, const PackageError& error);
void debug_fmt(std::string& out, const PackageError& error);

}  // namespace vez_package
