/*
 * Turns a CodegenError into text by visiting its variant: display_fmt writes a readable message,
 * debug_fmt the name and payload of the alternative held.
 */
#include "vez_codegen/emit/codegen_error.hpp"

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen {

// Overloaded has no catch-all here or in debug_fmt, so a new alternative stops both from compiling
// until each handles it.
void display_fmt(std::string& out, const CodegenError& error) {
  std::visit(vez_base::Overloaded{
                 [&](const CodegenError::Exchange& e) { vez_base::format_to(out, "exchange encoding failed: {}", e.error); },
                 [&](const CodegenError::Invalid& e) { vez_base::format_to(out, "invalid tile program: {}", e.text); },
             },
             error);
}

void debug_fmt(std::string& out, const CodegenError& error) {
  std::visit(vez_base::Overloaded{
                 [&](const CodegenError::Exchange& e) { vez_base::debug_tuple(out, "Exchange", e.error); },
                 [&](const CodegenError::Invalid& e) { vez_base::debug_tuple(out, "Invalid", e.text); },
             },
             error);
}

}  // namespace vez_codegen
