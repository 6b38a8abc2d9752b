// Emission: one tile's program and host program become the tile's instruction words, with every
// exchange row and patch list that the code refers to placed at its address.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vez_codegen/emit/codegen_error.hpp"
#include "vez_codegen/emit/host_program.hpp"
#include "vez_codegen/emit/tile_code.hpp"
#include "vez_codegen/emit/validate_steps.hpp"
#include "vez_codegen/tile/tile_program.hpp"

namespace vez_codegen {

// The linked runtime's and kernels' symbols of one tile.
using RuntimeSymbols = std::map<std::string, std::uint32_t, std::less<>>;

struct EmitOptions {
  std::optional<std::uint32_t> start_sample{};  // receives the cycle counter at each invocation's start
  std::optional<std::uint32_t> end_sample{};    // ... and at its end
  std::uint32_t base = 0;                       // address of the first code word
  std::uint32_t invocations = 1;
};

// A block of words that must lie at `address` in the tile's memory.
struct PlacedExchangeRow {
  std::vector<std::uint32_t> words{};
  std::uint32_t address = 0;
  friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};

struct GeneratedProgram {
  std::vector<std::uint8_t> code{};        // the instruction words, little-endian
  std::vector<PlacedExchangeRow> rows{};   // ascending by address, one per address
  friend bool operator==(const GeneratedProgram&, const GeneratedProgram&) = default;
};

void debug_fmt(std::string& out, const PlacedExchangeRow& row);
void debug_fmt(std::string& out, const GeneratedProgram& program);

namespace runtime_routine {
inline constexpr std::string_view complete = "corvane_static_complete";
inline constexpr std::string_view worker_barrier = "corvane_static_worker_barrier";
inline constexpr std::string_view patch_row = "corvane_static_patch_row";
inline constexpr std::string_view patch_word = "corvane_static_patch_word";
inline constexpr std::string_view sample_cycle = "corvane_static_sample_cycle";
inline constexpr std::string_view host_run = "corvane_static_host_run";
inline constexpr std::string_view repeat_call = "corvane_static_repeat_call";
inline constexpr std::string_view copy_u16 = "corvane_static_copy_u16";
}  // namespace runtime_routine

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const RuntimeSymbols& symbols,
                                                   const HostProgram& host, const EmitOptions& options);

// Encodes steps (recursively for a repeat body, with `repeat` its context), appending to `rows`
// every block the steps refer to. `barrier` is the worker barrier's address when some step needs it.
std::expected<void, CodegenError> emit_steps(TileCode& code, std::uint16_t tile, std::span<const TileStep> steps,
                                             const RuntimeSymbols& symbols, std::optional<std::uint32_t> barrier,
                                             std::vector<PlacedExchangeRow>& rows, std::optional<RepeatContext> repeat,
                                             std::uint32_t base);

// Loads `address` into the register; a pointer reads its slot of the enclosing repeat's frame.
std::expected<void, CodegenError> emit_address(TileCode& code, std::uint8_t register_, const TileAddress& address);

std::expected<void, CodegenError> emit_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                                                   std::span<const HostPhase> phases);

std::expected<void, CodegenError> emit_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                                    std::uint32_t address);

// The routine's address, or "missing runtime symbol {}".
std::expected<std::uint32_t, CodegenError> symbol(const RuntimeSymbols& symbols, std::string_view name);

}  // namespace vez_codegen
