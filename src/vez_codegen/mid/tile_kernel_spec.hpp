// The name of one tile kernel with its compile-time parameters. The planner chooses them, tile
// lowering instantiates them and the kernel catalogue builds them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

#include "vez_codegen/graph/options.hpp"
#include "vez_codegen/mid/layout.hpp"
#include "vez_codegen/mid/precision.hpp"

namespace vez_codegen::mid {

enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };

// Where the right operand is read from.
enum class GemmWeightLoad : std::uint8_t { Standard, Interleaved };

namespace tile_kernel_spec {
// One AMP block product: `inner_block` deep, `output_columns` wide.
struct Gemm {
  Precision multiply;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  GemmKernelMode mode = GemmKernelMode::Initialize;
  GemmWeightLoad weights = GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  auto operator<=>(const Gemm&) const = default;
};
struct Gelu {
  auto operator<=>(const Gelu&) const = default;
};
// The sum of `inputs` partial tensors (a reduction fan-in of 2 to 4).
struct ReductionSum {
  std::uint8_t inputs = 0;
  auto operator<=>(const ReductionSum&) const = default;
};
struct Add {
  auto operator<=>(const Add&) const = default;
};
// Whole attention on tile-local query, key and value shards.
struct FlashAttention {
  graph::AttentionOptions options;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  auto operator<=>(const FlashAttention&) const = default;
};
// The softmax step of blocked attention over one key block.
struct AttentionSoftmax {
  std::uint32_t head_dimension = 0;
  std::uint32_t key_block_columns = 0;
  auto operator<=>(const AttentionSoftmax&) const = default;
};
// Merges one key block's weighted values into the running output.
struct AttentionMerge {
  std::uint32_t value_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  std::uint32_t key_block_columns = 0;
  bool initial = false;
  bool final_block = false;
  auto operator<=>(const AttentionMerge&) const = default;
};
struct Cast {
  Precision from;
  Precision to;
  auto operator<=>(const Cast&) const = default;
};
struct Rearrange {
  Layout from;
  Layout to;
  auto operator<=>(const Rearrange&) const = default;
};
}  // namespace tile_kernel_spec

struct TileKernelSpec
    : std::variant<tile_kernel_spec::Gemm, tile_kernel_spec::Gelu, tile_kernel_spec::ReductionSum,
                   tile_kernel_spec::Add, tile_kernel_spec::FlashAttention, tile_kernel_spec::AttentionSoftmax,
                   tile_kernel_spec::AttentionMerge, tile_kernel_spec::Cast, tile_kernel_spec::Rearrange> {
  using variant::variant;
  using Gemm = tile_kernel_spec::Gemm;
  using Gelu = tile_kernel_spec::Gelu;
  using ReductionSum = tile_kernel_spec::ReductionSum;
  using Add = tile_kernel_spec::Add;
  using FlashAttention = tile_kernel_spec::FlashAttention;
  using AttentionSoftmax = tile_kernel_spec::AttentionSoftmax;
  using AttentionMerge = tile_kernel_spec::AttentionMerge;
  using Cast = tile_kernel_spec::Cast;
  using Rearrange = tile_kernel_spec::Rearrange;

  auto operator<=>(const TileKernelSpec&) const = default;
};

void debug_fmt(std::string& out, GemmKernelMode mode);
void debug_fmt(std::string& out, GemmWeightLoad weights);
void debug_fmt(std::string& out, const TileKernelSpec& kernel);

}  // namespace vez_codegen::mid
