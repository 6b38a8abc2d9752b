#include "sim/card/fabric/exchange_fabric.hpp"

#include <algorithm>
#include <atomic>
#include <compare>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_base/worker_pool.hpp"
#include "vez_exchange/timing.hpp"
#include "vez_exchange/words.hpp"

namespace vez_sim {

namespace {

using Kind = FabricFault::Kind;
using vez_exchange::WordKind;

constexpr std::uint16_t closed_mux = 0x640;
constexpr std::uint32_t selection_mask = 0x1FFF;
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t no_stream = std::numeric_limits<std::uint32_t>::max();
// Sends and windows that make a worker worth waking, and the program words parsed before any (the
// workers are kept threads, so handing them the rest is cheap).
constexpr std::uint64_t events_per_worker = 4096;
constexpr std::size_t words_before_workers = 1 << 12;

// Cycles from a word passing a tile's mux to its landing in that tile's memory.
constexpr std::int64_t landing_delay(std::uint16_t physical_id) { return 2 * std::int64_t{physical_id >> 6} + 52; }

bool inside_memory(std::uint64_t address, std::uint64_t bytes) {
  return address >= tile_memory_start && address + bytes <= tile_memory_end;
}

// Sends and windows are numbered across the phase tile after tile, each tile's in program order.
struct Send {
  std::uint32_t word;
  std::int64_t start;  // word k leaves at start + k
  std::uint32_t count;
  std::uint32_t address;
  std::uint32_t direction;
  std::uint32_t covered = 0;   // words from word 0 on that windows on time take; raised concurrently
  std::uint64_t payload = 0;   // where its bytes start among the bytes its tile sends
  bool landed_on = false;      // whether some stream lands on its bytes during the phase
};

struct Window {
  std::uint32_t word;
  std::uint16_t selection;
  std::uint16_t stream_tile = 0;
  std::int64_t open;
  std::int64_t close = never;
  std::uint32_t stream = no_stream;  // the send it takes, among the sends of stream_tile
  std::uint32_t words = 0;           // words it lands, once its stream is known to be on time
  std::uint32_t address = 0;         // where the first of them lands
};

struct Pic {
  std::int64_t cycle;
  std::uint32_t address;
  std::uint32_t word;
};

// One tile's part of the phase. A tile's words run one after another, each costing a cycle or
// more, so its sends start (and end) in program order and its windows open in program order; the
// windows' landing delay is the tile's own, so they also land in program order.
struct TileEvents {
  std::vector<Send> sends;
  std::vector<Window> windows;
  std::vector<Pic> pics;
  std::vector<std::uint32_t> landings;  // the windows that land words
  std::uint64_t sent_bytes = 0;

  // Empty again, keeping the room the vectors have.
  void clear() {
    sends.clear();
    windows.clear();
    pics.clear();
    landings.clear();
    sent_bytes = 0;
  }
};

// The events of the last phase run on this thread, emptied: a card runs its phases one after
// another on one thread, and freeing thousands of vectors after every phase and growing them
// again in the next cost more than the phases' own bookkeeping.
thread_local std::vector<TileEvents> spare_events;

// The fault the checks would report run one after another: the earliest by cycle, then tile,
// then word; of faults alike in those, the one met first, by stage and then by its place in
// its tile's stage.
class FirstFault {
 public:
  enum class Stage : std::uint8_t { parse, send_range, stream_timing, unmatched, unreceived, landing };

  void offer(Stage stage, std::uint64_t place, Kind kind, std::uint16_t tile, std::uint32_t word, std::int64_t cycle,
             std::uint32_t address = 0) {
    Found found{FabricFault{kind, tile, word, static_cast<std::uint64_t>(std::max<std::int64_t>(cycle, 0)), address},
                stage, place};
    if (!first_ || found < *first_) first_ = found;
  }
  void merge(const FirstFault& other) {
    if (other.first_ && (!first_ || *other.first_ < *first_)) first_ = other.first_;
  }
  std::optional<FabricFault> fault() const {
    if (!first_) return std::nullopt;
    return first_->fault;
  }

