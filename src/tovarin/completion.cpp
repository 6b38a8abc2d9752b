/*
 * Polls the supervisor contexts of a package's tiles until they halt, one stops or the deadline
 * passes, and formats what the card holds after a failed run. The wait and the dump share
 * read_supervisor_states, which yields (tile, state) pairs in package order, and summarize_states,
 * which prints them. The wait reads the driver device directly; the dump goes through TileReads,
 * so known contents can take the card's place. dump_tile gathers one tile into a TileDump, whose
 * tuple positions are its printed order. No state is kept between calls, so the dump reads the
 * states anew and may see others than the wait did.
 */
#include "tovarin/completion.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>

#include "tovarin/dump_forms.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"

namespace tovarin {
namespace {

// Caps three lists: the states in a summary, the stalled workers and the tile dumps. The counts in
// a summary still cover the whole package.
constexpr std::size_t listed_limit = 16;
// Context 0 is the supervisor, so workers start at 1 and a worker's place in a result vector is
// its number less first_worker.
constexpr std::uint32_t first_worker = 1;
constexpr std::uint32_t last_worker = 6;
constexpr std::uint32_t m_register_count = 16;
constexpr std::chrono::microseconds poll_period{100};

// Run states 2 and 3: the context stopped, on a fault or a break, and waits for the host.
bool is_stopped(std::uint32_t state) { return state == 2 || state == 3; }

// Package tile numbers have 32 bits, the driver's 16. A number above 65535 becomes an error here;
// a plain cast would turn 70000 into 4464 and address another tile.
std::expected<std::uint16_t, Error> tile_id(std::uint32_t physical_tile) {
  auto tile = vez_base::narrow<std::uint16_t>(physical_tile);
  if (!tile) return std::unexpected(Error::from(tile.error()));
  return *tile;
}

// (segment address, memory size, window start as a byte offset into the segment, window words).
using CodeWindow = std::tuple<std::uint32_t, std::uint32_t, std::size_t, std::vector<std::uint32_t>>;
// (every word of the segment as the card holds it, (word index, package word, card word)).
using ReadBack =
    std::pair<std::vector<std::uint32_t>, std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>>>;

template <class T>
using Read = std::expected<T, DumpError>;

// Turns a driver failure into a value the dump can print as Err(...), so one failed read does not
// end the dump.
template <class T>
Read<T> dumped(std::expected<T, vez_driver::DriverError> result) {
  if (!result) return std::unexpected(DumpError{std::move(result.error())});
  return std::move(*result);
}

using TileDump = std::tuple<std::uint16_t, std::uint32_t, Read<std::uint32_t>, std::optional<std::string>,
                            std::optional<CodeWindow>, std::optional<ReadBack>, Read<std::vector<std::uint32_t>>,
                            Read<std::pair<std::uint32_t, std::uint32_t>>, Read<vez_driver::TileExchangeReceiveError>,
                            Read<std::vector<std::uint32_t>>,
                            std::vector<std::pair<std::uint32_t, Read<std::pair<std::uint32_t, std::optional<std::string>>>>>>;

// `segment` points into the Application given to code_window, which must outlive this value.
// `start` is a byte offset and a multiple of 4.
struct WindowPlace {
  const vez_package::Segment* segment;
  std::size_t start;
  std::vector<std::uint32_t> words;
};

// Reads four bytes without a bounds check, so the caller must ensure at + 3 is inside `bytes`.
// Widening each byte before its shift keeps a high top byte out of the sign bit of an int.
std::uint32_t le_word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// The package's words around `pc`: from two words before it to the word after it, clipped to the
// segment's data.
std::optional<WindowPlace> code_window(const vez_package::Application& application, std::uint16_t tile,
                                       std::uint32_t pc) {
  auto image = std::find_if(application.tiles.begin(), application.tiles.end(),
                            [&](const vez_package::TileImage& t) { return t.physical_tile == tile; });
  if (image == application.tiles.end()) return std::nullopt;
  // The saturating end keeps a segment that reaches the top of the 32-bit range from wrapping to a
  // small end address and missing its own program counters.
  auto segment = std::find_if(image->segments.begin(), image->segments.end(), [&](const vez_package::Segment& s) {
    return s.address <= pc && pc < vez_base::saturating_add(s.address, s.memory_size);
  });
  if (segment == image->segments.end()) return std::nullopt;
  const std::size_t offset = pc - segment->address;
  // With a pc 16 bytes into a 32-byte segment, start is 8 and end is min(32, 28) = 28: five words,
  // at 8, 12, 16, 20 and 24. Below offset 8 the start is held at 0, as the unsigned subtraction
  // would wrap. Rounding end down keeps le_word inside the data.
  const std::size_t start = (offset < 8 ? 0 : offset - 8) / 4 * 4;
  const std::size_t end = std::min(segment->data.size(), offset + 12) / 4 * 4;
  // A pc in the part of the memory size that has no package data can put end before start: 8 bytes
  // of data and offset 32 give start 24 and end 8. When the two are equal, the window is returned
  // without words.
  if (end < start) return std::nullopt;
  WindowPlace place{&*segment, start, {}};
  for (std::size_t at = start; at < end; at += 4) place.words.push_back(le_word(segment->data, at));
  return place;
}

// Reads the whole segment through worker context 1 and compares just the window's words with it. A
// failed or short read gives nullopt, printed as None without the driver's error.
std::optional<ReadBack> read_back(const TileReads& device, std::uint16_t tile, const WindowPlace& place) {
  auto words = device.words_from_inactive_context(tile, 1, place.segment->address,
                                                            place.segment->memory_size / 4);
  if (!words) return std::nullopt;
  // The window start is in bytes and the card's words are indexed from the segment start, so byte
  // 8 becomes word 2.
  const std::size_t first = place.start / 4;
  if (words->size() < first + place.words.size()) return std::nullopt;
  ReadBack result{std::move(*words), {}};
  for (std::size_t i = 0; i < place.words.size(); ++i) {
    const std::uint32_t card = result.first[first + i];
    if (card != place.words[i]) result.second.emplace_back(first + i, place.words[i], card);
  }
  return result;
}

// Both ends are included, so `to` must be below the largest 32-bit value for the loop to end. The
// first failure discards the values read so far and is returned alone.
template <class T>
Read<std::vector<T>> read_all(std::uint32_t from, std::uint32_t to,
                              const std::function<std::expected<T, vez_driver::DriverError>(std::uint32_t)>& read) {
  std::vector<T> values;
  for (std::uint32_t i = from; i <= to; ++i) {
    auto value = read(i);
    if (!value) return std::unexpected(DumpError{std::move(value.error())});
    values.push_back(*value);
  }
  return values;
}

// Fills the tuple by position, so a change to the order of TileDump must be made here too and
// changes the printed text.
TileDump dump_tile(const TileReads& device, const vez_package::Application& application,
                   const TileState& stopped) {
  const auto [tile, state] = stopped;
  TileDump dump;
  std::get<0>(dump) = tile;
  std::get<1>(dump) = state;
  auto pc = dumped(device.program_counter(tile, 0));
  std::get<2>(dump) = pc;
  // Without a program counter the symbol, code window and read-back stay None; the registers,
  // exchange state and workers below are read all the same.
  if (pc) {
    std::get<3>(dump) = application.symbolize_pc(tile, *pc);
    if (auto place = code_window(application, tile, *pc)) {
      std::get<4>(dump) = CodeWindow{place->segment->address, place->segment->memory_size, place->start, place->words};
      std::get<5>(dump) = read_back(device, tile, *place);
    }
  }
  std::get<6>(dump) = read_all<std::uint32_t>(
      0, m_register_count - 1, [&](std::uint32_t i) { return device.m_register(tile, 0, i); });
  std::get<7>(dump) = dumped(device.exchange_state(tile));
  std::get<8>(dump) = dumped(device.exchange_receive_error(tile));
  std::get<9>(dump) = read_all<std::uint32_t>(first_worker, last_worker,
                                              [&](std::uint32_t ctx) { return device.context_state(tile, ctx); });
  // The workers' program counters need the complete list of states: if one state read failed,
  // position 9 holds that error and position 10 stays empty.
  if (const auto& workers = std::get<9>(dump)) {
    for (std::uint32_t ctx = first_worker; ctx <= last_worker; ++ctx) {
      // Halted workers get no entry, which is why each entry carries its context number.
      if ((*workers)[ctx - first_worker] == 0) continue;
      Read<std::pair<std::uint32_t, std::optional<std::string>>> entry;
      if (auto worker_pc = device.program_counter(tile, ctx)) {
        entry = std::pair{*worker_pc, application.symbolize_pc(tile, *worker_pc)};
      } else {
        entry = std::unexpected(DumpError{std::move(worker_pc.error())});
      }
      std::get<10>(dump).emplace_back(ctx, std::move(entry));
    }
  }
  return dump;
}

// Forwards the dump's reads to a driver device. It holds a reference, so the device must outlive
// it.
class DeviceReads final : public TileReads {
 public:
  explicit DeviceReads(const vez_driver::Device& device) : device_(device) {}
  std::expected<std::uint32_t, vez_driver::DriverError> context_state(std::uint16_t tile,
                                                                      std::uint32_t ctx) const override {
    return device_.tile_context_state(tile, ctx);
  }
  std::expected<std::uint32_t, vez_driver::DriverError> program_counter(std::uint16_t tile,
                                                                        std::uint32_t ctx) const override {
    return device_.read_tile_program_counter(tile, ctx);
  }
  std::expected<std::uint32_t, vez_driver::DriverError> m_register(std::uint16_t tile, std::uint32_t ctx,
                                                                   std::uint32_t index) const override {
    return device_.read_tile_m_register(tile, ctx, index);
  }
  std::expected<std::vector<std::uint32_t>, vez_driver::DriverError> words_from_inactive_context(
      std::uint16_t tile, std::uint32_t ctx, std::uint32_t address, std::uint32_t count) const override {
    return device_.read_tile_words_from_inactive_context(tile, ctx, address, count);
  }
  std::expected<std::pair<std::uint32_t, std::uint32_t>, vez_driver::DriverError> exchange_state(
      std::uint16_t tile) const override {
    return device_.tile_exchange_state(tile);
  }
  std::expected<vez_driver::TileExchangeReceiveError, vez_driver::DriverError> exchange_receive_error(
      std::uint16_t tile) const override {
    return device_.tile_exchange_receive_error(tile);
  }

