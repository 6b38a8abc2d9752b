#include "tovarin/completion.hpp"

#include <array>
#include <thread>
#include <tuple>

#include "vez_base/debug.hpp"

namespace tovarin {

namespace {

constexpr std::size_t listed_entries = 16;
constexpr auto poll_period = std::chrono::microseconds(100);

std::expected<std::uint16_t, Error> tile_of(std::uint32_t physical_tile) {
  if (physical_tile > 0xFFFF) return std::unexpected(Error("out of range integral type conversion attempted"));
  return static_cast<std::uint16_t>(physical_tile);
}

}  // namespace

std::expected<std::vector<TileState>, Error> supervisor_states(const vez_driver::Device& device,
                                                               const vez_package::Application& application) {
  std::vector<TileState> states;
  states.reserve(application.tiles.size());
  for (const auto& image : application.tiles) {
    auto tile = tile_of(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile.error()));
    auto state = device.tile_context_state(*tile, 0);
    if (!state) return std::unexpected(Error::from(std::move(state.error())));
    states.emplace_back(*tile, *state);
  }
  return states;
}

std::string summarize_states(std::span<const TileState> states) {
  std::array<std::uint64_t, 4> counts{};
  std::vector<TileState> unexpected;
  for (const auto& [tile, state] : states) {
    if (state < 4) ++counts[state];
    if (state != 0 && unexpected.size() < listed_entries) unexpected.emplace_back(tile, state);
  }
  const std::vector<std::uint64_t> count_list(counts.begin(), counts.end());
  return vez_base::format("counts={} firstUnexpected={}", vez_base::to_debug(count_list), vez_base::to_debug(unexpected));
}

std::expected<void, Error> diagnose_completion(const vez_driver::Device& device,
                                               const vez_package::Application& application,
                                               std::chrono::seconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  // A deadline past the clock's range saturates at its end.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - start);
  const auto deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : start + timeout;
  while (true) {
    auto states = supervisor_states(device, application);
    if (!states) return std::unexpected(std::move(states.error()));
    bool halted = true;
    for (const auto& [tile, state] : *states) halted = halted && state == 0;
    if (halted) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error(vez_base::format("supervisors did not halt: {}", summarize_states(*states))));
    }
    std::this_thread::sleep_for(poll_period);
  }
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> stalled;
  for (const auto& image : application.tiles) {
    auto tile = tile_of(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile.error()));
    for (std::uint32_t ctx = 1; ctx < vez_driver::tile_context_count; ++ctx) {
      auto state = device.tile_context_state(*tile, ctx);
      if (!state) return std::unexpected(Error::from(std::move(state.error())));
      if (*state != 0 && stalled.size() < listed_entries) stalled.emplace_back(*tile, ctx, *state);
    }
  }
  if (!stalled.empty()) return std::unexpected(Error(vez_base::format("workers did not halt: {}", vez_base::to_debug(stalled))));
  return {};
}

}  // namespace tovarin
