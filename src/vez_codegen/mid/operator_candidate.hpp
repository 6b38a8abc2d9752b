// A plan template for one tile count, tried for every operation of its operator.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "vez_codegen/mid/mid_operator.hpp"
#include "vez_codegen/mid/operand_requirement.hpp"
#include "vez_codegen/mid/operator_dispatch.hpp"

namespace vez_codegen::mid {

// Where a plan made from the candidate takes its layouts: as written, the whole layout of input
// i, or only the tiling of input i (the output keeping its own order and memory class).
class CandidateLayoutSource {
 public:
  enum class Kind : std::uint16_t { Fixed = 0, InputLayout = 1, InputTiling = 2 };

  static const CandidateLayoutSource Fixed;
  static constexpr CandidateLayoutSource InputLayout(std::uint16_t input) {
    return CandidateLayoutSource(Kind::InputLayout, input);
  }
  static constexpr CandidateLayoutSource InputTiling(std::uint16_t input) {
    return CandidateLayoutSource(Kind::InputTiling, input);
  }

  constexpr CandidateLayoutSource() = default;  // Fixed
  constexpr Kind kind() const { return kind_; }
  constexpr std::uint16_t input() const { return input_; }  // 0 for Fixed

  auto operator<=>(const CandidateLayoutSource&) const = default;

 private:
  constexpr CandidateLayoutSource(Kind kind, std::uint16_t input) : kind_(kind), input_(input) {}
  Kind kind_ = Kind::Fixed;
  std::uint16_t input_ = 0;
};

inline constexpr CandidateLayoutSource CandidateLayoutSource::Fixed{};

struct OperatorCandidate {
  MidOperator operator_;
  OperatorDispatch dispatch;  // copied into the plan
  CandidateLayoutSource layout_source;
  OperatorRequirements requirements;  // the template of the plan's requirements

  OperatorCandidate with_dispatch(OperatorDispatch replacement) && {
    dispatch = std::move(replacement);
    return std::move(*this);
  }
  OperatorCandidate with_dispatch(OperatorDispatch replacement) const& {
    OperatorCandidate copy = *this;
    return std::move(copy).with_dispatch(std::move(replacement));
  }

  auto operator<=>(const OperatorCandidate&) const = default;
};

void debug_fmt(std::string& out, const CandidateLayoutSource& source);
void debug_fmt(std::string& out, const OperatorCandidate& candidate);

}  // namespace vez_codegen::mid
