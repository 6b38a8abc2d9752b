// The stand-in SDK's command lines. Each returns the process exit status: 0 on success, 1 for bad
// input or a failed step, 2 for a bad command line; messages go to standard error as
// "<tool>: error: <message>".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "sim/sdk/lib/model_call.hpp"

namespace vez_sim {

// vezc --target vez21 [-O...] [-DNAME[=VALUE]]... SOURCE -o OUTPUT
int vezc_main(std::span<char*> args);
// vez-objdump extract|metadata TARGET PROGRAM
int objdump_main(std::span<char*> args);
// vez-reset -m
int reset_main(std::span<char*> args);
// make-bootloader OUTPUT (build time only: writes the tile bootloader image)
int make_bootloader_main(std::span<char*> args);

// The variable that names the simulated card's persistent state file (docs/stand-in-sdk.md).
inline constexpr const char* card_state_variable = "VEZ_SIM_CARD_STATE";
// The bootloader's load address and its one model call.
inline constexpr std::uint32_t bootloader_address = 0x4C000;
ModelDescriptor bootloader_descriptor();

}  // namespace vez_sim
