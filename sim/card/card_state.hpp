// The simulated card's state that outlives a process, as a real card's does: whether the card is
// wedged. It lives in the file named by VEZ_SIM_CARD_STATE (docs/stand-in-sdk.md); the file
// holding "wedged" means a wedged card, and `vez-reset -m` removes it. Without the variable the
// state lasts as long as the card object.
#pragma once

namespace vez_sim {

// Whether the state file says the card is wedged.
bool card_state_wedged();
// Records a wedged card in the state file, when one is named.
void record_wedged_card_state();

}  // namespace vez_sim
