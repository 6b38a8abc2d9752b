/*
 * Opens and attaches a card, runs its reset hand-shake, and provides checked register access, host
 * buffer attachment and polling waits, all through one backend. Opening chooses a simulated or a
 * Linux backend from the path and then sends the attach requests; the reset hand-shake is a
 * separate call. Requests whose failure is reported share one wrapper that names the operation,
 * and computed offsets share one range check. The waits take both time and sleep from the backend,
 * so they also work on a virtual clock.
 */
#include "vez_driver/device.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstring>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_driver/linux_backend.hpp"
#include "vez_driver/registers.hpp"
#include "vez_driver/requests.hpp"
#include "vez_driver/simulated_card.hpp"

namespace vez_driver {

namespace {
constexpr std::string_view target = "vez_driver";

std::uint64_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

std::string hex_register(std::uint32_t register_) { return vez_base::format("0x{:x}", register_); }
}  // namespace

// pthread_sigmask returns its error number and does not set errno, so the result itself becomes
// the error code. SIGKILL and SIGSTOP cannot be blocked, and the system leaves them out without an
// error. Threads started later by this one inherit the mask.
std::expected<void, DriverError> block_device_interrupt_signals() {
  sigset_t all;
  sigfillset(&all);
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
    return std::unexpected(
        DriverError::io("block device interrupt signals", std::error_code(error, std::system_category())));
  }
  return {};
}

std::expected<Device, DriverError> Device::open(std::string_view path) {
  vez_base::log::info(target, "opening VEZ device", {{"path", path}});
  // The operating system ends a path at its first NUL, so a longer string would name a different
  // file than the one logged. It is refused before a backend is chosen.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  std::unique_ptr<Backend> backend;
  if (auto options = simulated_card_options(path)) {
    auto card = open_simulated_card(*options);
    if (!card) return std::unexpected(std::move(card.error()));
    backend = std::move(*card);
  } else {
    auto node = LinuxBackend::open(path);
    if (!node) return std::unexpected(std::move(node.error()));
    backend = std::move(*node);
  }
  return attach(std::move(backend), path);
}

std::expected<Device, DriverError> Device::attach(std::unique_ptr<Backend> backend, std::string_view path) {
  Device device(std::move(backend));
  // `device` already owns the backend here, so an early return destroys both. The VEZ ID is set
  // only once the attach has succeeded.
  if (auto ok = device.request(request::attach_vez, 0, "attach VEZ"); !ok) return std::unexpected(ok.error());
  if (auto ok = device.request(request::set_vez_id, 0, "set VEZ ID"); !ok) return std::unexpected(ok.error());
  vez_base::log::info(target, "VEZ device attached", {{"path", vez_base::lossy_utf8(path)}});
  return device;
}

std::expected<void, DriverError> Device::request(std::uint32_t code, std::uint64_t argument,
                                                 std::string_view operation) const {
  // An error code converts to true only when it is nonzero, so success falls through.
  if (auto error = backend_->ioctl(code, argument)) {
    return std::unexpected(DriverError::io(std::string(operation), error));
  }
  return {};
}

// Monitoring is stopped before the mailbox transaction and started again only once the reply has
// been accepted. The first failure ends the sequence, and the steps already done are not rolled
// back.
std::expected<void, DriverError> Device::initialize() const {
  vez_base::log::info(target, "initializing VEZ device");
  if (auto ok = request(request::stop_monitoring, 0, "stop monitoring"); !ok) return ok;
  std::array<std::uint32_t, mailbox_words> request_words{icu_reset_request, 0, 0, 0, 0};
  std::array<std::uint32_t, mailbox_words> response_words{};
  // The mailbox record holds the addresses of the two word arrays, so all three must stay alive
  // until the request returns; as locals of this function they do.
  MailboxRecord mailbox{address_of(request_words.data()), address_of(response_words.data())};
  if (auto ok = request(request::icu_mailbox, address_of(&mailbox), "ICU mailbox transaction"); !ok) return ok;
  // Only the upper half of the first reply word is the tag: 0x00120034 would carry tag 0x12. The
  // lower half and the other words are not examined.
  if ((response_words[0] >> 16) != icu_reset_response_tag) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }
  if (auto ok = request(request::start_monitoring, 0, "start monitoring"); !ok) return ok;
  if (auto ok = request(request::accumulate_errors, 0, "accumulate errors"); !ok) return ok;
  if (auto ok = request(request::notify_reset, 0, "notify reset"); !ok) return ok;
  // This request takes the address of the ID, unlike the one that sets the VEZ ID during attach,
  // which passes its 0 directly as the argument.
  const std::uint32_t secondary_id = 0;
  if (auto ok = request(request::set_secondary_vez_id, address_of(&secondary_id), "set secondary VEZ ID"); !ok) {
    return ok;
  }
  vez_base::log::info(target, "VEZ device initialized");
  return {};
}

