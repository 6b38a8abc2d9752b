// A scriptable card for tests: a register file, scripted read values, scripted ioctl answers,
// hooks for card-side behaviour, a virtual clock, and a record of every access in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <system_error>
#include <vector>

#include "vez_driver/backend.hpp"

namespace vez_driver::testing {

struct Access {
  enum class Kind : std::uint8_t { read, write, ioctl, sleep };
  Kind kind;
  std::uint32_t offset = 0;  // register offset, or the ioctl request
  std::uint64_t value = 0;   // value read or written, the ioctl argument, or the sleep in ns
  friend bool operator==(const Access&, const Access&) = default;
};

inline Access read_of(std::uint32_t offset, std::uint32_t value) { return {Access::Kind::read, offset, value}; }
inline Access write_of(std::uint32_t offset, std::uint32_t value) { return {Access::Kind::write, offset, value}; }
inline Access ioctl_of(std::uint32_t request, std::uint64_t argument) {
  return {Access::Kind::ioctl, request, argument};
}

class RecordingBackend : public Backend {
 public:
  // Register values: a write stores, a read returns the stored value (0 when never written)
  // unless a scripted value is queued for that offset.
  std::map<std::uint32_t, std::uint32_t> registers;
  // Queued read values per offset, taken one per read; the last one stays for later reads.
  std::map<std::uint32_t, std::deque<std::uint32_t>> scripted_reads;
  // Queued ioctl answers per request, taken one per call; none queued means success.
  std::map<std::uint32_t, std::deque<std::error_code>> scripted_ioctls;
  // Card-side behaviour: after a store is recorded; when a request succeeds (it may write the
  // records its argument points at).
  std::function<void(RecordingBackend&, std::uint32_t offset, std::uint32_t value)> on_write;
  std::function<void(RecordingBackend&, std::uint32_t request, std::uint64_t argument)> on_ioctl;

  // The virtual clock: every access takes `access_time`; a sleep takes its duration.
  std::chrono::nanoseconds clock{0};
  std::chrono::nanoseconds access_time{std::chrono::microseconds(1)};

  std::vector<Access> log;

  void script(std::uint32_t offset, std::initializer_list<std::uint32_t> values) {
    auto& queue = scripted_reads[offset];
    queue.insert(queue.end(), values.begin(), values.end());
  }
  void fail_ioctl(std::uint32_t request, int error) {
    scripted_ioctls[request].push_back(std::error_code(error, std::system_category()));
  }

  std::uint32_t read32(std::uint32_t offset) override {
    clock += access_time;
    std::uint32_t value;
    auto scripted = scripted_reads.find(offset);
    if (scripted != scripted_reads.end() && !scripted->second.empty()) {
      value = scripted->second.front();
      if (scripted->second.size() > 1) scripted->second.pop_front();
    } else {
      auto found = registers.find(offset);
      value = found == registers.end() ? 0 : found->second;
    }
    log.push_back(read_of(offset, value));
    return value;
  }

  void write32(std::uint32_t offset, std::uint32_t value) override {
    clock += access_time;
    log.push_back(write_of(offset, value));
    registers[offset] = value;
    if (on_write) on_write(*this, offset, value);
  }

  std::error_code ioctl(std::uint32_t request, std::uint64_t argument) override {
    clock += access_time;
    log.push_back(ioctl_of(request, argument));
    auto scripted = scripted_ioctls.find(request);
    if (scripted != scripted_ioctls.end() && !scripted->second.empty()) {
      auto answer = scripted->second.front();
      scripted->second.pop_front();
      if (answer) return answer;
    }
    if (on_ioctl) on_ioctl(*this, request, argument);
    return {};
  }

  std::chrono::nanoseconds now() override { return clock; }
  void sleep(std::chrono::nanoseconds duration) override {
    log.push_back({Access::Kind::sleep, 0, static_cast<std::uint64_t>(duration.count())});
    clock += duration;
  }

  // The stores, requests or reads of the log, in order.
  std::vector<Access> of_kind(Access::Kind kind) const {
    std::vector<Access> out;
    for (const auto& access : log) {
      if (access.kind == kind) out.push_back(access);
    }
    return out;
  }
  std::vector<Access> writes() const { return of_kind(Access::Kind::write); }
  std::vector<Access> ioctls() const { return of_kind(Access::Kind::ioctl); }
  std::size_t count(Access::Kind kind, std::uint32_t offset) const {
    std::size_t n = 0;
    for (const auto& access : log) n += access.kind == kind && access.offset == offset;
    return n;
  }
};

// Card-side answers enough for the driver's hand-shakes to succeed: the ICU mailbox answers the
// reset request, the autoloader finishes at once, and a mark written to an HSP register is taken
// back to 0 at once.
inline void answer_like_a_card(RecordingBackend& card) {
  card.on_ioctl = [](RecordingBackend&, std::uint32_t request, std::uint64_t argument) {
    if (request == 0xC008ED1F) {
      const auto* record = reinterpret_cast<const std::uint64_t*>(argument);
      *reinterpret_cast<std::uint32_t*>(record[1]) = 0x40780000;
    }
  };
  card.on_write = [](RecordingBackend& self, std::uint32_t offset, std::uint32_t value) {
    if ((offset == 0x302C || offset == 0x3030) && value != 0) self.registers[offset] = 0;
    if (offset == 0x2068) self.registers[offset] = value & ~0x100u;
  };
}

}  // namespace vez_driver::testing
