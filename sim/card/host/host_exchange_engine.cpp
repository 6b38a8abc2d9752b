#include "sim/card/host/host_exchange_engine.hpp"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/card/host/host_operation.hpp"
#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_base/worker_pool.hpp"

namespace vez_sim {

namespace {

constexpr std::uint32_t request_mask_address = 0x50000;
constexpr std::uint32_t descriptor_address = 0x50008;
constexpr std::uint32_t aperture_end = 0x54000;
constexpr std::uint32_t idle_program[] = {0x40C00001, 0x41800001, host_return_word};

// The attached host pages as one byte space: the buffer of id 0, then those of ids 1, 2, ... up
// to the first id that is not attached.
class HostSpace {
 public:
  explicit HostSpace(const HostBuffers& buffers) {
    for (std::uint32_t id = 0;; ++id) {
      auto page = buffers.find(id);
      if (!page) break;
      pages_.push_back(*page);
    }
  }

  // The bytes [offset, offset + bytes), when they lie within one page.
  std::optional<std::span<std::uint8_t>> range(std::uint32_t offset, std::uint32_t bytes) const {
    std::uint64_t start = offset;
    for (auto page : pages_) {
      if (start < page.size()) {
        if (bytes > page.size() - start) return std::nullopt;
        return page.subspan(start, bytes);
      }
      start -= page.size();
    }
    return std::nullopt;
  }

