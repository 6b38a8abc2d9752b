// The process's log output.
#pragma once

namespace vez_runtime {

// Installs the process-wide log subscriber: the level filter from SPDLOG_LEVEL ("info" when
// unset or unparsable), JSON lines when VEZ_LOG_FORMAT is exactly "json", else text lines, on
// standard output. Never fails; an output already installed stays in place.
void init_tracing();

}  // namespace vez_runtime
