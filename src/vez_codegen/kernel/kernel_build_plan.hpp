// The kernels a low-level program needs: one or more compilations per kernel family and shape,
// each with its source file, preprocessor defines and exported entry symbols, and the lookups
// from a run's shape to its entry symbol.
//
// The defines carry every part of a shape the device source depends on, names just enough to
// keep distinct shapes apart: a GEMM names its accumulation precision only where it differs from
// the multiply precision ("_acc_f32" after the precision) and always defines it
// ("-DGEMM_ACCUMULATION_BITS"); a row-major to AMP rearrangement names its matrix count where it is
// not 1 ("_m{}") and its RightBlocked block ("_b{}"), and always defines both
// ("-DREARRANGE_MATRICES", "-DREARRANGE_BLOCK_ROWS", 0 for the unblocked targets).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vez_codegen/kernel/kernel_abi_error.hpp"
#include "vez_codegen/low/low_program.hpp"

namespace vez_codegen::kernel {

struct KernelCompilation {
  std::string name;  // in the kernel cache and in logs
  std::vector<std::string> flags;
  std::vector<std::string> symbols;  // exported entry symbols the link must keep
  std::string_view source;           // a file in the kernel directory; always a literal
  friend bool operator==(const KernelCompilation&, const KernelCompilation&) = default;
};

void debug_fmt(std::string& out, const KernelCompilation& compilation);

struct GemmShape {
  mid::Precision multiply;
  mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  // Compared last, so that shapes differing only here plan next to each other.
  mid::AccumulationPrecision accumulate = mid::AccumulationPrecision::F16;
  auto operator<=>(const GemmShape&) const = default;
};

struct AttentionKernelShape {
  std::uint32_t matrices = 0;
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t query_dimension = 0;
  std::uint32_t value_dimension = 0;
  std::uint32_t scale_bits = 0;  // the single-precision softmax scale
  auto operator<=>(const AttentionKernelShape&) const = default;
};

// A row-major to AMP rearrangement. The target's block (RightBlocked) takes part through AmpOrder.
struct RearrangeKey {
  mid::AmpOrder target;
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;
  std::uint32_t matrices = 1;  // the output view's leading axes, folded
  auto operator<=>(const RearrangeKey&) const = default;
};

struct AttentionBlockSymbol {
  mid::TileKernelSpec kernel;
  std::uint32_t rows = 0;
  std::string symbol;
  friend bool operator==(const AttentionBlockSymbol&, const AttentionBlockSymbol&) = default;
};

void debug_fmt(std::string& out, const GemmShape& shape);
void debug_fmt(std::string& out, const AttentionKernelShape& shape);
void debug_fmt(std::string& out, const RearrangeKey& key);

struct KernelBuildPlan {
  std::vector<KernelCompilation> compilations;  // plan order
  std::map<GemmShape, std::vector<std::uint32_t>> gemm_row_counts;  // ascending, distinct
  std::map<std::tuple<GemmShape, mid::GemmKernelMode, std::uint32_t>, std::string> gemm_symbols;
  std::map<AttentionKernelShape, std::string> attention_symbols;
  std::vector<AttentionBlockSymbol> attention_block_symbols;  // first-encounter order
  std::map<RearrangeKey, std::string> rearrange_symbols;
  std::map<std::uint32_t, std::string> unpack_symbols;

  static std::expected<KernelBuildPlan, KernelAbiError> from_program(const low::LowProgram& program);
  // The same with the tiles walked on up to `workers` threads; the plan does not depend on how many.
  static std::expected<KernelBuildPlan, KernelAbiError> from_program(const low::LowProgram& program,
                                                                     std::size_t workers);

  // Every symbol of every compilation, in plan order, repeats kept.
  std::vector<std::string> retained_symbols() const;

  // The entry symbol and scalar words of one run.
  std::expected<std::pair<std::string_view, std::vector<std::uint32_t>>, KernelAbiError> call(
      const low::KernelRun& run) const;

  friend bool operator==(const KernelBuildPlan&, const KernelBuildPlan&) = default;
};

// The output row count of a GEMM-like run (GEMM, attention softmax and merge).
std::expected<std::uint32_t, KernelAbiError> gemm_rows(const low::KernelRun& run);
std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const low::KernelRun& run);
// The key of a `Rearrange` from RowMajor to AMP Left, TransposedRight or RightBlocked.
std::expected<RearrangeKey, KernelAbiError> rearrange_key(const low::KernelRun& run);
// The column count of a `Rearrange` from AMP Output to RowMajor.
std::expected<std::uint32_t, KernelAbiError> unpack_columns(const low::KernelRun& run);

}  // namespace vez_codegen::kernel
