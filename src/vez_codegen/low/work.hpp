// The records of per-tile work: exchange phases, kernel runs, local copies, and the tile work
// lists that order them.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vez_codegen/graph/ids.hpp"
#include "vez_codegen/low/shard.hpp"
#include "vez_codegen/mid/operand_requirement.hpp"
#include "vez_codegen/mid/tile_kernel_spec.hpp"

namespace vez_codegen::low {

// Why a piece of work exists; `input` is only meaningful for `OperatorInput`.
class WorkReason {
 public:
  enum class Kind : std::uint8_t { OperatorKernel, OperatorInput, OperatorInputs, PrecisionCast, LayoutRearrangement, Repeat };

  static constexpr WorkReason OperatorKernel() { return WorkReason(Kind::OperatorKernel); }
  static constexpr WorkReason OperatorInput(std::uint16_t input) { return WorkReason(Kind::OperatorInput, input); }
  static constexpr WorkReason OperatorInputs() { return WorkReason(Kind::OperatorInputs); }
  static constexpr WorkReason PrecisionCast() { return WorkReason(Kind::PrecisionCast); }
  static constexpr WorkReason LayoutRearrangement() { return WorkReason(Kind::LayoutRearrangement); }
  static constexpr WorkReason Repeat() { return WorkReason(Kind::Repeat); }

  constexpr WorkReason() = default;
  constexpr Kind kind() const { return kind_; }
  constexpr std::uint16_t input() const { return input_; }
  auto operator<=>(const WorkReason&) const = default;

 private:
  constexpr explicit WorkReason(Kind kind, std::uint16_t input = 0) : kind_(kind), input_(input) {}
  Kind kind_ = Kind::OperatorKernel;
  std::uint16_t input_ = 0;
};

void debug_fmt(std::string& out, const WorkReason& reason);

struct WorkProvenance {
  std::optional<graph::OperationId> operation;
  std::optional<mid::MidValueId> value;
  WorkReason reason;
  auto operator<=>(const WorkProvenance&) const = default;
};

void debug_fmt(std::string& out, const WorkProvenance& provenance);

// Every tile takes part in every phase, sending, receiving or idle.
struct LogicalExchange {
  ShardView source;
  std::vector<ShardView> destinations;  // in the order they were added
  friend bool operator==(const LogicalExchange&, const LogicalExchange&) = default;
};

struct ExchangePhase {
  ExchangePhaseId id;
  std::vector<LogicalExchange> exchanges;  // sorted by source view, each source once
  WorkProvenance provenance;
  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

void debug_fmt(std::string& out, const LogicalExchange& exchange);
void debug_fmt(std::string& out, const ExchangePhase& phase);

namespace local_copy_pattern {
struct Contiguous {
  auto operator<=>(const Contiguous&) const = default;
};
// Row r copies `row_bytes` from source_offset + r·source_stride to
// destination_offset + r·destination_stride.
struct Strided {
  std::uint32_t rows = 0;
  std::uint32_t row_bytes = 0;
  std::uint32_t source_stride = 0;
  std::uint32_t destination_stride = 0;
  auto operator<=>(const Strided&) const = default;
};
}  // namespace local_copy_pattern

struct LocalCopyPattern : std::variant<local_copy_pattern::Contiguous, local_copy_pattern::Strided> {
  using variant::variant;
  using Contiguous = local_copy_pattern::Contiguous;
  using Strided = local_copy_pattern::Strided;
  auto operator<=>(const LocalCopyPattern&) const = default;
};

// A copy between two shards of the tile whose work list holds it. Offsets are bytes from the
// start of each shard's storage.
struct LocalCopy {
  LowShardId source;
  std::uint32_t source_offset = 0;
  LowShardId destination;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;  // rows × row_bytes when strided
  LocalCopyPattern pattern;

