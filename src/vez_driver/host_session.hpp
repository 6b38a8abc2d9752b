// Runs a loaded package's host calls over host exchange pages.
//
// The session lays the package's host pages out in one pinned arena and attaches them to the
// card; a call writes its command word into the command page and steps through its phases with
// the card over HSP register 0x3030, copying input batches into the pages and capturing output
// batches out of them into a pending output that `collect` hands back.
//
// Phase rule for a call with I input and O output batches: in an even phase k, with s = k / 2,
// s < I copies input batch s, s == I moves nothing, s > I captures output batch s − I − 1; odd
// phases move nothing. The last output batch is left to `collect`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vez_driver/device.hpp"
#include "vez_driver/host_buffer.hpp"
#include "vez_package/records.hpp"

namespace vez_driver {

struct HostPageRange {
  std::uint64_t offset = 0;  // in the arena, a multiple of the system page size
  std::uint64_t length = 0;
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

using HostPageMap = std::map<std::uint32_t, HostPageRange>;

// The output of the last call, as far as its phases have captured it.
struct PendingOutput {
  vez_package::HostCall call;  // the call it belongs to
  std::vector<std::uint8_t> bytes;
  std::size_t captured = 0;  // output slices captured so far, from the first
};

// Batch end list [e0, e1, ...] as index ranges [0, e0), [e0, e1), ...
std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(std::span<const std::uint32_t> ends);

// The bytes a call takes and gives: the largest buffer_offset + length over its slices.
std::uint64_t host_call_input_size(const vez_package::HostCall& call);
std::uint64_t host_call_output_size(const vez_package::HostCall& call);

std::expected<void, DriverError> capture_output_slice(std::span<const std::uint8_t> arena, const HostPageMap& pages,
                                                      const vez_package::HostSlice& slice, PendingOutput& pending);

class HostSession {
 public:
  static std::expected<HostSession, DriverError> new_(const Device& device, vez_package::HostExchange exchange);

  HostSession(HostSession&&) noexcept = default;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Detaches the attached pages in reverse order, then unmaps the arena.
  ~HostSession();

  // The start-up hand-shake with the loaded program, attaching the pages.
  std::expected<void, DriverError> start();

  std::expected<vez_package::HostCall, DriverError> invoke_streaming_deferred(std::string_view name,
                                                                              std::span<const std::uint8_t> input);
  std::expected<vez_package::HostCall, DriverError> invoke_streaming_deferred_with_poll(
      std::string_view name, std::span<const std::uint8_t> input, const PollCallback& poll);

  // The output bytes of `call`: its pending output completed, or, when the pending output is
  // absent or another call's, every output slice read from the arena.
  std::expected<std::vector<std::uint8_t>, DriverError> collect(const vez_package::HostCall& call);

  // The host's phase acknowledgement: 1 to 0x3030 and a read back.
  void acknowledge_device() const;

  const HostPageMap& pages() const { return pages_; }
  const std::vector<std::uint32_t>& attached() const { return attached_; }
  std::span<std::uint8_t> arena() const { return arena_.bytes(); }

 private:
  HostSession(const Device& device, vez_package::HostExchange exchange, HostPageMap pages, HostBuffer arena)
      : arena_(std::move(arena)), pages_(std::move(pages)), device_(&device), exchange_(std::move(exchange)) {}

  std::expected<void, DriverError> attach();
  std::expected<void, DriverError> write_command(const vez_package::HostCall& call);
  void detach_attached();

  HostBuffer arena_;
  HostPageMap pages_;
  const Device* device_;
  vez_package::HostExchange exchange_;
  std::vector<std::uint32_t> attached_;
  std::optional<PendingOutput> pending_;
};

}  // namespace vez_driver
