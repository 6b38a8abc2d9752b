/*
 * Keeps one process-wide factory slot and routes "sim:" paths to it: the prefix is stripped, and
 * the factory gets the remaining text and returns the card or the open's error.
 */
#include "vez_driver/simulated_card.hpp"

#include <cerrno>
#include <utility>

namespace vez_driver {

namespace {
SimulatedCardFactory& registered_factory() {
  // Built on first use, so registration works even during another file's static initialization.
  static SimulatedCardFactory factory;
  return factory;
}
}  // namespace

void set_simulated_card_factory(SimulatedCardFactory factory) { registered_factory() = std::move(factory); }

std::optional<std::string_view> simulated_card_options(std::string_view path) {
  if (!path.starts_with(simulated_card_prefix)) return std::nullopt;
  // Plain "sim:" yields an empty view, not nullopt; the view points into the caller's path.
  return path.substr(simulated_card_prefix.size());
}

std::expected<std::unique_ptr<Backend>, DriverError> open_simulated_card(std::string_view options) {
  const auto& factory = registered_factory();
  if (!factory) {
    return std::unexpected(DriverError::io("open VEZ device", std::error_code(ENODEV, std::system_category())));
  }
  return factory(options);
}

}  // namespace vez_driver
