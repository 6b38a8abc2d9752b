// Parses arbitrary bytes as a .env file: no crash, and every entry is one the environment can hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace std::string_view_literals;

#include "tovarin/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : tovarin::parse_dotenv(text)) {
    if (entry.key.empty() || entry.key.find_first_of("=\0"sv) != std::string::npos ||
        entry.value.find('\0') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
