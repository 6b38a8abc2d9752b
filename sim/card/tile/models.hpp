// The native models behind model-call bodies (docs/model-calls.md): each runs on the calling
// context's registers and the tile's memory, and says where the context goes on.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "sim/card/tile/tile.hpp"
#include "sim/sdk/lib/model_call.hpp"

namespace vez_sim {

struct ModelOutcome {
  bool halt = false;                // the tile's program has completed
  std::uint32_t return_address = 0;  // where the caller continues otherwise
  std::uint64_t cycles = 0;         // what the model costs on the tile's cycle counter
};

// Runs `descriptor` for the context `ctx` of `tile`, called from the call word at `call_address`
// (the word after it is the usual return address). A fault names what went wrong; the caller
// stops the context with it.
std::expected<ModelOutcome, TileFault> run_model(Tile& tile, std::uint32_t ctx, const ModelDescriptor& descriptor,
                                                 std::uint32_t call_address);

// The models that compute a result into their output operand (r2): the kernels a planted wrong
// value (Tile::wrong_value) can spoil.
bool is_kernel_model(std::string_view model);

// The decoded body at `address`, from the tile's cache or its memory.
std::expected<const DecodedModelCall*, TileFault> model_call_at(Tile& tile, std::uint32_t address);

}  // namespace vez_sim
