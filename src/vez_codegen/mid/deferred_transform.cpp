/*
 * Translates one leading index of a split view, with its ranges on the other axes, into a block of
 * the source, giving nothing when shapes, bounds or 32-bit arithmetic do not fit.
 */
#include "vez_codegen/mid/deferred_transform.hpp"

#include <limits>

#include "vez_base/checked.hpp"

namespace vez_codegen::mid {

std::optional<DeferredSliceMapping> DeferredTransform::map_slice(
    std::span<const std::uint32_t> source, std::span<const std::uint32_t> view,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges) const {
  using vez_base::checked_add;
  using vez_base::checked_mul;
  const std::uint32_t parts = std::get<SplitLastAxisIntoLeading>(*this).parts;
  if (source.size() != 3 || view.size() != 3 || ranges.size() != 3 || parts == 0) return std::nullopt;
  const auto [s0, e0] = ranges[0];
  // The maximum is ruled out first because s0 + 1 would wrap to 0.
  if (s0 == std::numeric_limits<std::uint32_t>::max() || e0 != s0 + 1) return std::nullopt;
  const auto leading = checked_mul<std::uint32_t>(source[0], parts);
  const auto last = checked_mul<std::uint32_t>(view[2], parts);
  if (!leading || *leading != view[0] || view[1] != source[1] || !last || *last != source[2]) return std::nullopt;
  if (e0 > view[0] || ranges[1].second > view[1] || ranges[2].second > view[2]) return std::nullopt;

  // With 4 parts, source [2, b, 64] and view [8, b, 16], view index 6 gets offset (6 mod 4)·16 =
  // 32 and source row 6 / 4 = 1, so last-axis range 0 to 16 becomes 32 to 48.
  const auto offset = checked_mul<std::uint32_t>(s0 % parts, view[2]);
  if (!offset) return std::nullopt;
  const auto start = checked_add<std::uint32_t>(ranges[2].first, *offset);
  const auto end = checked_add<std::uint32_t>(ranges[2].second, *offset);
  if (!start || !end) return std::nullopt;
  const std::uint32_t q = s0 / parts;
  return DeferredSliceMapping{{{q, q + 1}, ranges[1], {*start, *end}}, {1, 2}};
}

}  // namespace vez_codegen::mid
