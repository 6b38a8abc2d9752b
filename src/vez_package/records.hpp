// The records a package is made of. Plain owned values: lists keep the order the builder gave
// them, and records refer to each other only by number (physical tile id, host page id, step
// index). Addresses are byte addresses in one tile's memory window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vez_package {

// The usable window of every tile's memory: [tile_memory_base, tile_memory_end).
inline constexpr std::uint32_t tile_memory_base = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;
inline constexpr std::uint32_t tile_memory_size = tile_memory_end - tile_memory_base;
// A debug region's `tile` that covers every tile.
inline constexpr std::uint32_t every_tile = 0xFFFFFFFF;

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;  // at least data.size(); the rest is zero-filled
  std::vector<std::uint8_t> data{};
  std::uint32_t flags = 0;  // carried for the loader, never interpreted here
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_address = 0;
  std::uint32_t reserved = 0;
  std::uint32_t completion_address = 0;
  std::vector<Segment> segments{};
  friend bool operator==(const TileImage&, const TileImage&) = default;
};

// One contiguous piece of a binding's host data in tile memory.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::uint64_t offset = 0;  // in the binding's host data
  std::uint64_t size = 0;
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// `count` byte spans of `length` bytes each, the first at `offset` from the slice's first byte
// and each next one `stride` bytes after the one before.
struct DataRun {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t stride = 0;
  std::uint32_t count = 0;
  friend bool operator==(const DataRun&, const DataRun&) = default;
};

// Where the data of one slice lies, as the compiler laid out its shard: per axis, outermost first,
// the first index the slice holds, the end of its data and how many indices it stores, padding
// included; and the bytes of its data, ascending. The kernels read the rest of the slice, its
// padding, as data, so the host writes zeros there, and the checks read the data alone.
struct SliceLayout {
  std::vector<std::uint32_t> starts{};
  std::vector<std::uint32_t> logical_ends{};
  std::vector<std::uint32_t> stored{};
  std::vector<DataRun> data{};
  friend bool operator==(const SliceLayout&, const SliceLayout&) = default;
};

// A named host-visible tensor.
struct Binding {
  std::string name{};
  std::string dtype{};
  std::vector<std::uint32_t> shape{};
  std::vector<RegionSlice> slices{};
  // One per slice, for bindings of the compiled graph; none for the package's own bindings
  // (profiling, completion) and in packages written before layouts were recorded.
  std::vector<SliceLayout> layouts{};
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t buffer_offset = 0;  // in the caller's input or output buffer
  std::uint64_t length = 0;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name{};
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::uint32_t invocations = 1;
  std::vector<HostSlice> inputs{};
  std::vector<HostSlice> outputs{};
  // Exclusive ends, into `inputs` and `outputs`, of consecutive batches.
  std::vector<std::uint32_t> input_batch_ends{};
  std::vector<std::uint32_t> output_batch_ends{};
  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;  // of the 4-byte command word in `command_page`
  std::vector<HostPage> pages{};
  std::vector<std::uint32_t> attach{};  // page ids in attach order
  std::vector<HostCall> calls{};
  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name{};
  std::uint32_t reserved0 = 0;
  std::uint32_t reserved1 = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // in the card's register window
  std::uint32_t value = 0;
  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

enum class ProfileStepCategory : std::uint8_t { exchange = 0, work = 1, sync = 2, idle = 3 };
enum class ExchangeActivityRole : std::uint8_t { send = 0, receive = 1 };

struct ProfileMetadata {
  std::string key{};
  std::string value{};
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileExchangeActivity {
  ExchangeActivityRole role = ExchangeActivityRole::send;
  std::uint32_t start_cycle = 0;  // the transfer's start in its phase, shared by all its tiles
  std::uint32_t cycle = 0;        // this tile's own cycle for its part
  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
  std::uint32_t index = 0;
  std::uint32_t source = 0;
  std::uint32_t reserved0 = 0;
  ProfileStepCategory category = ProfileStepCategory::exchange;
  std::uint32_t phase_cycles = 0;
  std::string name{};
  std::string kind{};
  std::vector<ProfileMetadata> metadata{};
  std::vector<ProfileExchangeActivity> exchange_activity{};
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

struct TileProfilePlan {
  std::uint32_t tile = 0;
  std::vector<ProfileStep> steps{};
  friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};

struct DebugSymbol {
  std::string name{};
  std::uint32_t address = 0;
  friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};

struct DebugRegion {
  std::string name{};
  std::uint32_t tile = 0;  // a physical tile, or every_tile
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  friend bool operator==(const DebugRegion&, const DebugRegion&) = default;
};

void debug_fmt(std::string& out, ProfileStepCategory value);
void debug_fmt(std::string& out, ExchangeActivityRole value);
void debug_fmt(std::string& out, const Segment& value);
void debug_fmt(std::string& out, const TileImage& value);
void debug_fmt(std::string& out, const RegionSlice& value);
void debug_fmt(std::string& out, const Binding& value);
void debug_fmt(std::string& out, const HostPage& value);
void debug_fmt(std::string& out, const HostSlice& value);
void debug_fmt(std::string& out, const HostCall& value);
void debug_fmt(std::string& out, const HostExchange& value);
void debug_fmt(std::string& out, const EntryPoint& value);
void debug_fmt(std::string& out, const DeviceConfigWrite& value);
void debug_fmt(std::string& out, const ProfileMetadata& value);
void debug_fmt(std::string& out, const ProfileExchangeActivity& value);
void debug_fmt(std::string& out, const ProfileStep& value);
void debug_fmt(std::string& out, const TileProfilePlan& value);
void debug_fmt(std::string& out, const DebugSymbol& value);
void debug_fmt(std::string& out, const DebugRegion& value);

}  // namespace vez_package
