#include "sim/card/capture.hpp"

#include <cstring>

namespace vez_sim {

namespace {
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
}  // namespace

std::vector<CapturedWrite> simulated_card_configuration() {
  std::vector<CapturedWrite> writes;
  // The exchange control register with the bits a load clears and puts back.
  writes.push_back({0x2000, 0x00000C03});
  for (std::uint32_t i = 0; i < 8; ++i) writes.push_back({0x5404 + 0x400 * i, 2});
  for (std::uint32_t i = 0; i < 8; ++i) writes.push_back({0x1B804 + 0x400 * i, 0x0020820A});
  writes.push_back({0x3044, 0x800});
  // The hand-shake the capture saw on the HSP registers; a replay discards these.
  writes.push_back({0x302C, 1});
  writes.push_back({0x302C, 0});
  writes.push_back({0x3030, 1});
  writes.push_back({0x3030, 0});
  return writes;
}

std::vector<std::uint8_t> encode_capture(const std::vector<CapturedWrite>& writes) {
  std::vector<std::uint8_t> out = {'V', 'E', 'Z', 'C', 'F', 'G', '1', 0};
  put32(out, static_cast<std::uint32_t>(writes.size()));
  for (const auto& write : writes) {
    put32(out, write.offset);
    put32(out, write.value);
  }
  return out;
}

}  // namespace vez_sim
