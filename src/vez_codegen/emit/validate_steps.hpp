// The shape checks that emission relies on, applied to programs from every producer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vez_codegen/emit/codegen_error.hpp"
#include "vez_codegen/tile/tile_program.hpp"

namespace vez_codegen {

// The enclosing repeat of a body: its pointer slots and its iteration count.
struct RepeatContext {
  std::size_t pointer_count = 0;
  std::uint32_t count = 0;
};

// The most operands and scalars one call can pass (registers 3 to 9).
inline constexpr std::size_t max_call_arguments = 7;

std::expected<void, CodegenError> validate_steps(std::span<const TileStep> steps, std::optional<RepeatContext> repeat,
                                                 bool patches_allowed);

// Whether the step takes part in an exchange, which makes the worker barrier necessary.
bool active_exchange(const TileStep& step);

}  // namespace vez_codegen
