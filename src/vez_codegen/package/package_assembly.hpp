// A low-level program and its compiled runtime and kernel objects become one validated package in
// two passes: a provisional pass sizes the exchange-row tables, the host programs and the largest
// tile code; those areas are reserved; the final pass places the tensors in what is left, checks
// that nothing outgrew its reservation, and builds one tile image for every tile of the card.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vez_codegen/kernel/kernel_build_plan.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/package/package_build_error.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_package/application.hpp"

namespace vez_codegen::package {

struct AssembledPackage {
  vez_package::Application application;
  place::Placement placement;  // the final one
  // What the assembly made on its way (tile programs, code, exchange phases, the provisional
  // pass), held only so that its holder frees it where that costs nothing: taken apart on return,
  // it would hold up the package's write on one thread.
  std::shared_ptr<const void> leftovers;
};

// What tile memory lacked when an assembly failed for room, so that the build can plan again.
struct MemoryShortfall {
  enum class Kind : std::uint8_t {
    None,     // the assembly did not fail for room
    Support,  // the support areas, with the tensors beside them, outgrew the standard window
    Tensors,  // the tensors did not fit what the support areas left
  };
  Kind kind = Kind::None;
  std::uint64_t support_bytes = 0;         // of the standard window the support areas took or asked for
  std::uint64_t exchange_table_bytes = 0;  // of those, the exchange-row tables
  std::uint64_t tensor_bytes = 0;          // the tensor request that did not fit
  // The placement request that did not fit, whose event the build raises once it knows whether
  // planning again recovers from it.
  std::optional<place::AllocationFailure> allocation;
  std::uint64_t tile_code_bytes = 0;  // of the support, the largest generated tile code, once sized
};

// `config.pipeline` is the build's planning copy; `objects` holds the runtime, then the kernel
// compilations of `plan` in plan order. A failure for room is described in `shortfall` when given.
std::expected<AssembledPackage, PackageBuildError> build_package_from_objects(
    const low::LowProgram& low, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::KernelBuildPlan& plan, MemoryShortfall* shortfall = nullptr);

// The runtime routines the link keeps for this program, in link order.
std::vector<std::string> package_link_roots(const low::LowProgram& low, bool profiling);

// The three checks that the final pass stayed inside what the provisional pass reserved.
std::expected<void, PackageBuildError> check_host_growth(std::uint32_t host_base, std::uint32_t reserved,
                                                         std::uint32_t final_code_end);
// `planned_row_end` is absent when no row tables were allocated.
std::expected<void, PackageBuildError> check_row_growth(std::optional<std::uint32_t> planned_row_end,
                                                        std::uint32_t final_row_end);
std::expected<void, PackageBuildError> check_code_growth(std::uint32_t planned, std::uint32_t largest);

}  // namespace vez_codegen::package
