// Parses arbitrary argument lists (the input split at NUL bytes) as tovarin's command line: every
// outcome is a record or a parser exit with status 0 or 2, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tovarin/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"tovarin"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  argv.push_back(std::move(current));
  auto parsed = tovarin::parse_command_line(argv);
  if (!parsed && parsed.error().status != 0 && parsed.error().status != 2) std::abort();
  return 0;
}
