#include "sim/card/fabric/exchange_fabric.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_exchange/timing.hpp"
#include "vez_exchange/words.hpp"

namespace vez_sim {

namespace {

using Kind = FabricFault::Kind;
using vez_exchange::WordKind;

constexpr std::uint16_t closed_mux = 0x640;
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Cycles from a word passing a tile's mux to its landing in that tile's memory.
constexpr std::int64_t landing_delay(std::uint16_t physical_id) { return 2 * std::int64_t{physical_id >> 6} + 52; }

struct Send {
  std::uint16_t tile;
  std::uint32_t word;
  std::int64_t start;  // word k leaves at start + k
  std::uint32_t count;
  std::uint32_t address;
  std::uint32_t direction;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> delivered;  // word ranges [from, to)
};

struct Window {
  std::uint16_t tile;
  std::uint32_t word;
  std::int64_t open;
  std::int64_t close = never;
  std::optional<std::uint32_t> stream;  // the send the window takes
  std::int64_t arrival = 0;              // when that send's first word passes the mux
  bool matched = false;
};

struct Pic {
  std::int64_t cycle;
  std::uint32_t address;
  std::uint32_t word;
};

struct Delivery {
  std::uint32_t send;
  std::uint32_t window;
  std::uint32_t from;  // first word of the send delivered
  std::uint32_t words;
  std::int64_t landing;  // cycle of the first word's landing
  std::uint32_t address = 0;
};

struct TileEvents {
  std::vector<std::uint32_t> windows;  // by opening cycle
  std::vector<Pic> pics;               // by cycle
};

bool inside_memory(std::uint64_t address, std::uint64_t bytes) {
  return address >= tile_memory_start && address + bytes <= tile_memory_end;
}

class Phase {
 public:
  explicit Phase(std::span<const FabricTile> tiles) : tiles_(tiles), events_(tiles.size()) {}

  std::optional<FabricFault> analyse();
  FabricRun execute(FabricMemory& memory, std::optional<FabricDrop> drop) const;

 private:
  void fault(Kind kind, std::uint16_t tile, std::uint32_t word, std::int64_t cycle, std::uint32_t address = 0) {
    FabricFault f{kind, tile, word, static_cast<std::uint64_t>(std::max<std::int64_t>(cycle, 0)), address};
    auto key = [](const FabricFault& x) { return std::tuple(x.cycle, x.tile, x.word); };
    if (!first_ || key(f) < key(*first_)) first_ = f;
  }
  void parse(std::uint16_t tile);
  void deliver();
  void land(std::uint16_t tile, std::vector<std::uint32_t>& deliveries);