 private:
  struct Found {
    FabricFault fault;
    Stage stage;
    std::uint64_t place;
    friend bool operator<(const Found& a, const Found& b) {
      return std::tie(a.fault.cycle, a.fault.tile, a.fault.word, a.stage, a.place) <
             std::tie(b.fault.cycle, b.fault.tile, b.fault.word, b.stage, b.place);
    }
  };
  std::optional<Found> first_;
};

using Stage = FirstFault::Stage;

// When bytes move: in cycle order, a read before a write in the same cycle, reads by send and
// writes by window.
struct Step {
  std::int64_t cycle;
  bool write;
  std::uint64_t index;
  friend auto operator<=>(const Step&, const Step&) = default;
};

// The dropped word: send `send` of tile `tile`, its word `word`.
struct Dropped {
  std::uint16_t tile;
  std::uint32_t send;
  std::uint32_t word;
};

class Phase {
 public:
  explicit Phase(std::span<const FabricTile> tiles);
  ~Phase();
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

  std::optional<FabricFault> analyse();
  FabricRun execute(FabricMemory& memory, std::optional<FabricDrop> drop);

 private:
  template <class Task>
  void each_tile(std::size_t workers, Task&& task) {
    vez_base::WorkerPool::shared().run(tiles_.size(), workers, [&](std::size_t worker, std::size_t tile) {
      task(worker, static_cast<std::uint16_t>(tile));
    });
  }
  std::size_t parse(std::uint16_t tile, FirstFault& faults);
  std::span<const std::uint16_t> senders(std::uint16_t selection) const {
    const std::uint32_t first = first_sender_[selection];
    return std::span(senders_).subspan(first, first_sender_[selection + 1] - first);
  }
  void receive(std::uint16_t tile, FirstFault& faults);
  std::int64_t take_stream(std::uint16_t tile, Window& window) const;
  void land(std::uint16_t tile, FirstFault& faults);
  void check_received(std::uint16_t tile, FirstFault& faults) const;

  std::int64_t landing(std::uint16_t tile, const Window& window) const {
    return window.open + landing_delay(tiles_[tile].physical_id);
  }
  Step read_step(std::uint16_t tile, std::uint32_t send) const {
    return Step{events_[tile].sends[send].start, false, send_base_[tile] + send};
  }
  Step write_step(std::uint16_t tile, std::uint32_t window) const {
    return Step{landing(tile, events_[tile].windows[window]), true, window_base_[tile] + window};
  }
  template <class Visit>
  void each_overlap(std::uint16_t tile, Visit&& visit) const;
  void forward_landed_bytes(std::size_t workers);
  template <class Piece>
  bool landed_pieces(const Window& window, Piece&& piece) const;
  std::uint8_t* payload(const Window& window) const {
    const std::uint16_t sender = window.stream_tile;
    return payload_.get() + payload_base_[sender] + events_[sender].sends[window.stream].payload;
  }

