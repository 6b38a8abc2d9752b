// One open card.
//
// A `Device` owns its backend (the register window and the descriptor of a device node, or a
// simulated card) and releases it when dropped. Loaders, host sessions and the tile debug
// operations borrow it. Everything runs on the calling thread; the device keeps no state of its
// own beyond the backend: the rest lives in the card's registers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vez_driver/backend.hpp"
#include "vez_driver/driver_error.hpp"
#include "vez_driver/tile_state.hpp"

namespace vez_driver {

class Device;

// Runs once in every polling pass of a wait in which the mark has not been seen, after that
// pass's read and before its deadline check. Its error ends the wait and is returned unchanged.
using PollCallback = std::function<std::expected<void, DriverError>(const Device&)>;

// The waits of the loader and the host session.
inline constexpr std::chrono::seconds hsp_wait_timeout{10};
inline constexpr std::chrono::microseconds wait_pass_sleep{100};

// Blocks every signal for the calling thread.
std::expected<void, DriverError> block_device_interrupt_signals();

class Device {
 public:
  // Opens the node at `path` (or the simulated card for "sim:..."), maps its register window and
  // attaches to the card.
  static std::expected<Device, DriverError> open(std::string_view path);
  // The attach of `open` on a backend that is already open: "attach VEZ", then "set VEZ ID".
  // A failure drops the backend.
  static std::expected<Device, DriverError> attach(std::unique_ptr<Backend> backend, std::string_view path);

  // Takes the backend as it is, issuing nothing.
  explicit Device(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;

  Backend& backend() const { return *backend_; }

  // The reset hand-shake.
  std::expected<void, DriverError> initialize() const;

  // Registers at computed offsets: a multiple of 4 and at most 0x7FFFC.
  std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) const;
  std::expected<void, DriverError> write_config(std::uint32_t offset, std::uint32_t value) const;
  // Registers at fixed offsets, unchecked.
  std::uint32_t read_register(std::uint32_t offset) const { return backend_->read32(offset); }
  void write_register(std::uint32_t offset, std::uint32_t value) const { backend_->write32(offset, value); }
  // A store followed by a read back that flushes it to the card.
  void write_and_flush(std::uint32_t offset, std::uint32_t value) const;

  std::expected<void, DriverError> request(std::uint32_t code, std::uint64_t argument,
                                           std::string_view operation) const;

  // Makes host memory visible to the card under `id`.
  std::expected<void, DriverError> attach_buffer(std::uint32_t id, const void* address, std::size_t length) const;
  // Hides a host buffer again; the result is ignored.
  void detach_buffer(std::uint32_t id) const;

  // HSP marks.
  std::expected<void, DriverError> set_mark(std::uint32_t mark) const;
  std::expected<void, DriverError> write_sync_mark(std::uint32_t register_, std::uint32_t mark) const;
  std::expected<void, DriverError> wait_mark(std::uint32_t register_, std::uint32_t expected,
                                             std::chrono::nanoseconds timeout) const;
  std::expected<void, DriverError> wait_mark_with(std::uint32_t register_, std::uint32_t expected,
                                                  std::chrono::nanoseconds timeout, const PollCallback& poll) const;

  // Captured device configuration (a "VEZCFG1" file).
  std::expected<void, DriverError> replay_configuration(std::span<const std::uint8_t> image) const;

  // The hardware autoloader's busy bit, for at most 2 seconds.
  std::expected<void, DriverError> wait_autoloader() const;

  // Tile debug interface. Tiles are physical tile ids below 5120; contexts 0 to 6.
  std::expected<std::uint32_t, DriverError> tile_context_state(std::uint16_t tile, std::uint32_t ctx) const;
  std::expected<std::pair<std::uint32_t, std::uint32_t>, DriverError> tile_exchange_state(std::uint16_t tile) const;
  std::expected<TileExchangeReceiveError, DriverError> tile_exchange_receive_error(std::uint16_t tile) const;
  std::expected<void, DriverError> clear_tile_exception(std::uint16_t tile, std::uint32_t ctx) const;
  std::expected<void, DriverError> execute_tile_instruction(std::uint16_t tile, std::uint32_t ctx,
                                                            std::uint32_t instruction) const;
  std::expected<std::uint32_t, DriverError> read_tile_context_status(std::uint16_t tile, std::uint32_t ctx) const;
  std::expected<std::uint32_t, DriverError> read_tile_program_counter(std::uint16_t tile, std::uint32_t ctx) const;
  std::expected<std::uint32_t, DriverError> read_tile_m_register(std::uint16_t tile, std::uint32_t ctx,
                                                                 std::uint32_t index) const;
  std::expected<std::uint32_t, DriverError> read_tile_word(std::uint16_t tile, std::uint32_t address) const;
  std::expected<std::uint32_t, DriverError> read_tile_word_from_context(std::uint16_t tile, std::uint32_t ctx,
                                                                        std::uint32_t address,
                                                                        bool direct_if_idle) const;
  std::expected<std::uint32_t, DriverError> read_tile_word_in_context(std::uint16_t tile, std::uint32_t ctx,
                                                                      std::uint32_t address) const;
  std::expected<void, DriverError> write_tile_word_from_stopped_context(std::uint16_t tile, std::uint32_t ctx,
                                                                        std::uint32_t address,
                                                                        std::uint32_t value) const;
  std::expected<std::vector<std::uint32_t>, DriverError> read_tile_words_from_inactive_context(
      std::uint16_t tile, std::uint32_t ctx, std::uint32_t start, std::uint32_t count) const;
  std::expected<void, DriverError> restore_tile_m01(std::uint16_t tile, std::uint32_t ctx, std::uint32_t m0,
                                                    std::uint32_t m1) const;

 private:
  std::unique_ptr<Backend> backend_;
};

}  // namespace vez_driver
