// Identifiers of the compute graph: 32-bit indices handed out densely from 0 by the graph.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "vez_base/debug.hpp"

namespace vez_codegen::graph {

// Each id kind is a separate struct, so a value id cannot be passed where an operation id is
// wanted. The defaulted ordering follows the number and lets the id be a `std::map` key.
struct ValueId {
  std::uint32_t value = 0;
  auto operator<=>(const ValueId&) const = default;
};

struct OperationId {
  std::uint32_t value = 0;
  auto operator<=>(const OperationId&) const = default;
};

struct ValueSequenceId {
  std::uint32_t value = 0;
  auto operator<=>(const ValueSequenceId&) const = default;
};

// Prints the type name with the number, as in ValueId(7), so ids of different kinds stay distinct
// in messages.
inline void debug_fmt(std::string& out, const ValueId& id) { vez_base::debug_tuple(out, "ValueId", id.value); }
inline void debug_fmt(std::string& out, const OperationId& id) { vez_base::debug_tuple(out, "OperationId", id.value); }
inline void debug_fmt(std::string& out, const ValueSequenceId& id) {
  vez_base::debug_tuple(out, "ValueSequenceId", id.value);
}

}  // namespace vez_codegen::graph

// Lets value ids be keys of unordered containers. The number itself is the hash, so distinct ids
// have distinct hashes.
template <>
struct std::hash<vez_codegen::graph::ValueId> {
  std::size_t operator()(const vez_codegen::graph::ValueId& id) const noexcept { return id.value; }
};
template <>
struct std::hash<vez_codegen::graph::OperationId> {
  std::size_t operator()(const vez_codegen::graph::OperationId& id) const noexcept { return id.value; }
};
