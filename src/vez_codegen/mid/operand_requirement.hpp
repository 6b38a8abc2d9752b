// What an operator plan requires of its operands and of its result's storage.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::mid {

enum class LocalOperandStaging : std::uint8_t {
  Direct,       // the locally held shard is read where it lies
  MatchRemote,  // it is staged the same way as the shards that arrive from other tiles
};

enum class OperandMaterialization : std::uint8_t {
  Complete,        // held whole for the operation
  DispatchSlices,  // supplied in the slices that successive dispatch steps consume
};

namespace output_aliasing {
struct Fresh {
  auto operator<=>(const Fresh&) const = default;
};
// The result may reuse the storage of these inputs.
struct MayAliasInputs {
  std::vector<std::uint16_t> inputs;
  auto operator<=>(const MayAliasInputs&) const = default;
};
// The result overwrites this input's storage.
struct MustAliasInput {
  std::uint16_t input = 0;
  auto operator<=>(const MustAliasInput&) const = default;
};
}  // namespace output_aliasing

struct OutputAliasing
    : std::variant<output_aliasing::Fresh, output_aliasing::MayAliasInputs, output_aliasing::MustAliasInput> {
  using variant::variant;
  using Fresh = output_aliasing::Fresh;
  using MayAliasInputs = output_aliasing::MayAliasInputs;
  using MustAliasInput = output_aliasing::MustAliasInput;
  auto operator<=>(const OutputAliasing&) const = default;
};

// The result, or input `index` of the operation.
class MemoryOperand {
 public:
  static const MemoryOperand Output;
  static constexpr MemoryOperand Input(std::uint16_t index) { return MemoryOperand(true, index); }

  constexpr MemoryOperand() = default;  // Output
  constexpr bool is_input() const { return input_; }
  constexpr std::uint16_t index() const { return index_; }  // 0 for the output

  auto operator<=>(const MemoryOperand&) const = default;

 private:
  constexpr MemoryOperand(bool input, std::uint16_t index) : input_(input), index_(index) {}
  bool input_ = false;
  std::uint16_t index_ = 0;
};

inline constexpr MemoryOperand MemoryOperand::Output{false, 0};

namespace memory_relation {
// The listed operands must occupy distinct memory elements.
struct DistinctElements {
  std::vector<MemoryOperand> operands;
  auto operator<=>(const DistinctElements&) const = default;
};
}  // namespace memory_relation

struct MemoryRelation : std::variant<memory_relation::DistinctElements> {
  using variant::variant;
  using DistinctElements = memory_relation::DistinctElements;
  auto operator<=>(const MemoryRelation&) const = default;
};

struct OperandRequirement {
  TensorFormat format;
  std::uint32_t alignment = 0;          // bytes, on every tile
  std::uint32_t access_tail_bytes = 0;  // bytes a kernel may read past the end of the storage
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  OperandMaterialization materialization = OperandMaterialization::Complete;
  auto operator<=>(const OperandRequirement&) const = default;
};

struct OperatorRequirements {
  std::vector<OperandRequirement> inputs;  // one per operation input, in input order
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;
  auto operator<=>(const OperatorRequirements&) const = default;
};

void debug_fmt(std::string& out, LocalOperandStaging staging);
void debug_fmt(std::string& out, OperandMaterialization materialization);
void debug_fmt(std::string& out, const OutputAliasing& aliasing);
void debug_fmt(std::string& out, const MemoryOperand& operand);
void debug_fmt(std::string& out, const MemoryRelation& relation);
void debug_fmt(std::string& out, const OperandRequirement& requirement);
void debug_fmt(std::string& out, const OperatorRequirements& requirements);

}  // namespace vez_codegen::mid