 private:
  const vez_driver::Device& device_;
};

// Serves both the device and TileReads through the `read_state` callable. The first bad tile
// number or failed read ends the pass, and the states already read are dropped.
template <class Reads>
std::expected<std::vector<TileState>, Error> read_supervisor_states(const Reads& read_state,
                                                                    const vez_package::Application& application) {
  std::vector<TileState> states;
  states.reserve(application.tiles.size());
  for (const auto& image : application.tiles) {
    auto tile = tile_id(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile.error()));
    auto state = read_state(*tile);
    if (!state) return std::unexpected(Error::from(std::move(state.error())));
    states.emplace_back(*tile, *state);
  }
  return states;
}

}  // namespace

std::chrono::nanoseconds saturating_deadline(std::chrono::nanoseconds now, std::uint64_t timeout_seconds) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep largest = std::numeric_limits<Rep>::max();
  constexpr std::uint64_t per_second = 1'000'000'000;
  // For a negative `now`, largest - now would overflow the signed type, so the room is capped at
  // the largest value.
  const std::uint64_t room = now.count() >= 0 ? static_cast<std::uint64_t>(largest - now.count())
                                              : static_cast<std::uint64_t>(largest);
  // Comparing in whole seconds avoids overflow in the product below. From now = 5 the limit is
  // 9223372036 seconds; a longer timeout gives the largest time, while 3 seconds gives 3000000005.
  if (timeout_seconds > room / per_second) return std::chrono::nanoseconds(largest);
  return now + std::chrono::nanoseconds(static_cast<Rep>(timeout_seconds * per_second));
}