  std::span<const FabricTile> tiles_;
  std::size_t workers_;
  std::vector<TileEvents> events_;
  std::vector<std::uint64_t> send_base_;
  std::vector<std::uint64_t> window_base_;
  // The tiles each mux selection names: senders_[first_sender_[s]] up to senders_[first_sender_[s + 1]].
  std::vector<std::uint32_t> first_sender_;
  std::vector<std::uint16_t> senders_;
  std::optional<Dropped> dropped_;
  std::vector<std::uint64_t> payload_base_;
  std::unique_ptr<std::uint8_t[]> payload_;
};

Phase::Phase(std::span<const FabricTile> tiles)
    : tiles_(tiles),
      workers_(vez_base::worker_count(tiles.size())),
      events_(std::move(spare_events)),
      send_base_(tiles.size()),
      window_base_(tiles.size()),
      first_sender_(selection_mask + 2, 0),
      senders_(tiles.size()) {
  events_.resize(tiles.size());
  for (const FabricTile& tile : tiles) ++first_sender_[(tile.physical_id & selection_mask) + 1];
  for (std::size_t s = 1; s < first_sender_.size(); ++s) first_sender_[s] += first_sender_[s - 1];
  std::vector<std::uint32_t> placed(first_sender_.begin(), first_sender_.end() - 1);
  for (std::uint16_t t = 0; t < tiles.size(); ++t) senders_[placed[tiles[t].physical_id & selection_mask]++] = t;
}

Phase::~Phase() {
  for (TileEvents& events : events_) events.clear();
  spare_events = std::move(events_);
}

// Returns the number of words parsed.
std::size_t Phase::parse(std::uint16_t tile, FirstFault& faults) {
  const std::span<const std::uint32_t> program = tiles_[tile].program;
  TileEvents& events = events_[tile];
  std::int64_t cycle = 0;
  std::optional<std::size_t> open_window;
  std::optional<std::uint32_t> last_send_word;
  bool returned = false;
  std::uint32_t i = 0;
  for (; i < program.size() && !returned; ++i) {
    const std::uint32_t w = program[i];
    const std::int64_t cost = vez_exchange::word_cost(w);
    switch (vez_exchange::word_kind(w)) {
      case WordKind::entry:
        if (i != 0) faults.offer(Stage::parse, i, Kind::UnknownWord, tile, i, cycle);
        break;
      case WordKind::return_:
        returned = true;
        break;
      case WordKind::delay:
        break;
      case WordKind::pic: {
        std::uint32_t address = (w & 0x3FFFFu) * 4;
        events.pics.push_back(Pic{cycle + cost - 1, address == 0 ? tiles_[tile].control_word : address, i});
        break;
      }
      case WordKind::xpic: {
        std::int64_t event = cycle + cost - 1;
        if (open_window) events.windows[*open_window].close = event;
        open_window.reset();
        auto selection = static_cast<std::uint16_t>(w & selection_mask);
        if (selection != closed_mux) {
          open_window = events.windows.size();
          events.windows.push_back(Window{.word = i, .selection = selection, .open = event});
        }
        break;
      }
      case WordKind::send:
        events.sends.push_back(Send{i, cycle, static_cast<std::uint32_t>(cost), ((w >> 3) & 0x3FFFFu) * 4, w & 7u});
        last_send_word = i;
        break;
      case WordKind::continuation:
        if (last_send_word && *last_send_word + 1 == i) {
          events.sends.back().count += static_cast<std::uint32_t>(cost);
        } else {
          faults.offer(Stage::parse, i, Kind::UnknownWord, tile, i, cycle);
        }
        break;
      case WordKind::other:
        faults.offer(Stage::parse, i, Kind::UnknownWord, tile, i, cycle);
        break;
    }
    cycle += cost;
  }
  if (!returned) {
    faults.offer(Stage::parse, program.size(), Kind::MissingReturn, tile, static_cast<std::uint32_t>(program.size()),
                 cycle);
  }
  for (std::uint32_t s = 0; s < events.sends.size(); ++s) {
    Send& send = events.sends[s];
    if (!inside_memory(send.address, 4 * std::uint64_t{send.count})) {
      faults.offer(Stage::send_range, s, Kind::OutsideMemory, tile, send.word, send.start, send.address);
    }
    send.payload = events.sent_bytes;
    events.sent_bytes += 4 * std::uint64_t{send.count};
  }
  return i;
}

// A window takes one stream: of the sends of the tiles its selection names that reach this tile
// and have a word passing its mux while it is open, the one whose first word passes first (of
// two passing together, the one numbered first). Returns when that word passes.
std::int64_t Phase::take_stream(std::uint16_t tile, Window& window) const {
  const std::uint16_t receiver = tiles_[tile].physical_id;
  std::pair<std::int64_t, std::uint64_t> first{never, 0};
  for (std::uint16_t from : senders(window.selection)) {
    if (from == tile) continue;
    const std::uint16_t sender = tiles_[from].physical_id;
    const std::int64_t latency = vez_exchange::time_to_mux(sender, receiver);
    const std::uint32_t towards = vez_exchange::direction(sender, receiver);
    const std::vector<Send>& sends = events_[from].sends;
    // The sender's sends pass this mux in program order, and each has passed before the next.
    auto it = std::ranges::partition_point(
        sends, [&](const Send& s) { return s.start + s.count + latency <= window.open; });
    for (; it != sends.end(); ++it) {
      const std::int64_t arrival = it->start + latency;
      if (window.close != never && arrival >= window.close) break;
      if (it->direction != 3 && it->direction != towards) continue;
      const auto index = static_cast<std::uint32_t>(it - sends.begin());
      if (std::pair(arrival, send_base_[from] + index) < first) {
        first = {arrival, send_base_[from] + index};
        window.stream_tile = from;
        window.stream = index;
      }
      break;
    }
  }
  return first.first;
}

// The tile's windows take their streams, which must pass at the opening cycles, and land.
void Phase::receive(std::uint16_t tile, FirstFault& faults) {
  TileEvents& events = events_[tile];
  for (std::uint32_t k = 0; k < events.windows.size(); ++k) {
    Window& window = events.windows[k];
    const std::int64_t arrival = take_stream(tile, window);
    if (window.stream == no_stream) {
      faults.offer(Stage::unmatched, k, Kind::UnmatchedMux, tile, window.word, window.open);
      continue;
    }
    if (arrival != window.open) {
      faults.offer(Stage::stream_timing, k, Kind::Mistimed, tile, window.word, std::max(arrival, window.open));
      continue;
    }
    Send& send = events_[window.stream_tile].sends[window.stream];
    const std::int64_t open_words = window.close == never ? never : window.close - window.open;
    window.words = static_cast<std::uint32_t>(std::min<std::int64_t>(send.count, open_words));
    std::atomic_ref<std::uint32_t> covered(send.covered);
    for (std::uint32_t seen = covered.load(std::memory_order_relaxed);
         seen < window.words && !covered.compare_exchange_weak(seen, window.words, std::memory_order_relaxed);) {
    }
    events.landings.push_back(k);
  }
  land(tile, faults);
}

void Phase::land(std::uint16_t tile, FirstFault& faults) {
  TileEvents& events = events_[tile];
  const std::vector<Pic>& pics = events.pics;
  std::size_t next_pic = 0;
  std::optional<Pic> pointer;
  std::uint32_t advanced = 0;  // bytes landed since the pointer was set
  std::int64_t previous_end = std::numeric_limits<std::int64_t>::min();
  for (std::uint32_t position = 0; position < events.landings.size(); ++position) {
    Window& window = events.windows[events.landings[position]];
    const std::uint64_t place = 3 * std::uint64_t{position};
    const std::int64_t first = landing(tile, window);
    const std::int64_t last = first + window.words - 1;
    while (next_pic < pics.size() && pics[next_pic].cycle <= first) {
      pointer = pics[next_pic++];
      advanced = 0;
    }
    if (first <= previous_end) faults.offer(Stage::landing, place, Kind::Mistimed, tile, window.word, first);
    if (next_pic < pics.size() && pics[next_pic].cycle <= last) {
      faults.offer(Stage::landing, place + 1, Kind::Mistimed, tile, pics[next_pic].word, pics[next_pic].cycle);
    }
    if (!pointer || pointer->cycle < window.open) {
      faults.offer(Stage::landing, place + 2, Kind::Mistimed, tile, window.word, first);
      continue;
    }
    std::uint64_t address = std::uint64_t{pointer->address} + advanced;
    if (!inside_memory(address, 4 * std::uint64_t{window.words})) {
      faults.offer(Stage::landing, place + 2, Kind::OutsideMemory, tile, pointer->word, first,
                   static_cast<std::uint32_t>(address));
    }
    window.address = static_cast<std::uint32_t>(address);
    advanced += 4 * window.words;
    previous_end = last;
  }
}

void Phase::check_received(std::uint16_t tile, FirstFault& faults) const {
  const std::vector<Send>& sends = events_[tile].sends;
  for (std::uint32_t s = 0; s < sends.size(); ++s) {
    if (sends[s].covered < sends[s].count) {
      faults.offer(Stage::unreceived, s, Kind::UnreceivedSend, tile, sends[s].word, sends[s].start + sends[s].covered);
    }
  }
}

std::optional<FabricFault> Phase::analyse() {
  std::vector<FirstFault> faults(workers_);
  // Programs are mostly short: the workers start only for what is left after the first words.
  std::uint16_t parsed = 0;
  for (std::size_t words = 0; parsed < tiles_.size() && words < words_before_workers; ++parsed) {
    words += parse(parsed, faults[0]);
  }
  vez_base::WorkerPool::shared().run(tiles_.size() - parsed, workers_, [&](std::size_t worker, std::size_t index) {
    parse(static_cast<std::uint16_t>(parsed + index), faults[worker]);
  });
  std::uint64_t sends = 0;
  std::uint64_t windows = 0;
  for (std::uint16_t t = 0; t < tiles_.size(); ++t) {
    send_base_[t] = sends;
    window_base_[t] = windows;
    sends += events_[t].sends.size();
    windows += events_[t].windows.size();
  }
  // A small phase costs less than starting the workers.
  workers_ = std::min<std::size_t>(workers_, 1 + (sends + windows) / events_per_worker);
  each_tile(workers_, [&](std::size_t worker, std::uint16_t tile) { receive(tile, faults[worker]); });
  each_tile(workers_, [&](std::size_t worker, std::uint16_t tile) { check_received(tile, faults[worker]); });
  for (std::size_t w = 1; w < faults.size(); ++w) faults[0].merge(faults[w]);
  return faults[0].fault();
}

// Calls visit(window, send) for each window that lands on the tile and each of the tile's sends
// whose bytes it lands on.
template <class Visit>
void Phase::each_overlap(std::uint16_t tile, Visit&& visit) const {
  const TileEvents& events = events_[tile];
  if (events.landings.empty() || events.sends.empty()) return;
  const std::vector<Send>& sends = events.sends;
  auto end_of = [&](std::uint32_t s) { return sends[s].address + 4 * sends[s].count; };
  std::vector<std::uint32_t> by_address(sends.size());
  for (std::uint32_t s = 0; s < sends.size(); ++s) by_address[s] = s;
  std::ranges::sort(by_address, {}, [&](std::uint32_t s) { return sends[s].address; });
  std::vector<std::uint32_t> reach(sends.size());  // the furthest end among the sends up to each
  for (std::size_t i = 0; i < sends.size(); ++i) reach[i] = std::max(i == 0 ? 0 : reach[i - 1], end_of(by_address[i]));
  const std::uint32_t lowest = sends[by_address.front()].address;
  for (std::uint32_t k : events.landings) {
    const Window& window = events.windows[k];
    const std::uint32_t from = window.address;
    const std::uint32_t to = window.address + 4 * window.words;
    if (to <= lowest || from >= reach.back()) continue;
    auto below = static_cast<std::size_t>(
        std::ranges::partition_point(by_address, [&](std::uint32_t s) { return sends[s].address < to; }) -
        by_address.begin());
    for (std::size_t i = below; i-- > 0 && reach[i] > from;) {
      if (end_of(by_address[i]) > from) visit(k, by_address[i]);
    }
  }
}

// Bytes move in cycle order, so a send read after a stream landed on its bytes forwards what
// landed. A send is read when its first word leaves, or when a stream of it lands before that.
// The sends that forward take the landed bytes in the order they are read, each from sends read
// before it.
void Phase::forward_landed_bytes(std::size_t workers) {
  std::vector<std::uint8_t> landed_on(tiles_.size(), 0);
  each_tile(workers, [&](std::size_t, std::uint16_t tile) {
    each_overlap(tile, [&](std::uint32_t, std::uint32_t s) {
      events_[tile].sends[s].landed_on = true;
      landed_on[tile] = 1;
    });
  });
  if (std::ranges::find(landed_on, 1) == landed_on.end()) return;

  // When the sends that may forward are read.
  std::vector<std::vector<Step>> reads(tiles_.size());
  for (std::uint16_t t = 0; t < tiles_.size(); ++t) {
    if (!landed_on[t]) continue;
    reads[t].resize(events_[t].sends.size());
    for (std::uint32_t s = 0; s < reads[t].size(); ++s) reads[t][s] = read_step(t, s);
  }
  for (std::uint16_t t = 0; t < tiles_.size(); ++t) {
    for (std::uint32_t k : events_[t].landings) {
      const Window& window = events_[t].windows[k];
      const Send& send = events_[window.stream_tile].sends[window.stream];
      const Step at = write_step(t, k);
      if (send.landed_on && at.cycle < send.start) {
        Step& read = reads[window.stream_tile][window.stream];
        read = std::min(read, at);
      }
    }
  }
  std::vector<std::vector<std::tuple<Step, std::uint16_t, std::uint32_t>>> found(workers);
  each_tile(workers, [&](std::size_t worker, std::uint16_t tile) {
    if (!landed_on[tile]) return;
    std::vector<bool> forwards(events_[tile].sends.size(), false);
    each_overlap(tile, [&](std::uint32_t k, std::uint32_t s) {
      if (write_step(tile, k) < reads[tile][s]) forwards[s] = true;
    });
    for (std::uint32_t s = 0; s < forwards.size(); ++s) {
      if (forwards[s]) found[worker].emplace_back(reads[tile][s], tile, s);
    }
  });
  std::vector<std::tuple<Step, std::uint16_t, std::uint32_t>> forwarding;
  for (const auto& part : found) forwarding.insert(forwarding.end(), part.begin(), part.end());
  std::ranges::sort(forwarding);
  for (const auto& [read, tile, s] : forwarding) {
    const Send& send = events_[tile].sends[s];
    std::uint8_t* out = payload_.get() + payload_base_[tile] + send.payload;
    const std::uint64_t from = send.address;
    const std::uint64_t to = from + 4 * std::uint64_t{send.count};
    for (std::uint32_t k : events_[tile].landings) {
      if (!(write_step(tile, k) < read)) break;
      const Window& window = events_[tile].windows[k];
      const std::uint8_t* in = payload(window);
      landed_pieces(window, [&](std::uint32_t offset, std::uint32_t length) {
        const std::uint64_t begin = std::max<std::uint64_t>(from, window.address + offset);
        const std::uint64_t end = std::min<std::uint64_t>(to, window.address + offset + length);
        if (begin < end) std::copy(in + (begin - window.address), in + (end - window.address), out + (begin - from));
      });
    }
  }
}

// Calls piece(offset, bytes) for the parts of a window's stream that land (all of it, but for the
// dropped word); false when the window misses the dropped word.
template <class Piece>
bool Phase::landed_pieces(const Window& window, Piece&& piece) const {
  const std::uint32_t bytes = 4 * window.words;
  if (dropped_ && dropped_->tile == window.stream_tile && dropped_->send == window.stream &&
      dropped_->word < window.words) {
    // The words on either side of the lost one still land.
    const std::uint32_t at = 4 * dropped_->word;
    if (at > 0) piece(0, at);
    if (at + 4 < bytes) piece(at + 4, bytes - at - 4);
    return false;
  }
  piece(0, bytes);
  return true;
}

FabricRun Phase::execute(FabricMemory& memory, std::optional<FabricDrop> drop) {
  const std::size_t workers = memory.concurrent() ? workers_ : 1;
  if (drop) {
    std::uint32_t before = 0;
    for (std::uint16_t t = 0; t < tiles_.size() && !dropped_; ++t) {
      if (tiles_[t].physical_id != drop->sender) continue;
      const std::vector<Send>& sends = events_[t].sends;
      for (std::uint32_t s = 0; s < sends.size() && !dropped_; ++s) {
        if (drop->word - before < sends[s].count) dropped_ = Dropped{t, s, drop->word - before};
        before += sends[s].count;
      }
    }
  }

  // Every send's bytes as its tile holds them before the phase.
  FabricRun run;
  payload_base_.resize(tiles_.size());
  std::uint64_t bytes = 0;
  for (std::uint16_t t = 0; t < tiles_.size(); ++t) {
    payload_base_[t] = bytes;
    bytes += events_[t].sent_bytes;
    for (const Send& send : events_[t].sends) run.words_sent += send.count;
  }
  payload_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  each_tile(workers, [&](std::size_t, std::uint16_t tile) {
    for (const Send& send : events_[tile].sends) {
      std::span<std::uint8_t> out(payload_.get() + payload_base_[tile] + send.payload, 4 * std::size_t{send.count});
      std::ranges::fill(out, 0);
      memory.read(tile, send.address, out);
    }
  });

  forward_landed_bytes(workers);
  // Each tile's landings in landing order.
  struct Landed {
    std::uint64_t words = 0;
    std::uint64_t last_cycle = 0;
    std::vector<MissedWord> missed;
  };
  std::vector<Landed> landed(workers);
  each_tile(workers, [&](std::size_t worker, std::uint16_t tile) {
    Landed& out = landed[worker];
    for (std::uint32_t k : events_[tile].landings) {
      const Window& window = events_[tile].windows[k];
      const std::uint8_t* in = payload(window);
      const bool whole = landed_pieces(window, [&](std::uint32_t offset, std::uint32_t length) {
        memory.write(tile, window.address + offset, std::span(in + offset, length));
      });
      out.words += whole ? window.words : window.words - 1;
      if (!whole) out.missed.push_back(MissedWord{tile, window.word});
      out.last_cycle = std::max<std::uint64_t>(out.last_cycle, landing(tile, window) + window.words - 1);
    }
  });
  for (const Landed& part : landed) {
    run.words_landed += part.words;
    run.last_landing_cycle = std::max(run.last_landing_cycle, part.last_cycle);
    run.missed.insert(run.missed.end(), part.missed.begin(), part.missed.end());
  }
  std::ranges::sort(run.missed, [](const MissedWord& a, const MissedWord& b) {
    return std::tie(a.tile, a.word) < std::tie(b.tile, b.word);
  });
  return run;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::UnknownWord: return "UnknownWord";
    case Kind::MissingReturn: return "MissingReturn";
    case Kind::UnmatchedMux: return "UnmatchedMux";
    case Kind::UnreceivedSend: return "UnreceivedSend";
    case Kind::Mistimed: return "Mistimed";
    case Kind::OutsideMemory: return "OutsideMemory";
  }
  return "?";
}

}  // namespace

