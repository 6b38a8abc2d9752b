// Tile memory of one operator plan on its operand types: the shards it keeps live and the
// scratch it needs while it runs, per memory class.
#pragma once

#include <cstdint>
#include <span>

#include "vez_codegen/mid/memory_figures.hpp"
#include "vez_codegen/mid/operand_requirement.hpp"
#include "vez_codegen/mid/operator_dispatch.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::estimate {

inline constexpr std::uint64_t standard_granule = 16'384;
inline constexpr std::uint64_t interleaved_granule = 32'768;
inline constexpr std::uint64_t standard_window = 162'080;
inline constexpr std::uint64_t interleaved_window = 425'984;

constexpr std::uint64_t granule(mid::MemoryClass memory_class) {
  return memory_class == mid::MemoryClass::Vez21Standard ? standard_granule : interleaved_granule;
}

// Rounds up to a multiple of `step`, saturating.
std::uint64_t round_up_saturating(std::uint64_t value, std::uint64_t step);

// `inputs` are the operand types the plan will read.
mid::MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                             const mid::OperatorRequirements& requirements,
                                             std::span<const mid::TensorType> inputs, const mid::TensorType& output);

}  // namespace vez_codegen::estimate
