// The captured device configuration ("VEZCFG1") the simulated card is brought up with: the
// register writes that put a freshly reset card into its operating state, as a capture on a real
// card records them, HSP protocol writes included (the replay leaves those out).
//
// File: "VEZCFG1\0", a little-endian u32 count, then count records {offset u32, value u32}.
#pragma once

#include <cstdint>
#include <vector>

namespace vez_sim {

struct CapturedWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

std::vector<CapturedWrite> simulated_card_configuration();
std::vector<std::uint8_t> encode_capture(const std::vector<CapturedWrite>& writes);

}  // namespace vez_sim