void display_fmt(std::string& out, const FabricFault& fault) {
  switch (fault.kind) {
    case Kind::UnknownWord:
      vez_base::format_to(out, "tile {} exchange word {} is not an exchange instruction", fault.tile, fault.word);
      break;
    case Kind::MissingReturn:
      vez_base::format_to(out, "tile {} exchange program ends without its return word", fault.tile);
      break;
    case Kind::UnmatchedMux:
      vez_base::format_to(out, "tile {} mux window of word {} at cycle {} receives no send", fault.tile, fault.word,
                          fault.cycle);
      break;
    case Kind::UnreceivedSend:
      vez_base::format_to(out, "tile {} send of word {} is not received from cycle {}", fault.tile, fault.word,
                          fault.cycle);
      break;
    case Kind::Mistimed:
      vez_base::format_to(out, "tile {} exchange word {} is mistimed at cycle {}", fault.tile, fault.word,
                          fault.cycle);
      break;
    case Kind::OutsideMemory:
      vez_base::format_to(out, "tile {} exchange word {} accesses 0x{:x} outside tile memory", fault.tile,
                          fault.word, fault.address);
      break;
  }
}

void debug_fmt(std::string& out, const FabricFault& fault) {
  vez_base::debug_record(out, "FabricFault", "kind", std::string(kind_name(fault.kind)), "tile", fault.tile, "word",
                         fault.word, "cycle", fault.cycle, "address", fault.address);
}

std::expected<FabricRun, FabricFault> run_exchange_phase(std::span<const FabricTile> tiles, FabricMemory& memory,
                                                         std::optional<FabricDrop> drop) {
  Phase phase(tiles);
  if (std::optional<FabricFault> fault = phase.analyse()) return std::unexpected(*fault);
  return phase.execute(memory, drop);
}

}  // namespace vez_sim
