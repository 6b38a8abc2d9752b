#include "sim/card/simulated_card.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

#include "sim/card/card_state.hpp"
#include "sim/card/fabric/exchange_fabric.hpp"
#include "sim/card/host/host_exchange_engine.hpp"
#include "sim/card/loader/secondary_loader.hpp"
#include "sim/card/tile/debug_interface.hpp"
#include "sim/card/tile/tile_core.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_base/worker_pool.hpp"
#include "vez_driver/requests.hpp"

namespace vez_sim {

namespace {

constexpr std::string_view log_target = "vez_sim";
namespace reg = vez_driver::reg;
// A program that runs this many instructions without halting, stopping or synchronising is left
// running: the host sees an active tile and its completion wait runs out.
constexpr std::uint64_t step_budget = 200'000'000;
// The ICU's answer to its reset request carries the request's tag in its upper half.
constexpr std::uint32_t icu_reset_answer = 0x40780001;

std::error_code os_error(int code) { return {code, std::system_category()}; }

// The fabric's view of the memory of the tiles in one exchange phase.
class PhaseMemory final : public FabricMemory {
 public:
  PhaseMemory(std::vector<Tile>& tiles, std::span<const std::uint16_t> ids) : tiles_(tiles), ids_(ids) {}
  void read(std::uint16_t index, std::uint32_t address, std::span<std::uint8_t> out) override {
    tiles_[ids_[index]].memory.read(address, out);
  }
  void write(std::uint16_t index, std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    tiles_[ids_[index]].memory.write(address, bytes);
  }
  // The tiles of a phase are distinct, and each one's memory is its own.
  bool concurrent() const override { return true; }

