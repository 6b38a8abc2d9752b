/*
 * Renders package records and their enums as debug text appended to `out`. The enum overloads
 * write a name for each known value and fall back to the number, while the record overloads hand
 * label and value pairs to debug_record. Labels are string literals in the order the fields are
 * declared, so renaming or moving a field in the struct does not update them.
 */
#include "vez_package/records.hpp"

#include "vez_base/debug.hpp"

namespace vez_package {

using vez_base::debug_record;

// There is deliberately no default label, so compilers that warn about unhandled enumerators can
// point here when one is added. Each case returns, which leaves the code after the switch to
// values outside the enumerators.
void debug_fmt(std::string& out, ProfileStepCategory value) {
  switch (value) {
    case ProfileStepCategory::exchange: out += "Exchange"; return;
    case ProfileStepCategory::work: out += "Work"; return;
    case ProfileStepCategory::sync: out += "Sync"; return;
    case ProfileStepCategory::idle: out += "Idle"; return;
  }
  // An enum with a fixed underlying type can hold any value of that type, such as 7. The cast
  // passes it on as a number, since std::uint8_t is normally a character type.
  vez_base::debug_tuple(out, "ProfileStepCategory", static_cast<unsigned>(value));
}

void debug_fmt(std::string& out, ExchangeActivityRole value) {
  switch (value) {
    case ExchangeActivityRole::send: out += "Send"; return;
    case ExchangeActivityRole::receive: out += "Receive"; return;
  }
  // With two roles defined, 2 is the first value that lands here.
  vez_base::debug_tuple(out, "ExchangeActivityRole", static_cast<unsigned>(value));
}

void debug_fmt(std::string& out, const Segment& v) {
  debug_record(out, "Segment", "address", v.address, "memory_size", v.memory_size, "data", v.data, "flags",
               v.flags);
}

void debug_fmt(std::string& out, const TileImage& v) {
  debug_record(out, "TileImage", "physical_tile", v.physical_tile, "entry_address", v.entry_address, "reserved",
               v.reserved, "completion_address", v.completion_address, "segments", v.segments);
}

// `size` counts for both places: tile 4, address 0x60000, offset 24, size 16 means host bytes 24
// to 40, held at 0x60000 to 0x60010.
void debug_fmt(std::string& out, const RegionSlice& v) {
  debug_record(out, "RegionSlice", "tile", v.tile, "address", v.address, "offset", v.offset, "size", v.size);
}

void debug_fmt(std::string& out, const Binding& v) {
  debug_record(out, "Binding", "name", v.name, "dtype", v.dtype, "shape", v.shape, "slices", v.slices);
}

void debug_fmt(std::string& out, const HostPage& v) { debug_record(out, "HostPage", "id", v.id, "size", v.size); }

void debug_fmt(std::string& out, const HostSlice& v) {
  debug_record(out, "HostSlice", "page", v.page, "page_offset", v.page_offset, "buffer_offset", v.buffer_offset,
               "length", v.length);
}

// The batch ends are needed to read the lists: input ends of 2 and 5 split five inputs into [0, 2)
// and [2, 5).
void debug_fmt(std::string& out, const HostCall& v) {
  debug_record(out, "HostCall", "name", v.name, "command", v.command, "phases", v.phases, "invocations",
               v.invocations, "inputs", v.inputs, "outputs", v.outputs, "input_batch_ends", v.input_batch_ends,
               "output_batch_ends", v.output_batch_ends);
}

// `command_page` and `attach` hold page ids, not positions in `pages`.
void debug_fmt(std::string& out, const HostExchange& v) {
  debug_record(out, "HostExchange", "startup_mark", v.startup_mark, "command_page", v.command_page,
               "command_offset", v.command_offset, "pages", v.pages, "attach", v.attach, "calls", v.calls);
}

// The reserved words take part in ==, so showing them explains why two entries with the same name
// can differ.
void debug_fmt(std::string& out, const EntryPoint& v) {
  debug_record(out, "EntryPoint", "name", v.name, "reserved0", v.reserved0, "reserved1", v.reserved1);
}

void debug_fmt(std::string& out, const DeviceConfigWrite& v) {
  debug_record(out, "DeviceConfigWrite", "offset", v.offset, "value", v.value);
}

void debug_fmt(std::string& out, const ProfileMetadata& v) {
  debug_record(out, "ProfileMetadata", "key", v.key, "value", v.value);
}

void debug_fmt(std::string& out, const ProfileExchangeActivity& v) {
  debug_record(out, "ProfileExchangeActivity", "role", v.role, "start_cycle", v.start_cycle, "cycle", v.cycle);
}

void debug_fmt(std::string& out, const ProfileStep& v) {
  debug_record(out, "ProfileStep", "index", v.index, "source", v.source, "reserved0", v.reserved0, "category",
               v.category, "phase_cycles", v.phase_cycles, "name", v.name, "kind", v.kind, "metadata", v.metadata,
               "exchange_activity", v.exchange_activity);
}

void debug_fmt(std::string& out, const TileProfilePlan& v) {
  debug_record(out, "TileProfilePlan", "tile", v.tile, "steps", v.steps);
}

void debug_fmt(std::string& out, const DebugSymbol& v) {
  debug_record(out, "DebugSymbol", "name", v.name, "address", v.address);
}

// A region for all tiles carries every_tile, 0xFFFFFFFF, passed on here as a plain number.
void debug_fmt(std::string& out, const DebugRegion& v) {
  debug_record(out, "DebugRegion", "name", v.name, "tile", v.tile, "start", v.start, "size", v.size);
}

}  // namespace vez_package
