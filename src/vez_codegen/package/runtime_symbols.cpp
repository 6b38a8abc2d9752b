/*
 * Turns a tile's logical index and two addresses into the absolute symbols of its link, refusing
 * an index whose scaling by eight would leave 32 bits.
 */
#include "vez_codegen/package/runtime_symbols.hpp"

namespace vez_codegen::package {

std::expected<std::map<std::string, std::uint32_t>, PackageBuildError> runtime_symbols(std::uint32_t tile_index,
                                                                                       std::uint32_t code_address,
                                                                                       std::uint32_t host_staging) {
  if (tile_index > 0x1FFFFFFF) return std::unexpected(invalid("tile index overflow"));
  // At this index the context offset still fits, 0x1FFFFFFF * 8 = 0xFFFFFFF8, but the seed's extra
  // 8 would wrap to 0.
  if (tile_index == 0x1FFFFFFF) return std::unexpected(invalid("PRNG seed overflow"));
  return std::map<std::string, std::uint32_t>{
      {"corvane_static_worker_sync_context", tile_index * 8},
      {"corvane_static_worker_stack_base", worker_stack_base},
      {"corvane_static_prng_seed", tile_index * 8 + 8},
      {"corvane_static_program", code_address},
      {"corvane_static_completion", completion_address},
      {"corvane_static_host_staging", host_staging},
  };
}

}  // namespace vez_codegen::package
