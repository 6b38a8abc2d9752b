#include <kj/exception.h>
#include <sys/mman.h>

#include <atomic>
#include <memory>
#include <optional>

#include <capnp/any.h>
#include <capnp/serialize.h>

#include "vez_base/background_release.hpp"
#include "vez_base/bounded_file.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_base/page_advice.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_package/card_limits.hpp"
#include "vez_package/application.capnp.h"
#include "vez_package/application.hpp"
#include "vez_package/field_codec.hpp"
#include "vez_package/message_io.hpp"

namespace vez_package {
namespace {

using detail::checked_text;
using detail::element_count;
using detail::read_text;
using detail::written_first;

constexpr std::string_view log_target = "vez_package";

template <class T>
using Result = std::expected<T, PackageError>;

// The reader's own refusals of the file, before any of it is decoded; the caller names the path.
PackageError file_error(const vez_base::FileReadError& error) {
  using Reason = vez_base::FileReadError::Reason;
  switch (error.reason) {
    case Reason::not_regular: return PackageError::invalid("package file is not a regular file");
    case Reason::too_large:
      return PackageError::invalid(
          vez_base::format("package file is larger than {} bytes, more than a card can hold", error.kind.max_bytes));
    case Reason::open:
    case Reason::read: break;
  }
  return PackageError::Io{error.code};
}

std::unexpected<PackageError> incompatible_header() {
  return std::unexpected(PackageError::invalid("incompatible package header"));
}

// The memory that decoded records may take. A list of zero-sized structs claims any number of
// elements for one tag word, and each element still becomes a full record here, so the reader's
// traversal limit alone lets a small file claim gigabytes. Every list is charged its records'
// size before it is allocated, against a few times the message's own size: a writer's message
// spends at least a word on every element and its texts, which keeps every package it makes
// below half of that.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t message_bytes)
      : message_bytes_(message_bytes), left_(4 * std::uint64_t{message_bytes} + 4096) {}
  // A share of `whole` for one of several readers decoding parts of the message side by side: it
  // is taken from the whole a piece at a time as it is spent, so that the readers seldom meet
  // there, and what is left of it goes back to the whole at the end.
  explicit DecodeBudget(DecodeBudget& whole) : message_bytes_(whole.message_bytes_), whole_(&whole), left_(0) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;
  ~DecodeBudget() {
    if (whole_ != nullptr) whole_->left_.fetch_add(left_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  Result<void> charge(std::string_view list, std::size_t count, std::size_t record_bytes) {
    const auto bytes = vez_base::checked_mul(std::uint64_t{count}, std::uint64_t{record_bytes});
    if (bytes && whole_ != nullptr) {
      const std::uint64_t left = left_.load(std::memory_order_relaxed);
      if (*bytes > left) {
        const std::uint64_t needed = *bytes - left;
        const std::uint64_t piece = std::max<std::uint64_t>(needed, share_piece_bytes);
        if (whole_->take(piece)) {
          left_.fetch_add(piece, std::memory_order_relaxed);
        } else if (whole_->take(needed)) {
          left_.fetch_add(needed, std::memory_order_relaxed);
        }
      }
    }
    if (!bytes || !take(*bytes)) {
      return std::unexpected(PackageError::invalid(vez_base::format(
          "{} list of {} elements is more than a {}-byte package can hold", list, count, message_bytes_)));
    }
    return {};
  }

 private:
  static constexpr std::uint64_t share_piece_bytes = std::uint64_t{1} << 20;

  // Takes `bytes` off what is left, or nothing when less is left.
  bool take(std::uint64_t bytes) {
    std::uint64_t left = left_.load(std::memory_order_relaxed);
    do {
      if (bytes > left) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }

  std::size_t message_bytes_;
  DecodeBudget* whole_ = nullptr;
  std::atomic<std::uint64_t> left_;
};

// Decodes every element of a struct list in order; the first failure ends the list.
template <class T, class List, class Decode>
Result<std::vector<T>> read_list(DecodeBudget& budget, std::string_view name, List list, Decode decode) {
  if (auto charged = budget.charge(name, list.size(), sizeof(T)); !charged) return std::unexpected(charged.error());
  std::vector<T> out;
  out.reserve(list.size());
  for (auto item : list) {
    VEZ_PACKAGE_TRY(value, decode(item));
    out.push_back(std::move(*value));
  }
  return out;
}

Result<std::vector<std::uint32_t>> read_words(DecodeBudget& budget, std::string_view name,
                                              capnp::List<std::uint32_t>::Reader list) {
  if (auto charged = budget.charge(name, list.size(), sizeof(std::uint32_t)); !charged) {
    return std::unexpected(charged.error());
  }
  std::vector<std::uint32_t> words;
  words.reserve(list.size());
  for (auto word : list) words.push_back(word);
  return words;
}

// The bulk of a package is its segments' data, copied out of the message once every tile is
// decoded, tiles side by side; until then a segment's data is where it lies in the message.
using SegmentData = std::vector<capnp::Data::Reader>;  // in tile order, then segment order

// Packages with less segment data than this copy it on the calling thread.
constexpr std::size_t parallel_copy_bytes = std::size_t{8} << 20;

Result<Segment> read_segment(schema::Segment::Reader in, SegmentData& data) {
  Segment segment;
  segment.address = in.getAddress();
  segment.memory_size = in.getMemorySize();
  data.push_back(in.getData());
  segment.flags = in.getFlags();
  return segment;
}

Result<TileImage> read_tile(DecodeBudget& budget, schema::TileImage::Reader in, SegmentData& data) {
  TileImage tile;
  tile.physical_tile = in.getPhysicalTile();
  tile.entry_address = in.getEntryAddress();
  tile.reserved = in.getReserved();
  tile.completion_address = in.getCompletionAddress();
  VEZ_PACKAGE_TRY(segments, read_list<Segment>(budget, "segments", in.getSegments(),
                                               [&](auto segment) { return read_segment(segment, data); }));
  tile.segments = std::move(*segments);
  return tile;
}

void copy_segment_data(std::vector<TileImage>& tiles, const SegmentData& data) {
  std::vector<std::size_t> first(tiles.size() + 1, 0);
  std::size_t bytes = 0;
  for (std::size_t t = 0; t < tiles.size(); ++t) first[t + 1] = first[t] + tiles[t].segments.size();
  for (const auto& piece : data) bytes += piece.size();
  // Allocated on the workers too, which the package's size is enough to pay for: a worker that
  // allocates takes a heap of its own, which a small package read under a tight address-space
  // limit could not spare, but one this large has its plans decoded on the workers already.
  const std::size_t workers = bytes < parallel_copy_bytes ? 1 : vez_base::worker_count(tiles.size());
  vez_base::parallel_indices(tiles.size(), workers, [&](std::size_t, std::size_t t) {
    for (std::size_t k = 0; k < tiles[t].segments.size(); ++k) {
      const auto& piece = data[first[t] + k];
      tiles[t].segments[k].data.assign(piece.begin(), piece.end());
    }
  });
}

Result<RegionSlice> read_region_slice(schema::RegionSlice::Reader in) {
  return RegionSlice{in.getTile(), in.getAddress(), in.getOffset(), in.getSize()};
}

Result<DataRun> read_data_run(schema::DataRun::Reader in) {
  return DataRun{in.getOffset(), in.getLength(), in.getStride(), in.getCount()};
}

Result<SliceLayout> read_slice_layout(DecodeBudget& budget, schema::SliceLayout::Reader in) {
  SliceLayout layout;
  VEZ_PACKAGE_TRY(starts, read_words(budget, "layout starts", in.getStarts()));
  layout.starts = std::move(*starts);
  VEZ_PACKAGE_TRY(logical_ends, read_words(budget, "layout logical ends", in.getLogicalEnds()));
  layout.logical_ends = std::move(*logical_ends);
  VEZ_PACKAGE_TRY(stored, read_words(budget, "layout stored", in.getStored()));
  layout.stored = std::move(*stored);
  VEZ_PACKAGE_TRY(data, read_list<DataRun>(budget, "layout data", in.getData(), read_data_run));
  layout.data = std::move(*data);
  return layout;
}

Result<Binding> read_binding(DecodeBudget& budget, schema::Binding::Reader in) {
  Binding binding;
  VEZ_PACKAGE_TRY(name, read_text(in.getName()));
  binding.name = std::move(*name);
  VEZ_PACKAGE_TRY(dtype, read_text(in.getDtype()));
  binding.dtype = std::move(*dtype);
  VEZ_PACKAGE_TRY(shape, read_words(budget, "shape", in.getShape()));
  binding.shape = std::move(*shape);
  VEZ_PACKAGE_TRY(slices, read_list<RegionSlice>(budget, "binding slices", in.getSlices(), read_region_slice));
  binding.slices = std::move(*slices);
  VEZ_PACKAGE_TRY(layouts, read_list<SliceLayout>(budget, "binding layouts", in.getLayouts(), [&](auto layout) {
    return read_slice_layout(budget, layout);
  }));
  binding.layouts = std::move(*layouts);
  return binding;
}

Result<HostSlice> read_host_slice(schema::HostSlice::Reader in) {
  return HostSlice{in.getPage(), in.getPageOffset(), in.getBufferOffset(), in.getLength()};
}

Result<HostCall> read_host_call(DecodeBudget& budget, schema::HostCall::Reader in) {
  HostCall call;
  VEZ_PACKAGE_TRY(name, read_text(in.getName()));
  call.name = std::move(*name);
  call.command = in.getCommand();
  call.phases = in.getPhases();
  call.invocations = in.getInvocations();  // the schema's default undoes the stored XOR
  VEZ_PACKAGE_TRY(inputs, read_list<HostSlice>(budget, "host call inputs", in.getInputs(), read_host_slice));
  call.inputs = std::move(*inputs);
  VEZ_PACKAGE_TRY(outputs, read_list<HostSlice>(budget, "host call outputs", in.getOutputs(), read_host_slice));
  call.outputs = std::move(*outputs);
  VEZ_PACKAGE_TRY(input_ends, read_words(budget, "input batch ends", in.getInputBatchEnds()));
  call.input_batch_ends = std::move(*input_ends);
  VEZ_PACKAGE_TRY(output_ends, read_words(budget, "output batch ends", in.getOutputBatchEnds()));
  call.output_batch_ends = std::move(*output_ends);
  return call;
}

Result<HostPage> read_host_page(schema::HostPage::Reader in) { return HostPage{in.getId(), in.getSize()}; }

// A null host exchange reads as the default one: the library hands out default fields for it.
Result<HostExchange> read_host_exchange(DecodeBudget& budget, schema::HostExchange::Reader in) {
  HostExchange host;
  host.startup_mark = in.getStartupMark();
  host.command_page = in.getCommandPage();
  host.command_offset = in.getCommandOffset();
  VEZ_PACKAGE_TRY(pages, read_list<HostPage>(budget, "host pages", in.getPages(), read_host_page));
  host.pages = std::move(*pages);
  VEZ_PACKAGE_TRY(attach, read_words(budget, "host page attach", in.getAttach()));
  host.attach = std::move(*attach);
  VEZ_PACKAGE_TRY(calls, read_list<HostCall>(budget, "host calls", in.getCalls(),
                                             [&](auto call) { return read_host_call(budget, call); }));
  host.calls = std::move(*calls);
  return host;
}

Result<EntryPoint> read_entry_point(schema::EntryPoint::Reader in) {
  VEZ_PACKAGE_TRY(name, read_text(in.getName()));
  return EntryPoint{std::move(*name), in.getReserved0(), in.getReserved1()};
}

Result<DeviceConfigWrite> read_device_config_write(schema::DeviceConfigWrite::Reader in) {
  return DeviceConfigWrite{in.getOffset(), in.getValue()};
}

// A step's own lists are charged before the step is decoded.
Result<ProfileStep> read_profile_step(DecodeBudget& budget, schema::ProfileStepPlan::Reader in,
                                      detail::TraversalTally* tally) {
  auto metadata = in.getMetadata();
  if (tally != nullptr) tally->structs(metadata);
  if (auto charged = budget.charge("profile metadata", metadata.size(), sizeof(ProfileMetadata)); !charged) {
    return std::unexpected(charged.error());
  }
  auto activity = in.getExchangeActivity();
  if (tally != nullptr) tally->structs(activity);
  if (auto charged = budget.charge("profile exchange activity", activity.size(), sizeof(ProfileExchangeActivity));
      !charged) {
    return std::unexpected(charged.error());
  }
  return detail::read_step(in, tally);
}

Result<TileProfilePlan> read_profile_plan(DecodeBudget& budget, schema::TileProfilePlan::Reader in,
                                          detail::TraversalTally* tally = nullptr) {
  TileProfilePlan plan;
  plan.tile = in.getTile();
  auto list = in.getSteps();
  if (tally != nullptr) tally->structs(list);
  VEZ_PACKAGE_TRY(steps, read_list<ProfileStep>(budget, "profile steps", list,
                                                [&](auto step) { return read_profile_step(budget, step, tally); }));
  plan.steps = std::move(*steps);
  return plan;
}

Result<DebugSymbol> read_debug_symbol(schema::DebugSymbol::Reader in) {
  VEZ_PACKAGE_TRY(name, read_text(in.getName()));
  return DebugSymbol{std::move(*name), in.getAddress()};
}

Result<DebugRegion> read_debug_region(schema::DebugRegion::Reader in) {
  VEZ_PACKAGE_TRY(name, read_text(in.getName()));
  return DebugRegion{std::move(*name), in.getTile(), in.getStart(), in.getSize()};
}

// Each pointer is followed exactly once, so a message that does not alias its own data stays
// within a traversal limit of its own size.
//
// With `plans`, the profile plans were decoded already, side by side, and are taken as they are.
Result<Application> read_application(DecodeBudget& budget, schema::Application::Reader root,
                                     std::vector<TileProfilePlan>* plans = nullptr) {
  if (root.getFormatVersion() != package_format_version) return incompatible_header();
  VEZ_PACKAGE_TRY(target, read_text(root.getTarget()));
  if (*target != package_target || root.getTileMemoryBase() != tile_memory_base ||
      root.getTileMemorySize() != tile_memory_size) {
    return incompatible_header();
  }
  VEZ_PACKAGE_TRY(compiler_version, read_text(root.getCompilerVersion()));
  Application app = Application::default_();
  app.compiler_version = std::move(*compiler_version);
  SegmentData data;
  VEZ_PACKAGE_TRY(tiles, read_list<TileImage>(budget, "tiles", root.getTiles(),
                                              [&](auto tile) { return read_tile(budget, tile, data); }));
  app.tiles = std::move(*tiles);
  copy_segment_data(app.tiles, data);
  VEZ_PACKAGE_TRY(inputs, read_list<Binding>(budget, "inputs", root.getInputs(), [&](auto in) { return read_binding(budget, in); }));
  app.inputs = std::move(*inputs);
  VEZ_PACKAGE_TRY(outputs, read_list<Binding>(budget, "outputs", root.getOutputs(), [&](auto in) { return read_binding(budget, in); }));
  app.outputs = std::move(*outputs);
  VEZ_PACKAGE_TRY(weights, read_list<Binding>(budget, "weights", root.getWeights(), [&](auto in) { return read_binding(budget, in); }));
  app.weights = std::move(*weights);
  VEZ_PACKAGE_TRY(host, read_host_exchange(budget, root.getHostExchange()));
  app.host_exchange = std::move(*host);
  VEZ_PACKAGE_TRY(entry_points, read_list<EntryPoint>(budget, "entry points", root.getEntryPoints(), read_entry_point));
  app.entry_points = std::move(*entry_points);
  VEZ_PACKAGE_TRY(writes, read_list<DeviceConfigWrite>(budget, "device configuration writes", root.getDeviceConfigWrites(),
                                                         read_device_config_write));
  app.device_config_writes = std::move(*writes);
  if (plans != nullptr) {
    app.profile_tiles = std::move(*plans);
  } else {
    VEZ_PACKAGE_TRY(read, read_list<TileProfilePlan>(budget, "profile plans", root.getProfileTiles(),
                                                      [&](auto plan) { return read_profile_plan(budget, plan); }));
    app.profile_tiles = std::move(*read);
  }
  VEZ_PACKAGE_TRY(symbols, read_list<DebugSymbol>(budget, "debug symbols", root.getDebugSymbols(), read_debug_symbol));
  app.debug_symbols = std::move(*symbols);
  VEZ_PACKAGE_TRY(regions, read_list<DebugRegion>(budget, "debug regions", root.getDebugRegions(), read_debug_region));
  app.debug_regions = std::move(*regions);
  return app;
}

Result<void> write_binding(const Binding& binding, schema::Binding::Builder out) {
  VEZ_PACKAGE_TRY(name, checked_text(binding.name));
  out.setName(*name);
  VEZ_PACKAGE_TRY(dtype, checked_text(binding.dtype));
  out.setDtype(*dtype);
  out.setShape(kj::arrayPtr(binding.shape.data(), binding.shape.size()));
  auto slices = out.initSlices(element_count(binding.slices.size()));
  for (unsigned i = 0; i < binding.slices.size(); ++i) {
    const auto& slice = binding.slices[i];
    slices[i].setTile(slice.tile);
    slices[i].setAddress(slice.address);
    slices[i].setOffset(slice.offset);
    slices[i].setSize(slice.size);
  }
  if (!binding.layouts.empty()) {
    auto layouts = out.initLayouts(element_count(binding.layouts.size()));
    for (unsigned i = 0; i < binding.layouts.size(); ++i) {
      const auto& layout = binding.layouts[i];
      layouts[i].setStarts(kj::arrayPtr(layout.starts.data(), layout.starts.size()));
      layouts[i].setLogicalEnds(kj::arrayPtr(layout.logical_ends.data(), layout.logical_ends.size()));
      layouts[i].setStored(kj::arrayPtr(layout.stored.data(), layout.stored.size()));
      auto data = layouts[i].initData(element_count(layout.data.size()));
      for (unsigned j = 0; j < layout.data.size(); ++j) {
        data[j].setOffset(layout.data[j].offset);
        data[j].setLength(layout.data[j].length);
        data[j].setStride(layout.data[j].stride);
        data[j].setCount(layout.data[j].count);
      }
    }
  }
  return {};
}

Result<void> write_bindings(const std::vector<Binding>& bindings, capnp::List<schema::Binding>::Builder out) {
  for (unsigned i = 0; i < bindings.size(); ++i) {
    if (auto r = write_binding(bindings[i], out[i]); !r) return r;
  }
  return {};
}

void write_host_slices(const std::vector<HostSlice>& slices, capnp::List<schema::HostSlice>::Builder out) {
  for (unsigned i = 0; i < slices.size(); ++i) {
    out[i].setPage(slices[i].page);
    out[i].setPageOffset(slices[i].page_offset);
    out[i].setBufferOffset(slices[i].buffer_offset);
    out[i].setLength(slices[i].length);
  }
}

Result<void> write_host_exchange(const HostExchange& host, schema::HostExchange::Builder out) {
  out.setStartupMark(host.startup_mark);
  out.setCommandPage(host.command_page);
  out.setCommandOffset(host.command_offset);
  auto pages = out.initPages(element_count(host.pages.size()));
  for (unsigned i = 0; i < host.pages.size(); ++i) {
    pages[i].setId(host.pages[i].id);
    pages[i].setSize(host.pages[i].size);
  }
  out.setAttach(kj::arrayPtr(host.attach.data(), host.attach.size()));
  auto calls = out.initCalls(element_count(host.calls.size()));
  for (unsigned i = 0; i < host.calls.size(); ++i) {
    const auto& call = host.calls[i];
    VEZ_PACKAGE_TRY(name, checked_text(call.name));
    calls[i].setName(*name);
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    calls[i].setInvocations(call.invocations);
    calls[i].setInputBatchEnds(kj::arrayPtr(call.input_batch_ends.data(), call.input_batch_ends.size()));
    calls[i].setOutputBatchEnds(kj::arrayPtr(call.output_batch_ends.data(), call.output_batch_ends.size()));
    write_host_slices(call.inputs, calls[i].initInputs(element_count(call.inputs.size())));
    write_host_slices(call.outputs, calls[i].initOutputs(element_count(call.outputs.size())));
  }
  return {};
}

// Objects are created in a fixed order, which fixes where they land in the message.
// Packages with fewer profile steps than this check their texts on the calling thread.
constexpr std::size_t parallel_check_steps = 4096;
// More than any card holds: a guess at a message's size is never larger.
constexpr std::uint64_t max_expected_bytes = std::uint64_t{1} << 40;

// Words of a text in the message, its NUL included.
std::uint64_t text_words(const std::string& text) { return text.size() / 8 + 1; }

// What the profile plans take of the message, and whether every text of every profile step is
// UTF-8: found side by side before the message is built, so that building it, which must go in
// order on one thread, need not check them again; when one is not, the build checks as it goes
// and stops at the first, as it would anyway.
struct PlanFacts {
  bool texts_are_utf8 = true;
  std::uint64_t words = 0;
};

PlanFacts profile_plan_facts(const std::vector<TileProfilePlan>& plans) {
  std::size_t steps = 0;
  for (const auto& plan : plans) steps += plan.steps.size();
  std::atomic<bool> all{true};
  std::atomic<std::uint64_t> words{1 + 2 * std::uint64_t{plans.size()}};
  const std::size_t workers = steps < parallel_check_steps ? 1 : vez_base::worker_count(plans.size());
  vez_base::parallel_indices(plans.size(), workers, [&](std::size_t, std::size_t i) {
    std::uint64_t plan_words = 1 + 7 * std::uint64_t{plans[i].steps.size()};
    for (const auto& step : plans[i].steps) {
      plan_words += text_words(step.name) + text_words(step.kind) + 2 + 2 * std::uint64_t{step.metadata.size()} +
                    2 * std::uint64_t{step.exchange_activity.size()};
      for (const auto& item : step.metadata) plan_words += text_words(item.key) + text_words(item.value);
      if (all.load(std::memory_order_relaxed) && !detail::texts_are_utf8(step)) {
        all.store(false, std::memory_order_relaxed);
      }
    }
    words.fetch_add(plan_words, std::memory_order_relaxed);
  });
  return {all.load(), words.load()};
}

// About how long the package's message is: its bulk (the tiles, the profile plans, the debug
// map) counted as the builder lays it out, the rest left out.
std::size_t expected_message_bytes(const Application& app, const PlanFacts& plans) {
  std::uint64_t words = 1 + 14 + text_words(app.compiler_version) + 1 + 1 + 3 * std::uint64_t{app.tiles.size()};
  for (const auto& tile : app.tiles) {
    words += 1 + 3 * std::uint64_t{tile.segments.size()};
    for (const auto& segment : tile.segments) words += (segment.data.size() + 7) / 8;
  }
  words += plans.words + 2 + 2 * std::uint64_t{app.debug_symbols.size()} + 3 * std::uint64_t{app.debug_regions.size()};
  for (const auto& symbol : app.debug_symbols) words += text_words(symbol.name);
  for (const auto& region : app.debug_regions) words += text_words(region.name);
  return static_cast<std::size_t>(std::min<std::uint64_t>(words * sizeof(capnp::word), max_expected_bytes));
}

// The segments' data is only given room in the message: it goes into the file from where it lies
// (`deferred`, in the order the room was made).
Result<void> write_application(const Application& app, schema::Application::Builder root,
                               std::vector<detail::DeferredBytes>& deferred, bool plan_texts_checked) {
  root.setFormatVersion(package_format_version);
  VEZ_PACKAGE_TRY(compiler_version, checked_text(app.compiler_version));
  root.setCompilerVersion(*compiler_version);
  root.setTarget(package_target);
  root.setTileMemoryBase(tile_memory_base);
  root.setTileMemorySize(tile_memory_size);

  auto tiles = written_first(root.initTiles(element_count(app.tiles.size())));
  for (unsigned i = 0; i < app.tiles.size(); ++i) {
    const auto& tile = app.tiles[i];
    tiles[i].setPhysicalTile(tile.physical_tile);
    tiles[i].setEntryAddress(tile.entry_address);
    tiles[i].setReserved(tile.reserved);
    tiles[i].setCompletionAddress(tile.completion_address);
    auto segments = written_first(tiles[i].initSegments(element_count(tile.segments.size())));
    for (unsigned k = 0; k < tile.segments.size(); ++k) {
      const auto& segment = tile.segments[k];
      segments[k].setAddress(segment.address);
      segments[k].setMemorySize(segment.memory_size);
      auto room = segments[k].initData(element_count(segment.data.size()));
      deferred.push_back({room.begin(), std::span(segment.data).first(std::min<std::size_t>(room.size(), segment.data.size()))});
      segments[k].setFlags(segment.flags);
    }
  }
  if (auto r = write_bindings(app.inputs, root.initInputs(element_count(app.inputs.size()))); !r) return r;
  if (auto r = write_bindings(app.outputs, root.initOutputs(element_count(app.outputs.size()))); !r) return r;
  if (auto r = write_bindings(app.weights, root.initWeights(element_count(app.weights.size()))); !r) return r;
  if (auto r = write_host_exchange(app.host_exchange, root.initHostExchange()); !r) return r;

  auto entry_points = root.initEntryPoints(element_count(app.entry_points.size()));
  for (unsigned i = 0; i < app.entry_points.size(); ++i) {
    VEZ_PACKAGE_TRY(name, checked_text(app.entry_points[i].name));
    entry_points[i].setName(*name);
    entry_points[i].setReserved0(app.entry_points[i].reserved0);
    entry_points[i].setReserved1(app.entry_points[i].reserved1);
  }
  auto writes = root.initDeviceConfigWrites(element_count(app.device_config_writes.size()));
  for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
  auto plans = written_first(root.initProfileTiles(element_count(app.profile_tiles.size())));
  for (unsigned i = 0; i < app.profile_tiles.size(); ++i) {
    const auto& plan = app.profile_tiles[i];
    plans[i].setTile(plan.tile);
    auto steps = written_first(plans[i].initSteps(element_count(plan.steps.size())));
    for (unsigned k = 0; k < plan.steps.size(); ++k) {
      if (auto r = detail::write_step(plan.steps[k], steps[k], plan_texts_checked); !r) return r;
    }
  }
  auto symbols = root.initDebugSymbols(element_count(app.debug_symbols.size()));
  for (unsigned i = 0; i < app.debug_symbols.size(); ++i) {
    VEZ_PACKAGE_TRY(name, checked_text(app.debug_symbols[i].name));
    symbols[i].setName(*name);
    symbols[i].setAddress(app.debug_symbols[i].address);
  }
  auto regions = root.initDebugRegions(element_count(app.debug_regions.size()));
  for (unsigned i = 0; i < app.debug_regions.size(); ++i) {
    const auto& region = app.debug_regions[i];
    regions[i].setTile(region.tile);
    regions[i].setStart(region.start);
    regions[i].setSize(region.size);
    VEZ_PACKAGE_TRY(name, checked_text(region.name));
    regions[i].setName(*name);
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> Application::write(int fd) const {
  if (auto valid = validate(); !valid) return valid;
  vez_base::log::info(log_target, "writing application package", {{"tiles", tiles.size()}});
  auto message = std::make_unique<detail::BackedMessageBuilder>();
  std::vector<detail::DeferredBytes> deferred;
  const PlanFacts plans = profile_plan_facts(profile_tiles);
  auto written = detail::build_and_write_message(fd, expected_message_bytes(*this, plans), *message, deferred,
                                                 [&]() -> Result<void> {
                                                   try {
                                                     return write_application(*this, message->initRoot<schema::Application>(),
                                                                              deferred, plans.texts_are_utf8);
                                                   } catch (const kj::Exception& e) {
                                                     return std::unexpected(detail::capnp_failure(e));
                                                   }
                                                 });
  if (!written) return written;
  // As large as the package: giving a large one's memory back took about 0.2 s on one thread.
  if (message->sizeInWords() * sizeof(capnp::word) >= parallel_copy_bytes) vez_base::release_detached(std::move(message));
  vez_base::log::info(log_target, "application package written");
  return {};
}

namespace {

// Messages smaller than this, or with fewer profile plans, are decoded on the calling thread alone.
constexpr std::size_t side_by_side_bytes = std::size_t{8} << 20;
constexpr std::size_t side_by_side_plans = 64;

// The profile plans, the bulk of a profiled package's records, decoded side by side by readers of
// their own, then the rest by one more reader. The whole is then what one reader decoding in order
// would have made: the records are the same, the decode budget is shared, and the last reader may
// traverse only what the others at most left of the traversal limit. Nothing when anything fails
// (a malformed part, a limit reached, however far apart): which failure one reader in order meets
// first is then for that reader to find.
std::optional<Application> decode_side_by_side(const capnp::word* words, std::size_t word_count,
                                               std::uint64_t segment_words, std::size_t message_bytes) {
  const capnp::ReaderOptions options = detail::reader_options(segment_words);
  const auto plans_of = [&](capnp::FlatArrayMessageReader& reader, detail::TraversalTally& tally) {
    auto root = reader.getRoot<schema::Application>();
    auto any = capnp::AnyStruct::Reader(root);
    tally.words += (any.getDataSection().size() + 7) / 8 + any.getPointerSection().size() + 3;
    auto plans = root.getProfileTiles();
    tally.structs(plans);
    return plans;
  };
  std::size_t count = 0;
  try {
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words, word_count), options);
    detail::TraversalTally ignored;
    count = plans_of(reader, ignored).size();
  } catch (const kj::Exception&) {
    return std::nullopt;
  }
  if (count < side_by_side_plans) return std::nullopt;
  DecodeBudget budget(message_bytes);
  if (!budget.charge("profile plans", count, sizeof(TileProfilePlan))) return std::nullopt;
  std::vector<TileProfilePlan> plans(count);
  const std::size_t workers = vez_base::worker_count(count);
  const std::size_t parts = std::min(count, 4 * workers);
  std::vector<std::uint64_t> traversed_words(parts);
  std::atomic<bool> failed{false};
  vez_base::parallel_indices(parts, workers, [&](std::size_t, std::size_t part) {
    try {
      DecodeBudget share(budget);
      capnp::FlatArrayMessageReader reader(kj::arrayPtr(words, word_count), options);
      // Counted on the worker's own stack: side by side in one array, the parts' counts shared
      // cache lines, and every text and list a worker read took such a line from the others.
      detail::TraversalTally tally;
      auto list = plans_of(reader, tally);
      for (std::size_t i = count * part / parts; i < count * (part + 1) / parts && !failed.load(); ++i) {
        auto plan = read_profile_plan(share, list[static_cast<unsigned>(i)], &tally);
        if (!plan) {
          failed.store(true);
          return;
        }
        plans[i] = std::move(*plan);
      }
      traversed_words[part] = tally.words;
    } catch (const kj::Exception&) {
      failed.store(true);
    }
  });
  if (failed.load()) return std::nullopt;
  std::uint64_t traversed = 0;
  for (const std::uint64_t part_words : traversed_words) traversed += part_words;
  capnp::ReaderOptions rest = options;
  if (traversed >= rest.traversalLimitInWords) return std::nullopt;
  rest.traversalLimitInWords -= traversed;
  try {
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words, word_count), rest);
    auto app = read_application(budget, reader.getRoot<schema::Application>(), &plans);
    if (!app) return std::nullopt;
    return std::move(*app);
  } catch (const kj::Exception&) {
    return std::nullopt;
  }
}

// The share of a buffer one worker gives back at a time.
constexpr std::size_t give_back_piece_bytes = std::size_t{4} << 20;

}  // namespace

std::expected<Application, PackageError> Application::decode(std::span<const std::uint8_t> bytes) {
  VEZ_PACKAGE_TRY(frame, detail::check_frame(bytes));
  auto buffer = detail::WordBuffer::aligned(bytes.first(frame->message_bytes));
  const std::size_t word_count = frame->message_bytes / sizeof(capnp::word);
  auto app = [&]() -> Result<Application> {
    try {
      if (frame->message_bytes >= side_by_side_bytes) {
        if (auto app = decode_side_by_side(buffer.words(), word_count, frame->segment_words, frame->message_bytes)) {
          return std::move(*app);
        }
      }
      capnp::FlatArrayMessageReader reader(kj::arrayPtr(buffer.words(), word_count),
                                           detail::reader_options(frame->segment_words));
      DecodeBudget budget(frame->message_bytes);
      return read_application(budget, reader.getRoot<schema::Application>());
    } catch (const kj::Exception& e) {
      return std::unexpected(detail::capnp_failure(e));
    }
  }();
  if (!app) return app;
  if (auto valid = app->validate(); !valid) return std::unexpected(valid.error());
  return app;
}

std::expected<Application, PackageError> Application::read(UniqueFd file) {
  vez_base::log::info(log_target, "reading application package");
  auto bytes = vez_base::read_bounded_fd_unzeroed(file.get(), {}, package_file_kind);
  (void)file.close();
  if (!bytes) return std::unexpected(file_error(bytes.error()));
  auto app = decode(*bytes);
  // Handing its pages back took the reading thread tens of milliseconds; the buffer's own release
  // then only unmaps an empty range.
  if (bytes->size() >= parallel_copy_bytes) vez_base::advise_pages(*bytes, MADV_DONTNEED, give_back_piece_bytes);
  if (!app) return app;
  vez_base::log::info(log_target, "application package read",
                      {{"tiles", app->tiles.size()}, {"compiler", app->compiler_version}});
  return app;
}

}  // namespace vez_package