std::expected<std::vector<TileState>, Error> supervisor_states(const vez_driver::Device& device,
                                                               const vez_package::Application& application) {
  return read_supervisor_states([&](std::uint16_t tile) { return device.tile_context_state(tile, 0); }, application);
}

std::string summarize_states(std::span<const TileState> states) {
  std::array<std::size_t, 4> counts{};
  std::vector<TileState> unexpected;
  for (const auto& pair : states) {
    // States above 3 have no counter, so they are listed but not counted; the counts can add up to
    // less than the number of tiles.
    if (pair.second < counts.size()) ++counts[pair.second];
    if (pair.second != 0 && unexpected.size() < listed_limit) unexpected.push_back(pair);
  }
  return vez_base::format("counts={:?} firstUnexpected={:?}", std::vector<std::size_t>(counts.begin(), counts.end()),
                          unexpected);
}

std::expected<void, Error> diagnose_completion(const vez_driver::Device& device,
                                               const vez_package::Application& application,
                                               std::uint64_t timeout_seconds) {
  // The deadline and the sleeps use the same backend clock, so a test backend can run the wait on
  // its own time.
  auto& clock = device.backend();
  const auto deadline = saturating_deadline(clock.now(), timeout_seconds);
  while (true) {
    auto states = supervisor_states(device, application);
    if (!states) return std::unexpected(std::move(states.error()));
    // Checked before the deadline, so a program that has already halted succeeds even with a
    // timeout of 0. A package without tiles passes here too, since all_of holds for an empty
    // range.
    if (std::all_of(states->begin(), states->end(), [](const TileState& s) { return s.second == 0; })) break;
    // A stopped supervisor stays stopped until the host releases it: waiting on cannot help.
    auto stopped = std::find_if(states->begin(), states->end(), [](const TileState& s) { return is_stopped(s.second); });
    if (stopped != states->end()) {
      const auto [tile, state] = *stopped;
      // A failed program counter read is printed inside the message as Err(...) and does not
      // replace the report of the stopped tile.
      const auto first_stopped = std::tuple{tile, state, dumped(device.read_tile_program_counter(tile, 0))};
      return std::unexpected(Error(vez_base::format("supervisors did not halt: {} firstStopped={:?}",
                                                    summarize_states(*states), first_stopped)));
    }
    // Comes after a full round of reads, so even a timeout of 0 looks at the supervisors once.
    if (clock.now() >= deadline) {
      return std::unexpected(Error(vez_base::format("supervisors did not halt: {}", summarize_states(*states))));
    }
    clock.sleep(poll_period);
  }
  // Runs once, after the supervisors have halted, and does not wait: a worker still running at
  // this moment is reported as stalled.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> stalled;
  for (const auto& image : application.tiles) {
    auto tile = tile_id(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile.error()));
    for (std::uint32_t ctx = first_worker; ctx <= last_worker; ++ctx) {
      auto state = device.tile_context_state(*tile, ctx);
      if (!state) return std::unexpected(Error::from(std::move(state.error())));
      // The limit stops the listing but not the reads, so a read error on a later tile still
      // replaces the list of stalled workers.
      if (*state != 0 && stalled.size() < listed_limit) stalled.emplace_back(*tile, ctx, *state);
    }
  }
  if (!stalled.empty()) return std::unexpected(Error(vez_base::format("workers did not halt: {:?}", stalled)));
  return {};
}

