// Where a tile's supervisor waits for the host: inside `corvane_static_host_run` or
// `corvane_static_repeat_call`, which run a number of host phases of the package's host calls.
//
// Every phase takes two of the host's marks on 0x3030: the first opens the phase, the second hands
// over the host pages (the host has copied its input batch before it), and the tile then runs the
// phase's host operation. The host's start-up mark opens the first phase of all, and the mark the
// host writes after the "run" call is left over once the last phase has run.
#pragma once

#include <cstdint>

namespace vez_sim {

struct HostWait {
  bool idle = false;             // repeat_call: the phases run the idle program and move nothing
  std::uint32_t phases = 0;      // phases left to run, the current one included
  bool opened = false;           // the current phase has taken its first mark
  std::uint32_t run_table = 0;   // host_run: the current phase's 12-byte run-table entry
  std::uint32_t code = 0;        // the phases' host operation (or idle program) code
  std::uint32_t staging = 0;     // host_run: where host-to-tile chunks land
};

}  // namespace vez_sim
