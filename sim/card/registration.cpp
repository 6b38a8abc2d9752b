/*
 * Bridges the driver's device opening to the simulator: the installed factory parses the option
 * text on each call, so every card is built with its own options and state.
 */
#include "sim/card/registration.hpp"

#include "sim/card/card_options.hpp"
#include "sim/card/simulated_card.hpp"
#include "vez_driver/simulated_card.hpp"

namespace vez_sim {

void register_simulated_card() {
  vez_driver::set_simulated_card_factory(
      [](std::string_view text) -> std::expected<std::unique_ptr<vez_driver::Backend>, vez_driver::DriverError> {
        auto options = parse_card_options(text);
        if (!options) return std::unexpected(vez_driver::DriverError::invalid(options.error()));
        return make_simulated_card(*options);
      });
}

}  // namespace vez_sim
