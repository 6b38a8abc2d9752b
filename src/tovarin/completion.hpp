// Waiting for a loaded program to finish on the card, and what the card can still tell about the
// tiles that did not.
//
// The completion wait polls the supervisor context of every tile image of the package until all
// have halted, one has stopped (a fault: reported at once, with its program counter) or the
// deadline passes, then looks at the worker contexts once. Neither failure of
// the wait is a device timeout: the reset-and-retry leaves both alone. The failure dump never
// fails; every read it cannot make is printed as an error in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovarin/error.hpp"
#include "vez_driver/device.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

using TileState = std::pair<std::uint16_t, std::uint32_t>;

// The deadline `timeout_seconds` after `now`, saturating at the clock's largest value.
std::chrono::nanoseconds saturating_deadline(std::chrono::nanoseconds now, std::uint64_t timeout_seconds);

// (physical tile, supervisor run state) for every tile image, in package order.
std::expected<std::vector<TileState>, Error> supervisor_states(const vez_driver::Device& device,
                                                               const vez_package::Application& application);

// "counts=[halted, 1, 2, 3] firstUnexpected=[(tile, state), ...]" (at most 16 pairs).
std::string summarize_states(std::span<const TileState> states);

// Success once every supervisor has halted and no worker is left running. A stopped supervisor
// ends the wait at once: "supervisors did not halt: {summary} firstStopped=(tile, state, Ok(pc))".
std::expected<void, Error> diagnose_completion(const vez_driver::Device& device,
                                               const vez_package::Application& application,
                                               std::uint64_t timeout_seconds);
// The same for a timeout held as a duration (a negative one counts as 0).
std::expected<void, Error> diagnose_completion(const vez_driver::Device& device,
                                               const vez_package::Application& application,
                                               std::chrono::seconds timeout);

// "{summary} contexts=[tile dumps]" for at most 16 tiles whose supervisor has not halted, or
// "supervisor state read failed: {}".
std::string device_failure_diagnostics(const vez_driver::Device& device,
                                       const vez_package::Application& application);

// The card reads a failure dump makes, so that the dump can be shown on known card contents.
class TileReads {
 public:
  virtual ~TileReads() = default;
  virtual std::expected<std::uint32_t, vez_driver::DriverError> context_state(std::uint16_t tile,
                                                                              std::uint32_t ctx) const = 0;
  virtual std::expected<std::uint32_t, vez_driver::DriverError> program_counter(std::uint16_t tile,
                                                                                std::uint32_t ctx) const = 0;
  virtual std::expected<std::uint32_t, vez_driver::DriverError> m_register(std::uint16_t tile, std::uint32_t ctx,
                                                                           std::uint32_t index) const = 0;
  virtual std::expected<std::vector<std::uint32_t>, vez_driver::DriverError> words_from_inactive_context(
      std::uint16_t tile, std::uint32_t ctx, std::uint32_t address, std::uint32_t count) const = 0;
  virtual std::expected<std::pair<std::uint32_t, std::uint32_t>, vez_driver::DriverError> exchange_state(
      std::uint16_t tile) const = 0;
  virtual std::expected<vez_driver::TileExchangeReceiveError, vez_driver::DriverError> exchange_receive_error(
      std::uint16_t tile) const = 0;
};

std::string failure_diagnostics(const TileReads& reads, const vez_package::Application& application);

}  // namespace tovarin
