// The command line of `tovarin`: one positional CONFIGURATION and 33 long options.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "tovarin/arguments.hpp"

namespace tovarin {

// The parser ends the process itself for help, version and usage errors: status 0 with the
// output on standard output, or status 2 with it on standard error.
struct ParserExit {
  int status;
  std::string output;
};

inline constexpr std::string_view version_text = "0.1.0";

// `argv` as the process got it, the program's name first. `--sdk` falls back to the
// environment variable VEZ_SDK_ENABLED, read now.
std::expected<Arguments, ParserExit> parse_command_line(std::span<const std::string> argv);

}  // namespace tovarin
