// Packages and files shared by the package tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstring>

#include "vez_base/debug.hpp"
#include "vez_package/application.capnp.h"
#include "vez_package/application.hpp"

namespace vez_package {

// Readable failures in test output.
inline void PrintTo(const PackageError& error, std::ostream* os) { *os << vez_base::to_debug(error); }
inline void PrintTo(const Application& app, std::ostream* os) { *os << vez_base::to_debug(app); }

}  // namespace vez_package

namespace vez_package::fixtures {

// A tile with one small code segment.
inline TileImage small_tile(std::uint32_t physical_tile) {
  return TileImage{physical_tile, 0x4C010, 0, 0x58000, {Segment{0x4C010, 32, {1, 2, 3, 4}, 5}}};
}

// Every record kind, with empty and non-empty lists and texts.
inline Application rich_package() {
  Application app = Application::default_();
  app.compiler_version = "0.1.0-ünïcode";
  app.tiles = {
      TileImage{7, 0x4C010, 0, 0x58000,
                {Segment{0x4C010, 64, {0xDE, 0xAD, 0xBE, 0xEF}, 5}, Segment{0x58000, 0x6E0, {}, 3},
                 Segment{0x60000, 0, {}, 0}}},
      TileImage{3, 0x4C010, 9, 0x58000, {}},
  };
  app.inputs = {Binding{"x", "f16", {2, 3}, {RegionSlice{7, 0x70000, 0, 12}},
                        {SliceLayout{{0, 0}, {2, 3}, {2, 3}, {DataRun{0, 12, 12, 1}}}}}};
  app.outputs = {Binding{"y", "f32", {}, {RegionSlice{7, 0x71000, 0, 8}, RegionSlice{3, 0x71000, 8, 8}},
                         {SliceLayout{{0}, {1}, {2}, {DataRun{0, 4, 4, 1}}}, SliceLayout{{1}, {2}, {2}, {}}}},
                 Binding{"profile.cycles", "u32", {2}, {RegionSlice{7, 0x72000, 0, 12}}}};
  app.weights = {Binding{"w", "", {4}, {}}};
  app.host_exchange = HostExchange{
      23,
      0,
      16,
      {HostPage{0, 4096}, HostPage{1, 8192}},
      {0, 1, 1},
      {HostCall{"initialize", 0, 2, 1, {}, {}, {}, {}},
       HostCall{"run", 0, 3, 3, {HostSlice{1, 0, 0, 12}, HostSlice{1, 16, 12, 4}},
                {HostSlice{1, 64, 0, 16}}, {1, 2}, {1}}}};
  app.entry_points = {EntryPoint{"run", 0, 0}, EntryPoint{"", 1, 2}};
  app.device_config_writes = {DeviceConfigWrite{0x100, 0xCAFE}, DeviceConfigWrite{0x104, 0}};
  app.profile_tiles = {TileProfilePlan{
      7,
      {ProfileStep{0, 0x80000000, 0, ProfileStepCategory::exchange, 120, "exchange 0", "exchange",
                   {ProfileMetadata{"phase", "0"}, ProfileMetadata{"", ""}},
                   {ProfileExchangeActivity{ExchangeActivityRole::send, 4, 9},
                    ProfileExchangeActivity{ExchangeActivityRole::receive, 4, 11}}},
       ProfileStep{1, 2, 0, ProfileStepCategory::idle, 0, "gemm", "gemm f16", {}, {}}}}};
  app.debug_symbols = {DebugSymbol{"corvane_static_start", 0x4C000}, DebugSymbol{"kernel", 0x4D000}};
  app.debug_regions = {DebugRegion{"linked executable", every_tile, 0x4C000, 0x14000},
                       DebugRegion{"generated tile program", 7, 0x60000, 0x100}};
  return app;
}

// An anonymous in-memory file.
inline UniqueFd memory_file() {
  int fd = ::memfd_create("package-test", 0);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return UniqueFd(fd);
}

inline std::vector<std::uint8_t> file_bytes(int fd) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("pread failed");
  }
  return bytes;
}

inline UniqueFd file_with(const std::vector<std::uint8_t>& bytes) {
  UniqueFd file = memory_file();
  if (::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write failed");
  }
  ::lseek(file.get(), 0, SEEK_SET);
  return file;
}

// The file `write` makes of `app`.
inline std::vector<std::uint8_t> written_bytes(const Application& app) {
  UniqueFd file = memory_file();
  auto written = app.write(file.get());
  if (!written) throw std::runtime_error("write refused the package");
  return file_bytes(file.get());
}

// The package file `bytes` with its message changed by `change` through the message builder:
// what a hand-made file may hold, which the writer would refuse to make.
template <class Change>
std::vector<std::uint8_t> rewritten(const std::vector<std::uint8_t>& bytes, Change change) {
  std::vector<capnp::word> words((bytes.size() + 7) / 8);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~std::uint64_t{0};
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()), options);
  capnp::MallocMessageBuilder builder;
  builder.setRoot(reader.getRoot<schema::Application>());
  change(builder.getRoot<schema::Application>());
  auto flat = capnp::messageToFlatArray(builder);
  auto flat_bytes = flat.asBytes();
  return std::vector<std::uint8_t>(flat_bytes.begin(), flat_bytes.end());
}

// Leaves `bytes` of the message's segments that no pointer reaches: the message is that much
// larger, while reading it traverses nothing more.
inline void pad_unreachable(schema::Application::Builder root, std::size_t bytes) {
  root.setCompilerVersion(std::string(bytes, 'v'));
  root.disownCompilerVersion();
}

// Points pointer `index` of `object` at a new list of `count` structs of no data and no pointers:
// any number of elements for one tag word.
template <class Builder>
void make_zero_sized_list(Builder object, unsigned index, unsigned count) {
  capnp::toAny(object).getPointerSection()[index].initAsListOfAnyStruct(0, 0, count);
}

}  // namespace vez_package::fixtures
