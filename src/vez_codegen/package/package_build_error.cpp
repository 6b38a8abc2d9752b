/*
 * Builds the package builder's error values, turns them into text and writes the log event that
 * ends a build phase. Display output joins a fixed prefix with the wrapped error's own message,
 * which error_source fetches through visit_source; debug output puts the alternative's name around
 * the inner value. `Invalid` holds plain text and no inner error, so both writers deal with it
 * before they look for a source.
 */
#include "vez_codegen/package/package_build_error.hpp"

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::package {

// The layout error is turned into text at once and its type is dropped: the result compares and
// prints as `Invalid`, and visit_source finds no inner error in it.
PackageBuildError::PackageBuildError(const memory::MemoryLayoutError& error)
    : variant(Invalid{vez_base::to_display(error)}) {}

PackageBuildError invalid(std::string_view text) { return PackageBuildError::Invalid{std::string(text)}; }

std::unexpected<PackageBuildError> fail(std::string_view text) { return std::unexpected(invalid(text)); }

std::unexpected<PackageBuildError> integer_error() {
  return std::unexpected(PackageBuildError(PackageBuildError::Integer{vez_base::TryFromIntError{}}));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PackageBuildError kernel_error(kernel::KernelAbiError error) {
  PackageBuildError wrapped = invalid("");
  // Destroys the placeholder `Invalid` and moves the kernel error into its place, so nothing of
  // the empty text reaches the caller.
  wrapped.emplace<PackageBuildError::Kernel>(std::move(error));
  return wrapped;
}
#pragma GCC diagnostic pop

std::optional<std::string> error_source(const PackageBuildError& error) {
  // Stays empty for `Invalid`, because visit_source does not call the visitor for it. The other
  // alternatives all set it, which is why display_fmt may dereference the result once it has ruled
  // `Invalid` out.
  std::optional<std::string> source;
  visit_source(error, [&](const auto& inner) {
    if constexpr (std::is_same_v<std::decay_t<decltype(inner)>, std::error_code>) {
      source = inner.message();
    } else {
      source = vez_base::to_display(inner);
    }
  });
  return source;
}

namespace {

std::string_view template_prefix(const PackageBuildError& error) {
  using E = PackageBuildError;
  // One lambda per alternative and no generic fallback: an alternative added to the variant does
  // not compile until it has a prefix here.
  return std::visit(vez_base::Overloaded{
                        [](const E::Codegen&) { return std::string_view("code generation failed: "); },
                        [](const E::Elf&) { return std::string_view("ELF processing failed: "); },
                        [](const E::Exchange&) { return std::string_view("exchange encoding failed: "); },
                        [](const E::Package&) { return std::string_view("package construction failed: "); },
                        [](const E::Io&) { return std::string_view("I/O error: "); },
                        [](const E::Integer&) { return std::string_view("integer conversion failed: "); },
                        [](const E::Invalid&) { return std::string_view("invalid package build: "); },
                        [](const E::Mid&) { return std::string_view("mid-level lowering failed: "); },
                        [](const E::Low&) { return std::string_view("tile scheduling failed: "); },
                        [](const E::Kernel&) { return std::string_view("kernel planning failed: "); },
                        [](const E::Placement&) { return std::string_view("placement failed: "); },
                        [](const E::ExchangeLowering&) { return std::string_view("exchange lowering failed: "); },
                        [](const E::TileLowering&) { return std::string_view("tile-program lowering failed: "); },
                        [](const E::Storage&) { return std::string_view("storage layout failed: "); },
                    },
                    static_cast<const PackageBuildError::variant&>(error));
}

std::string_view variant_name(const PackageBuildError& error) {
  // Looked up by variant index, so the order must follow the variant's list of alternatives, which
  // the compiler does not check. `Invalid` is the seventh alternative: index 6, names[6].
  static constexpr std::string_view names[] = {"Codegen", "Elf",     "Exchange",  "Package",          "Io",
                                               "Integer", "Invalid", "Mid",       "Low",              "Kernel",
                                               "Placement", "ExchangeLowering", "TileLowering", "Storage"};
  return names[error.index()];
}

}  // namespace

void display_fmt(std::string& out, const PackageBuildError& error) {
  out += template_prefix(error);
  if (const auto* text = std::get_if<PackageBuildError::Invalid>(&error)) {
    out += text->message;
  } else {
    out += *error_source(error);
  }
}

void debug_fmt(std::string& out, const PackageBuildError& error) {
  out += variant_name(error);
  out += '(';
  if (const auto* text = std::get_if<PackageBuildError::Invalid>(&error)) {
    vez_base::write_debug(out, text->message);
  } else {
    visit_source(error, [&](const auto& inner) {
      if constexpr (std::is_same_v<std::decay_t<decltype(inner)>, std::error_code>) {
        vez_base::debug_record(out, "Os", "code", inner.value(), "message", inner.message());
      } else {
        vez_base::write_debug(out, inner);
      }
    });
  }
  out += ')';
}

namespace detail {

void phase_finished(std::string_view phase, std::chrono::steady_clock::duration elapsed, bool success) {
  // The cast drops fractions, so a phase of 0.9 ms is logged as 0.
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  vez_base::log::info(log_target, "package build phase finished",
                      {{"phase", phase}, {"elapsed_ms", static_cast<std::uint64_t>(elapsed_ms)}, {"success", success}});
}

}  // namespace detail

}  // namespace vez_codegen::package
