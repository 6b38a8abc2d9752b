// Replays arbitrary bytes as a captured device configuration: no crash, and every store the
// replay makes lies inside the register window and is 32-bit aligned.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vez_driver/device.hpp"
#include "vez_driver/testing/recording_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto backend = std::make_unique<vez_driver::testing::RecordingBackend>();
  auto* card = backend.get();
  vez_driver::Device device(std::move(backend));
  (void)device.replay_configuration({data, size});
  for (const auto& access : card->log) {
    if (access.offset % 4 != 0 || access.offset > vez_driver::last_register_offset) std::abort();
  }
  return 0;
}
