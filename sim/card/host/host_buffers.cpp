/*
 * Finds attached memory by id through a map, and by offset in the joined space by walking a
 * separate list of ids. Attaching and detaching must change both together, because the walk looks
 * up each listed id with at(), which throws when the map lacks it. The spans point straight at the
 * attached memory; nothing here owns it.
 */
#include "sim/card/host/host_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace vez_sim {

void HostBuffers::attach(std::uint32_t id, std::uint64_t address, std::uint32_t length) {
  buffers_[id] = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address)), length);
  // An id attached again moves to the end, so the buffers that stood behind it move down in the
  // space.
  std::erase(order_, id);
  order_.push_back(id);
}

void HostBuffers::detach(std::uint32_t id) {
  buffers_.erase(id);
  std::erase(order_, id);
}

std::optional<std::span<std::uint8_t>> HostBuffers::find(std::uint32_t id) const {
  auto found = buffers_.find(id);
  if (found == buffers_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::span<std::uint8_t>> HostBuffers::space(std::uint64_t offset, std::uint64_t bytes) const {
  std::uint64_t start = 0;
  for (std::uint32_t id : order_) {
    const auto buffer = buffers_.at(id);
    if (offset >= start && offset - start < buffer.size()) {
      // With 4096-byte buffers, offset 4000 can take 96 bytes but not 97: a range may not run on
      // into the next buffer.
      if (bytes > buffer.size() - (offset - start)) return std::nullopt;
      return buffer.subspan(offset - start, bytes);
    }
    start += buffer.size();
  }
  return std::nullopt;
}

bool HostBuffers::read_space(std::uint64_t offset, std::span<std::uint8_t> out) const {
  auto from = space(offset, out.size());
  if (!from) return false;
  if (!out.empty()) std::memcpy(out.data(), from->data(), out.size());
  return true;
}

bool HostBuffers::write_space(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  auto to = space(offset, bytes.size());
  if (!to) return false;
  if (!bytes.empty()) std::memcpy(to->data(), bytes.data(), bytes.size());
  return true;
}

}  // namespace vez_sim
