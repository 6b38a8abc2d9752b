// The host buffers attached to the card: pinned memory of the driver's process, named by a 32-bit
// id. The card reads and writes them in place, as a card does through its bus mapping; the driver
// keeps each mapped until it detaches the id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace vez_sim {

class HostBuffers {
 public:
  // A second attach of an id replaces the first.
  void attach(std::uint32_t id, std::uint64_t address, std::uint32_t length);
  void detach(std::uint32_t id) { buffers_.erase(id); }
  void detach_all() { buffers_.clear(); }
  std::optional<std::span<std::uint8_t>> find(std::uint32_t id) const;
  std::size_t size() const { return buffers_.size(); }

 private:
  std::map<std::uint32_t, std::span<std::uint8_t>> buffers_;
};

}  // namespace vez_sim
