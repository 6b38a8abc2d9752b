// The host buffers attached to the card: pinned memory of the driver's process, named by a 32-bit
// id. The card reads and writes them in place, as a card does through its bus mapping; the driver
// keeps each mapped until it detaches the id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace vez_sim {

class HostBuffers {
 public:
  // A second attach of an id replaces the first.
  void attach(std::uint32_t id, std::uint64_t address, std::uint32_t length);
  void detach(std::uint32_t id);
  void detach_all() {
    buffers_.clear();
    order_.clear();
  }
  std::optional<std::span<std::uint8_t>> find(std::uint32_t id) const;
  std::size_t size() const { return buffers_.size(); }

  // The host exchange space the tile programs address: the attached buffers back to back in attach
  // order. False when [offset, offset + bytes) is not inside it.
  bool read_space(std::uint64_t offset, std::span<std::uint8_t> out) const;
  bool write_space(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;

 private:
  // The span of the space at `offset` of `bytes` bytes, when one buffer holds all of it.
  std::optional<std::span<std::uint8_t>> space(std::uint64_t offset, std::uint64_t bytes) const;

  std::map<std::uint32_t, std::span<std::uint8_t>> buffers_;
  std::vector<std::uint32_t> order_;  // ids in attach order
};

}  // namespace vez_sim
