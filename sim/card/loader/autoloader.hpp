// The hardware autoloader: takes the secondary bootloader word by word through its data port and
// installs it on a number of tiles with two command words.
//
// Command words on the control register: 0 starts a new image; ((L / 4 - 1) & 0x3F) + 0x100100
// commits the L bytes pushed so far (L from the descriptor written before it, L with its low ten
// bits cleared | 0x02000000); n · 512 + (the same low six bits) - 256 installs it on n tiles. Bit 8
// of the control register reads as busy only while the autoloader is stuck.
#pragma once

#include <cstdint>
#include <vector>

namespace vez_sim {

class Autoloader {
 public:
  explicit Autoloader(bool stuck = false) : stuck_(stuck) {}

  std::uint32_t control() const { return stuck_ ? busy : 0; }
  void write_control(std::uint32_t value);
  void write_descriptor(std::uint32_t value) { descriptor_ = value; }
  void push(std::uint32_t word) { words_.push_back(word); }

  // The installed image and how many tiles it went to (0 before the install command).
  const std::vector<std::uint32_t>& image() const { return committed_; }
  std::uint32_t installed_tiles() const { return installed_tiles_; }
  void reset();

  static constexpr std::uint32_t busy = 0x100;

 private:
  bool stuck_;
  std::uint32_t descriptor_ = 0;
  std::vector<std::uint32_t> words_;
  std::vector<std::uint32_t> committed_;
  bool committed_flag_ = false;
  std::uint32_t installed_tiles_ = 0;
};

}  // namespace vez_sim
