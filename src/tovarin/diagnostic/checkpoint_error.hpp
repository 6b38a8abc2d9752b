// Failures of the checkpoint service. Each ends the "run" host call; its text reaches the host
// session as invalid device data.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "tovarin/diagnostic/diagnostic_error.hpp"
#include "tovarin/diagnostic/sample_tolerance.hpp"
#include "vez_driver/driver_error.hpp"

namespace tovarin::diagnostic {

namespace checkpoint_error {
struct Fixed {
  enum class Kind {
    NoTiles,           // "diagnostic application has no tiles"
    Integer,           // "out of range integral type conversion attempted"
    PreviousMissing,   // "previous diagnostic checkpoint is missing"
    AddressOverflow,   // "diagnostic tensor address overflow"
    UnalignedF32,      // "unaligned F32 diagnostic value"
    F8Decoding,        // "F8 diagnostic decoding is not implemented"
    SampleOutOfRange,  // "host reference sample is out of range"
  };
  Kind kind;
  friend bool operator==(const Fixed&, const Fixed&) = default;
};
struct ExtraCheckpoint {
  std::uint64_t index;
  friend bool operator==(const ExtraCheckpoint&, const ExtraCheckpoint&) = default;
};
struct WrongException {
  std::uint16_t tile;
  std::uint32_t operation;
  std::uint32_t status;  // the context's whole status word
  friend bool operator==(const WrongException&, const WrongException&) = default;
};
struct MissingReference {
  std::uint32_t value;
  friend bool operator==(const MissingReference&, const MissingReference&) = default;
};
struct AbsentSample {
  std::uint32_t value;
  std::uint64_t index;
  friend bool operator==(const AbsentSample&, const AbsentSample&) = default;
};
struct Mismatch {
  std::uint32_t operation;
  std::uint32_t value;
  std::vector<MismatchRecord> records;  // at most 16, by increasing element index
  std::uint64_t mismatches = 0;         // all of them, listed or not
  std::uint64_t samples = 0;            // compared in the tensor
  friend bool operator==(const Mismatch&, const Mismatch&) = default;
};
struct Diagnostic {
  DiagnosticError error;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};
struct Device {
  vez_driver::DriverError error;
  friend bool operator==(const Device&, const Device&) = default;
};
}  // namespace checkpoint_error

struct CheckpointError
    : std::variant<checkpoint_error::Fixed, checkpoint_error::ExtraCheckpoint, checkpoint_error::WrongException,
                   checkpoint_error::MissingReference, checkpoint_error::AbsentSample, checkpoint_error::Mismatch,
                   checkpoint_error::Diagnostic, checkpoint_error::Device> {
  using variant::variant;
  using Kind = checkpoint_error::Fixed::Kind;
  CheckpointError(Kind kind) : variant(checkpoint_error::Fixed{kind}) {}
  CheckpointError(vez_driver::DriverError error) : variant(checkpoint_error::Device{std::move(error)}) {}
  CheckpointError(DiagnosticError error) : variant(checkpoint_error::Diagnostic{std::move(error)}) {}
  friend bool operator==(const CheckpointError&, const CheckpointError&) = default;
};

void display_fmt(std::string& out, const CheckpointError& error);
void debug_fmt(std::string& out, const CheckpointError& error);

}  // namespace tovarin::diagnostic
