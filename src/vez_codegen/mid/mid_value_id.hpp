// The index of a mid-level value: element i of `MidGraph::values`, numbered densely from 0 in
// creation order.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "vez_base/debug.hpp"

namespace vez_codegen::mid {

struct MidValueId {
  std::uint32_t value = 0;
  auto operator<=>(const MidValueId&) const = default;
};

inline void debug_fmt(std::string& out, const MidValueId& id) { vez_base::debug_tuple(out, "MidValueId", id.value); }

}  // namespace vez_codegen::mid

template <>
struct std::hash<vez_codegen::mid::MidValueId> {
  std::size_t operator()(const vez_codegen::mid::MidValueId& id) const noexcept { return id.value; }
};
