// Parses arbitrary bytes as the options of a `sim:` device path: no crash, a refusal always names
// its item, and a planted wrong value always names a kernel model.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/card/card_options.hpp"
#include "sim/card/tile/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = vez_sim::parse_card_options(text);
  if (!options) {
    if (!options.error().starts_with("bad simulated card option \"")) std::abort();
    return 0;
  }
  if (options->wrong_value && !vez_sim::is_kernel_model(options->wrong_value->model)) std::abort();
  return 0;
}
