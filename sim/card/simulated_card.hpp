// The simulated K600 card behind the driver's seam.
//
// The card answers the driver exactly as the register window, ioctls and hand-shakes of a real
// card do, and runs its tiles synchronously inside the access that hands them work: the final
// load mark starts every loaded tile, a release lets a stopped context run on, and every tile
// runs until it halts, stops or waits at a synchronisation that not every tile has reached. So
// results, and the driver's waits on the card's virtual clock, are deterministic.
//
// Register window: 0x302C and 0x3030 are the HSP registers (host/sync_marks.hpp states when the
// card lowers a mark); 0x2068, 0x206C and 0x2070 the autoloader (loader/autoloader.hpp);
// 0x30000 + 64 · tile the debug blocks of tiles 0 to 5119 (tile/debug_interface.hpp); every other
// register stores what is written and reads it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "sim/card/card_options.hpp"
#include "sim/card/host/host_buffers.hpp"
#include "sim/card/host/sync_marks.hpp"
#include "sim/card/loader/autoloader.hpp"
#include "sim/card/tile/tile.hpp"
#include "vez_driver/backend.hpp"
#include "vez_driver/registers.hpp"

namespace vez_sim {

class SimulatedCard final : public vez_driver::Backend {
 public:
  explicit SimulatedCard(CardOptions options = {});
  ~SimulatedCard() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;
  std::error_code ioctl(std::uint32_t request, std::uint64_t argument) override;
  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(clock_ns_); }
  void sleep(std::chrono::nanoseconds duration) override;

  // What tests look at.
  Tile& tile(std::uint16_t id) { return tiles_.at(id); }
  std::span<const std::uint16_t> loaded_tiles() const { return loaded_; }
  bool wedged() const { return wedged_; }
  std::uint64_t completed_syncs() const { return syncs_; }

 private:
  enum class Stage : std::uint8_t { idle, streaming, sentinel_taken, starting, running };

  void reset();
  // EPROTO for a request out of the documented order, when strict: the bring-up requests of the
  // open and the reset hand-shake one after another, host buffers only once the card is up.
  std::optional<std::error_code> check_order(std::uint32_t request);
  void write_hsp(std::uint32_t offset, std::uint32_t value);
  // Lowers a mark unless the card keeps it (wedged, or the register is stuck).
  void take_mark(std::uint32_t offset);
  void take_loader_mark();
  // Takes a raised mark on 0x3030 for the tiles' host phases once no tile is held short of its
  // next phase (host/host_exchange_engine.hpp).
  void take_host_mark_when_ready();
  void start_loaded_tiles();
  // Runs every runnable loaded tile, and every synchronisation they all reach, until nothing moves.
  void run_tiles();
  bool complete_sync();
  void note_fault(std::uint16_t id);
  // Faults a tile waiting at a synchronisation the others do not reach alike.
  void disagree(std::uint16_t id, std::string detail);

  CardOptions options_;
  std::uint64_t clock_ns_ = 0;
  bool wedged_ = false;
  std::vector<std::uint32_t> registers_;
  SyncMarks marks_;
  Autoloader autoloader_;
  HostBuffers buffers_;
  std::vector<Tile> tiles_;
  std::vector<std::uint16_t> loaded_;
  Stage stage_ = Stage::idle;
  std::uint32_t batch_ = 0;
  std::uint64_t syncs_ = 0;
  std::uint32_t exchange_phases_ = 0;  // run on the fabric since the tiles started
  static constexpr std::uint32_t logged_fault_limit = 16;
  std::uint32_t logged_faults_ = 0;
  std::uint32_t bring_up_step_ = 0;  // bring-up requests taken so far, in order
};

// The factory the driver's "sim:<options>" paths open.
std::unique_ptr<vez_driver::Backend> make_simulated_card(const CardOptions& options);

}  // namespace vez_sim
