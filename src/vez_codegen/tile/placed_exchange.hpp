// One tile's placed exchange row for one phase, as the exchange-row layout leaves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vez_codegen/tile/tile_program.hpp"

namespace vez_codegen::tile {

// The fields an exchange step copies; `patches` are kept even outside repeats, where lowering
// drops them.
struct PlacedExchange {
  std::vector<std::uint32_t> program{};
  std::uint32_t row_address = 0;
  std::optional<ExchangeSetupPatch> setup{};
  std::vector<ExchangePatch> patches{};
  std::uint32_t control_word = 0;
  bool participating = false;
  friend bool operator==(const PlacedExchange&, const PlacedExchange&) = default;
};

void debug_fmt(std::string& out, const PlacedExchange& placed);

}  // namespace vez_codegen::tile
