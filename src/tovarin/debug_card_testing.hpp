// Tests only: the recording card of the driver's tests with a small model of each tile's debug
// block behind it, enough for the readers of stopped tiles: context 0's run state, its program
// counter and status word, $m0/$m1, the TDI instructions that move them, and tile memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "vez_driver/registers.hpp"
#include "vez_driver/testing/rig.hpp"

namespace tovarin::testing {

struct DebugTile {
  std::uint32_t run_state = 0;  // context 0's two bits of the context status register
  std::uint32_t pc = 0;
  std::uint32_t status = 0;  // exception code in bits 4 to 7
  std::uint32_t m0 = 0, m1 = 0;
  std::map<std::uint32_t, std::uint32_t> memory;
  bool tdi_fails = false;  // every TDI instruction reports an error
  // A release of a stopped context: the exception goes and the context runs again.
  bool run_on_release = true;
};

class DebugCard {
 public:
  DebugCard() : rig_(vez_driver::testing::make_rig()) {
    rig_.card->on_write = [this](vez_driver::testing::RecordingBackend& card, std::uint32_t offset,
                                 std::uint32_t value) { on_write(card, offset, value); };
  }
  DebugCard(const DebugCard&) = delete;
  DebugCard& operator=(const DebugCard&) = delete;

  // Card behaviour beyond the debug blocks (host marks, say), run before the tile models.
  std::function<void(vez_driver::testing::RecordingBackend&, std::uint32_t offset, std::uint32_t value)> other_writes;

  // Also answers the driver's hand-shakes as the recording card's helper does.
  void answer_hand_shakes() {
    vez_driver::testing::answer_like_a_card(*rig_.card);
    other_writes = std::move(rig_.card->on_write);
    rig_.card->on_write = [this](vez_driver::testing::RecordingBackend& card, std::uint32_t offset,
                                 std::uint32_t value) { on_write(card, offset, value); };
  }

  const vez_driver::Device& device() const { return rig_.device; }
  vez_driver::testing::RecordingBackend& card() { return *rig_.card; }

  DebugTile& tile(std::uint16_t id) {
    auto& t = tiles_[id];
    sync(id);
    return t;
  }
  // Puts context 0 in `state`, with `exception` in its status word.
  void set(std::uint16_t id, std::uint32_t state, std::uint32_t exception = 0, std::uint32_t pc = 0) {
    auto& t = tiles_[id];
    t.run_state = state;
    t.status = exception << 4;
    t.pc = pc;
    sync(id);
  }
  // Refreshes the registers the driver reads from the tile models.
  void sync(std::uint16_t id) {
    const auto& t = tiles_[id];
    auto& registers = rig_.card->registers;
    const std::uint32_t base = block(id);
    registers[base + vez_driver::reg::tile::context_status] = t.run_state;
    registers[base + vez_driver::reg::tile::tdi_status] = t.tdi_fails ? 1 : 0;
  }

 private:
  static std::uint32_t block(std::uint16_t id) {
    return vez_driver::reg::tile_debug_base + vez_driver::reg::tile_debug_stride * id;
  }

  void on_write(vez_driver::testing::RecordingBackend& card, std::uint32_t offset, std::uint32_t value) {
    namespace r = vez_driver::reg;
    if (other_writes) other_writes(card, offset, value);
    if (offset < r::tile_debug_base) return;
    const auto id = static_cast<std::uint16_t>((offset - r::tile_debug_base) / r::tile_debug_stride);
    const std::uint32_t reg = (offset - r::tile_debug_base) % r::tile_debug_stride;
    auto found = tiles_.find(id);
    if (found == tiles_.end()) return;
    DebugTile& t = found->second;
    const std::uint32_t data_register = block(id) + r::tile::tdi_data;
    if (reg == r::tile::stop_mask && (value & 1) && t.run_state == 1) t.run_state = 2;
    if (reg == r::tile::release && (value & 1)) {
      if (t.run_on_release && t.run_state >= 2) t.run_state = 1;
      t.status = 0;
    }
    if (reg == r::tile::tdi_instruction && !t.tdi_fails) {
      std::uint32_t& data = card.registers[data_register];
      switch (value) {
        case 0x43008070: data = t.m0; break;
        case 0x43108070: data = t.m1; break;
        case 0x41000070: t.m0 = data; break;
        case 0x41010070: t.m1 = data; break;
        case 0x41000000: t.m0 = t.pc; break;
        case 0x41000001: t.m0 = t.status; break;
        case 0x01F01000: t.m0 = t.memory[t.m1]; break;
        case 0x4F10F000: t.memory[t.m1] = t.m0; break;
        default: break;
      }
    }
    sync(id);
  }

  vez_driver::testing::Rig rig_;
  std::map<std::uint16_t, DebugTile> tiles_;
};

}  // namespace tovarin::testing
