/*
 * Holds `Application::validate` to its exact error texts and to the order of its checks. Each case
 * starts from a package that passes, changes one or two things in it, and compares the result with
 * one message or with success. Where a case carries two faults, the message shows which check ran
 * first. The first test is a fixed table, the second draws sizes and offsets around what the card
 * can hold, and the third spreads faults over more than a thousand tiles, enough for their
 * segments to be checked in parallel. The seeds are fixed, so each run draws the same numbers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "vez_package/application.hpp"
#include "vez_package/card_limits.hpp"
#include "vez_package/fixtures_test.hpp"

namespace vez_package {
namespace {

// Tile 5 with code at the window's start, tile 6 empty, an input and a weight, and one host
// call "run" moving three input slices and one output slice through page 1.
Application base_package() {
  // The command page and offset stay at their defaults. As the package has a call and must pass,
  // those defaults have to name one of the two pages below, with room for four bytes.
  Application app = Application::default_();
  app.tiles = {TileImage{5, 0x4C010, 0, 0x58000, {Segment{0x4C000, 0x10, {1, 2}, 5}}}, TileImage{6, 0, 0, 0, {}}};
  // One slice of 16 bytes at offset 0 fills all of the host data it accounts for, so moving it up
  // by even one byte puts its end past the 16 bytes held.
  app.inputs = {Binding{"x", "f16", {3}, {RegionSlice{5, 0x60000, 0, 16}}}};
  // The slice is empty, so the binding holds 0 bytes and offset 0 is the one offset that passes.
  app.weights = {Binding{"w", "f16", {3}, {RegionSlice{6, 0x60000, 0, 0}}}};
  // Laid out for a session, these take bytes 0 to 4096 and 4096 to 8192. The page cases further
  // down count from that 8192.
  app.host_exchange.pages = {HostPage{0, 4096}, HostPage{1, 4096}};
  app.host_exchange.attach = {0, 1};
  // The input slices move 48 bytes to buffer offsets 0, 16 and 32. Their batch ends 1 and 3 split
  // them into slice 0 and slices 1 to 2; the last end has to equal the slice count.
  app.host_exchange.calls = {HostCall{"run", 0, 5, 1,
                                      {HostSlice{1, 0, 0, 16}, HostSlice{1, 16, 16, 16}, HostSlice{1, 32, 32, 16}},
                                      {HostSlice{1, 64, 0, 16}},
                                      {1, 3},
                                      {1}}};
  return app;
}

// `change` works on a package of its own, so cases do not build on each other, and `error` is the
// whole message without the prefix that printing adds.
struct Case {
  const char* name;
  std::function<void(Application&)> change;
  const char* error;  // nullptr: the package stays valid
};

// Without data the size check on data cannot fail, which leaves only the address range and
// overlaps to decide the outcome.
Segment zeroed(std::uint32_t address, std::uint32_t memory_size) { return Segment{address, memory_size, {}, 5}; }

TEST(Validate, ChecksInOrderAndReportsTheFirstFailure) {
  // The return types are spelled out because a lambda without one would return a copy, and the
  // changes made through it would be lost.
  auto tile5 = [](Application& app) -> TileImage& { return app.tiles[0]; };
  auto run = [](Application& app) -> HostCall& { return app.host_exchange.calls[0]; };
  // The rows follow the order of the checks in `validate`, and the rows named "before" pair faults
  // from two stages to pin that order. Limits come in pairs: a segment at 0x4C000 of 0x9C000 bytes
  // ends exactly at 0xE8000 and passes, one byte more ends at 0xE8001 and fails.
  const Case cases[] = {
      {"base package", [](Application&) {}, nullptr},
      {"no tiles", [](Application& app) { app.tiles.clear(); }, "application has no tiles"},
      {"no tiles before a bad configuration write",
       [](Application& app) {
         // Offset 6 is not a multiple of 4 and would be refused, but the check for tiles comes
         // before it.
         app.tiles.clear();
         app.device_config_writes = {{6, 0}};
       },
       "application has no tiles"},
      {"unaligned configuration write", [](Application& app) { app.device_config_writes = {{6, 0}}; },
       "unaligned or duplicate device configuration write"},
      {"repeated configuration offset", [](Application& app) { app.device_config_writes = {{8, 0}, {4, 1}, {8, 2}}; },
       "unaligned or duplicate device configuration write"},
      {"configuration writes before tiles",
       [](Application& app) {
         // The copied tile would be refused as a duplicate of tile 5, but only once the
         // configuration writes have passed.
         app.device_config_writes = {{2, 0}};
         app.tiles.push_back(app.tiles[0]);
       },
       "unaligned or duplicate device configuration write"},
      {"duplicate tile before its bad segments",
       [](Application& app) { app.tiles.push_back(TileImage{5, 0, 0, 0, {zeroed(0, 4)}}); },
       "duplicate physical tile 5"},
      {"segment filling the window", [&](Application& app) { tile5(app).segments = {zeroed(0x4C000, 0x9C000)}; },
       nullptr},
      {"segment one byte past the window",
       [&](Application& app) { tile5(app).segments = {zeroed(0x4C000, 0x9C001)}; },
       "invalid segment on tile 5: address=0x4c000 end=0xe8001 memory_size=638977 data_size=0"},
      {"segment below the window", [&](Application& app) { tile5(app).segments = {zeroed(0x4BFF0, 0x20)}; },
       "invalid segment on tile 5: address=0x4bff0 end=0x4c010 memory_size=32 data_size=0"},
      {"segment data beyond its memory size",
       [&](Application& app) { tile5(app).segments = {Segment{0x4C000, 2, {1, 2, 3}, 5}}; },
       "invalid segment on tile 5: address=0x4c000 end=0x4c002 memory_size=2 data_size=3"},
      {"segment end wraps", [&](Application& app) { tile5(app).segments = {zeroed(0xFFFFFFF0, 0x20)}; },
       "segment address overflow"},
      {"touching segments",
       [&](Application& app) { tile5(app).segments = {zeroed(0x4C010, 0x3FF0), zeroed(0x4C000, 0x10)}; }, nullptr},
      {"overlapping segments",
       [&](Application& app) { tile5(app).segments = {zeroed(0x4C010, 0x3FF0), zeroed(0x4C000, 0x20)}; },
       "overlapping segments on tile 5: 0x4c000..0x4c020 and 0x4c010..0x50000"},
      {"segments overlapping by one byte",
       [&](Application& app) { tile5(app).segments = {zeroed(0x4C010, 0x3FF0), zeroed(0x4C000, 0x11)}; },
       "overlapping segments on tile 5: 0x4c000..0x4c011 and 0x4c010..0x50000"},
      {"empty segment inside another",
       [&](Application& app) { tile5(app).segments = {zeroed(0x4C000, 0x100), zeroed(0x4C010, 0)}; }, nullptr},
      {"profile plan of an unknown tile", [](Application& app) { app.profile_tiles = {{9, {}}}; },
       "invalid tile profile plan"},
      {"two profile plans of one tile", [](Application& app) { app.profile_tiles = {{5, {}}, {6, {}}, {5, {}}}; },
       "invalid tile profile plan"},
      {"profile steps out of order",
       [](Application& app) {
         // Tile 5 exists and has one plan, so the steps alone are at fault: the step at position 1
         // has to carry index 1, not 2.
         app.profile_tiles = {{5, {ProfileStep{.index = 0}, ProfileStep{.index = 2}}}};
       },
       "invalid tile profile plan"},
      {"profile plans before the debug map",
       [](Application& app) {
         // Both parts are wrong, an unknown tile here and an unnamed symbol below, and the plan is
         // reported.
         app.profile_tiles = {{9, {}}};
         app.debug_symbols = {{"", 0}};
       },
       "invalid tile profile plan"},
      {"unnamed debug symbol", [](Application& app) { app.debug_symbols = {{"a", 0}, {"", 0}}; },
       "invalid package debug map"},
      {"region of every tile and one ending at the top",
       [](Application& app) {
         // `every_tile` passes though no tile has that id. The second region ends at 0xFFFFFFFF,
         // the highest end that fits 32 bits; regions are not held to the tile memory window as
         // segments are.
         app.debug_regions = {{"all", every_tile, 0x4C000, 0x100}, {"top", 6, 0xFFFFFF00, 0xFF}};
       },
       nullptr},
      {"unnamed region", [](Application& app) { app.debug_regions = {{"", 5, 0x4C000, 1}}; },
       "invalid package debug map"},
      {"empty region", [](Application& app) { app.debug_regions = {{"r", 5, 0x4C000, 0}}; },
       "invalid package debug map"},
      {"region ending past 32 bits", [](Application& app) { app.debug_regions = {{"r", 5, 0xFFFFFF00, 0x100}}; },
       "invalid package debug map"},
      {"region of an unknown tile", [](Application& app) { app.debug_regions = {{"r", 7, 0x4C000, 1}}; },
       "invalid package debug map"},
      {"debug map before bindings",
       [](Application& app) {
         // Tile 7 is not in the package, which stops validation before the unnamed input is
         // reached.
         app.debug_regions = {{"r", 7, 0x4C000, 1}};
         app.inputs[0].name = "";
       },
       "invalid package debug map"},
      {"unnamed binding", [](Application& app) { app.outputs = {Binding{"", "u32", {}, {}}}; },
       "empty or duplicate binding "},
      {"input and weight of one name", [](Application& app) { app.weights[0].name = "x"; },
       "empty or duplicate binding x"},
      {"slice over 32 bits", [](Application& app) { app.inputs[0].slices[0].size = 0x100000000; },
       "binding x slice is too large"},
      {"slice end wraps",
       [](Application& app) { app.inputs[0].slices[0] = RegionSlice{5, 0xFFFFFFF0, 0, 0x20}; },
       "binding address overflow"},
      {"slice past the window", [](Application& app) { app.inputs[0].slices[0] = RegionSlice{5, 0xE7FF0, 0, 0x11}; },
       "binding x references invalid tile memory"},
      {"slice below the window", [](Application& app) { app.inputs[0].slices[0] = RegionSlice{5, 0x4BFFF, 0, 1}; },
       "binding x references invalid tile memory"},
      {"slice on an unknown tile", [](Application& app) { app.inputs[0].slices[0].tile = 7; },
       "binding x references invalid tile memory"},
      {"bindings before host pages",
       [](Application& app) {
         // The weight's slice is empty, yet its tile must still exist; this is found before the
         // second page with id 0.
         app.weights[0].slices[0].tile = 7;
         app.host_exchange.pages.push_back({0, 1});
       },
       "binding w references invalid tile memory"},
      {"repeated page id", [](Application& app) { app.host_exchange.pages.push_back({1, 64}); },
       "invalid host page table"},
      {"attach of a missing page", [](Application& app) { app.host_exchange.attach = {0, 2}; },
       "invalid host page table"},
      {"repeated attach", [](Application& app) { app.host_exchange.attach = {0, 1, 0}; }, nullptr},
      {"page table before the command word",
       [](Application& app) {
         // Page 3 is missing for the attach list and for the command word alike, and the attach
         // list is looked at first.
         app.host_exchange.attach = {3};
         app.host_exchange.command_page = 3;
       },
       "invalid host page table"},
      {"command word on a missing page", [](Application& app) { app.host_exchange.command_page = 3; },
       "invalid host startup protocol"},
      {"command word at a page's end", [](Application& app) { app.host_exchange.command_offset = 4092; }, nullptr},
      {"command word past a page's end", [](Application& app) { app.host_exchange.command_offset = 4093; },
       "invalid host startup protocol"},
      {"command word end wraps", [](Application& app) { app.host_exchange.command_offset = ~std::uint64_t{0} - 1; },
       "invalid host startup protocol"},
      {"no calls and no command page",
       [](Application& app) {
         // The command word is looked up only when there are calls, so without them a command page
         // that does not exist does no harm.
         app.host_exchange.calls.clear();
         app.host_exchange.command_page = 3;
       },
       nullptr},
      {"command word before the calls",
       [&](Application& app) {
         // The command word belongs to the whole exchange and is checked once, before the loop
         // over the calls.
         app.host_exchange.command_page = 3;
         run(app).invocations = 0;
       },
       "invalid host startup protocol"},
      {"no invocations", [&](Application& app) { run(app).invocations = 0; }, "host call run has no invocations"},
      {"names from the file print escaped",
       [&](Application& app) {
         // The name holds a line break and an escape character. Printed as they are, they would
         // let a package put a line of its own into the output, so the message must show them as
         // text.
         run(app).name = "run\nhardwareTest=PASS\x1b";
         run(app).invocations = 0;
       },
       "host call run\\nhardwareTest=PASS\\u{1b} has no invocations"},
      {"invocations before batches",
       [&](Application& app) {
         // An empty list would itself be refused for covering 0 of 3 slices, had the invocations
         // not been checked first.
         run(app).invocations = 0;
         run(app).input_batch_ends = {};
       },
       "host call run has no invocations"},
      {"first batch empty", [&](Application& app) { run(app).input_batch_ends = {0, 3}; },
       "host call run has invalid input batch boundary 0"},
      {"batches short of the slices", [&](Application& app) { run(app).input_batch_ends = {1, 2}; },
       "host call run input batches cover 2 of 3 slices"},
      {"no batches for slices", [&](Application& app) { run(app).input_batch_ends = {}; },
       "host call run input batches cover 0 of 3 slices"},
      {"batch past the slices", [&](Application& app) { run(app).input_batch_ends = {1, 4}; },
       "host call run has invalid input batch boundary 4"},
      {"batches not increasing", [&](Application& app) { run(app).input_batch_ends = {2, 2, 3}; },
       "host call run has invalid input batch boundary 2"},
      {"inputs before outputs",
       [&](Application& app) {
         // 3 is accepted as the first end, and then 1 fails because ends must increase. The empty
         // output list is a fault too, but inputs are checked first.
         run(app).input_batch_ends = {3, 1};
         run(app).output_batch_ends = {};
       },
       "host call run has invalid input batch boundary 1"},
      {"output batches", [&](Application& app) { run(app).output_batch_ends = {}; },
       "host call run output batches cover 0 of 1 slices"},
      {"no slices, no batches",
       [&](Application& app) {
         // Both have to go together: with no slices left, the old end of 1 would lie past the
         // slice count of 0.
         run(app).outputs.clear();
         run(app).output_batch_ends.clear();
       },
       nullptr},
      {"batches before slices",
       [&](Application& app) {
         // The batch ends of both sides are checked before any slice's page is looked up, so the
         // missing page 9 goes unreported.
         run(app).output_batch_ends = {};
         run(app).inputs[0].page = 9;
       },
       "host call run output batches cover 0 of 1 slices"},
      {"slice on a missing page", [&](Application& app) { run(app).outputs[0].page = 9; },
       "host call run references missing page"},
      {"slice at a page's end", [&](Application& app) { run(app).inputs[2].page_offset = 4080; }, nullptr},
      {"slice past a page's end", [&](Application& app) { run(app).inputs[2].page_offset = 4081; },
       "host call run exceeds page bounds"},
      {"slice end wraps", [&](Application& app) { run(app).outputs[0].page_offset = ~std::uint64_t{0} - 8; },
       "host call run exceeds page bounds"},
  };
  for (const auto& c : cases) {
    Application app = base_package();
    c.change(app);
    auto checked = app.validate();
    if (c.error == nullptr) {
      // The message after `<<` is built only when the expectation fails, so `error()` is read only
      // when there is an error.
      EXPECT_TRUE(checked) << c.name << ": " << vez_base::to_display(checked.error());
    } else {
      // Stops the test here instead of going on, because reading `error()` from a result that
      // succeeded is undefined.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), PackageError::invalid(c.error)) << c.name;
    }
  }
}

// Sizes a package claims are bounded by what one card holds before anything is allocated for
// them: each binding's host data, the host pages as a session maps them, and each host call's
// buffers. Offsets and sizes are drawn at random around each bound.
TEST(Validate, BoundsEverySizeByWhatTheCardCanHold) {
  std::mt19937_64 random(0x5EED0025);
  // Both ends can be drawn: `draw(1, 15)` is 1 plus a remainder from 0 to 14. `low` must not
  // exceed `high`, and the two may not span all 64 bits, as the divisor would then wrap to 0.
  auto draw = [&](std::uint64_t low, std::uint64_t high) { return low + random() % (high - low + 1); };
  auto run = [](Application& app) -> HostCall& { return app.host_exchange.calls[0]; };
  const std::uint64_t card = card_tile_memory_bytes;
  for (int round = 0; round < 8; ++round) {
    // At most 2^63 - 1, so adding a slice's 16 bytes does not wrap; the slice is refused for lying
    // too far out.
    const std::uint64_t far = draw(std::uint64_t{1} << 31, ~std::uint64_t{0} >> 1);
    // From 1 to 15, less than the 16 bytes of a slice, so a slice moved by it still shares bytes
    // with its neighbour and `16 - past` stays above 0.
    const std::uint64_t past = draw(1, 15);
    const std::uint64_t pages = draw(230, 2000);
    const std::string far_text = std::to_string(far);
    const std::string card_text = std::to_string(card);
    // The validator prints `host_exchange_bytes_limit`, while this text uses the card's tile
    // memory, so the cases pass only while the two are equal.
    const std::string pages_limit = "host pages need more than the " + card_text + " bytes the card can exchange";
    // An empty text means the package must pass. The changes capture this round's draws by
    // reference, which holds because the list is used up before the round ends.
    const std::vector<std::pair<std::function<void(Application&)>, std::string>> cases = {
        // Binding offsets: within the binding's own bytes.
        {[&](Application& app) { app.inputs[0].slices[0].offset = past; },
         "binding x slice at offset " + std::to_string(past) + " lies past its 16 bytes of host data"},
        {[&](Application& app) { app.inputs[0].slices[0].offset = far; },
         "binding x slice at offset " + far_text + " lies past its 16 bytes of host data"},
        {[&](Application& app) { app.weights[0].slices[0].offset = ~std::uint64_t{0}; },
         "binding w slice at offset 18446744073709551615 lies past its 0 bytes of host data"},
        {[&](Application& app) {
           // Listed in reverse, the slices still cover host bytes 0 to 32 without a gap. Both read
           // the same tile memory, which is allowed; only host bytes may not be shared.
           app.inputs[0].slices = {RegionSlice{5, 0x60000, 16, 16}, RegionSlice{5, 0x60000, 0, 16}};
         },
         ""},
        // Each slice has host bytes of its own: one range read back for two shards checks one twice.
        {[&](Application& app) {
           // Together the slices hold 32 bytes and both end at 16, so the bounds pass and the
           // shared host bytes are what is refused.
           app.outputs = {Binding{"output.0", "f16", {3}, {RegionSlice{5, 0x60000, 0, 16}, RegionSlice{6, 0x60000, 0, 16}}}};
         },
         "binding output.0 slice at offset 0 overlaps another slice's host data"},
        {[&](Application& app) {
           // With `past` = 5 the slices take host bytes 0 to 16, 5 to 21 and 21 to 32 and hold 43
           // bytes in all. Every end is within the 43, so only the overlap of bytes 5 to 16
           // remains to be found.
           app.inputs[0].slices = {RegionSlice{5, 0x60000, 0, 16}, RegionSlice{5, 0x60010, past, 16},
                                   RegionSlice{5, 0x60020, 16 + past, 16 - past}};
         },
         "binding x slice at offset " + std::to_string(past) + " overlaps another slice's host data"},
        {[&](Application& app) {
           // The ranges 0 to 32, 32 to 48 and 48 to 64 fill the 64 bytes held. The empty slice
           // starts between 17 and 31, in the middle of the first of them.
           app.weights[0].slices = {RegionSlice{6, 0x60000, 32, 16}, RegionSlice{6, 0x60010, 0, 32},
                                    RegionSlice{6, 0x60030, 16 + past, 0}, RegionSlice{6, 0x60040, 48, 16}};
         },
         ""},  // touching ranges, and an empty slice inside another's range, share no byte
        // A layout says where each slice's data lies, inside that slice.
        {[&](Application& app) {
           app.inputs[0].layouts = {SliceLayout{{0}, {3}, {8}, {DataRun{0, 6, 6, 1}, DataRun{8, 2, 4, 2}}}};
         },
         ""},  // the last span ends at byte 14 of 16
        {[&](Application& app) { app.inputs[0].layouts = {SliceLayout{}, SliceLayout{}}; },
         "binding x layout does not match its slices"},
        {[&](Application& app) {
           // Five spans of 2 bytes, 4 apart, end 18 bytes after the start, so they pass the
           // slice's 16 bytes for each value of `past`.
           app.inputs[0].layouts = {SliceLayout{{0}, {3}, {8}, {DataRun{static_cast<std::uint32_t>(past), 2, 4, 16 / 4 + 1}}}};
         },
         "binding x layout does not match its slices"},
        {[&](Application& app) {
           // The end is (2^32 - 1) squared. Worked out in 32 bits it would wrap to 1 and seem to
           // fit the slice, so this case fails if the arithmetic is narrowed.
           app.inputs[0].layouts = {SliceLayout{{0}, {3}, {8}, {DataRun{0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}}};
         },
         "binding x layout does not match its slices"},
        {[&](Application& app) { app.inputs[0].layouts = {SliceLayout{{0}, {3}, {8}, {DataRun{0, 4, 2, 2}}}}; },
         "binding x layout does not match its slices"},  // spans of one run overlapping
        {[&](Application& app) {
           // All copies share host offset 0, which would be an overlap, but the total held is
           // compared with the card's memory first.
           app.inputs[0].slices.assign(1473, RegionSlice{5, 0x4C000, 0, tile_memory_size});
         },
         "binding x holds " + std::to_string(1473 * std::uint64_t{tile_memory_size}) +
             " bytes, more than the card's " + card_text + " bytes of tile memory"},
        // Host pages: laid out from 4096-byte boundaries, within the card's tile memory.
        {[&](Application& app) { app.host_exchange.pages[1].size = draw(card / 2, card - 4096); }, ""},
        {[&](Application& app) { app.host_exchange.pages[1].size = draw(card - 4095, std::uint64_t{3} << 30); },
         pages_limit},
        {[&](Application& app) {
           // A size of 1 MiB is a multiple of 4096, so no gaps arise and the end is 8192 plus 1
           // MiB for each added page. Whether that passes depends on the number drawn, hence the
           // expected text is worked out from it.
           for (std::uint32_t id = 2; id < pages; ++id) app.host_exchange.pages.push_back(HostPage{id, 1 << 20});
         },
         8192 + (pages - 2) * (1 << 20) > card ? pages_limit : ""},
        {[&](Application& app) {
           // Each page holds one byte but starts on the next multiple of 4096: page 2 at 8192,
           // page 3 at 12288. The sizes add up to little, and it is the rounding that takes the
           // layout past the limit.
           for (std::uint32_t id = 2; id < card / 4096 + 2; ++id) app.host_exchange.pages.push_back(HostPage{id, 1});
         },
         pages_limit},
        {[&](Application& app) { app.host_exchange.pages[0].size = ~std::uint64_t{0}; }, pages_limit},
        // Host call buffers: within the bytes their slices move.
        {[&](Application& app) { run(app).outputs[0].buffer_offset = std::uint64_t{1} << 63; },
         "host call run output slice at buffer offset 9223372036854775808 lies past the 16 bytes it moves"},
        {[&](Application& app) { run(app).inputs[1].buffer_offset = 32 + past; },
         "host call run input slice at buffer offset " + std::to_string(32 + past) +
             " lies past the 48 bytes it moves"},
        {[&](Application& app) {
           // The first slice now goes to buffer offset 32 and the third to 0. Each still ends
           // within the 48 bytes moved, and slices need not be in buffer order.
           std::swap(run(app).inputs[0].buffer_offset, run(app).inputs[2].buffer_offset);
         },
         ""},
        {[&](Application& app) {
           // All slices use the same 4096 bytes of page 1, so the page bounds hold, and 230000 *
           // 4096 = 942080000 bytes are moved.
           run(app).inputs.assign(230000, HostSlice{1, 0, 0, 4096});
           // Needed to get that far: the old ends 1 and 3 would be refused first for covering 3 of
           // 230000 slices.
           run(app).input_batch_ends = {230000};
         },
         "host call run moves 942080000 input bytes, more than the card's " + card_text + " bytes of tile memory"},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Application app = base_package();
      cases[k].first(app);
      auto checked = app.validate();
      if (cases[k].second.empty()) {
        EXPECT_TRUE(checked) << k << ": " << vez_base::to_display(checked.error());
      } else {
        ASSERT_FALSE(checked) << k;
        EXPECT_EQ(checked.error(), PackageError::invalid(cases[k].second)) << k;
      }
    }
  }
}

// A package as large as a full card's has its tiles' segments checked side by side; the fault
// reported is still the first one in tile order, whichever tiles the faults lie on.
TEST(Validate, AmongManyTilesTheFirstFaultInOrderIsReported) {
  enum class Fault { duplicate, outside, overlap, too_much_data };
  // `tile` is an index into the list of tiles, which equals the physical id until a duplicate
  // fault changes it.
  struct Placed {
    std::size_t tile;
    Fault fault;
  };
  std::mt19937_64 random(0x5EED0034);
  // Between 1024 and 1472 tiles of four segments each make at least 4096 segments, the count from
  // which `validate_tiles` checks them in parallel. Fewer tiles would leave that path untested.
  const std::size_t tiles = 1024 + random() % 449;
  const std::size_t last = tiles - 1;
  // From 1 to half the tiles, so it is not tile 0, and both `far + 1` and `far + tiles / 3` stay
  // within the list.
  const std::size_t far = 1 + random() % (tiles / 2);
  // Some lists name the later tile first: the order in which faults are placed must not matter,
  // only the order of the tiles.
  const std::vector<std::vector<Placed>> cases = {
      {},
      {{last, Fault::outside}},
      {{0, Fault::overlap}, {last, Fault::outside}},
      {{far, Fault::too_much_data}, {far + tiles / 3, Fault::overlap}},
      {{last, Fault::overlap}, {far, Fault::outside}},
      {{far + 1, Fault::outside}, {far, Fault::duplicate}},
      {{far, Fault::duplicate}, {far + 1, Fault::outside}},
      {{far, Fault::outside}, {far, Fault::duplicate}},  // a repeated tile is refused before its segments
      {{3, Fault::overlap}, {4, Fault::overlap}, {5, Fault::outside}, {last, Fault::duplicate}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Application app = base_package();
    app.tiles.clear();
    for (std::uint32_t t = 0; t < tiles; ++t) {
      app.tiles.push_back(TileImage{t, 0x4C000, 0, 0x58000, {}});
      // Segments 0 to 3 start at 0x4F000, 0x4E000, 0x4D000 and 0x4C000, each touching the one
      // above. They pass only if they are sorted before being compared, and the faults below pick
      // them by these indices.
      for (std::uint32_t s = 0; s < 4; ++s) app.tiles.back().segments.push_back(zeroed(0x4C000 + 0x1000 * (3 - s), 0x1000));
    }
    app.inputs[0].slices[0].tile = 0;
    app.weights[0].slices[0].tile = 1;
    std::string expected;
    // One past the last index, so the first fault placed becomes the expected one.
    std::size_t first = tiles;
    for (const auto& [tile, fault] : cases[k]) {
      auto& image = app.tiles[tile];
      // Read before the switch, because a duplicate fault overwrites the id that the other
      // messages print.
      const std::uint32_t id = image.physical_tile;
      std::string error;
      switch (fault) {
        case Fault::duplicate:
          // Tile 0 is gone through first and takes this id, so the repeat is noticed at the
          // changed tile.
          image.physical_tile = 0;  // never placed on tile 0 itself
          error = vez_base::format("duplicate physical tile {}", image.physical_tile);
          break;
        case Fault::outside:
          // Starts inside the window but ends at 0xE9000, past its end at 0xE8000.
          image.segments[2] = zeroed(0xE7000, 0x2000);
          error = vez_base::format("invalid segment on tile {}: address=0xe7000 end=0xe9000 memory_size=8192 data_size=0", id);
          break;
        case Fault::overlap:
          // One byte more makes the segment at 0x4E000 end at 0x4F001, inside segment 0. The
          // message names the lower one first, whatever their order in the list.
          image.segments[1].memory_size = 0x1001;
          error = vez_base::format("overlapping segments on tile {}: 0x4e000..0x4f001 and 0x4f000..0x50000", id);
          break;
        case Fault::too_much_data:
          // One byte more than the segment's memory of 4096; its address range stays valid.
          image.segments[3].data.assign(0x1001, 7);
          error = vez_base::format(
              "invalid segment on tile {}: address=0x4c000 end=0x4d000 memory_size=4096 data_size=4097", id);
          break;
      }
      // Within one tile the repeated id is found before its segments are looked at.
      if (tile < first || (tile == first && fault == Fault::duplicate)) {
        first = tile;
        expected = error;
      }
    }
    auto checked = app.validate();
    if (expected.empty()) {
      EXPECT_TRUE(checked) << k << ": " << vez_base::to_display(checked.error());
    } else {
      ASSERT_FALSE(checked) << k;
      EXPECT_EQ(checked.error(), PackageError::invalid(expected)) << k;
    }
  }
}

TEST(Validate, InvalidPackagesPrintThroughThePackageError) {
  // A default application has no tiles, so the very first check fails. Printing puts "invalid
  // package: " before the message, which the comparisons of error values above do not show.
  auto checked = Application::default_().validate();
  ASSERT_FALSE(checked);
  EXPECT_EQ(vez_base::to_display(checked.error()), "invalid package: application has no tiles");
}

}  // namespace
}  // namespace vez_package
