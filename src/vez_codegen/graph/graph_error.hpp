// Errors of building a compute graph.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vez_codegen/graph/ids.hpp"

namespace vez_codegen::graph {

namespace graph_error {
struct EmptyName {
  friend bool operator==(const EmptyName&, const EmptyName&) = default;
};
// An id that the current operation list cannot see. Inside a repeat body this includes ids that
// are valid in the enclosing graph.
struct UnknownValue {
  ValueId value;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
struct UnknownSequence {
  ValueSequenceId sequence;
  friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};
struct EmptyRepeat {
  friend bool operator==(const EmptyRepeat&, const EmptyRepeat&) = default;
};
// A repeat would run out of entries: 3 available for 4 required iterations, for example.
struct ShortSequence {
  ValueSequenceId sequence;
  std::uint64_t available = 0;
  std::uint32_t required = 0;
  friend bool operator==(const ShortSequence&, const ShortSequence&) = default;
};
// `expected` is the number of carried values, `actual` the number the body yielded.
struct YieldArity {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
  friend bool operator==(const YieldArity&, const YieldArity&) = default;
};
// Carries the message of shape inference without the prefix, which is added on display.
struct InvalidShape {
  std::string message;
  friend bool operator==(const InvalidShape&, const InvalidShape&) = default;
};
// `entry` is the zero-based position of the entry whose shape differs from that of entry 0.
struct SequenceShape {
  std::uint64_t entry = 0;
  friend bool operator==(const SequenceShape&, const SequenceShape&) = default;
};
// `index` is zero-based and names both the yield and the carried value it should match.
struct YieldShape {
  std::uint64_t index = 0;
  friend bool operator==(const YieldShape&, const YieldShape&) = default;
};
}  // namespace graph_error

// A type of its own rather than an alias, so the formatting functions below are found by
// argument-dependent lookup and the kinds can be written as `GraphError::EmptyName`. The inherited
// constructors let an alternative be used directly where an error is expected.
struct GraphError : std::variant<graph_error::EmptyName, graph_error::UnknownValue, graph_error::UnknownSequence,
                                 graph_error::EmptyRepeat, graph_error::ShortSequence, graph_error::YieldArity,
                                 graph_error::InvalidShape, graph_error::SequenceShape, graph_error::YieldShape> {
  using variant::variant;
  using EmptyName = graph_error::EmptyName;
  using UnknownValue = graph_error::UnknownValue;
  using UnknownSequence = graph_error::UnknownSequence;
  using EmptyRepeat = graph_error::EmptyRepeat;
  using ShortSequence = graph_error::ShortSequence;
  using YieldArity = graph_error::YieldArity;
  using InvalidShape = graph_error::InvalidShape;
  using SequenceShape = graph_error::SequenceShape;
  using YieldShape = graph_error::YieldShape;

  // Compares the variant base, so two errors are equal when both the kind and its fields are.
  friend bool operator==(const GraphError&, const GraphError&) = default;
};

void display_fmt(std::string& out, const GraphError& error);
void debug_fmt(std::string& out, const GraphError& error);

}  // namespace vez_codegen::graph
