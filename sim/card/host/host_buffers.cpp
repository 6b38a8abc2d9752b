#include "sim/card/host/host_buffers.hpp"

namespace vez_sim {

void HostBuffers::attach(std::uint32_t id, std::uint64_t address, std::uint32_t length) {
  buffers_[id] = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address)), length);
}

std::optional<std::span<std::uint8_t>> HostBuffers::find(std::uint32_t id) const {
  auto found = buffers_.find(id);
  if (found == buffers_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vez_sim
