/*
 * Builds each error from its kind and a message wording kept in one place, so callers pass only
 * the parts that vary.
 */
#include "sim/sdk/lib/sdk_error.hpp"

#include <fmt/format.h>

namespace vez_sim {

// The text becomes the whole message, with no prefix.
SdkError usage_error(std::string_view text) { return {SdkError::Kind::Usage, std::string(text)}; }

SdkError io_error(std::string_view path, std::string_view what) {
  return {SdkError::Kind::Io, fmt::format("{}: {}", path, what)};
}

// "cpp exited with status 1" becomes "preprocessor failed: cpp exited with status 1", which the
// folder test looks for.
SdkError preprocess_error(std::string_view text) {
  return {SdkError::Kind::Preprocess, fmt::format("preprocessor failed: {}", text)};
}

SdkError syntax_error(std::string_view file, std::uint64_t line, std::string_view text) {
  return {SdkError::Kind::Syntax, fmt::format("{}:{}: {}", file, line, text)};
}

SdkError object_error(std::string_view text) {
  return {SdkError::Kind::Object, fmt::format("ELF object: {}", text)};
}

SdkError container_error(std::string_view path, std::string_view text) {
  return {SdkError::Kind::Container, fmt::format("{}: not a compiled device program: {}", path, text)};
}

}  // namespace vez_sim
