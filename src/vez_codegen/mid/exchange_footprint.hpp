// The exchange an operator plan needs, as the cost model counts it. It belongs to the cost
// model's namespace; it sits here because every operator plan carries one.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "vez_base/debug.hpp"

namespace vez_codegen::cost {

struct ExchangeFootprint {
  std::uint64_t phases = 0;
  // Transfer chunks of 16,592 bytes that the busiest tile needs; never fewer than `phases`.
  std::uint64_t maximum_transfer_chunks_per_tile = 0;
  auto operator<=>(const ExchangeFootprint&) const = default;
};

inline void debug_fmt(std::string& out, const ExchangeFootprint& f) {
  vez_base::debug_record(out, "ExchangeFootprint", "phases", f.phases, "maximum_transfer_chunks_per_tile",
                         f.maximum_transfer_chunks_per_tile);
}

}  // namespace vez_codegen::cost
