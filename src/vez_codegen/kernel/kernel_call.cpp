// Resolving one kernel run against the build plan: its entry symbol and scalar words.
#include <algorithm>

#include "vez_base/overloaded.hpp"

#include "vez_codegen/kernel/kernel_abi.hpp"
#include "vez_codegen/kernel/kernel_build_plan.hpp"

namespace vez_codegen::kernel {

namespace {

using mid::TileKernelSpec;

// Works as a return value in each visitor branch below, because std::unexpected converts to an
// expected whose error type matches.
std::unexpected<KernelAbiError> mismatch() { return std::unexpected<KernelAbiError>(KernelAbiError::RequirementMismatch{}); }

// Picks the entry symbol by the kind of symbol family the ABI reported, then looks it up under a
// key derived from the run. The returned view does not own its characters, so a caller that keeps
// the name must copy it, as materialize_kernel_run does.
std::expected<std::string_view, KernelAbiError> planned_symbol(const KernelBuildPlan& plan, const KernelSymbols& symbols,
                                                               const low::KernelRun& run) {
  using Result = std::expected<std::string_view, KernelAbiError>;
  const TileKernelSpec& kernel = run.metadata->kernel.spec();
  // std::visit needs one common return type, which is why each lambda spells out Result although
  // some return a symbol and others an error.
  return std::visit(
      vez_base::Overloaded{
          [&](const KernelSymbols::Fixed& fixed) -> Result { return fixed.symbol; },
          [&](const KernelSymbols::GemmRows&) -> Result {
            const auto* gemm = std::get_if<TileKernelSpec::Gemm>(&kernel);
            if (gemm == nullptr) return mismatch();
            const auto rows = gemm_rows(run);
            if (!rows) return std::unexpected(rows.error());
            // The shape leaves out both mode and row count: row counts are planned per shape,
            // while symbols are keyed by shape, mode and rows together.
            const GemmShape shape{gemm->multiply, gemm->weights, gemm->inner_block, gemm->output_columns,
                                  gemm->accumulate};
            const auto counts = plan.gemm_row_counts.find(shape);
            const auto symbol = plan.gemm_symbols.find({shape, gemm->mode, *rows});
            // The end test on counts must come first, since short-circuiting keeps counts->second
            // from being read through an end iterator. The binary search needs the planned counts
            // in ascending order. With counts {1, 2, 4} and 3 rows the search fails and the error
            // carries 3; a planned count with no symbol for this mode gives the same error.
            if (counts == plan.gemm_row_counts.end() ||
                !std::binary_search(counts->second.begin(), counts->second.end(), *rows) ||
                symbol == plan.gemm_symbols.end()) {
              return std::unexpected<KernelAbiError>(KernelAbiError::UnplannedGemmRows{*rows});
            }
            return symbol->second;
          },
          [&](const KernelSymbols::AttentionShape&) -> Result {
            if (!std::holds_alternative<TileKernelSpec::FlashAttention>(kernel)) return mismatch();
            const auto shape = attention_shape(run);
            if (!shape) return std::unexpected(shape.error());
            const auto symbol = plan.attention_symbols.find(*shape);
            if (symbol == plan.attention_symbols.end()) return mismatch();
            return symbol->second;
          },
          [&](const KernelSymbols::AttentionBlocks&) -> Result {
            // This family is gated on the kind of requirements, not on the kernel alternative; the
            // kernel itself is compared in the scan below.
            if (!std::holds_alternative<low::KernelRequirements::Operator>(run.metadata->requirements)) {
              return mismatch();
            }
            const auto rows = gemm_rows(run);
            if (!rows) return std::unexpected(rows.error());
            // A linear scan in plan order, so the first entry wins if two match. Both the row
            // count and the whole kernel spec must be equal.
            for (const AttentionBlockSymbol& entry : plan.attention_block_symbols) {
              if (entry.rows == *rows && entry.kernel == kernel) return entry.symbol;
            }
            return mismatch();
          },
          [&](const KernelSymbols::RowMajorToAmp&) -> Result {
            const auto* rearrange = std::get_if<TileKernelSpec::Rearrange>(&kernel);
            // The target order must not be row-major and the output needs at least two axes; both
            // are settled before a key is derived from the run.
            if (rearrange == nullptr || rearrange->to.order.is_row_major() || run.output.extents.size() < 2) {
              return mismatch();
            }
            const auto key = rearrange_key(run);
            if (!key) return std::unexpected(key.error());
            const auto symbol = plan.rearrange_symbols.find(*key);
            if (symbol == plan.rearrange_symbols.end()) return mismatch();
            return symbol->second;
          },
          [&](const KernelSymbols::AmpOutputToRowMajor&) -> Result {
            if (!std::holds_alternative<TileKernelSpec::Rearrange>(kernel)) return mismatch();
            // A failure to derive the column count is reported as a plain mismatch, whereas the
            // row, shape and key helpers above pass their own error on.
            const auto columns = unpack_columns(run);
            if (!columns) return mismatch();
            const auto symbol = plan.unpack_symbols.find(*columns);
            if (symbol == plan.unpack_symbols.end()) return mismatch();
            return symbol->second;
          },
      },
      symbols);
}

}  // namespace

// Validation runs first because its result supplies both the symbol family and the scalar list
// used below. Each later stage returns its error at once, so a caller gets either a symbol with
// all its scalars or the first failure.
std::expected<std::pair<std::string_view, std::vector<std::uint32_t>>, KernelAbiError> KernelBuildPlan::call(
    const low::KernelRun& run) const {
  const auto abi = validate_kernel_run(run);
  if (!abi) return std::unexpected(abi.error());
  // Tested before the symbol lookup, so an unavailable kernel is reported as such and not as a
  // mismatch with the plan.
  if (abi->unavailable) return unavailable_kernel(run.metadata->kernel.spec());
  const auto symbol = planned_symbol(*this, abi->symbols, run);
  if (!symbol) return std::unexpected(symbol.error());
  const auto count = kernel_element_count(run);
  if (!count) return std::unexpected(count.error());
  auto scalars = scalar_values(abi->scalars, run, *count);
  if (!scalars) return std::unexpected(scalars.error());
  return std::pair{*symbol, std::move(*scalars)};
}

}  // namespace vez_codegen::kernel
