#include "vez_codegen/package/replanning.hpp"

#include <algorithm>
#include <limits>

#include "vez_base/checked.hpp"
#include "vez_codegen/estimate/memory_estimate.hpp"
#include "vez_codegen/estimate/region_peak_memory.hpp"
#include "vez_codegen/mid/plans.hpp"
#include "vez_codegen/package/memory_plan.hpp"

namespace vez_codegen::package {
namespace {

std::uint64_t round_to_support_granule(std::uint64_t bytes) {
  return vez_base::checked_round_up(bytes, std::uint64_t{support_area_granule})
      .value_or(std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t round_to_kib(std::uint64_t bytes) {
  return vez_base::checked_round_up(bytes, std::uint64_t{1024}).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

std::optional<mid::PipelineConfig> replanned_for_memory(const mid::PipelineConfig& planning,
                                                        const MemoryShortfall& lacked,
                                                        std::uint64_t estimated_exchange_rows) {
  mid::PipelineConfig next = planning;
  const std::uint64_t reservation = planning.standard_reservation;
  switch (lacked.kind) {
    case MemoryShortfall::Kind::None:
      return std::nullopt;
    case MemoryShortfall::Kind::Support: {
      const std::uint64_t rows = lacked.exchange_table_bytes;
      const std::uint64_t counted =
          estimate::counted_exchange_rows(estimated_exchange_rows, planning.exchange_row_percent);
      if (rows > counted && planning.conversion_streaming == 1) {
        // Rows beyond the estimate mostly come from conversions streamed into strided slices: the
        // estimate counts a conversion's runs once, a streamed one cuts them again in every phase.
        // The rest of the support stays what it was, so the next plan leaves room for it.
        next.conversion_streaming = 0;
        next.standard_reservation =
            std::max(reservation, round_to_kib(vez_base::saturating_sub(lacked.support_bytes, rows)));
      } else if (rows > counted && estimated_exchange_rows > 0) {
        // Count the rows as they came out, and the rest of the support beside them.
        next.exchange_row_percent = std::max(planning.exchange_row_percent + 10,
                                             vez_base::div_ceil<std::uint64_t>(rows * 100, estimated_exchange_rows));
        next.standard_reservation =
            std::max(reservation, round_to_kib(vez_base::saturating_sub(lacked.support_bytes, rows)));
      } else {
        next.standard_reservation = std::max(reservation + support_area_granule,
                                             round_to_kib(vez_base::saturating_sub(lacked.support_bytes, counted)));
      }
      break;
    }
    case MemoryShortfall::Kind::Tensors:
      // At most all but a granule of the window: the planner then keeps standard tensors in the
      // interleaved top, or says that it cannot.
      next.standard_reservation = std::max(
          reservation, std::min(reservation + round_to_support_granule(std::max<std::uint64_t>(lacked.tensor_bytes, 1)),
                                estimate::standard_window - support_area_granule));
      break;
  }
  if (next.standard_reservation >= estimate::standard_window || next == planning) return std::nullopt;
  return next;
}

std::optional<mid::PipelineConfig> planned_beside_support(const mid::PipelineConfig& first, std::uint64_t support_bytes) {
  if (support_bytes <= first.standard_reservation) return std::nullopt;
  const std::uint64_t budget = mid::planning_memory_budget(first);
  const std::uint64_t beyond = support_bytes - first.standard_reservation;
  if (beyond >= budget) return std::nullopt;
  mid::PipelineConfig next = first;
  next.tile_memory_budget = budget - beyond;
  return next;
}

}  // namespace vez_codegen::package
