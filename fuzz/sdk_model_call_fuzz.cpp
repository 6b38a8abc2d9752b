// Decodes arbitrary tile memory as a model-call body: no crash, and a decoded body encodes back to
// exactly the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sim/sdk/lib/model_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = vez_sim::decode_model_call(bytes);
  if (!decoded) return 0;
  const auto again = vez_sim::encode_model_call(decoded->descriptor);
  if (again.size() != decoded->size || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
  return 0;
}
