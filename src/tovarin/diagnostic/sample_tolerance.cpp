#include "tovarin/diagnostic/sample_tolerance.hpp"

#include <cmath>

namespace tovarin::diagnostic {

bool sample_mismatch(float host, float device, float atol, float rtol) {
  if (!std::isfinite(device) || !std::isfinite(host)) return true;
  const float error = std::abs(device - host);
  const float scaled = std::abs(host) * rtol;
  const float bound = scaled + atol;
  return error > bound;
}

}  // namespace tovarin::diagnostic
