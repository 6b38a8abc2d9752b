// The extents of a shard view, one per axis. A program holds millions of views (a gathered operand
// has one destination view per tile and piece), nearly all of rank 4 or less: those keep their
// extents inline, so making, copying and dropping a view allocates nothing.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vez_base/debug.hpp"

namespace vez_codegen::low {

// Positions along one axis of the padded tensor: [start, logical_end) holds data and
// [logical_end, physical_end) is padding. Ordered by axis, then the three positions.
struct ShardExtent {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;

  constexpr std::uint32_t stored() const { return physical_end - start; }
  auto operator<=>(const ShardExtent&) const = default;
};

inline void debug_fmt(std::string& out, const ShardExtent& extent) {
  vez_base::debug_record(out, "ShardExtent", "axis", extent.axis, "start", extent.start, "logical_end",
                         extent.logical_end, "physical_end", extent.physical_end);
}

// A list of extents with the interface of the std::vector it stands for: it converts to and from
// one, compares like one and prints like one; a std::span views it as any contiguous range.
class ShardExtents {
 public:
  static constexpr std::size_t inline_capacity = 4;
  using value_type = ShardExtent;
  using iterator = ShardExtent*;
  using const_iterator = const ShardExtent*;
  using size_type = std::size_t;

  ShardExtents() = default;
  ShardExtents(std::initializer_list<ShardExtent> list) { assign(list.begin(), list.size()); }
  ShardExtents(const std::vector<ShardExtent>& list) { assign(list.data(), list.size()); }
  explicit ShardExtents(std::span<const ShardExtent> list) { assign(list.data(), list.size()); }
  ShardExtents(const ShardExtents& other) { assign(other.data(), other.size()); }
  ShardExtents(ShardExtents&& other) noexcept { take(other); }
  ShardExtents& operator=(const ShardExtents& other) {
    if (this != &other) {
      size_ = 0;
      assign(other.data(), other.size());
    }
    return *this;
  }
  ShardExtents& operator=(ShardExtents&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ShardExtents& operator=(const std::vector<ShardExtent>& list) {
    size_ = 0;
    assign(list.data(), list.size());
    return *this;
  }
  ~ShardExtents() { release(); }

  operator std::vector<ShardExtent>() const { return std::vector<ShardExtent>(begin(), end()); }

  ShardExtent* data() { return on_heap() ? heap_ : inline_data(); }
  const ShardExtent* data() const { return on_heap() ? heap_ : inline_data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ShardExtent* begin() { return data(); }
  ShardExtent* end() { return data() + size_; }
  const ShardExtent* begin() const { return data(); }
  const ShardExtent* end() const { return data() + size_; }
  ShardExtent& operator[](std::size_t i) { return data()[i]; }
  const ShardExtent& operator[](std::size_t i) const { return data()[i]; }
  ShardExtent& front() { return data()[0]; }
  const ShardExtent& front() const { return data()[0]; }
  ShardExtent& back() { return data()[size_ - 1]; }
  const ShardExtent& back() const { return data()[size_ - 1]; }

  void push_back(const ShardExtent& extent) {
    if (size_ == capacity_) {
      const ShardExtent copy = extent;  // `extent` may lie in the storage about to move
      grow(2 * std::size_t{capacity_});
      std::construct_at(data() + size_++, copy);
      return;
    }
    std::construct_at(data() + size_++, extent);
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }

  friend bool operator==(const ShardExtents& a, const ShardExtents& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend std::strong_ordering operator<=>(const ShardExtents& a, const ShardExtents& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool on_heap() const { return capacity_ > inline_capacity; }
  ShardExtent* inline_data() { return std::launder(reinterpret_cast<ShardExtent*>(inline_)); }
  const ShardExtent* inline_data() const { return std::launder(reinterpret_cast<const ShardExtent*>(inline_)); }

  // Appends `count` extents to an empty list.
  void assign(const ShardExtent* from, std::size_t count) {
    if (count > capacity_) grow(count);
    std::uninitialized_copy_n(from, count, data());
    size_ = static_cast<std::uint32_t>(count);
  }
  void grow(std::size_t capacity) {
    auto* bigger = std::allocator<ShardExtent>().allocate(capacity);
    std::uninitialized_copy_n(data(), size_, bigger);
    release();
    heap_ = bigger;
    capacity_ = static_cast<std::uint32_t>(capacity);
  }
  void release() {
    if (on_heap()) std::allocator<ShardExtent>().deallocate(heap_, capacity_);
    capacity_ = inline_capacity;
  }
  // Leaves `other` empty and inline.
  void take(ShardExtents& other) {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::uninitialized_copy_n(other.inline_data(), other.size_, reinterpret_cast<ShardExtent*>(inline_));
    }
    other.size_ = 0;
    other.capacity_ = inline_capacity;
  }

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = inline_capacity;
  union {
    alignas(ShardExtent) unsigned char inline_[inline_capacity * sizeof(ShardExtent)];
    ShardExtent* heap_;
  };
};

inline void debug_fmt(std::string& out, const ShardExtents& extents) {
  vez_base::write_debug(out, std::span<const ShardExtent>(extents.data(), extents.size()));
}

}  // namespace vez_codegen::low
