/*
 * Produces each 64-bit draw by stepping the state and folding a 128-bit product, and scales draws
 * to a bound by taking the product's high half.
 */
#include "tovarin/exchange_stress/stress_random.hpp"

namespace tovarin::exchange_stress {

namespace {
__extension__ typedef unsigned __int128 u128;
}

std::uint64_t StressRandom::next() {
  state_ += 0x2D358DCCAA6C78A5ull;
  const std::uint64_t s = state_;
  const u128 product = static_cast<u128>(s) * (s ^ 0x8BB84B93962EACC9ull);
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t StressRandom::below(std::uint64_t n) {
  u128 product = static_cast<u128>(next()) * n;
  // The threshold is below n, so a low half of at least n is accepted without the costly modulo.
  if (static_cast<std::uint64_t>(product) < n) {
    const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
    while (static_cast<std::uint64_t>(product) < threshold) product = static_cast<u128>(next()) * n;
  }
  return static_cast<std::uint64_t>(product >> 64);
}

std::uint32_t StressRandom::below32(std::uint32_t n) {
  std::uint64_t product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * n;
  if (static_cast<std::uint32_t>(product) < n) {
    // For n = 9 this is 4: low halves 0 to 3 are redrawn, which leaves each result equally likely.
    const std::uint32_t threshold = (0u - n) % n;  // 2^32 mod n
    while (static_cast<std::uint32_t>(product) < threshold) {
      product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * n;
    }
  }
  return static_cast<std::uint32_t>(product >> 32);
}

}  // namespace tovarin::exchange_stress
