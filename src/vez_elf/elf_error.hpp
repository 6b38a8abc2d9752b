// The device-object library's one error type: tool runs, the kernel cache, object checks and the
// linker all report through it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace vez_elf {

struct ElfError {
  // An operating-system failure. `message`, when set, replaces the system's text (a refusal that
  // is ours, such as an unsafe cache folder, rather than a failed call).
  struct Io {
    std::error_code code;
    std::string message;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // The ELF reader rejected the bytes.
  struct Object {
    std::string message;
    friend bool operator==(const Object&, const Object&) = default;
  };
  struct Tool {
    std::string message;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct Link {
    std::string message;
    friend bool operator==(const Link&, const Link&) = default;
  };

  using Variant = std::variant<Io, Object, Tool, Link>;
  Variant variant;

  template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative&&>
  ElfError(Alternative&& alternative) : variant(std::forward<Alternative>(alternative)) {}

  static ElfError io(std::error_code code) { return Io{code, {}}; }
  // The error of the last failed system call (errno).
  static ElfError last_os_error();
  static ElfError object(std::string message) { return Object{std::move(message)}; }
  static ElfError tool(std::string message) { return Tool{std::move(message)}; }
  static ElfError link(std::string message) { return Link{std::move(message)}; }

  friend bool operator==(const ElfError&, const ElfError&) = default;
};

// `Io` whose text names what failed: "{what} {path}: {the system's text}".
ElfError path_error(std::string_view what, const std::filesystem::path& path, std::error_code code);

void display_fmt(std::string& out, const ElfError& error);
void debug_fmt(std::string& out, const ElfError& error);

}  // namespace vez_elf
