// Changes field values of a valid package through the message builder (a hand-made file may hold
// anything the schema can) and reads the result back through decoding and validation. A package
// that passes must stay within what one card holds, answer its queries, and survive a write and a
// second read unchanged; one that fails must fail with an error, never a crash or an allocation
// the card could not use.
#include <fuzzer/FuzzedDataProvider.h>
#include <kj/exception.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "package_round_trip.hpp"
#include "vez_package/card_limits.hpp"
#include "vez_package/fixtures_test.hpp"

namespace {

using vez_package::Application;
using Root = vez_package::schema::Application::Builder;

[[noreturn]] void fail(const char* what) { fuzzing::fail("package_validate_fuzz", what); }

// A value near the bounds validation cares about, or any value at all.
std::uint64_t value(FuzzedDataProvider& in) {
  static constexpr std::uint64_t interesting[] = {
      0, 1, 3, 4, 4095, 4096, 4097, 0x4C000, 0x4C010, 0xE8000, 0x9C000, 0xFFFFFFFF, 0x100000000,
      vez_package::card_tile_memory_bytes - 1, vez_package::card_tile_memory_bytes,
      vez_package::card_tile_memory_bytes + 1, std::uint64_t{1} << 31, std::uint64_t{1} << 40,
      std::uint64_t{1} << 63, ~std::uint64_t{0}};
  if (in.ConsumeBool()) return interesting[in.ConsumeIntegralInRange<std::size_t>(0, std::size(interesting) - 1)];
  return in.ConsumeIntegral<std::uint64_t>();
}

// An element of a non-empty list.
template <class List>
auto pick(FuzzedDataProvider& in, List list) {
  return list[in.ConsumeIntegralInRange<unsigned>(0, list.size() - 1)];
}

// The segments of some tile, or an empty list.
capnp::List<vez_package::schema::Segment>::Builder some_segments(FuzzedDataProvider& in, Root root) {
  if (!root.getTiles().size()) return {};
  return pick(in, root.getTiles()).getSegments();
}

// One change of one field or list length, chosen by the input.
void change(FuzzedDataProvider& in, Root root) {
  auto host = root.getHostExchange();
  const auto u32 = [&] { return static_cast<std::uint32_t>(value(in)); };
  const auto count = [&] { return in.ConsumeIntegralInRange<unsigned>(0, 70000); };
  const std::function<void()> changes[] = {
      [&] { if (root.getTiles().size()) pick(in, root.getTiles()).setPhysicalTile(u32()); },
      [&] {
        auto segments = some_segments(in, root);
        if (segments.size()) pick(in, segments).setAddress(u32());
      },
      [&] {
        auto segments = some_segments(in, root);
        if (segments.size()) pick(in, segments).setMemorySize(u32());
      },
      [&] {
        auto segments = some_segments(in, root);
        if (segments.size()) pick(in, segments).initData(in.ConsumeIntegralInRange<unsigned>(0, 5000));
      },
      [&] {
        for (auto list : {root.getInputs(), root.getOutputs(), root.getWeights()}) {
          if (!list.size()) continue;
          auto slices = pick(in, list).getSlices();
          if (!slices.size()) continue;
          auto slice = pick(in, slices);
          switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: slice.setTile(u32()); break;
            case 1: slice.setAddress(u32()); break;
            case 2: slice.setOffset(value(in)); break;
            default: slice.setSize(value(in)); break;
          }
          return;
        }
      },
      [&] {
        if (host.getPages().size()) pick(in, host.getPages()).setSize(value(in));
      },
      [&] {
        if (host.getPages().size()) pick(in, host.getPages()).setId(u32());
      },
      [&] {
        const unsigned n = in.ConsumeIntegralInRange<unsigned>(0, 3000);
        auto pages = host.initPages(n);
        const std::uint64_t size = value(in);
        for (unsigned i = 0; i < n; ++i) {
          pages[i].setId(i);
          pages[i].setSize(size);
        }
      },
      [&] { host.setCommandOffset(value(in)); },
      [&] { host.setCommandPage(u32()); },
      [&] {
        if (!host.getCalls().size()) return;
        auto call = pick(in, host.getCalls());
        auto slices = in.ConsumeBool() ? call.getInputs() : call.getOutputs();
        if (!slices.size()) return;
        auto slice = pick(in, slices);
        switch (in.ConsumeIntegralInRange(0, 3)) {
          case 0: slice.setPage(u32()); break;
          case 1: slice.setPageOffset(value(in)); break;
          case 2: slice.setBufferOffset(value(in)); break;
          default: slice.setLength(value(in)); break;
        }
      },
      [&] {
        if (!host.getCalls().size()) return;
        auto call = pick(in, host.getCalls());
        auto ends = in.ConsumeBool() ? call.getInputBatchEnds() : call.getOutputBatchEnds();
        if (ends.size()) ends.set(in.ConsumeIntegralInRange<unsigned>(0, ends.size() - 1), u32());
      },
      [&] {
        if (host.getCalls().size()) pick(in, host.getCalls()).setInvocations(u32());
      },
      [&] {
        if (!root.getDebugRegions().size()) return;
        auto region = pick(in, root.getDebugRegions());
        in.ConsumeBool() ? region.setStart(u32()) : region.setSize(u32());
      },
      [&] {
        if (!root.getProfileTiles().size()) return;
        auto steps = pick(in, root.getProfileTiles()).getSteps();
        if (steps.size()) pick(in, steps).setIndex(u32());
      },
      [&] {
        auto writes = root.initDeviceConfigWrites(in.ConsumeIntegralInRange<unsigned>(0, 8));
        for (auto write : writes) write.setOffset(u32());
      },
      // Lists of zero-sized structs of any length.
      [&] { vez_package::fixtures::make_zero_sized_list(host, 2, count()); },
      [&] { vez_package::fixtures::make_zero_sized_list(root, in.ConsumeIntegralInRange<unsigned>(2, 11), count()); },
      [&] {
        if (root.getTiles().size()) vez_package::fixtures::make_zero_sized_list(pick(in, root.getTiles()), 0, count());
      },
  };
  changes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(changes) - 1)]();
}

