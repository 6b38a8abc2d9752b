// What the low-level program interpreter refuses: a kernel it has no model for, a model fault, a
// view whose storage cannot be listed, an exchange whose two sides differ in size, a host tensor
// of the wrong size, a program whose shards or exchanges cannot be placed or lowered, a fault of the
// exchange fabric, a shard outside tile memory.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sim/card/kernels/kernel_fault.hpp"
#include "vez_codegen/storage/storage_error.hpp"

namespace vez_sim {

namespace interpreter_error {
struct UnsupportedKernel {
  std::string kernel;  // debug form of the kernel spec
  friend bool operator==(const UnsupportedKernel&, const UnsupportedKernel&) = default;
};
struct Kernel {
  std::string kernel;
  KernelFault fault;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};
struct Storage {
  vez_codegen::storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
struct ExchangeSizeMismatch {
  std::uint32_t phase = 0;
  friend bool operator==(const ExchangeSizeMismatch&, const ExchangeSizeMismatch&) = default;
};
struct HostTensorSize {
  std::uint32_t value = 0;
  std::uint64_t expected = 0;
  std::uint64_t given = 0;
  friend bool operator==(const HostTensorSize&, const HostTensorSize&) = default;
};
struct UnknownValue {
  std::uint32_t value = 0;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
// The program could not be placed; the placement error's text.
struct Placement {
  std::string error;
  friend bool operator==(const Placement&, const Placement&) = default;
};
// The exchange phases could not be lowered; the lowering error's text.
struct ExchangeLowering {
  std::string error;
  friend bool operator==(const ExchangeLowering&, const ExchangeLowering&) = default;
};
// The card's exchange fabric faulted on a phase.
struct Fabric {
  std::uint32_t phase = 0;
  std::string fault;
  friend bool operator==(const Fabric&, const Fabric&) = default;
};
// A shard the run needs has no address, or its storage leaves tile memory.
struct ShardAddress {
  std::uint32_t shard = 0;
  friend bool operator==(const ShardAddress&, const ShardAddress&) = default;
};
}  // namespace interpreter_error

struct InterpreterError
    : std::variant<interpreter_error::UnsupportedKernel, interpreter_error::Kernel, interpreter_error::Storage,
                   interpreter_error::ExchangeSizeMismatch, interpreter_error::HostTensorSize,
                   interpreter_error::UnknownValue, interpreter_error::Placement,
                   interpreter_error::ExchangeLowering, interpreter_error::Fabric,
                   interpreter_error::ShardAddress> {
  using variant::variant;
  using UnsupportedKernel = interpreter_error::UnsupportedKernel;
  using Kernel = interpreter_error::Kernel;
  using Storage = interpreter_error::Storage;
  using ExchangeSizeMismatch = interpreter_error::ExchangeSizeMismatch;
  using HostTensorSize = interpreter_error::HostTensorSize;
  using UnknownValue = interpreter_error::UnknownValue;
  using Placement = interpreter_error::Placement;
  using ExchangeLowering = interpreter_error::ExchangeLowering;
  using Fabric = interpreter_error::Fabric;
  using ShardAddress = interpreter_error::ShardAddress;
  friend bool operator==(const InterpreterError&, const InterpreterError&) = default;
};

void display_fmt(std::string& out, const InterpreterError& error);
void debug_fmt(std::string& out, const InterpreterError& error);

}  // namespace vez_sim
