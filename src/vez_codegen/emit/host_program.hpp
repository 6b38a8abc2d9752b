// The tile-side half of the host exchange, as emission consumes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vez_codegen {

// One tile's part in one host phase.
struct HostPhase {
  std::optional<std::uint32_t> run_table{};  // the phase's run-table entry; present exactly when active
  std::uint32_t code_address = 0;            // the host operation code; the idle program when inactive
  bool active = false;
  friend bool operator==(const HostPhase&, const HostPhase&) = default;
};

// Phases run before the invocation loop (weights), at the start of every invocation (inputs) and at
// its end (outputs).
struct HostProgram {
  std::vector<HostPhase> initialize_phases{};
  std::vector<HostPhase> input_phases{};
  std::vector<HostPhase> output_phases{};
  friend bool operator==(const HostProgram&, const HostProgram&) = default;
};

void debug_fmt(std::string& out, const HostPhase& phase);
void debug_fmt(std::string& out, const HostProgram& program);

}  // namespace vez_codegen
