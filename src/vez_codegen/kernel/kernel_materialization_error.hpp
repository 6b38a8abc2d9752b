// The error of turning a kernel run into a compute step.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vez_codegen/kernel/kernel_abi_error.hpp"
#include "vez_codegen/storage/storage_error.hpp"

namespace vez_codegen::kernel {

namespace kernel_materialization_error {
// The build plan refused the run; its error is kept whole so that nothing is lost when it is
// printed or compared.
struct Abi {
  KernelAbiError error;
  friend bool operator==(const Abi&, const Abi&) = default;
};
// The byte spans of a view could not be computed from its shard.
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
// Covers two cases: a shard id beyond the shard table, and a shard with neither a pointer binding
// nor a placement.
struct UnplacedShard {
  std::uint32_t shard = 0;
  friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
};
// Raised for any span count other than one, so spans may also be zero.
struct FragmentedView {
  std::uint32_t shard = 0;
  std::uint64_t spans = 0;
  friend bool operator==(const FragmentedView&, const FragmentedView&) = default;
};
// Adding the view's byte offset to its base address or pointer offset did not fit the integer
// type.
struct AddressOverflow {
  friend bool operator==(const AddressOverflow&, const AddressOverflow&) = default;
};
}  // namespace kernel_materialization_error

// Inheriting the variant's constructors lets an alternative convert straight to the error, and the
// aliases allow it to be written as KernelMaterializationError::Abi. Equality compares the variant
// base: the same alternative must be active and its fields must match.
struct KernelMaterializationError
    : std::variant<kernel_materialization_error::Abi, kernel_materialization_error::Storage,
                   kernel_materialization_error::UnplacedShard, kernel_materialization_error::FragmentedView,
                   kernel_materialization_error::AddressOverflow> {
  using variant::variant;
  using Abi = kernel_materialization_error::Abi;
  using Storage = kernel_materialization_error::Storage;
  using UnplacedShard = kernel_materialization_error::UnplacedShard;
  using FragmentedView = kernel_materialization_error::FragmentedView;
  using AddressOverflow = kernel_materialization_error::AddressOverflow;
  friend bool operator==(const KernelMaterializationError&, const KernelMaterializationError&) = default;
};

void display_fmt(std::string& out, const KernelMaterializationError& error);
void debug_fmt(std::string& out, const KernelMaterializationError& error);

}  // namespace vez_codegen::kernel
