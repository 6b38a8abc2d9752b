#include "vez_codegen/place/placement.hpp"

#include "vez_base/debug.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/place/tile_class_allocation.hpp"

namespace vez_codegen::place {

void debug_fmt(std::string& out, const Placement& placement) {
  vez_base::debug_record(out, "Placement", "addresses", placement.addresses, "free_standard_ranges",
                         placement.free_standard_ranges);
}

std::expected<Placement, PlacementError> place_with_standard_ranges(const low::LowProgram&,
                                                                    std::span<const AddressRange>, std::size_t) {
  return std::unexpected(PlacementError::Overflow{});
}

std::expected<Placement, PlacementError> place_with_standard_ranges(const low::LowProgram& program,
                                                                    std::span<const AddressRange> standard_ranges) {
  return place_with_standard_ranges(program, standard_ranges, vez_base::worker_count(program.tile_count));
}

}  // namespace vez_codegen::place
