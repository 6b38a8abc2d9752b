// The two host synchronisation (HSP) control registers, 0x302C and 0x3030, each with a 16-bit
// mark in its low half.
//
// Clearing rule: a mark the host raises is lowered (the whole register set to 0) by the party on
// the card that takes it, and only then:
//   - while a package loads, 0x302C belongs to the secondary bootloader: it lowers the mark when
//     it has taken a batch or the execute sentinel, and lowers the final mark once every loaded
//     tile has passed its initial synchronisation;
//   - at every other time the card runs the tiles on as far as they go and takes a mark at once,
//     except that a mark on 0x3030 stays raised while a live tile is held at a breakpoint or by a
//     stop request, until a release lets it run on (host/host_exchange_engine.hpp).
// A register the card has been told to leave stuck, and both registers of a wedged card, keep
// the host's mark. A reset of the card (the "notify reset" request) clears both.
#pragma once

#include <cstdint>

#include "vez_driver/registers.hpp"

namespace vez_sim {

using vez_driver::reg::hsp_first;
using vez_driver::reg::hsp_second;

class SyncMarks {
 public:
  static bool is_hsp(std::uint32_t offset) { return offset == hsp_first || offset == hsp_second; }

  std::uint32_t read(std::uint32_t offset) const { return offset == hsp_first ? first_ : second_; }
  void write(std::uint32_t offset, std::uint32_t value) { (offset == hsp_first ? first_ : second_) = value; }
  void lower(std::uint32_t offset) { write(offset, 0); }
  std::uint32_t mark(std::uint32_t offset) const { return read(offset) & 0xFFFFu; }
  void clear() { first_ = second_ = 0; }

 private:
  std::uint32_t first_ = 0;
  std::uint32_t second_ = 0;
};

}  // namespace vez_sim