 private:
  std::vector<Tile>& tiles_;
  std::span<const std::uint16_t> ids_;
};

// Where the row starts that the instruction at the tile's program counter calls: a kernel call
// whose target holds no model call. Empty for any other instruction.
std::optional<std::uint32_t> row_called_at_pc(Tile& tile) {
  const std::uint32_t pc = tile.supervisor().pc;
  auto word = tile.memory.load32(pc);
  auto decoded = word ? decode_instruction(*word, pc) : std::unexpected(DecodeError{});
  const auto* call = decoded ? std::get_if<instruction::Call>(&*decoded) : nullptr;
  auto target = call ? tile.memory.load32(call->target) : std::nullopt;
  if (call && call->form == instruction::CallForm::kernel && target && *target != model_call_word) return call->target;
  return std::nullopt;
}

const char* exception_name(Exception e) {
  switch (e) {
    case Exception::none: return "TEXCPT_NONE";
    case Exception::pbrk0: return "TEXCPT_PBRK0";
    case Exception::pbrk1: return "TEXCPT_PBRK1";
    case Exception::exconf: return "TEXCPT_EXCONF";
    case Exception::invalid_addr: return "TEXCPT_INVALID_ADDR";
    case Exception::invalid_pc: return "TEXCPT_INVALID_PC";
    case Exception::invalid_instr: return "TEXCPT_INVALID_INSTR";
    case Exception::exerr: return "TEXCPT_EXERR";
    case Exception::memerr: return "TEXCPT_MEMERR";
  }
  return "TEXCPT_NONE";
}

}  // namespace

SimulatedCard::SimulatedCard(CardOptions options)
    : options_(std::move(options)),
      registers_(vez_driver::register_window_size / 4, 0),
      autoloader_(options_.stuck_autoloader) {
  tiles_.reserve(reg::tile_count_limit);
  for (std::uint32_t t = 0; t < reg::tile_count_limit; ++t) tiles_.emplace_back(options_.poison);
  if (options_.wedge) record_wedged_card_state();
  wedged_ = options_.wedge || card_state_wedged();
}

SimulatedCard::~SimulatedCard() {
  // Taking a full card apart is mostly the system taking back the pages its tiles touched, and
  // freeing the model calls they decoded. Both go side by side on the workers; what is left is
  // unmapping the emptied windows, which the system does for one caller at a time.
  const auto used = static_cast<std::size_t>(std::ranges::count_if(tiles_, [](const Tile& t) { return t.memory.allocated(); }));
  try {
    std::vector<std::uint8_t*> windows(tiles_.size());
    vez_base::WorkerPool::shared().run(tiles_.size(), vez_base::worker_count(used / 16), [&](std::size_t, std::size_t t) {
      windows[t] = tiles_[t].memory.give_up_window();
      tiles_[t].model_calls.clear();
    });
    TileMemory::unmap_windows(std::move(windows));
  } catch (const std::bad_alloc&) {
    // No room to spread the work (the pool may need to grow first): the members do it all.
  }
}

void SimulatedCard::sleep(std::chrono::nanoseconds duration) {
  if (duration.count() > 0) clock_ns_ += static_cast<std::uint64_t>(duration.count());
}

void SimulatedCard::reset() {
  for (std::uint16_t id : loaded_) tiles_[id].reset();
  loaded_.clear();
  logged_faults_ = 0;
  marks_.clear();
  autoloader_.reset();
  buffers_.detach_all();
  stage_ = Stage::idle;
  batch_ = 0;
  syncs_ = 0;
  exchange_phases_ = 0;
}

std::uint32_t SimulatedCard::read32(std::uint32_t offset) {
  clock_ns_ += options_.latency_ns;
  if (offset >= reg::tile_debug_base) {
    const std::uint32_t block = offset - reg::tile_debug_base;
    const Tile& tile = tiles_[block / reg::tile_debug_stride];
    const std::uint32_t field = block % reg::tile_debug_stride;
    std::uint32_t value = read_debug_register(tile, field);
    if (field == debug_block::tdi_status && options_.stuck_tdi) value |= debug_block::tdi_busy;
    return value;
  }
  if (SyncMarks::is_hsp(offset)) return marks_.read(offset);
  if (offset == reg::autoloader_control) return autoloader_.control();
  return registers_[offset / 4];
}

void SimulatedCard::write32(std::uint32_t offset, std::uint32_t value) {
  clock_ns_ += options_.latency_ns;
  if (offset >= reg::tile_debug_base) {
    const std::uint32_t block = offset - reg::tile_debug_base;
    Tile& tile = tiles_[block / reg::tile_debug_stride];
    const std::uint32_t field = block % reg::tile_debug_stride;
    if (field == debug_block::stop_mask && options_.stuck_stop) {
      tile.stop_mask = value;
      return;
    }
    if (write_debug_register(tile, field, value) && stage_ == Stage::running) {
      run_tiles();
      take_host_mark_when_ready();
    }
    return;
  }
  if (SyncMarks::is_hsp(offset)) return write_hsp(offset, value);
  switch (offset) {
    case reg::autoloader_control:
      autoloader_.write_control(value);
      if (autoloader_.installed_tiles() > 0 && stage_ != Stage::streaming) {
        // A new bootloader install begins a new load.
        for (std::uint16_t id : loaded_) tiles_[id].reset();
        loaded_.clear();
        stage_ = Stage::streaming;
        batch_ = 0;
      }
      return;
    case reg::autoloader_descriptor: autoloader_.write_descriptor(value); return;
    case reg::autoloader_data: autoloader_.push(value); return;
    default: registers_[offset / 4] = value; return;
  }
}

void SimulatedCard::take_mark(std::uint32_t offset) {
  if (wedged_ || std::ranges::find(options_.stuck_hsp_registers, offset) != options_.stuck_hsp_registers.end()) return;
  marks_.lower(offset);
}

void SimulatedCard::write_hsp(std::uint32_t offset, std::uint32_t value) {
  marks_.write(offset, value);
  if ((value & 0xFFFFu) == 0) return;
  if (offset == hsp_first && (stage_ == Stage::streaming || stage_ == Stage::sentinel_taken)) {
    take_loader_mark();
    return;
  }
  if (stage_ == Stage::starting) return;  // the final mark is still being taken
  if (offset == hsp_second && stage_ == Stage::running) return take_host_mark_when_ready();
  run_tiles();
  take_mark(offset);
}

void SimulatedCard::take_host_mark_when_ready() {
  if (marks_.mark(hsp_second) == 0 || !host_mark_can_be_taken(tiles_, loaded_)) return;
  take_mark(hsp_second);
  if (marks_.read(hsp_second) != 0) return;  // the card keeps the mark: nothing moves on
  for (std::uint16_t id : take_host_mark(tiles_, loaded_, buffers_)) note_fault(id);
  run_tiles();
}

void SimulatedCard::take_loader_mark() {
  if (wedged_) return;
  if (stage_ == Stage::sentinel_taken) {
    start_loaded_tiles();
    return;
  }
  auto transport = buffers_.find(0);
  if (!transport) return;  // nothing to read: the bootloader waits
  if (is_execute_sentinel(*transport)) {
    stage_ = Stage::sentinel_taken;
    take_mark(hsp_first);
    return;
  }
  if (options_.stuck_batch == batch_) return;
  auto loaded = take_batch(*transport, tiles_);
  if (!loaded) {
    vez_base::log::warn(log_target, "secondary bootloader rejected a batch",
                        {{"batch", batch_}, {"error", loaded.error()}});
    return;
  }
  for (std::uint16_t id : *loaded) {
    if (std::ranges::find(loaded_, id) == loaded_.end()) loaded_.push_back(id);
  }
  ++batch_;
  take_mark(hsp_first);
}

void SimulatedCard::start_loaded_tiles() {
  for (std::uint16_t id : loaded_) tiles_[id].start(loader_image_address);
  exchange_phases_ = 0;
  if (const auto& planted = options_.wrong_value) {
    if (std::ranges::find(loaded_, planted->tile) != loaded_.end()) {
      tiles_[planted->tile].wrong_value = PlantedWrongValue{planted->model, planted->run};
    }
  }
  stage_ = Stage::starting;
  vez_base::log::debug(log_target, "starting loaded tiles", {{"tiles", loaded_.size()}});
  run_tiles();
}

void SimulatedCard::note_fault(std::uint16_t id) {
  const Tile& tile = tiles_[id];
  if (!tile.last_fault) return;
  // A program that faults on every tile would otherwise log every one of them.
  if (++logged_faults_ > logged_fault_limit) {
    if (logged_faults_ == logged_fault_limit + 1) {
      vez_base::log::warn(log_target, "further tile faults are not logged", {{"limit", logged_fault_limit}});
    }
    return;
  }
  vez_base::log::warn(log_target, "tile fault",
                      {{"tile", id},
                       {"pc", vez_base::format("0x{:x}", tile.last_fault->pc)},
                       {"exception", exception_name(tile.last_fault->exception)},
                       {"detail", tile.last_fault->detail}});
}

void SimulatedCard::disagree(std::uint16_t id, std::string detail) {
  Tile& tile = tiles_[id];
  tile.waiting.reset();
  tile.fault(0, TileFault{Exception::exconf, tile.supervisor().pc, std::move(detail)});
  note_fault(id);
}

void SimulatedCard::run_tiles() {
  do {
    std::vector<std::uint16_t> runnable;
    for (std::uint16_t id : loaded_) {
      const Tile& tile = tiles_[id];
      if (tile.supervisor().runnable() && !tile.waiting && !tile.host_wait) runnable.push_back(id);
    }
    std::vector<CoreOutcome> outcomes(runnable.size());
    vez_base::WorkerPool::shared().run(runnable.size(), vez_base::worker_count(runnable.size() / 16), [&](std::size_t, std::size_t i) {
      outcomes[i] = run_supervisor(tiles_[runnable[i]], step_budget);
    });
    for (std::size_t i = 0; i < runnable.size(); ++i) {
      if (outcomes[i] == CoreOutcome::stopped) note_fault(runnable[i]);
    }
  } while (complete_sync());
}

bool SimulatedCard::complete_sync() {
  std::vector<std::uint16_t> live;
  bool some_halted = false;
  for (std::uint16_t id : loaded_) {
    const Tile& tile = tiles_[id];
    if (!tile.supervisor().active) {
      some_halted = true;
      continue;
    }
    if (!tile.waiting) return false;  // still running, or stopped before the synchronisation
    live.push_back(id);
  }
  if (live.empty()) return false;
  // Every loaded tile takes part in every synchronisation: one that halted never arrives.
  if (options_.strict && some_halted) {
    for (std::uint16_t id : live) disagree(id, "the tile waits at a synchronisation that halted tiles never reach");
    return false;
  }

  // A tile that calls a row right after the synchronisation takes part in an exchange phase.
  // Finding the rows reads every tile's code, so the tiles are looked at side by side.
  std::vector<std::optional<std::uint32_t>> row_of(live.size());
  vez_base::WorkerPool::shared().run(live.size(), vez_base::worker_count(live.size() / 64), [&](std::size_t, std::size_t i) {
    row_of[i] = row_called_at_pc(tiles_[live[i]]);
  });
  std::vector<std::uint16_t> exchanging;
  std::vector<std::uint32_t> rows;  // where each exchanging tile's row starts
  std::vector<FabricTile> fabric;
  std::vector<std::uint16_t> without_row;
  for (std::size_t i = 0; i < live.size(); ++i) {
    const std::uint16_t id = live[i];
    if (!row_of[i]) {
      without_row.push_back(id);
      continue;
    }
    Tile& tile = tiles_[id];
    const auto* first = reinterpret_cast<const std::uint32_t*>(tile.memory.window().data() + (*row_of[i] - tile_memory_start));
    const std::size_t words = (tile_memory_end - *row_of[i]) / 4;
    exchanging.push_back(id);
    rows.push_back(*row_of[i]);
    fabric.push_back(FabricTile{id, std::span<const std::uint32_t>(first, words), tile.waiting->control_word});
  }
  if (options_.strict && !exchanging.empty() && !without_row.empty()) {
    for (std::uint16_t id : without_row) disagree(id, "the tile takes no part in an exchange phase the other tiles run");
    return false;
  }
  if (!exchanging.empty()) {
    PhaseMemory memory(tiles_, exchanging);
    std::optional<FabricDrop> drop;
    if (const auto& d = options_.dropped_word; d && d->phase == exchange_phases_) drop = FabricDrop{d->tile, d->word};
    ++exchange_phases_;
    auto run = run_exchange_phase(fabric, memory, drop);
    if (!run) {
      // The fault names the tile by its place in the phase.
      const std::uint16_t id = exchanging.at(run.error().tile);
      Tile& tile = tiles_[id];
      tile.waiting.reset();
      tile.receive_error = 6;  // Configuration
      tile.fault(0, TileFault{Exception::exerr, tile.supervisor().pc, vez_base::to_display(run.error())});
      note_fault(id);
      return false;  // the others stay at the synchronisation the faulted tile never completes
    }
    vez_base::log::debug(log_target, "exchange phase ran",
                         {{"tiles", exchanging.size()}, {"words_sent", run->words_sent}, {"words_landed", run->words_landed}});
    // A receiver that missed a word stops inside its row, at the mux word of the window that
    // should have taken it; the phase completes for every other tile.
    for (const MissedWord& missed : run->missed) {
      const std::uint16_t id = exchanging[missed.tile];
      Tile& tile = tiles_[id];
      if (!tile.supervisor().runnable()) continue;  // a second window of the same tile missed it too
      tile.waiting.reset();
      tile.receive_error = 6;  // Configuration
      tile.fault(0, TileFault{Exception::exerr, rows[missed.tile] + 4 * missed.word,
                              vez_base::format("exchange word {} of tile {} was dropped", drop->word, drop->sender)});
      note_fault(id);
    }
    for (std::uint16_t id : exchanging) {
      Tile& tile = tiles_[id];
      if (!tile.supervisor().runnable()) continue;
      tile.supervisor().pc += 4;
      tile.cycles += run->last_landing_cycle;
      tile.exchange_state = {static_cast<std::uint32_t>(run->words_sent), static_cast<std::uint32_t>(run->words_landed)};
    }
  }
  for (std::uint16_t id : live) tiles_[id].waiting.reset();
  ++syncs_;
  if (stage_ == Stage::starting) {
    stage_ = Stage::running;
    take_mark(hsp_first);
  }
  return true;
}

std::error_code SimulatedCard::ioctl(std::uint32_t request, std::uint64_t argument) {
  clock_ns_ += options_.latency_ns;
  if (std::ranges::find(options_.failing_ioctls, request) != options_.failing_ioctls.end()) return os_error(EIO);
  namespace rq = vez_driver::request;
  if (auto refused = check_order(request)) return *refused;
  switch (request) {
    case rq::attach_vez:
    case rq::set_vez_id:
    case rq::stop_monitoring:
    case rq::start_monitoring:
    case rq::accumulate_errors:
    case rq::set_secondary_vez_id: return {};
    case rq::icu_mailbox: {
      vez_driver::MailboxRecord record;
      std::memcpy(&record, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(argument)), sizeof record);
      std::uint32_t words[vez_driver::mailbox_words];
      std::memcpy(words, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(record.request)), sizeof words);
      if (words[0] != vez_driver::icu_reset_request) return os_error(EINVAL);
      std::uint32_t answer[vez_driver::mailbox_words] = {icu_reset_answer, 0, 0, 0, 0};
      std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(record.response)), answer, sizeof answer);
      return {};
    }
    case rq::notify_reset: reset(); return {};
    case rq::attach_host_buffer: {
      vez_driver::HostBufferRecord record;
      std::memcpy(&record, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(argument)), sizeof record);
      if (record.length == 0 || record.address == 0) return os_error(EINVAL);
      buffers_.attach(record.id, record.address, record.length);
      return {};
    }
    case rq::detach_host_buffer: buffers_.detach(static_cast<std::uint32_t>(argument)); return {};
    case rq::detach_all_host_buffers: buffers_.detach_all(); return {};
    default: return os_error(ENOTTY);
  }
}

