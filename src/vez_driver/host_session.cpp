/*
 * Runs host calls against the card through pages in one pinned arena. Creating a session lays out
 * and maps the arena, start shakes hands with the card and attaches the pages, and an invocation
 * writes the command word and moves input and output batches phase by phase. In each phase the
 * host raises a mark to 1 and waits until it reads 0, and it touches the arena between those
 * waits. The output captured so far stays in the session until collect fetches the rest.
 */
#include "vez_driver/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_base/zeroed_bytes.hpp"
#include "vez_base/worker_pool.hpp"
#include "vez_driver/little_endian.hpp"
#include "vez_driver/registers.hpp"
#include "vez_driver/requests.hpp"
#include "vez_package/card_limits.hpp"

namespace vez_driver {

namespace {
constexpr std::string_view target = "vez_driver";

using vez_package::HostCall;
using vez_package::HostSlice;

// The buffer must reach the furthest slice end, gaps included: slices of 4 bytes at 0 and 8 need
// 12. No slices give 0, and an overflowing end saturates instead of wrapping round to a small
// size.
std::uint64_t slices_size(const std::vector<HostSlice>& slices) {
  std::uint64_t size = 0;
  for (const auto& slice : slices) {
    size = std::max(size, vez_base::saturating_add(slice.buffer_offset, slice.length));
  }
  return size;
}

// Where a slice lies in the arena. Validation keeps every slice inside its page; a host exchange
// that skipped it must still not reach outside the arena.
std::expected<std::uint64_t, DriverError> slice_offset(const HostPageRange& page, const HostSlice& slice) {
  // Subtracting avoids a sum that could overflow. In a page of 16 bytes, a slice of 8 at offset 12
  // fails because 8 exceeds the 4 bytes left.
  if (slice.page_offset > page.length || slice.length > page.length - slice.page_offset) {
    return std::unexpected(DriverError::invalid("host slice outside its page"));
  }
  return page.offset + slice.page_offset;
}

// Where a slice lies in the arena, its page looked up by id.
std::expected<std::uint64_t, DriverError> arena_offset(const HostPageMap& pages, const HostSlice& slice,
                                                       std::string_view missing) {
  auto page = pages.find(slice.page);
  if (page == pages.end()) return std::unexpected(DriverError::invalid(std::string(missing)));
  return slice_offset(page->second, slice);
}

// One slice's bytes on their way between the arena and the caller's buffer.
struct SliceCopy {
  std::uint8_t* to;
  const std::uint8_t* from;
  std::size_t bytes;
};

// After sorting by start, comparing neighbours is enough: if each range begins at or after the end
// of the one before, no two can overlap. Ranges 0-8 and 8-12 are apart, 0-8 and 4-6 are not.
// Copies of no bytes write nothing and are left out.
bool writes_apart(std::span<const SliceCopy> copies) {
  std::vector<std::pair<const std::uint8_t*, const std::uint8_t*>> writes;
  writes.reserve(copies.size());
  for (const SliceCopy& c : copies) {
    if (c.bytes > 0) writes.emplace_back(c.to, c.to + c.bytes);
  }
  std::ranges::sort(writes);
  for (std::size_t k = 1; k < writes.size(); ++k) {
    if (writes[k].first < writes[k - 1].second) return false;
  }
  return true;
}

// The copies of one batch, in slice order. A large batch runs on the workers when no two of its
// slices write a byte in common, as every order then ends as slice order does.
void copy_batch(std::span<const SliceCopy> copies) {
  constexpr std::size_t bytes_per_worker = std::size_t{1} << 20;
  std::size_t bytes = 0;
  for (const SliceCopy& c : copies) bytes += c.bytes;
  // Asks for one worker per full MiB and caps the number at the copies, as a single copy is not
  // split: three copies of 8 MiB in total use at most three workers.
  const std::size_t workers = std::min(vez_base::worker_count(bytes / bytes_per_worker), copies.size());
  if (workers > 1 && writes_apart(copies)) {
    vez_base::WorkerPool::shared().run(copies.size(), workers, [&](std::size_t, std::size_t i) {
      std::memcpy(copies[i].to, copies[i].from, copies[i].bytes);
    });
    return;
  }
  for (const SliceCopy& c : copies) std::memcpy(c.to, c.from, c.bytes);
}

// The phase counts the host exchange plan gives a call: 2 · (I + O) − 1 when anything moves,
// 2 · I for a call without outputs, 0 when nothing moves. Any other count would name batches
// that do not exist, or leave batches unmoved.
bool phases_fit_batches(std::uint64_t phases, std::uint64_t inputs, std::uint64_t outputs) {
  if (inputs + outputs == 0) return phases == 0;
  return phases == 2 * (inputs + outputs) - 1 || (outputs == 0 && phases == 2 * inputs);
}

// A zeroed output buffer for `call`. Validation keeps every output within what the card's tile
// memory can give back; a host exchange that skipped it must still not ask for more.
std::expected<PendingOutput, DriverError> pending_output(const HostCall& call) {
  const std::uint64_t size = slices_size(call.outputs);
  if (size > vez_package::card_tile_memory_bytes) {
    return std::unexpected(DriverError::invalid(
        vez_base::format("host call {} output of {} bytes is larger than the card's tile memory", call.name, size)));
  }
  return PendingOutput{call, vez_base::zeroed_bytes(static_cast<std::size_t>(size)), 0};
}

// Ends may repeat, which makes an empty batch, but must not fall or pass the slice count: for five
// slices 2, 2, 5 fits and 3, 2 does not. The batch loops index slices by these ends without a
// further check.
bool batch_ends_fit(std::span<const std::uint32_t> ends, std::size_t slices) {
  std::uint32_t previous = 0;
  for (const std::uint32_t end : ends) {
    if (end < previous || end > slices) return false;
    previous = end;
  }
  return true;
}
}  // namespace

// Turns ends into half-open ranges, so ends 2 and 5 give (0, 2) and (2, 5). The ends have to be
// checked for order first.
std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(std::span<const std::uint32_t> ends) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t begin = 0;
  for (const std::uint32_t end : ends) {
    ranges.emplace_back(begin, end);
    begin = end;
  }
  return ranges;
}

