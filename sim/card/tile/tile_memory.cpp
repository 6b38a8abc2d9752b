/*
 * Gives a tile its memory as one anonymous mapping, made when first needed. Accessors check the
 * address range and then go through window(), which maps the memory and fills in the poison. Even
 * a load can therefore create the mapping. Dropping the window leaves base_ null, so the next
 * access starts afresh.
 */
#include "sim/card/tile/tile_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "sim/card/kernels/element_io.hpp"

namespace vez_sim {

TileMemory::~TileMemory() { clear(); }

// The source keeps its poison setting and loses only the mapping, so it can still be used and
// would make a new window.
TileMemory::TileMemory(TileMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), poison_(other.poison_) {}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
  if (this != &other) {
    clear();
    base_ = std::exchange(other.base_, nullptr);
    poison_ = other.poison_;
  }
  return *this;
}

void TileMemory::clear() {
  if (base_ != nullptr) munmap(base_, tile_memory_bytes);
  base_ = nullptr;
}

std::uint8_t* TileMemory::give_up_window() {
  // Pages that cannot be handed back here go when the mapping is unmapped.
  if (base_ != nullptr) madvise(base_, tile_memory_bytes, MADV_DONTNEED);
  return std::exchange(base_, nullptr);
}

void TileMemory::unmap_windows(std::vector<std::uint8_t*> windows) {
  // Tiles that never made a window contribute nulls. Sorting by address puts neighbours next to
  // each other, which the run search below relies on.
  std::erase(windows, nullptr);
  std::ranges::sort(windows);
  for (std::size_t first = 0; first < windows.size();) {
    std::size_t end = first + 1;
    while (end < windows.size() && windows[end] == windows[end - 1] + tile_memory_bytes) ++end;
    // Windows are 0x9C000 bytes, so with windows at B, B + 0x9C000 and B + 0x1D4000 the first call
    // unmaps 0x138000 bytes and the second 0x9C000.
    munmap(windows[first], (end - first) * std::size_t{tile_memory_bytes});
    first = end;
  }
}

std::span<std::uint8_t> TileMemory::window() {
  if (base_ == nullptr) {
    void* mapping = mmap(nullptr, tile_memory_bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<std::uint8_t*>(mapping);
    if (poison_) {
      // The fill writes to every page, so a poisoned window is backed in full from the start.
      for (std::uint32_t at = 0; at < tile_memory_bytes; at += 2) store_u16(base_ + at, poison_halfword);
    }
  }
  return {base_, tile_memory_bytes};
}

std::optional<std::uint32_t> TileMemory::load32(std::uint32_t address) {
  // Checking before window() means a refused address creates no mapping. The last word accepted is
  // at 0xE7FFC.
  if (address % 4 != 0 || !contains(address, 4)) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, window().data() + (address - tile_memory_start), 4);
  return value;
}

bool TileMemory::store32(std::uint32_t address, std::uint32_t value) {
  if (address % 4 != 0 || !contains(address, 4)) return false;
  std::memcpy(window().data() + (address - tile_memory_start), &value, 4);
  return true;
}

bool TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  // An empty range passes even at 0xE8000, and then succeeds without making a window.
  if (!contains(address, bytes.size())) return false;
  if (!bytes.empty()) std::memcpy(window().data() + (address - tile_memory_start), bytes.data(), bytes.size());
  return true;
}

bool TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) {
  if (!contains(address, out.size())) return false;
  if (!out.empty()) std::memcpy(out.data(), window().data() + (address - tile_memory_start), out.size());
  return true;
}

}  // namespace vez_sim