// What a package that passed may ask of the host: every binding, host buffer and the host pages
// laid out as a session maps them fit the card.
void check_within_the_card(const Application& app) {
  const std::uint64_t card = vez_package::card_tile_memory_bytes;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      for (const auto& slice : binding.slices) {
        if (slice.offset > card || slice.size > card - slice.offset) fail("a binding passed beyond the card");
      }
    }
  }
  for (const auto& call : app.host_exchange.calls) {
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const auto& slice : *slices) {
        if (slice.buffer_offset > card || slice.length > card - slice.buffer_offset) {
          fail("a host buffer passed beyond the card");
        }
      }
    }
  }
  std::uint64_t end = 0;
  for (const auto& page : app.host_exchange.pages) {
    end = (end + 4095) / 4096 * 4096;
    if (page.size > vez_package::host_exchange_bytes_limit - end) fail("host pages passed beyond the card");
    end += page.size;
  }
}

const std::vector<std::uint8_t>& valid_package() {
  static const std::vector<std::uint8_t> bytes = vez_package::fixtures::written_bytes(vez_package::fixtures::rich_package());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const unsigned changes = in.ConsumeIntegralInRange<unsigned>(1, 4);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = vez_package::fixtures::rewritten(valid_package(), [&](Root root) {
      for (unsigned i = 0; i < changes; ++i) change(in, root);
    });
  } catch (const kj::Exception&) {
    return 0;  // the builder itself refused the change
  }
  auto app = Application::decode(bytes);
  if (!app) return 0;
  if (!app->validate()) fail("a decoded package failed validation");
  check_within_the_card(*app);
  for (const auto& tile : app->tiles) (void)app->tile_image(tile.physical_tile);
  fuzzing::write_and_read_again("package_validate_fuzz", *app);
  return 0;
}
