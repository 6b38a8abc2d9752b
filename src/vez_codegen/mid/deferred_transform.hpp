// A reshape that a consumer may read through instead of having it materialized.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vez_base/debug.hpp"

namespace vez_codegen::mid {

// Where a slice of a transformed tensor lies in its source: one (start, end) range per source
// dimension, and the source dimensions that carry the slice's free axes, in order.
struct DeferredSliceMapping {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::vector<std::size_t> axes;
  friend bool operator==(const DeferredSliceMapping&, const DeferredSliceMapping&) = default;
};

namespace deferred_transform {
// [a, b, c·parts] viewed as [a·parts, b, c]: element [i, j, k] of the view is element
// [i / parts, j, (i mod parts)·c + k] of the source, as split heads does.
struct SplitLastAxisIntoLeading {
  std::uint32_t parts = 0;
  auto operator<=>(const SplitLastAxisIntoLeading&) const = default;
};
}  // namespace deferred_transform

struct DeferredTransform : std::variant<deferred_transform::SplitLastAxisIntoLeading> {
  using variant::variant;
  using SplitLastAxisIntoLeading = deferred_transform::SplitLastAxisIntoLeading;

  // The source slice holding a slice of the view that is one index deep on axis 0; nothing when
  // the shapes do not match the transform or the slice is not such a slice within the view.
  std::optional<DeferredSliceMapping> map_slice(std::span<const std::uint32_t> source,
                                                std::span<const std::uint32_t> view,
                                                std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges) const;

  auto operator<=>(const DeferredTransform&) const = default;
};

inline void debug_fmt(std::string& out, const DeferredTransform& transform) {
  vez_base::debug_record(out, "SplitLastAxisIntoLeading", "parts",
                         std::get<DeferredTransform::SplitLastAxisIntoLeading>(transform).parts);
}

inline void debug_fmt(std::string& out, const DeferredSliceMapping& mapping) {
  vez_base::debug_record(out, "DeferredSliceMapping", "ranges", mapping.ranges, "axes", mapping.axes);
}

}  // namespace vez_codegen::mid
