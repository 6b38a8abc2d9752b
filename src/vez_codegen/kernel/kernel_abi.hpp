// How each kind of tile kernel is called: its entry symbol (fixed, or chosen by the build plan
// from the run's shape), its pointer operands and the scalar words that follow them.
//
// At the call register 2 holds the output address, register 3 + i pointer operand i and
// register 3 + n + j scalar word j, n being the pointer-operand count.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vez_codegen/kernel/kernel_abi_error.hpp"
#include "vez_codegen/low/work.hpp"

namespace vez_codegen::kernel {

namespace kernel_symbols {
struct Fixed {
  std::string_view symbol;  // always a literal
  friend bool operator==(const Fixed&, const Fixed&) = default;
};
struct GemmRows {
  friend bool operator==(const GemmRows&, const GemmRows&) = default;
};
struct AttentionShape {
  friend bool operator==(const AttentionShape&, const AttentionShape&) = default;
};
struct AttentionBlocks {
  friend bool operator==(const AttentionBlocks&, const AttentionBlocks&) = default;
};
struct RowMajorToAmp {
  friend bool operator==(const RowMajorToAmp&, const RowMajorToAmp&) = default;
};
struct AmpOutputToRowMajor {
  friend bool operator==(const AmpOutputToRowMajor&, const AmpOutputToRowMajor&) = default;
};
}  // namespace kernel_symbols

// Fixed, or planned by the build plan from the run's shape.
struct KernelSymbols
    : std::variant<kernel_symbols::Fixed, kernel_symbols::GemmRows, kernel_symbols::AttentionShape,
                   kernel_symbols::AttentionBlocks, kernel_symbols::RowMajorToAmp,
                   kernel_symbols::AmpOutputToRowMajor> {
  using variant::variant;
  using Fixed = kernel_symbols::Fixed;
  using GemmRows = kernel_symbols::GemmRows;
  using AttentionShape = kernel_symbols::AttentionShape;
  using AttentionBlocks = kernel_symbols::AttentionBlocks;
  using RowMajorToAmp = kernel_symbols::RowMajorToAmp;
  using AmpOutputToRowMajor = kernel_symbols::AmpOutputToRowMajor;
  friend bool operator==(const KernelSymbols&, const KernelSymbols&) = default;
};

struct ScalarArgument {
  std::string_view name;  // always a literal
  std::uint8_t register_ = 0;
  friend bool operator==(const ScalarArgument&, const ScalarArgument&) = default;
};

struct KernelAbi {
  KernelSymbols symbols;
  std::vector<std::uint8_t> pointer_registers;  // 3, 4, ...: one per pointer operand
  std::vector<ScalarArgument> scalars;          // in call order
  bool unavailable = false;                     // no device implementation
  friend bool operator==(const KernelAbi&, const KernelAbi&) = default;
};

void debug_fmt(std::string& out, const KernelSymbols& symbols);
void debug_fmt(std::string& out, const ScalarArgument& argument);
void debug_fmt(std::string& out, const KernelAbi& abi);

std::expected<KernelAbi, KernelAbiError> tile_kernel_abi(const mid::TileKernelSpec& kernel,
                                                         const low::KernelRequirements& requirements);

// Scalar j gets register 3 + pointer_count + j.
std::vector<ScalarArgument> scalar_arguments(std::uint8_t pointer_count, std::span<const std::string_view> names);

// The run's ABI once its operands fit it; the `unavailable` flag is left to the caller.
std::expected<KernelAbi, KernelAbiError> validate_kernel_run(const low::KernelRun& run);

// The product of the physical lengths of the output view's extents (1 without extents).
std::expected<std::uint32_t, KernelAbiError> kernel_element_count(const low::KernelRun& run);

std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(std::span<const ScalarArgument> scalars,
                                                                        const low::KernelRun& run,
                                                                        std::uint32_t element_count);

// The precision of the run's output requirement, whichever form its requirements take.
mid::Precision output_precision(const low::KernelRequirements& requirements);

}  // namespace vez_codegen::kernel
