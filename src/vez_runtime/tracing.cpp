/*
 * Builds a log subscriber from the environment and offers it for installation.
 */
#include "vez_runtime/tracing.hpp"

#include "vez_base/log.hpp"

namespace vez_runtime {

void init_tracing() { vez_base::log::install(vez_base::log::Subscriber::from_environment()); }

}  // namespace vez_runtime
