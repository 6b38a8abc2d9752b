// A format change of one value: a precision cast or a layout rearrangement.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "vez_codegen/mid/operand_requirement.hpp"
#include "vez_codegen/mid/tile_kernel_spec.hpp"

namespace vez_codegen::mid {

enum class ConversionDispatch : std::uint8_t {
  Local,          // a tile-local kernel per result shard
  Intersections,  // each destination shard assembled from its intersections with the source shards
};

struct ConversionPlan {
  TileKernelSpec kernel;  // Cast or Rearrange
  OperandRequirement input;
  OperandRequirement output;
  ConversionDispatch dispatch = ConversionDispatch::Local;
  auto operator<=>(const ConversionPlan&) const = default;
};

inline void debug_fmt(std::string& out, ConversionDispatch dispatch) {
  out += dispatch == ConversionDispatch::Local ? "Local" : "Intersections";
}

inline void debug_fmt(std::string& out, const ConversionPlan& plan) {
  vez_base::debug_record(out, "ConversionPlan", "kernel", plan.kernel, "input", plan.input, "output", plan.output,
                         "dispatch", plan.dispatch);
}

}  // namespace vez_codegen::mid
