/*
 * Renders a package as one debug record for logs and test failures, passing each field's name and
 * value to the shared record formatter.
 */
#include "vez_package/application.hpp"

#include "vez_base/debug.hpp"

namespace vez_package {

void debug_fmt(std::string& out, const Application& v) {
  // Names and values alternate, in the struct's declaration order; a new field must be added here
  // by hand to appear.
  vez_base::debug_record(out, "Application", "compiler_version", v.compiler_version, "tiles", v.tiles, "inputs",
                         v.inputs, "outputs", v.outputs, "weights", v.weights, "host_exchange", v.host_exchange,
                         "entry_points", v.entry_points, "device_config_writes", v.device_config_writes,
                         "profile_tiles", v.profile_tiles, "debug_symbols", v.debug_symbols, "debug_regions",
                         v.debug_regions);
}

}  // namespace vez_package
