// The package builder's settings, its one error type and the runner every named build phase goes
// through.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "vez_base/checked.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/emit/codegen_error.hpp"
#include "vez_codegen/exchange/exchange_lowering_error.hpp"
#include "vez_codegen/kernel/kernel_abi_error.hpp"
#include "vez_codegen/low/low_lowering_error.hpp"
#include "vez_codegen/memory/memory_layout_error.hpp"
#include "vez_codegen/mid/lowering_error.hpp"
#include "vez_codegen/mid/pipeline_config.hpp"
#include "vez_codegen/place/placement_error.hpp"
#include "vez_codegen/storage/storage_error.hpp"
#include "vez_codegen/tile/tile_lowering_error.hpp"
#include "vez_elf/elf_error.hpp"
#include "vez_elf/toolchain.hpp"
#include "vez_exchange/error.hpp"
#include "vez_package/package_error.hpp"

namespace vez_codegen::package {

inline constexpr std::string_view log_target = "vez_codegen::package";

// The settings of one build. The tile count and the profiling switch are the pipeline's own.
struct PackageConfig {
  vez_elf::Toolchain toolchain;
  std::filesystem::path runtime_source;  // the static runtime's assembly source
  std::filesystem::path kernel_dir;      // where the kernel sources lie
  mid::PipelineConfig pipeline;
};

namespace package_build_error {
struct Codegen {
  CodegenError error;
  friend bool operator==(const Codegen&, const Codegen&) = default;
};
struct Elf {
  vez_elf::ElfError error;
  friend bool operator==(const Elf&, const Elf&) = default;
};
struct Exchange {
  vez_exchange::ExchangeError error;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
struct Package {
  vez_package::PackageError error;
  friend bool operator==(const Package&, const Package&) = default;
};
struct Io {
  std::error_code error;
  friend bool operator==(const Io&, const Io&) = default;
};
struct Integer {
  vez_base::TryFromIntError error;
  friend bool operator==(const Integer&, const Integer&) = default;
};
struct Invalid {
  std::string message;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct Mid {
  mid::LoweringError error;
  friend bool operator==(const Mid&, const Mid&) = default;
};
struct Low {
  low::LowLoweringError error;
  friend bool operator==(const Low&, const Low&) = default;
};
struct Kernel {
  kernel::KernelAbiError error;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};
struct Placement {
  place::PlacementError error;
  friend bool operator==(const Placement&, const Placement&) = default;
};
struct ExchangeLowering {
  exchange::ExchangeLoweringError error;
  friend bool operator==(const ExchangeLowering&, const ExchangeLowering&) = default;
};
struct TileLowering {
  tile::TileLoweringError error;
  friend bool operator==(const TileLowering&, const TileLowering&) = default;
};
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
}  // namespace package_build_error

struct PackageBuildError
    : std::variant<package_build_error::Codegen, package_build_error::Elf, package_build_error::Exchange,
                   package_build_error::Package, package_build_error::Io, package_build_error::Integer,
                   package_build_error::Invalid, package_build_error::Mid, package_build_error::Low,
                   package_build_error::Kernel, package_build_error::Placement,
                   package_build_error::ExchangeLowering, package_build_error::TileLowering,
                   package_build_error::Storage> {
  using variant::variant;
  using Codegen = package_build_error::Codegen;
  using Elf = package_build_error::Elf;
  using Exchange = package_build_error::Exchange;
  using Package = package_build_error::Package;
  using Io = package_build_error::Io;
  using Integer = package_build_error::Integer;
  using Invalid = package_build_error::Invalid;
  using Mid = package_build_error::Mid;
  using Low = package_build_error::Low;
  using Kernel = package_build_error::Kernel;
  using Placement = package_build_error::Placement;
  using ExchangeLowering = package_build_error::ExchangeLowering;
  using TileLowering = package_build_error::TileLowering;
  using Storage = package_build_error::Storage;

  // A failed tile-memory reservation reads as the memory map's own message.
  PackageBuildError(const memory::MemoryLayoutError& error);

  friend bool operator==(const PackageBuildError&, const PackageBuildError&) = default;
};

PackageBuildError invalid(std::string_view text);
// Failed results for the builder's std::expected returns: `Invalid` with the text, and `Integer`.
std::unexpected<PackageBuildError> fail(std::string_view text);
std::unexpected<PackageBuildError> integer_error();
// Out of line: wrapping a kernel error inline trips g++ 12's maybe-uninitialized analysis.
PackageBuildError kernel_error(kernel::KernelAbiError error);

// The message of the wrapped error, when there is one (`Invalid` has none).
std::optional<std::string> error_source(const PackageBuildError& error);

void display_fmt(std::string& out, const PackageBuildError& error);
void debug_fmt(std::string& out, const PackageBuildError& error);

// The wrapped error itself, for callers that keep a chain of typed errors: `visit` is called with
// the inner error when there is one.
template <class Visitor>
void visit_source(const PackageBuildError& error, Visitor&& visitor) {
  std::visit(
      [&](const auto& alternative) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(alternative)>, package_build_error::Invalid>) {
          visitor(alternative.error);
        }
      },
      static_cast<const PackageBuildError::variant&>(error));
}

namespace detail {
void phase_finished(std::string_view phase, std::chrono::steady_clock::duration elapsed, bool success);
}  // namespace detail

// Runs one named build phase inside its span and records how long it took and whether it
// succeeded. `work` returns std::expected<T, PackageBuildError>; its result comes back unchanged.
template <class Work>
auto build_phase(std::string_view phase, Work&& work) -> std::invoke_result_t<Work&&> {
  vez_base::log::Span span(vez_base::log::Level::info, log_target, "vez_codegen.package.phase",
                           {{"phase", phase}});
  const auto start = std::chrono::steady_clock::now();
  auto result = std::forward<Work>(work)();
  detail::phase_finished(phase, std::chrono::steady_clock::now() - start, result.has_value());
  return result;
}

}  // namespace vez_codegen::package
