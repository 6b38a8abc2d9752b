/*
 * Moves pushed words from a pending image to a committed one, then records a tile count; an
 * install command before a commit leaves that count unchanged.
 */
#include "sim/card/loader/autoloader.hpp"

namespace vez_sim {

void Autoloader::write_control(std::uint32_t value) {
  if (value == 0) {
    words_.clear();
    committed_flag_ = false;
    return;
  }
  if ((value & 0xFFFFFFC0u) == 0x100100u) {
    committed_ = words_;
    committed_flag_ = true;
    installed_tiles_ = 0;
    return;
  }
  if (committed_flag_) installed_tiles_ = (value + 256u) >> 9;
}

void Autoloader::reset() {
  descriptor_ = 0;
  words_.clear();
  committed_.clear();
  committed_flag_ = false;
  installed_tiles_ = 0;
}

}  // namespace vez_sim
