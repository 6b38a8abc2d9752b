// One tile's loadable image: a jump stub, the runtime and kernels linked with the tile's own
// absolute symbols, its exchange rows, shared segments, its generated code and the runtime state.
// Also the package's debug map of the linked and generated code.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/emit/emit.hpp"
#include "vez_codegen/kernel/kernel_build_plan.hpp"
#include "vez_codegen/memory/tile_memory_map.hpp"
#include "vez_codegen/package/package_build_error.hpp"
#include "vez_elf/link.hpp"
#include "vez_elf/toolchain.hpp"
#include "vez_package/application.hpp"

namespace vez_codegen::package {

inline constexpr std::uint32_t jump_stub_address = 0x4C010;
inline constexpr std::uint32_t relocation_base = 0x4C000;
inline constexpr std::uint32_t code_segment_flags = 5;
inline constexpr std::uint32_t data_segment_flags = 3;
inline constexpr std::uint32_t runtime_state_size = 0x6E0;

// What every tile of one package shares.
struct TileBuildContext {
  std::span<const vez_elf::ElfReader> objects;  // the runtime first, then the kernels
  const kernel::KernelBuildPlan& kernel_plan;
  std::span<const std::string> link_roots;
  std::uint32_t code_address = 0;
  std::uint32_t host_staging_address = 0;
};

// The bytes of a compiled object, as bounded by the kernel cache; a failed read is `Io`, an
// object too large `Elf`.
std::expected<std::vector<std::uint8_t>, PackageBuildError> read_kernel_object(const vez_elf::KernelArtifact& artifact);

std::expected<vez_elf::LinkedImage, PackageBuildError> link_runtime(std::span<const vez_elf::ElfReader> objects,
                                                                    std::map<std::string, std::uint32_t> symbols,
                                                                    const kernel::KernelBuildPlan& kernel_plan,
                                                                    std::span<const std::string> link_roots);

// `tile_index` is the tile's logical index on the card.
std::expected<vez_package::TileImage, PackageBuildError> build_tile(std::uint32_t physical_tile,
                                                                    std::uint32_t tile_index,
                                                                    const GeneratedProgram& generated,
                                                                    std::span<const vez_package::Segment> shared,
                                                                    const TileBuildContext& context);

// The largest end of the linked segments.
std::expected<std::uint32_t, PackageBuildError> linked_end(std::span<const vez_elf::LinkedSegment> segments);

std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            std::span<const vez_elf::LinkedSegment> segments,
                                                            const std::string& label);

std::expected<void, PackageBuildError> add_linked_debug_map(vez_package::Application& application,
                                                            const vez_elf::LinkedImage& linked);

std::expected<void, PackageBuildError> add_generated_debug_map(vez_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               const GeneratedProgram& generated);

}  // namespace vez_codegen::package