std::expected<void, Error> diagnose_completion(const vez_driver::Device& device,
                                               const vez_package::Application& application,
                                               std::chrono::seconds timeout) {
  // The clamp must come before the cast: -1 would become the largest unsigned value and so the
  // longest possible wait.
  return diagnose_completion(device, application, static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)));
}

std::string device_failure_diagnostics(const vez_driver::Device& device,
                                       const vez_package::Application& application) {
  // The temporary DeviceReads lives until the call returns, and the resulting string keeps no
  // reference to it.
  return failure_diagnostics(DeviceReads(device), application);
}

// Even a failed state read gives text and no error, so a caller already handling a failure has no
// second one to handle.
std::string failure_diagnostics(const TileReads& device, const vez_package::Application& application) {
  auto states =
      read_supervisor_states([&](std::uint16_t tile) { return device.context_state(tile, 0); }, application);
  if (!states) return vez_base::format("supervisor state read failed: {}", states.error().message());
  std::vector<TileDump> dumps;
  for (const auto& pair : *states) {
    if (pair.second == 0) continue;
    // Each dump takes many card reads, so the loop ends at the limit; the summary below is still
    // made from the full list of states.
    if (dumps.size() == listed_limit) break;
    dumps.push_back(dump_tile(device, application, pair));
  }
  return vez_base::format("{} contexts={:?}", summarize_states(*states), dumps);
}

}  // namespace tovarin
