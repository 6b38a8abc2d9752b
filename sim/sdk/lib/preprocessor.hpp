// The host C preprocessor as the stand-in compiler's first stage: -D defines, macros and token
// pasting. Includes are refused, since the kernel cache keys a compilation by the source's own
// bytes only: an edited included file would otherwise reuse a stale object.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sdk/lib/sdk_error.hpp"

namespace vez_sim {

// A syntax error at the first line that is an #include (or #include_next, #import) directive.
std::expected<void, SdkError> check_no_includes(std::string_view source_text, std::string_view source);

// Runs `cpp` on the file with the defines ("NAME" or "NAME=VALUE") and returns its output, line
// markers included. The preprocessor's own messages go to standard error.
std::expected<std::string, SdkError> preprocess(const std::string& source, const std::vector<std::string>& defines);

}  // namespace vez_sim
