/*
 * Scans source text for include directives, and runs the host's cpp on a source file through
 * run_process. Neither function calls the other, so includes are refused only if the caller also
 * runs check_no_includes.
 */
#include "sim/sdk/lib/preprocessor.hpp"

#include <fmt/format.h>

#include <cctype>

#include "sim/sdk/lib/process.hpp"

namespace vez_sim {

std::expected<void, SdkError> check_no_includes(std::string_view text, std::string_view source) {
  std::uint64_t line = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line;
    auto end = text.find('\n', pos);
    // A last line without a newline ends at the text's end; `pos` then lands past it and stops the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view s = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
    // Blanks are skipped on both sides of the '#', so "  #  include" is caught too.
    if (i == s.size() || s[i] != '#') continue;
    ++i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
    std::string_view directive = s.substr(i);
    // A prefix match, which is how include_next is covered.
    if (directive.starts_with("include") || directive.starts_with("import"))
      return std::unexpected(syntax_error(source, line,
                                          "includes are not supported: a compilation is keyed by its source alone"));
  }
  return {};
}

std::expected<std::string, SdkError> preprocess(const std::string& source, const std::vector<std::string>& defines) {
  // -undef and -nostdinc leave out the host's predefined macros and standard include folders.
  std::vector<std::string> argv{"cpp", "-undef", "-nostdinc", "-x", "assembler-with-cpp"};
  for (const auto& d : defines) argv.push_back("-D" + d);
  argv.push_back(source);
  ProcessOptions options;
  options.capture_out = true;
  auto result = run_process(argv, options);
  if (!result) return std::unexpected(preprocess_error(result.error()));
  // Tested before the exit code, which is -1 after a signal and would be reported as a status.
  if (result->signal != 0) return std::unexpected(preprocess_error(fmt::format("cpp ended by signal {}", result->signal)));
  if (result->exit_code != 0)
    return std::unexpected(preprocess_error(fmt::format("cpp exited with status {}", result->exit_code)));
  return std::move(result->out);
}

}  // namespace vez_sim
