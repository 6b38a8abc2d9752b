/*
 * Builds `ElfError` values from operating-system failures and renders all four kinds of error as
 * text. Both formatters visit the variant with one handler per alternative, so adding an
 * alternative means extending both.
 */
#include "vez_elf/elf_error.hpp"

#include <cerrno>

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_elf {

// Call this straight after the failed call, because any later library call may overwrite `errno`.
ElfError ElfError::last_os_error() { return io(std::error_code(errno, std::system_category())); }

// The system's text is already part of the message, and the code is kept beside it so callers can
// still test it.
ElfError path_error(std::string_view what, const std::filesystem::path& path, std::error_code code) {
  return ElfError::Io{code, vez_base::format("{} {}: {}", what, path, code.message())};
}

void display_fmt(std::string& out, const ElfError& error) {
  using E = ElfError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Io& e) {
                   // A set message replaces the system's text; an error made by `io` has none and
                   // falls back to it.
                   vez_base::format_to(out, "I/O error: {}", e.message.empty() ? e.code.message() : e.message);
                 },
                 [&](const E::Object& e) { vez_base::format_to(out, "object error: {}", e.message); },
                 [&](const E::Tool& e) { vez_base::format_to(out, "tool failed: {}", e.message); },
                 [&](const E::Link& e) { vez_base::format_to(out, "link error: {}", e.message); },
             },
             error.variant);
}

void debug_fmt(std::string& out, const ElfError& error) {
  using E = ElfError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Io& e) {
                   // Shows the numeric code as well, which the display form leaves out.
                   vez_base::debug_record(out, "Io", "code", e.code.value(), "message",
                                          e.message.empty() ? e.code.message() : e.message);
                 },
                 [&](const E::Object& e) { vez_base::debug_tuple(out, "Object", e.message); },
                 [&](const E::Tool& e) { vez_base::debug_tuple(out, "Tool", e.message); },
                 [&](const E::Link& e) { vez_base::debug_tuple(out, "Link", e.message); },
             },
             error.variant);
}

}  // namespace vez_elf
