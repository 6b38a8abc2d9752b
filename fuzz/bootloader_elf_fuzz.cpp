// Reads arbitrary bytes as the tile bootloader ELF file: no crash, and whatever comes out fits
// the autoloader's descriptor area in whole 1024-byte units.
#include <cstdint>
#include <cstdlib>

#include "vez_driver/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = vez_driver::secondary_bootloader({data, size});
  if (image && (image->size() > 4096 || image->size() % 1024 != 0)) std::abort();
  return 0;
}
