// What a workload's steps need besides the package: a way to run it once on the card, and a way
// to print report lines. The graph attempt binds both to the loaded card and standard output;
// tests bind them to a host computation and a buffer.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tovarin/error.hpp"

namespace tovarin {

struct WorkloadIo {
  // One run: the "initialize" input, then the "run" input; the host output bytes of "run". A
  // workload runs once: the card is released as soon as the output is collected.
  std::function<std::expected<std::vector<std::uint8_t>, Error>(std::span<const std::uint8_t> initialize,
                                                                std::span<const std::uint8_t> run)>
      run;
  std::function<void(const std::string& line)> print;
};

// The largest error of a check. A device value that is NaN where the host value is a number is
// an error of its own: it makes the maximum NaN and fails every tolerance, where a bare ">"
// against the tolerance would let it pass.
struct MaximumError {
  float value = 0.0f;
  bool nan_seen = false;

  void add(float error, float expected) {
    if (std::isnan(error)) {
      if (!std::isnan(expected)) nan_seen = true;
      return;
    }
    if (error > value) value = error;
  }
  float reported() const { return nan_seen ? NAN : value; }
  bool above(float tolerance) const { return nan_seen || value > tolerance; }
};

// Whether one element's error breaks `tolerance` (strictly), counting a NaN device value against
// a numeric host value as breaking it.
inline bool breaks(float error, float tolerance, float expected) {
  return error > tolerance || (std::isnan(error) && !std::isnan(expected));
}

}  // namespace tovarin
