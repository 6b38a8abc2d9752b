// Pinned host memory that the card reads and writes once attached: an anonymous private mapping
// populated at once and zero-filled. Dropping it unmaps it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vez_driver/driver_error.hpp"

namespace vez_driver {

// Orders the host's stores to host buffers before the register store that hands them to the
// card, and the card's stores before the host's loads once the card has lowered its mark.
inline void full_memory_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

class HostBuffer {
 public:
  // `Io` "allocate pinned host buffer" when the mapping fails.
  static std::expected<HostBuffer, DriverError> allocate(std::size_t length);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return length_; }
  std::span<std::uint8_t> bytes() const { return {data_, length_}; }

 private:
  HostBuffer(std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace vez_driver