  // The byte count of one contiguous piece: decides whether halfword copies are needed.
  std::uint32_t piece_bytes() const {
    if (const auto* strided = std::get_if<LocalCopyPattern::Strided>(&pattern)) return strided->row_bytes;
    return bytes;
  }
  auto operator<=>(const LocalCopy&) const = default;
};

void debug_fmt(std::string& out, const LocalCopyPattern& pattern);
void debug_fmt(std::string& out, const LocalCopy& copy);

namespace tile_kernel {
struct Planned {
  mid::TileKernelSpec spec;
  auto operator<=>(const Planned&) const = default;
};
}  // namespace tile_kernel

struct TileKernel : std::variant<tile_kernel::Planned> {
  using variant::variant;
  using Planned = tile_kernel::Planned;
  const mid::TileKernelSpec& spec() const { return std::get<Planned>(*this).spec; }
  auto operator<=>(const TileKernel&) const = default;
};

namespace kernel_requirements {
struct Operator {
  mid::OperatorRequirements requirements;
  auto operator<=>(const Operator&) const = default;
};
struct Conversion {
  mid::OperandRequirement input;
  mid::OperandRequirement output;
  auto operator<=>(const Conversion&) const = default;
};
}  // namespace kernel_requirements

struct KernelRequirements : std::variant<kernel_requirements::Operator, kernel_requirements::Conversion> {
  using variant::variant;
  using Operator = kernel_requirements::Operator;
  using Conversion = kernel_requirements::Conversion;
  auto operator<=>(const KernelRequirements&) const = default;
};

struct KernelRunMetadata {
  WorkProvenance provenance;
  TileKernel kernel;
  KernelRequirements requirements;
  friend bool operator==(const KernelRunMetadata&, const KernelRunMetadata&) = default;
};

struct KernelOperand {
  std::vector<ShardView> views;  // together they form the operand
  friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
};

// Operands of one view each, built in place: a braced list of operands would copy every
// operand's views once more, two allocations per operand in the lowering's hottest loop.
template <class... Views>
std::vector<KernelOperand> single_view_operands(Views&&... views) {
  std::vector<KernelOperand> operands;
  operands.reserve(sizeof...(views));
  (operands.emplace_back().views.push_back(std::forward<Views>(views)), ...);
  return operands;
}

struct KernelRun {
  // Shared and read-only: runs that differ only in operands and output point to one record.
  std::shared_ptr<const KernelRunMetadata> metadata;
  std::vector<KernelOperand> operands;
  ShardView output;

  static KernelRun new_(WorkProvenance provenance, mid::TileKernelSpec kernel, std::vector<KernelOperand> operands,
                        ShardView output, KernelRequirements requirements);

  friend bool operator==(const KernelRun& a, const KernelRun& b) {
    return *a.metadata == *b.metadata && a.operands == b.operands && a.output == b.output;
  }
};

void debug_fmt(std::string& out, const KernelRequirements& requirements);
void debug_fmt(std::string& out, const KernelRun& run);

// One entry of a tile work list: an 8-bit tag, an 8-bit payload (the checkpoint's breakpoint bit)
// and a 32-bit index into the record list of its kind (or the checkpoint's graph operation).
class TileWork {
 public:
  enum class Kind : std::uint8_t { Exchange, LocalCopy, Kernel, Repeat, Checkpoint };

  static constexpr TileWork Exchange(ExchangePhaseId phase) { return TileWork(Kind::Exchange, 0, phase.value); }
  static constexpr TileWork LocalCopy(std::uint32_t index) { return TileWork(Kind::LocalCopy, 0, index); }
  static constexpr TileWork Kernel(std::uint32_t index) { return TileWork(Kind::Kernel, 0, index); }
  static constexpr TileWork Repeat(std::uint32_t index) { return TileWork(Kind::Repeat, 0, index); }
  static constexpr TileWork Checkpoint(std::uint8_t breakpoint, graph::OperationId operation) {
    return TileWork(Kind::Checkpoint, breakpoint, operation.value);
  }

  constexpr TileWork() = default;
  constexpr Kind kind() const { return kind_; }
  constexpr std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  constexpr std::uint8_t payload() const { return payload_; }
  constexpr std::uint32_t index() const { return index_; }
  auto operator<=>(const TileWork&) const = default;

 private:
  constexpr TileWork(Kind kind, std::uint8_t payload, std::uint32_t index)
      : kind_(kind), payload_(payload), index_(index) {}
  Kind kind_ = Kind::Exchange;
  std::uint8_t payload_ = 0;
  std::uint32_t index_ = 0;
};

void debug_fmt(std::string& out, const TileWork& work);

struct TileWorkList {
  std::vector<TileWork> work;  // execution order
  std::uint16_t tile = 0;
  friend bool operator==(const TileWorkList&, const TileWorkList&) = default;
};

void debug_fmt(std::string& out, const TileWorkList& list);

}  // namespace vez_codegen::low
