// Failures of the host side of a diagnostic run: input generation, input encoding, evaluation.
#pragma once

#include <string>
#include <variant>

#include "vez_codegen/storage/storage_error.hpp"

namespace tovarin::diagnostic {

namespace diagnostic_error {
// A graph input (by its name) or a binding (by its name) without diagnostic metadata.
struct MissingMetadata {
  std::string name;
  friend bool operator==(const MissingMetadata&, const MissingMetadata&) = default;
};
struct MissingBindingSlice {
  std::string binding;
  friend bool operator==(const MissingBindingSlice&, const MissingBindingSlice&) = default;
};
// Fixed-text failures of the evaluation and of the encoding.
struct Unsupported {
  enum class Kind {
    F8Encoding,
    GemmRank,
    GemmInner,
    Broadcast,
    SplitHeadsRank,
    SplitHeadsWidth,
    QueryRank,
    KeyRank,
    ValueRank,
    AttentionShapes,
  };
  Kind kind;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct Storage {
  vez_codegen::storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
}  // namespace diagnostic_error

struct DiagnosticError : std::variant<diagnostic_error::MissingMetadata, diagnostic_error::MissingBindingSlice,
                                      diagnostic_error::Unsupported, diagnostic_error::Storage> {
  using variant::variant;
  using MissingMetadata = diagnostic_error::MissingMetadata;
  using MissingBindingSlice = diagnostic_error::MissingBindingSlice;
  using Unsupported = diagnostic_error::Unsupported;
  using Storage = diagnostic_error::Storage;
  static DiagnosticError unsupported(Unsupported::Kind kind) { return Unsupported{kind}; }
  friend bool operator==(const DiagnosticError&, const DiagnosticError&) = default;
};

void display_fmt(std::string& out, const DiagnosticError& error);
void debug_fmt(std::string& out, const DiagnosticError& error);

}  // namespace tovarin::diagnostic