  std::span<const FabricTile> tiles_;
  std::vector<TileEvents> events_;
  std::vector<Send> sends_;
  std::vector<Window> windows_;
  std::vector<std::uint16_t> window_selection_;
  std::vector<Delivery> deliveries_;
  std::optional<FabricFault> first_;
};

void Phase::parse(std::uint16_t tile) {
  const std::span<const std::uint32_t> program = tiles_[tile].program;
  TileEvents& events = events_[tile];
  std::int64_t cycle = 0;
  constexpr std::uint32_t no_window = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t open_window = no_window;
  std::optional<std::uint32_t> last_send_word;
  bool returned = false;
  for (std::uint32_t i = 0; i < program.size() && !returned; ++i) {
    const std::uint32_t w = program[i];
    const std::int64_t cost = vez_exchange::word_cost(w);
    switch (vez_exchange::word_kind(w)) {
      case WordKind::entry:
        if (i != 0) fault(Kind::UnknownWord, tile, i, cycle);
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
        if (open_window != no_window) windows_[open_window].close = event;
        open_window = no_window;
        auto selection = static_cast<std::uint16_t>(w & 0x1FFFu);
        if (selection != closed_mux) {
          open_window = static_cast<std::uint32_t>(windows_.size());
          events.windows.push_back(open_window);
          windows_.push_back(Window{tile, i, event, never, std::nullopt, 0, false});
          window_selection_.push_back(selection);
        }
        break;
      }
      case WordKind::send:
        sends_.push_back(Send{tile, i, cycle, static_cast<std::uint32_t>(cost), ((w >> 3) & 0x3FFFFu) * 4, w & 7u, {}});
        last_send_word = i;
        break;
      case WordKind::continuation:
        if (last_send_word && *last_send_word + 1 == i) {
          sends_.back().count += static_cast<std::uint32_t>(cost);
        } else {
          fault(Kind::UnknownWord, tile, i, cycle);
        }
        break;
      case WordKind::other:
        fault(Kind::UnknownWord, tile, i, cycle);
        break;
    }
    cycle += cost;
  }
  if (!returned) fault(Kind::MissingReturn, tile, static_cast<std::uint32_t>(program.size()), cycle);
}

void Phase::deliver() {
  // Windows by the physical id they select.
  std::vector<std::vector<std::uint32_t>> by_selection(0x2000);
  for (std::uint32_t w = 0; w < windows_.size(); ++w) by_selection[window_selection_[w]].push_back(w);

  for (std::uint32_t s = 0; s < sends_.size(); ++s) {
    Send& send = sends_[s];
    const std::uint16_t sender = tiles_[send.tile].physical_id;
    if (!inside_memory(send.address, 4 * std::uint64_t{send.count})) {
      fault(Kind::OutsideMemory, send.tile, send.word, send.start, send.address);
    }
    for (std::uint32_t w : by_selection[sender & 0x1FFFu]) {
      Window& window = windows_[w];
      const std::uint16_t receiver = tiles_[window.tile].physical_id;
      if (window.tile == send.tile) continue;
      if (send.direction != 3 && send.direction != vez_exchange::direction(sender, receiver)) continue;
      const std::int64_t arrival = send.start + vez_exchange::time_to_mux(sender, receiver);
      // Does any word pass the mux while the window is open?
      if (arrival + send.count <= window.open || (window.close != never && arrival >= window.close)) continue;
      if (!window.stream || std::pair(arrival, s) < std::pair(window.arrival, *window.stream)) {
        window.stream = s;
        window.arrival = arrival;
      }
    }
  }
  // A window takes one stream, the first that passes while it is open, and only when that
  // stream's first word passes at the opening cycle.
  for (std::uint32_t w = 0; w < windows_.size(); ++w) {
    Window& window = windows_[w];
    if (!window.stream) continue;
    window.matched = true;  // by a stream, in time or not
    if (window.arrival != window.open) {
      fault(Kind::Mistimed, window.tile, window.word, std::max(window.arrival, window.open));
      continue;
    }
    Send& send = sends_[*window.stream];
    const std::int64_t open_words = window.close == never ? never : window.close - window.open;
    const auto words = static_cast<std::uint32_t>(std::min<std::int64_t>(send.count, open_words));
    send.delivered.emplace_back(0, words);
    deliveries_.push_back(Delivery{*window.stream, w, 0, words,
                                   window.open + landing_delay(tiles_[window.tile].physical_id)});
  }
  for (const Window& window : windows_) {
    if (!window.matched) fault(Kind::UnmatchedMux, window.tile, window.word, window.open);
  }
  for (Send& send : sends_) {
    std::ranges::sort(send.delivered);
    std::uint32_t covered = 0;
    for (auto [from, to] : send.delivered) {
      if (from > covered) break;
      covered = std::max(covered, to);
    }
    if (covered < send.count) fault(Kind::UnreceivedSend, send.tile, send.word, send.start + covered);
  }
}

void Phase::land(std::uint16_t tile, std::vector<std::uint32_t>& deliveries) {
  std::ranges::sort(deliveries, [&](std::uint32_t a, std::uint32_t b) {
    return std::tie(deliveries_[a].landing, a) < std::tie(deliveries_[b].landing, b);
  });
  const std::vector<Pic>& pics = events_[tile].pics;
  std::size_t next_pic = 0;
  std::optional<Pic> pointer;
  std::uint32_t advanced = 0;  // bytes landed since the pointer was set
  std::int64_t previous_end = std::numeric_limits<std::int64_t>::min();
  for (std::uint32_t index : deliveries) {
    Delivery& d = deliveries_[index];
    const Window& window = windows_[d.window];
    const std::int64_t last = d.landing + d.words - 1;
    while (next_pic < pics.size() && pics[next_pic].cycle <= d.landing) {
      pointer = pics[next_pic++];
      advanced = 0;
    }
    if (d.landing <= previous_end) fault(Kind::Mistimed, tile, window.word, d.landing);
    if (next_pic < pics.size() && pics[next_pic].cycle <= last) {
      fault(Kind::Mistimed, tile, pics[next_pic].word, pics[next_pic].cycle);
    }
    if (!pointer || pointer->cycle < window.open) {
      fault(Kind::Mistimed, tile, window.word, d.landing);
      continue;
    }
    std::uint64_t address = std::uint64_t{pointer->address} + advanced;
    if (!inside_memory(address, 4 * std::uint64_t{d.words})) {
      fault(Kind::OutsideMemory, tile, pointer->word, d.landing, static_cast<std::uint32_t>(address));
    }
    d.address = static_cast<std::uint32_t>(address);
    advanced += 4 * d.words;
    previous_end = last;
  }
}

std::optional<FabricFault> Phase::analyse() {
  for (std::uint16_t t = 0; t < tiles_.size(); ++t) parse(t);
  deliver();
  std::vector<std::vector<std::uint32_t>> per_tile(tiles_.size());
  for (std::uint32_t d = 0; d < deliveries_.size(); ++d) per_tile[windows_[deliveries_[d].window].tile].push_back(d);
  for (std::uint16_t t = 0; t < tiles_.size(); ++t) {
    if (!per_tile[t].empty()) land(t, per_tile[t]);
  }
  return first_;
}

FabricRun Phase::execute(FabricMemory& memory, std::optional<FabricDrop> drop) const {
  // The send that carries the dropped word, and the word's place in it.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dropped;
  if (drop) {
    std::uint32_t before = 0;
    for (std::uint32_t s = 0; s < sends_.size() && !dropped; ++s) {
      if (tiles_[sends_[s].tile].physical_id != drop->sender) continue;
      if (drop->word - before < sends_[s].count) dropped = std::pair(s, drop->word - before);
      before += sends_[s].count;
    }
  }
  // Bytes move in cycle order: a send is read when its first word leaves (or when a landing needs
  // it first), a landing is written when its first word lands.
  struct Step {
    std::int64_t cycle;
    bool write;
    std::uint32_t index;
  };
  std::vector<Step> steps;
  steps.reserve(sends_.size() + deliveries_.size());
  for (std::uint32_t s = 0; s < sends_.size(); ++s) steps.push_back(Step{sends_[s].start, false, s});
  for (std::uint32_t d = 0; d < deliveries_.size(); ++d) steps.push_back(Step{deliveries_[d].landing, true, d});
  std::ranges::sort(steps, [](const Step& a, const Step& b) {
    return std::tie(a.cycle, a.write, a.index) < std::tie(b.cycle, b.write, b.index);
  });

  FabricRun run;
  std::vector<std::vector<std::uint8_t>> payload(sends_.size());
  std::vector<bool> read(sends_.size(), false);
  auto read_send = [&](std::uint32_t s) {
    if (read[s]) return;
    read[s] = true;
    payload[s].resize(4 * std::size_t{sends_[s].count});
    memory.read(sends_[s].tile, sends_[s].address, payload[s]);
    run.words_sent += sends_[s].count;
  };
  for (const Step& step : steps) {
    if (!step.write) {
      read_send(step.index);
      continue;
    }
    const Delivery& d = deliveries_[step.index];
    read_send(d.send);
    std::span<const std::uint8_t> bytes(payload[d.send].data() + 4 * std::size_t{d.from}, 4 * std::size_t{d.words});
    const std::uint16_t receiver = windows_[d.window].tile;
    if (dropped && dropped->first == d.send && d.from <= dropped->second && dropped->second - d.from < d.words) {
      // The words on either side of the lost one still land.
      const std::size_t at = 4 * std::size_t{dropped->second - d.from};
      if (at > 0) memory.write(receiver, d.address, bytes.first(at));
      if (at + 4 < bytes.size()) {
        memory.write(receiver, d.address + static_cast<std::uint32_t>(at) + 4, bytes.subspan(at + 4));
      }
      run.words_landed += d.words - 1;
      run.missed.push_back(MissedWord{receiver, windows_[d.window].word});
    } else {
      memory.write(receiver, d.address, bytes);
      run.words_landed += d.words;
    }
    run.last_landing_cycle = std::max<std::uint64_t>(run.last_landing_cycle, d.landing + d.words - 1);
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
