/*
 * Appends debug text for a candidate and for the source of its layouts.
 */
#include "vez_codegen/mid/operator_candidate.hpp"

namespace vez_codegen::mid {

void debug_fmt(std::string& out, const CandidateLayoutSource& source) {
  // The input index is printed only for the two kinds that refer to an input; for Fixed it is
  // merely 0. Without a default branch, a new kind would append nothing until it gets a case.
  switch (source.kind()) {
    case CandidateLayoutSource::Kind::Fixed:
      out += "Fixed";
      return;
    case CandidateLayoutSource::Kind::InputLayout:
      vez_base::debug_tuple(out, "InputLayout", source.input());
      return;
    case CandidateLayoutSource::Kind::InputTiling:
      vez_base::debug_tuple(out, "InputTiling", source.input());
      return;
  }
}

void debug_fmt(std::string& out, const OperatorCandidate& candidate) {
  vez_base::debug_record(out, "OperatorCandidate", "operator", candidate.operator_, "dispatch", candidate.dispatch,
                         "layout_source", candidate.layout_source, "requirements", candidate.requirements);
}

}  // namespace vez_codegen::mid
