// The error of the stand-in SDK tools. Every kind has one message template, filled by the
// factory functions below; the tools print "<tool>: error: <message>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vez_sim {

struct SdkError {
  enum class Kind : std::uint8_t {
    Usage,       // bad command line
    Io,          // a file could not be read or written
    Preprocess,  // the host preprocessor failed
    Syntax,      // the assembler rejected a line
    Object,      // an ELF object could not be written or read
    Container,   // a compiled program file is malformed
  };
  Kind kind = Kind::Usage;
  std::string message;

  friend bool operator==(const SdkError&, const SdkError&) = default;
};

SdkError usage_error(std::string_view text);
// "{path}: {what}"
SdkError io_error(std::string_view path, std::string_view what);
SdkError preprocess_error(std::string_view text);
// "{file}:{line}: {text}"
SdkError syntax_error(std::string_view file, std::uint64_t line, std::string_view text);
SdkError object_error(std::string_view text);
// "{path}: not a compiled device program: {text}"
SdkError container_error(std::string_view path, std::string_view text);

}  // namespace vez_sim
