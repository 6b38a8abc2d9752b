// The error of the kernel module: a kernel run that does not fit its calling convention, or a
// program whose kernels cannot be planned.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "vez_codegen/mid/tile_kernel_spec.hpp"

namespace vez_codegen::kernel {

namespace kernel_abi_error {
struct RequirementMismatch {
  friend bool operator==(const RequirementMismatch&, const RequirementMismatch&) = default;
};
struct PointerArity {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
  friend bool operator==(const PointerArity&, const PointerArity&) = default;
};
struct FragmentedOperand {
  std::uint64_t position = 0;
  friend bool operator==(const FragmentedOperand&, const FragmentedOperand&) = default;
};
// The kernel spec is held by pointer: copied inline, its nested variants trip g++ 12's
// maybe-uninitialized analysis in every error that wraps this one.
struct Unavailable {
  std::shared_ptr<const mid::TileKernelSpec> kernel;
  friend bool operator==(const Unavailable& a, const Unavailable& b) { return *a.kernel == *b.kernel; }
};
struct MissingGemmRows {
  friend bool operator==(const MissingGemmRows&, const MissingGemmRows&) = default;
};
struct ElementCountOverflow {
  friend bool operator==(const ElementCountOverflow&, const ElementCountOverflow&) = default;
};
struct UnplannedGemmRows {
  std::uint32_t rows = 0;
  friend bool operator==(const UnplannedGemmRows&, const UnplannedGemmRows&) = default;
};
struct UnsupportedElementCount {
  std::string_view symbol;  // always a literal
  std::uint32_t count = 0;
  std::uint32_t divisor = 0;
  friend bool operator==(const UnsupportedElementCount&, const UnsupportedElementCount&) = default;
};
// One program's attention softmax and merge kernels are compiled as one worklet, which holds two
// query row counts, two key row counts and one set of block dimensions.
struct AttentionBlockShapes {
  std::string_view quantity;  // always a literal, plural
  std::uint64_t count = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const AttentionBlockShapes&, const AttentionBlockShapes&) = default;
};
}  // namespace kernel_abi_error

struct KernelAbiError
    : std::variant<kernel_abi_error::RequirementMismatch, kernel_abi_error::PointerArity,
                   kernel_abi_error::FragmentedOperand, kernel_abi_error::Unavailable,
                   kernel_abi_error::MissingGemmRows, kernel_abi_error::ElementCountOverflow,
                   kernel_abi_error::UnplannedGemmRows, kernel_abi_error::UnsupportedElementCount,
                   kernel_abi_error::AttentionBlockShapes> {
  using variant::variant;
  using RequirementMismatch = kernel_abi_error::RequirementMismatch;
  using PointerArity = kernel_abi_error::PointerArity;
  using FragmentedOperand = kernel_abi_error::FragmentedOperand;
  using Unavailable = kernel_abi_error::Unavailable;
  using MissingGemmRows = kernel_abi_error::MissingGemmRows;
  using ElementCountOverflow = kernel_abi_error::ElementCountOverflow;
  using UnplannedGemmRows = kernel_abi_error::UnplannedGemmRows;
  using UnsupportedElementCount = kernel_abi_error::UnsupportedElementCount;
  using AttentionBlockShapes = kernel_abi_error::AttentionBlockShapes;
  friend bool operator==(const KernelAbiError&, const KernelAbiError&) = default;
};

inline std::unexpected<KernelAbiError> unavailable_kernel(const mid::TileKernelSpec& kernel) {
  return std::unexpected<KernelAbiError>(
      KernelAbiError::Unavailable{std::make_shared<const mid::TileKernelSpec>(kernel)});
}

void display_fmt(std::string& out, const KernelAbiError& error);
void debug_fmt(std::string& out, const KernelAbiError& error);

}  // namespace vez_codegen::kernel
