// Where a binding's slices lie in its host data.
#pragma once

#include <cstddef>
#include <optional>

#include "vez_package/records.hpp"

namespace vez_package {

// A slice whose host range shares bytes with another slice's (the later one by offset), or none.
// Each slice is one shard's own data: two that share host bytes would make the host write one
// shard's data into the other and read one shard back for both. Empty slices share nothing.
std::optional<std::size_t> overlapping_slice(const Binding& binding);

// Whether the binding has no layouts, or one per slice whose data runs all lie inside that slice.
bool layouts_fit(const Binding& binding);

}  // namespace vez_package
