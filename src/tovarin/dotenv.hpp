// The `.env` file: KEY=value lines loaded into the environment before anything reads it.
//
// A line is blank, a comment ("# ..."), or `[export ]KEY=value`. KEY is letters, digits, '_'
// and '.', not starting with a digit. A value is unquoted (up to the end of the line or a
// blank-preceded '#', trailing blanks dropped), single-quoted (taken as it stands) or
// double-quoted (with \n, \r, \t, \", \\ and \$ escapes); quoted values may span lines.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin {

struct DotenvEntry {
  std::string key;
  std::string value;
  friend bool operator==(const DotenvEntry&, const DotenvEntry&) = default;
};

// The entries before the first line that does not parse, in file order.
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

// The ".env" regular file in `directory` or its nearest ancestor that has one.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& directory);

// A `.env` that was found but not loaded, and why.
struct SkippedDotenv {
  std::filesystem::path path;
  std::string reason;
};

// Loads the nearest `.env` above the current directory, setting each variable that is not
// already set; a missing or unreadable file, or a line that does not parse, is not an error. A
// file that others could have written is not loaded: it is returned, to be reported once logging
// is set up (the file may choose the log's own settings).
std::optional<SkippedDotenv> load_dotenv();

// The WARN event that says which `.env` was skipped and why.
void warn_skipped_dotenv(const SkippedDotenv& skipped);

}  // namespace tovarin