 private:
  std::vector<std::span<std::uint8_t>> pages_;
};

TileFault fault(Exception exception, std::uint32_t pc, std::string detail) {
  return TileFault{exception, pc, std::move(detail)};
}

// A phase's run-table entry, read and applied before its operation is read.
struct Staged {
  std::uint32_t destination = 0;
  std::uint32_t words = 0;
};

struct Prepared {
  std::uint16_t id = 0;
  HostOperation operation;
  Staged staged;
  std::optional<TileFault> failure;
};

std::expected<Staged, TileFault> place_phase_data(Tile& tile, const HostWait& wait, std::uint32_t pc) {
  auto destination = tile.memory.load32(wait.run_table);
  auto counts = tile.memory.load32(wait.run_table + 4);
  auto data = tile.memory.load32(wait.run_table + 8);
  if (!destination || !counts || !data) {
    return std::unexpected(fault(Exception::invalid_addr, pc,
                                 vez_base::format("run-table entry at 0x{:x} is outside tile memory", wait.run_table)));
  }
  const std::uint32_t words = *counts >> 24;
  const std::uint32_t target = (*counts >> 23) & 1u ? descriptor_address : request_mask_address;
  std::vector<std::uint8_t> bytes(4 * std::size_t{words});
  if (!tile.memory.read(*data, bytes) || !tile.memory.write(target, bytes)) {
    return std::unexpected(fault(Exception::invalid_addr, pc,
                                 vez_base::format("host phase data of {} words at 0x{:x} is outside tile memory", words, *data)));
  }
  return Staged{*destination, *counts & 0x7FFFFFu};
}

Prepared prepare(Tile& tile, std::uint16_t id) {
  const HostWait& wait = *tile.host_wait;
  const std::uint32_t pc = tile.supervisor().pc;
  Prepared p;
  p.id = id;
  auto staged = place_phase_data(tile, wait, pc);
  if (!staged) {
    p.failure = staged.error();
    return p;
  }
  p.staged = *staged;
  auto operation = read_host_operation(tile, id, wait.code);
  if (!operation) {
    p.failure = operation.error();
    return p;
  }
  p.operation = std::move(*operation);
  return p;
}

std::optional<TileFault> check_idle_program(Tile& tile, std::uint32_t code) {
  for (std::uint32_t i = 0; i < std::size(idle_program); ++i) {
    auto word = tile.memory.load32(code + 4 * i);
    if (!word || *word != idle_program[i]) {
      return fault(Exception::exerr, tile.supervisor().pc,
                   vez_base::format("idle host program at 0x{:x} is not the idle program", code));
    }
  }
  return std::nullopt;
}

std::optional<TileFault> move(Tile& tile, const HostSpace& space, const HostMove& m, std::uint32_t pc) {
  auto host = space.range(m.host_address, m.bytes);
  if (!host) {
    return fault(Exception::memerr, pc,
                 vez_base::format("host exchange range 0x{:x}+{} lies outside the attached host pages", m.host_address, m.bytes));
  }
  if (m.direction == HostDirection::to_tile) {
    if (m.tile_address < request_mask_address || m.tile_address + std::uint64_t{m.bytes} > aperture_end ||
        !tile.memory.write(m.tile_address, *host)) {
      return fault(Exception::memerr, pc,
                   vez_base::format("host-to-tile chunk 0x{:x}+{} leaves the host exchange aperture", m.tile_address, m.bytes));
    }
  } else if (!tile.memory.read(m.tile_address, *host)) {
    return fault(Exception::memerr, pc,
                 vez_base::format("tile-to-host chunk 0x{:x}+{} is outside tile memory", m.tile_address, m.bytes));
  }
  tile.cycles += m.bytes / 4;
  return std::nullopt;
}

std::optional<TileFault> copy_staged(Tile& tile, const HostWait& wait, const Staged& staged, std::uint32_t pc) {
  if (staged.words == 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(4 * std::size_t{staged.words});
  if (!tile.memory.read(wait.staging, bytes) || !tile.memory.write(staged.destination, bytes)) {
    return fault(Exception::invalid_addr, pc,
                 vez_base::format("staged copy of {} words to 0x{:x} is outside tile memory", staged.words, staged.destination));
  }
  tile.cycles += staged.words;
  return std::nullopt;
}

// The phase is over for `tile`: on to the next one, or back to the code behind the call.
void advance(Tile& tile) {
  HostWait& wait = *tile.host_wait;
  wait.opened = false;
  wait.run_table += 12;
  if (--wait.phases == 0) tile.host_wait.reset();
}

bool sends_to_host(const Prepared& p) {
  return std::ranges::any_of(p.operation.moves, [](const HostMove& m) { return m.direction == HostDirection::to_host; });
}

// Whether the host chunks of these operations may run side by side: no two of their writes to the
// host share a byte and none of their reads from the host meets a write, so that every order of
// them leaves the host pages and the tiles as tile order does. Failed operations move nothing.
bool host_chunks_apart(std::span<const Prepared> prepared, std::span<const std::size_t> sending) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes, reads;
  std::size_t moves = 0;
  for (std::size_t i : sending) moves += prepared[i].operation.moves.size();
  writes.reserve(moves);
  for (std::size_t i : sending) {
    if (prepared[i].failure) continue;
    for (const HostMove& m : prepared[i].operation.moves) {
      if (m.bytes == 0) continue;
      (m.direction == HostDirection::to_host ? writes : reads)
          .emplace_back(m.host_address, std::uint64_t{m.host_address} + m.bytes);
    }
  }
  // Plans mostly lay the tiles' host chunks out in tile order, which needs no sort.
  if (!std::ranges::is_sorted(writes)) std::ranges::sort(writes);
  for (std::size_t k = 1; k < writes.size(); ++k) {
    if (writes[k].first < writes[k - 1].second) return false;
  }
  return std::ranges::none_of(reads, [&](const auto& read) {
    // The first write that ends after the read starts is the only one that can meet it.
    auto write = std::ranges::upper_bound(writes, read.first, {}, [](const auto& w) { return w.second; });
    return write != writes.end() && write->first < read.second;
  });
}

}  // namespace

bool host_mark_can_be_taken(std::span<const Tile> tiles, std::span<const std::uint16_t> loaded) {
  return std::ranges::none_of(loaded, [&](std::uint16_t id) {
    const Context& c = tiles[id].supervisor();
    return c.active && c.stopped &&
           (c.exception == Exception::none || c.exception == Exception::pbrk0 || c.exception == Exception::pbrk1);
  });
}

std::vector<std::uint16_t> take_host_mark(std::span<Tile> tiles, std::span<const std::uint16_t> loaded,
                                          const HostBuffers& buffers) {
  std::vector<std::uint16_t> faulted;
  auto stop = [&](std::uint16_t id, TileFault f) {
    tiles[id].host_wait.reset();
    tiles[id].fault(0, std::move(f));
    faulted.push_back(id);
  };

  std::vector<std::uint16_t> running;
  for (std::uint16_t id : loaded) {
    Tile& tile = tiles[id];
    if (!tile.host_wait || !tile.supervisor().runnable()) continue;
    tile.cycles += 1;
    if (!tile.host_wait->opened) {
      tile.host_wait->opened = true;
    } else if (tile.host_wait->idle) {
      if (auto failure = check_idle_program(tile, tile.host_wait->code)) {
        stop(id, std::move(*failure));
      } else {
        advance(tile);
      }
    } else {
      running.push_back(id);
    }
  }

  // Each tile reads its own entry and operation.
  std::vector<Prepared> prepared(running.size());
  vez_base::WorkerPool::shared().run(running.size(), vez_base::worker_count(running.size() / 64),
                             [&](std::size_t, std::size_t i) { prepared[i] = prepare(tiles[running[i]], running[i]); });

  std::bitset<4096> requested;
  for (Prepared& p : prepared) {
    if (p.failure || !p.operation.request_masks) continue;
    Tile& tile = tiles[p.id];
    auto first = tile.memory.load32(*p.operation.request_masks);
    auto second = tile.memory.load32(*p.operation.request_masks + 4);
    if (!first || !second) {
      p.failure = fault(Exception::invalid_addr, tile.supervisor().pc,
                        vez_base::format("request masks at 0x{:x} are outside tile memory", *p.operation.request_masks));
      continue;
    }
    for (std::uint16_t target : requested_tiles(p.id, *first, *second)) requested.set(target);
  }

  // Chunks into tiles touch only their own tile, so they run on all cores; chunks to the host run
  // in tile order, so that the host pages see one order of writes whatever the plan put into them,
  // unless they write apart and read nothing another writes, when every order gives the same.
  const HostSpace space(buffers);
  auto run = [&](Prepared& p) {
    Tile& tile = tiles[p.id];
    const std::uint32_t pc = tile.supervisor().pc;
    if (!p.failure && !p.operation.moves.empty() && !requested.test(p.id)) {
      p.failure = fault(Exception::exerr, pc,
                        vez_base::format("host transfer of tile {} was not requested in this phase", p.id));
    }
    for (const HostMove& m : p.operation.moves) {
      if (p.failure) break;
      p.failure = move(tile, space, m, pc);
    }
    if (!p.failure) p.failure = copy_staged(tile, *tile.host_wait, p.staged, pc);
    if (!p.failure) tile.cycles += p.operation.cycles;
  };
  vez_base::WorkerPool::shared().run(prepared.size(), vez_base::worker_count(prepared.size() / 64), [&](std::size_t, std::size_t i) {
    if (!sends_to_host(prepared[i])) run(prepared[i]);
  });
  std::vector<std::size_t> sending;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (sends_to_host(prepared[i])) sending.push_back(i);
  }
  const std::size_t sending_workers =
      host_chunks_apart(prepared, sending) ? vez_base::worker_count(sending.size() / 64) : 1;
  vez_base::WorkerPool::shared().run(sending.size(), sending_workers,
                             [&](std::size_t, std::size_t k) { run(prepared[sending[k]]); });
  for (Prepared& p : prepared) {
    if (p.failure) {
      stop(p.id, std::move(*p.failure));
    } else {
      advance(tiles[p.id]);
    }
  }
  // The operations were read on the workers, and their moves are freed there too, not one after
  // another while the card's next step waits.
  vez_base::WorkerPool::shared().run(prepared.size(), vez_base::worker_count(prepared.size() / 64),
                                     [&](std::size_t, std::size_t i) { prepared[i].operation.moves = {}; });
  return faulted;
}

}  // namespace vez_sim