std::optional<std::error_code> SimulatedCard::check_order(std::uint32_t request) {
  namespace rq = vez_driver::request;
  // The bring-up requests in their one order; a new reset hand-shake may begin at any time once
  // the card is attached.
  static constexpr std::uint32_t bring_up[] = {rq::attach_vez,        rq::set_vez_id,       rq::stop_monitoring,
                                               rq::icu_mailbox,       rq::start_monitoring, rq::accumulate_errors,
                                               rq::notify_reset,      rq::set_secondary_vez_id};
  constexpr std::uint32_t ready = std::size(bring_up);
  const auto* found = std::ranges::find(bring_up, request);
  if (found == std::end(bring_up)) {
    const bool buffers = request == rq::attach_host_buffer || request == rq::detach_host_buffer ||
                         request == rq::detach_all_host_buffers;
    if (buffers && options_.strict && bring_up_step_ != ready) return os_error(EPROTO);
    return std::nullopt;
  }
  const auto step = static_cast<std::uint32_t>(found - std::begin(bring_up));
  const bool in_order = step == bring_up_step_ || step == 0 || (step == 2 && bring_up_step_ >= 2);
  if (options_.strict && !in_order) return os_error(EPROTO);
  bring_up_step_ = step + 1;
  return std::nullopt;
}

std::unique_ptr<vez_driver::Backend> make_simulated_card(const CardOptions& options) {
  return std::make_unique<SimulatedCard>(options);
}

}  // namespace vez_sim
