/*
 * Maps, moves and unmaps host buffers. A null data pointer marks an object that owns nothing.
 */
#include "vez_driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace vez_driver {

// MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE.
static_assert((MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE) == 0x8022);

std::expected<HostBuffer, DriverError> HostBuffer::allocate(std::size_t length) {
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // A length of zero ends up here too, since mmap refuses it.
  if (mapped == MAP_FAILED) return std::unexpected(DriverError::last_os_error("allocate pinned host buffer"));
  std::memset(mapped, 0, length);
  return HostBuffer(static_cast<std::uint8_t*>(mapped), length);
}

// Emptying the source keeps its destructor from unmapping memory that now belongs here.
HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  // Without this check a self-move would unmap the memory in use.
  if (this != &other) {
    if (data_) ::munmap(data_, length_);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data_) ::munmap(data_, length_);
}

}  // namespace vez_driver
