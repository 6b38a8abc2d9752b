// The seeded generator of the exchange stress. A stress package must be reproducible from its
// seed alone, so the generator and the way each draw is formed are fixed here rather than taken
// from a library, and the order of the draws is part of the package's format.
#pragma once

#include <cstdint>
#include <span>

namespace tovarin::exchange_stress {

class StressRandom {
 public:
  explicit StressRandom(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next();
  // Uniform in 0..n, for 1 <= n (rejection on the low half of the 128-bit product).
  std::uint64_t below(std::uint64_t n);
  // The same on 32 bits, from the low half of one draw; 1 <= n.
  std::uint32_t below32(std::uint32_t n);
  bool bit() { return (next() & 1) != 0; }
  std::uint32_t quarter() { return static_cast<std::uint32_t>(next() >> 62); }
  // Entry i (from 1 up) swaps with a uniform entry at or before it.
  template <class T>
  void shuffle(std::span<T> list) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      const auto j = static_cast<std::size_t>(below(i + 1));
      std::swap(list[i], list[j]);
    }
  }

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace tovarin::exchange_stress
