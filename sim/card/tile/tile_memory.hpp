// One tile's memory window, 0x4C000..0xE8000, made on first use.
//
// The window is an anonymous mapping reserved without backing, so an untouched page costs nothing:
// a full card of 1472 tiles holds only the pages its images and programs touch. In poison mode a
// window starts filled with F16 NaNs (0x7E00 halfwords) instead of zeros, so that reads of memory
// never written show up in results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/card/fabric/exchange_fabric.hpp"

namespace vez_sim {

inline constexpr std::uint32_t tile_memory_bytes = tile_memory_end - tile_memory_start;
inline constexpr std::uint16_t poison_halfword = 0x7E00;

class TileMemory {
 public:
  explicit TileMemory(bool poison = false) : poison_(poison) {}
  ~TileMemory();
  TileMemory(TileMemory&& other) noexcept;
  TileMemory& operator=(TileMemory&& other) noexcept;
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;

  // Whether [address, address + bytes) lies in the window (without wrapping).
  static bool contains(std::uint32_t address, std::uint64_t bytes) {
    return address >= tile_memory_start && address <= tile_memory_end &&
           bytes <= std::uint64_t{tile_memory_end} - address;
  }

  // The whole window, indexed from tile_memory_start; made on the first call.
  std::span<std::uint8_t> window();
  bool allocated() const { return base_ != nullptr; }
  // Whether a fresh window reads as zeros (it does unless poisoned).
  bool starts_zeroed() const { return !poison_; }
  // Drops the window: the next use starts from a fresh one.
  void clear();
  // Drops the window as clear() does, but only hands its pages back to the system and gives the
  // emptied mapping to the caller, to unmap with `unmap_windows`; null when there was no window.
  // Threads can hand pages back side by side, while each unmapping takes the process's mappings
  // alone: a card taken apart unmaps its tiles' neighbouring windows in one call.
  std::uint8_t* give_up_window();
  // Unmaps windows given up, neighbours together.
  static void unmap_windows(std::vector<std::uint8_t*> windows);

  // Word access at an address inside the window, multiple of 4: empty when outside or unaligned.
  std::optional<std::uint32_t> load32(std::uint32_t address);
  bool store32(std::uint32_t address, std::uint32_t value);
  // Bytes at an address inside the window: false when the range leaves it.
  bool write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  bool read(std::uint32_t address, std::span<std::uint8_t> out);

 private:
  std::uint8_t* base_ = nullptr;
  bool poison_ = false;
};

}  // namespace vez_sim
