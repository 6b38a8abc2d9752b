// Makes "sim:<options>" device paths open the simulated card.
#pragma once

namespace vez_sim {

// Registers the card's factory with the driver; call it before the first device is opened. A path
// whose options do not parse fails to open with `Invalid` naming the option.
void register_simulated_card();

}  // namespace vez_sim
