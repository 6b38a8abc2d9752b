// Tile memory for the exchange fabric in 4 KiB pages, each made zero-filled on first use, so that
// a phase on the whole card costs only the pages it touches.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/card/fabric/exchange_fabric.hpp"

namespace vez_sim {

class PagedTileMemory final : public FabricMemory {
 public:
  explicit PagedTileMemory(std::size_t tiles) : tiles_(tiles) {}

  // Ranges must lie inside tile memory (std::out_of_range otherwise).
  void read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) override;
  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t> read(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes);
  // Each tile's pages are its own.
  bool concurrent() const override { return true; }

 private:
  static constexpr std::uint32_t page_bytes = 4096;
  using Page = std::array<std::uint8_t, page_bytes>;

  // Calls visit(page bytes) for each piece of the range, in address order.
  template <class Visit>
  void pieces(std::uint16_t tile, std::uint32_t address, std::size_t bytes, Visit&& visit);

  std::vector<std::vector<std::unique_ptr<Page>>> tiles_;
};

}  // namespace vez_sim