namespace {
std::expected<void, DriverError> check_offset(std::uint32_t offset) {
  // 0x7FFFC is the last offset to pass; 0x7FFFE fails on alignment and 0x80000 on range. The
  // replay of a captured configuration relies on this check for its record offsets.
  if (offset % 4 != 0 || offset > last_register_offset) {
    return std::unexpected(DriverError::invalid(vez_base::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}
}  // namespace

std::expected<std::uint32_t, DriverError> Device::read_config(std::uint32_t offset) const {
  if (auto ok = check_offset(offset); !ok) return std::unexpected(ok.error());
  return backend_->read32(offset);
}

std::expected<void, DriverError> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  if (auto ok = check_offset(offset); !ok) return ok;
  backend_->write32(offset, value);
  return {};
}

void Device::write_and_flush(std::uint32_t offset, std::uint32_t value) const {
  backend_->write32(offset, value);
  (void)backend_->read32(offset);
}

std::expected<void, DriverError> Device::attach_buffer(std::uint32_t id, const void* address,
                                                       std::size_t length) const {
  // The record stores the length in 32 bits, so this test must come before the cast: a length of
  // 0x100000000 would otherwise turn into 0.
  if (length > 0xFFFFFFFFu) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (length == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  HostBufferRecord record{id, static_cast<std::uint32_t>(length), address_of(address)};
  return request(request::attach_host_buffer, address_of(&record), "attach host buffer");
}

// Calls the backend directly, because with the result dropped there is no error to word.
void Device::detach_buffer(std::uint32_t id) const { (void)backend_->ioctl(request::detach_host_buffer, id); }

// One store with no read back and no fence of its own, so a caller that has prepared host memory
// for the card fences before calling.
std::expected<void, DriverError> Device::set_mark(std::uint32_t mark) const {
  if (mark >= reg::hsp_mark_limit) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  backend_->write32(reg::hsp_first, mark);
  return {};
}

// The mark is checked before the register, so when both are wrong the error speaks of the mark.
// Nothing is stored unless both pass.
std::expected<void, DriverError> Device::write_sync_mark(std::uint32_t register_, std::uint32_t mark) const {
  if (mark >= reg::hsp_mark_limit) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (register_ != reg::hsp_first && register_ != reg::hsp_second) {
    return std::unexpected(DriverError::invalid(
        vez_base::format("0x{:x} is not an HSP synchronization control register", register_)));
  }
  backend_->write32(register_, mark);
  return {};
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t register_, std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout) const {
  // The callback does nothing and reports success, so only the mark, a read error or the deadline
  // can end the wait.
  return wait_mark_with(register_, expected, timeout, [](const Device&) -> std::expected<void, DriverError> {
    return {};
  });
}

// An empty `poll` is allowed and skipped. An `expected` above 0xFFFF can never match, since only
// the low 16 bits of the register are compared, and such a wait runs to its timeout.
std::expected<void, DriverError> Device::wait_mark_with(std::uint32_t register_, std::uint32_t expected,
                                                        std::chrono::nanoseconds timeout,
                                                        const PollCallback& poll) const {
  vez_base::log::trace(
      target, "waiting for HSP mark",
      {{"register", hex_register(register_)},
       {"expected", expected},
       {"timeout_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())}});
  // Fixed once, so the time spent inside `poll` counts against the timeout too.
  const auto deadline = backend_->now() + timeout;
  while (true) {
    // Reading comes before the clock is checked, so even a zero timeout looks at the register
    // once. The checked read also makes a bad register offset fail on the first pass instead of
    // running out the time.
    auto value = read_config(register_);
    if (!value) return std::unexpected(std::move(value.error()));
    const std::uint32_t observed = *value & 0xFFFF;
    if (observed == expected) {
      vez_base::log::trace(target, "observed HSP mark", {{"register", hex_register(register_)}, {"observed", observed}});
      return {};
    }
    if (poll) {
      if (auto ok = poll(*this); !ok) return ok;
    }
    // The deadline is tested only between passes, so a wait can overrun by a sleep. With 100 µs
    // sleeps, a 250 µs timeout and instant accesses, the reads fall at 0, 100, 200 and 300 µs, and
    // the last one ends in the timeout.
    if (backend_->now() >= deadline) {
      return std::unexpected(DriverError::timeout(
          vez_base::format("HSP register 0x{:x}: expected {}, observed {}", register_, expected, observed)));
    }
    backend_->sleep(wait_pass_sleep);
  }
}

std::expected<void, DriverError> Device::wait_autoloader() const {
  const auto deadline = backend_->now() + std::chrono::seconds(2);
  // The busy bit is read before the clock, so an idle autoloader returns without sleeping, and one
  // that finishes during the last sleep still counts as success.
  while (backend_->read32(reg::autoloader_control) & reg::autoloader_busy) {
    if (backend_->now() >= deadline) return std::unexpected(DriverError::timeout("hardware autoloader"));
    backend_->sleep(wait_pass_sleep);
  }
  return {};
}

}  // namespace vez_driver