std::uint64_t host_call_input_size(const HostCall& call) { return slices_size(call.inputs); }
std::uint64_t host_call_output_size(const HostCall& call) { return slices_size(call.outputs); }

// Copies one output slice from the arena and counts it. The pending bytes must already be sized
// for the whole call, and slices have to come in order, because the count doubles as the index of
// the next one. A slice without a valid place changes neither.
std::expected<void, DriverError> capture_output_slice(std::span<const std::uint8_t> arena, const HostPageMap& pages,
                                                      const HostSlice& slice, PendingOutput& pending) {
  auto offset = arena_offset(pages, slice, "missing output page");
  if (!offset) return std::unexpected(std::move(offset.error()));
  full_memory_fence();
  std::memcpy(pending.bytes.data() + slice.buffer_offset, arena.data() + *offset, slice.length);
  ++pending.captured;
  return {};
}

std::expected<HostSession, DriverError> HostSession::new_(const Device& device, vez_package::HostExchange exchange) {
  const long system_page = ::sysconf(_SC_PAGESIZE);
  // The mask used for rounding below works just for a power of two.
  if (system_page <= 0 || (system_page & (system_page - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto page_size = static_cast<std::uint64_t>(system_page);
  HostPageMap pages;
  std::uint64_t end = 0;
  for (const auto& page : exchange.pages) {
    // Rounds the start up to a system page, with both additions checked for overflow. With pages
    // of 4096 bytes and an end of 5000, 5000 + 4095 = 9095 is masked down to 8192, and a page of
    // 100 bytes then ends at 8292.
    auto offset = vez_base::checked_add(end, page_size - 1);
    auto page_end = offset ? vez_base::checked_add(*offset & ~(page_size - 1), page.size) : std::nullopt;
    if (!page_end) return std::unexpected(DriverError::invalid("host page arena is too large"));
    // If an id appears twice, the later range replaces the earlier one.
    pages.insert_or_assign(page.id, HostPageRange{*offset & ~(page_size - 1), page.size});
    end = *page_end;
  }
  // Validation bounds the pages at the smallest system page; a larger one lays them out wider,
  // and nothing is mapped for an arena the card could not use.
  if (end > vez_package::host_exchange_bytes_limit || end > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(DriverError::invalid("host page arena is too large"));
  }
  // An exchange without page bytes still maps one byte, because a mapping of length zero fails.
  auto arena = HostBuffer::allocate(end == 0 ? 1 : static_cast<std::size_t>(end));
  if (!arena) return std::unexpected(std::move(arena.error()));
  return HostSession(device, std::move(exchange), std::move(pages), std::move(*arena));
}

// The body runs before the members are destroyed, so the pages are detached while the arena is
// still mapped.
HostSession::~HostSession() { detach_attached(); }

// Goes backwards through the attached ids and then forgets them, so a repeated call does nothing.
void HostSession::detach_attached() {
  for (auto id = attached_.rbegin(); id != attached_.rend(); ++id) device_->detach_buffer(*id);
  attached_.clear();
}

// Uses two marks in turn. The host raises the first and waits for the second to read 0 before it
// attaches the pages, then raises the second and waits for 0 again. A failing step ends the start
// with its error, and pages attached by then are released by the destructor at the latest.
std::expected<void, DriverError> HostSession::start() {
  vez_base::log::info(target, "starting host exchange session", {{"startup_mark", exchange_.startup_mark}});
  device_->write_register(reg::host_buffer_setup, reg::host_buffer_setup_value);
  device_->write_and_flush(reg::hsp_first, 1);
  if (auto ok = device_->wait_mark(reg::hsp_second, 0, hsp_wait_timeout); !ok) return ok;
  if (auto ok = attach(); !ok) return ok;
  device_->write_and_flush(reg::hsp_second, 1);
  if (auto ok = device_->wait_mark(reg::hsp_second, 0, hsp_wait_timeout); !ok) return ok;
  vez_base::log::info(target, "host exchange session started");
  return {};
}

std::expected<void, DriverError> HostSession::attach() {
  vez_base::log::info(target, "attaching host exchange pages", {{"pages", exchange_.attach.size()}});
  // Clears whatever attachments the card still holds before the ids are attached anew.
  if (auto ok = device_->request(request::detach_all_host_buffers, 0, "detach all host buffers"); !ok) return ok;
  for (const std::uint32_t id : exchange_.attach) {
    auto page = pages_.find(id);
    if (page == pages_.end()) return std::unexpected(DriverError::invalid(vez_base::format("missing host page {}", id)));
    device_->write_register(reg::host_buffer_setup, reg::host_buffer_setup_value);
    auto ok = device_->attach_buffer(id, arena_.data() + page->second.offset, page->second.length);
    if (!ok) {
      // Takes back the pages attached so far. The list is then shorter than the exchange asks for,
      // so an invocation refuses to run.
      detach_attached();
      return ok;
    }
    // Recorded after success, so detaching covers just the pages that the card accepted.
    attached_.push_back(id);
  }
  return {};
}

// Hands the turn to the card by raising the mark; the wait for 0 that follows an acknowledgement
// is the card's answer.
void HostSession::acknowledge_device() const { device_->write_and_flush(reg::hsp_second, 1); }

std::expected<void, DriverError> HostSession::write_command(const HostCall& call) {
  auto page = pages_.find(exchange_.command_page);
  if (page == pages_.end()) return std::unexpected(DriverError::invalid("missing command page"));
  // Describes the four command bytes as a slice so that they get the same bounds check as data;
  // its buffer offset plays no part.
  HostSlice word{exchange_.command_page, exchange_.command_offset, 0, 4};
  auto offset = slice_offset(page->second, word);
  if (!offset) return std::unexpected(std::move(offset.error()));
  store_le32(arena_.data() + *offset, call.command);
  // The command must be visible before the mark is raised for the first phase.
  full_memory_fence();
  return {};
}

std::expected<HostCall, DriverError> HostSession::invoke_streaming_deferred(std::string_view name,
                                                                            std::span<const std::uint8_t> input) {
  return invoke_streaming_deferred_with_poll(name, input, PollCallback{});
}

// Checks the whole call before it changes any state, then steps through the phases. It returns the
// call description, which the caller hands to collect to get the output.
std::expected<HostCall, DriverError> HostSession::invoke_streaming_deferred_with_poll(
    std::string_view name, std::span<const std::uint8_t> input, const PollCallback& poll) {
  if (attached_.size() != exchange_.attach.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  const HostCall* found = nullptr;
  for (const auto& call : exchange_.calls) {
    if (call.name == name) {
      found = &call;
      break;
    }
  }
  if (!found) return std::unexpected(DriverError::invalid(vez_base::format("unknown host call {}", name)));
  const HostCall call = *found;
  const std::uint64_t input_size = host_call_input_size(call);
  if (input.size() != input_size) {
    return std::unexpected(DriverError::invalid(vez_base::format("{} expects {} bytes", call.name, input_size)));
  }
  // Must precede building the ranges, as the loops below use them to index the slices.
  if (!batch_ends_fit(call.input_batch_ends, call.inputs.size()) ||
      !batch_ends_fit(call.output_batch_ends, call.outputs.size())) {
    return std::unexpected(DriverError::invalid(vez_base::format("host call {} has malformed batch ends", call.name)));
  }
  const auto inputs = host_batch_ranges(call.input_batch_ends);
  const auto outputs = host_batch_ranges(call.output_batch_ends);
  if (!phases_fit_batches(call.phases, inputs.size(), outputs.size())) {
    return std::unexpected(DriverError::invalid(vez_base::format(
        "host call {} has {} phases for {} input and {} output batches", call.name, call.phases, inputs.size(),
        outputs.size())));
  }

  auto pending = pending_output(call);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Replaces the output of an earlier call that was not collected.
  pending_ = std::move(*pending);
  if (auto ok = write_command(call); !ok) return std::unexpected(std::move(ok.error()));
  vez_base::log::info(target, "invoking streaming host exchange call",
                      {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});

  // Even phases move data and odd ones just pass the mark. With two input and two output batches,
  // phases 0 and 2 copy the inputs, phase 4 copies nothing, and phase 6 copies the first output
  // batch. The last output batch is left in the arena for collect.
  for (std::uint32_t k = 0; k < call.phases; ++k) {
    // The arena may be touched once the card has lowered the mark. An error from this wait or its
    // poll is passed on as it is.
    if (auto ok = device_->wait_mark_with(reg::hsp_second, 0, hsp_wait_timeout, poll); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (k % 2 == 0) {
      const std::size_t s = k / 2;
      // The slices before one that does not fit its page are still copied, as one at a time would.
      std::expected<std::uint64_t, DriverError> fits = 0;
      std::vector<SliceCopy> copies;
      if (s < inputs.size()) {
        for (std::size_t i = inputs[s].first; i < inputs[s].second && fits; ++i) {
          const HostSlice& slice = call.inputs[i];
          fits = arena_offset(pages_, slice, "missing input page");
          // The source stays inside the input, whose size was checked against the furthest slice
          // end.
          if (fits) copies.push_back({arena_.data() + *fits, input.data() + slice.buffer_offset, slice.length});
        }
        copy_batch(copies);
      } else if (s > inputs.size()) {
        const auto& batch = outputs[s - inputs.size() - 1];
        for (std::size_t i = batch.first; i < batch.second && fits; ++i) {
          const HostSlice& slice = call.outputs[i];
          fits = arena_offset(pages_, slice, "missing output page");
          if (fits) copies.push_back({pending_->bytes.data() + slice.buffer_offset, arena_.data() + *fits, slice.length});
        }
        // Makes the card's stores visible before the arena is read.
        full_memory_fence();
        copy_batch(copies);
        // Lets collect continue with the first slice not copied here.
        pending_->captured += copies.size();
      }
      // Returns before the acknowledgement, so the card is not told to go on after an incomplete
      // batch.
      if (!fits) return std::unexpected(std::move(fits.error()));
      full_memory_fence();
    }
    acknowledge_device();
    if (auto ok = device_->wait_mark_with(reg::hsp_second, 0, hsp_wait_timeout, poll); !ok) {
      // Whatever ended the wait, a poll error included, becomes a timeout that names the phase and
      // carries the original text.
      return std::unexpected(DriverError::timeout(
          vez_base::format("host call {} phase {}/{}: {}", call.name, k, call.phases, ok.error())));
    }
  }
  return call;
}

// Finishes the output of a call. After an invocation it adds the slices that the phases left in
// the arena; without matching pending output it copies all of them from the arena as it now
// stands.
std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(const HostCall& call) {
  // A pending output of another call stays for that call.
  if (pending_ && pending_->call == call) {
    PendingOutput pending = std::move(*pending_);
    // Cleared before the remaining copies, so a failure below uses up the pending output as well.
    pending_.reset();
    for (std::size_t i = pending.captured; i < call.outputs.size(); ++i) {
      if (auto ok = capture_output_slice(arena_.bytes(), pages_, call.outputs[i], pending); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    return std::move(pending.bytes);
  }
  auto fresh = pending_output(call);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  full_memory_fence();
  for (const auto& slice : call.outputs) {
    if (auto ok = capture_output_slice(arena_.bytes(), pages_, slice, *fresh); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return std::move(fresh->bytes);
}

}  // namespace vez_driver
