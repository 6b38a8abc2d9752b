// The one check of a load segment against the tile memory window, shared by validation and by
// tile-image reconstruction (which must not trust a package that skipped validation).
#pragma once

#include <cstdint>
#include <expected>

#include "vez_package/package_error.hpp"
#include "vez_package/records.hpp"

namespace vez_package::detail {

// The segment's end address, or the failure naming `physical_tile`.
std::expected<std::uint32_t, PackageError> check_segment(std::uint32_t physical_tile, const Segment& segment);

}  // namespace vez_package::detail
