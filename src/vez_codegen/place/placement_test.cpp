/*
 * Builds small low-level programs by hand, places them, and checks addresses, free ranges,
 * lifetimes, error messages and log events. A test adds shards first, then work items that use
 * them, and finally places the program or asks for its lifetimes. Shard ids follow the order of
 * creation and steps follow the order of items on a tile, so the expected numbers shift when a
 * shard or item is inserted. Successful layouts are mostly also passed to a helper that looks for
 * overlaps between live shards.
 */
#include "vez_codegen/place/placement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/place/placement_analysis.hpp"
#include "vez_codegen/place/placement_test_support.hpp"

namespace vez_codegen::place {
namespace {

using low::LowShardId;
using low::ShardOrigin;
using low::TileWork;
using mid::MemoryClass;
using Ranges = std::vector<AddressRange>;

// The full range that placement accepts for standard data; tests that need gaps or bad bounds pass
// their own ranges.
const Ranges whole_window{{0x586E0, 0x80000}};

// A low-level program built shard by shard and item by item. Shards hold 1-byte elements, so a
// shard of n elements is n bytes.
struct Fixture {
  low::LowProgram program;

  explicit Fixture(std::uint16_t tiles) {
    program.tile_count = tiles;
    // The list at index t must belong to tile t, because the analysis looks lists up by tile
    // number.
    for (std::uint16_t t = 0; t < tiles; ++t) program.tile_work.push_back(low::TileWorkList{{}, t});
  }

  LowShardId shard(std::uint16_t tile, std::uint32_t bytes, ShardOrigin origin = ShardOrigin::Staging(),
                   MemoryClass memory_class = MemoryClass::Vez21Standard) {
    // The id is the index the shard is about to get, so it must be taken before the push.
    const LowShardId id{static_cast<std::uint32_t>(program.shards.size())};
    mid::Layout layout;
    layout.memory_class = memory_class;
    const mid::TensorType type{graph::TensorShape{{bytes}}, mid::TensorFormat{mid::Precision::F8F143(0), layout}};
    program.shards.push_back(low::LowShard{type, {low::ShardExtent{0, 0, bytes, bytes}}, origin, id, tile});
    return id;
  }

  // Reads the shard back from the program, so the shard has to be added before any view of it.
  low::ShardView view(LowShardId shard) const { return program.shards[shard.value].full_view(); }

  void append(std::uint16_t tile, TileWork work, low::TileWorkList* body = nullptr) {
    (body ? *body : program.tile_work[tile]).work.push_back(work);
  }

  // A kernel run reading `inputs` into `output`, each input and the output asking for
  // `alignment`; `distinct` operands (the output when it is absent from the inputs' indices)
  // must own their granules.
  void kernel(std::uint16_t tile, std::vector<LowShardId> inputs, LowShardId output, std::uint32_t alignment = 0,
              std::vector<mid::MemoryOperand> distinct = {}, low::TileWorkList* body = nullptr) {
    // One requirement is added per input, in the same order as the operands, since the analysis
    // pairs them by index. The access tail is 0 throughout, so sizes in these tests never include
    // bytes read past the end.
    mid::OperatorRequirements requirements;
    std::vector<low::KernelOperand> operands;
    for (const LowShardId input : inputs) {
      operands.push_back(low::KernelOperand{{view(input)}});
      requirements.inputs.push_back(mid::OperandRequirement{{}, alignment, 0, {}, {}});
    }
    requirements.output = mid::OperandRequirement{{}, alignment, 0, {}, {}};
    // All distinct operands go into a single relation, and an empty list adds none, leaving the
    // shards free to share granules.
    if (!distinct.empty()) requirements.memory_relations.push_back(mid::MemoryRelation::DistinctElements{distinct});
    program.kernel_runs.push_back(low::KernelRun::new_({}, mid::TileKernelSpec::Gelu{}, std::move(operands),
                                                       view(output),
                                                       low::KernelRequirements::Operator{std::move(requirements)}));
    // The work item refers to the run by index, so the run must be pushed first for size() - 1 to
    // name it.
    append(tile, TileWork::Kernel(static_cast<std::uint32_t>(program.kernel_runs.size() - 1)), body);
  }

  // The returned reference points into a vector, so a further call to repeat may invalidate it.
  // Kernels of the body are added afterwards through `append` with an explicit body list.
  low::RepeatRun& repeat(std::uint16_t tile, std::uint32_t count) {
    program.repeat_runs.emplace_back();
    program.repeat_runs.back().count = count;
    // The body needs its own tile number, as iterated groups found in a nested list take the tile
    // from that list.
    program.repeat_runs.back().body.tile = tile;
    append(tile, TileWork::Repeat(static_cast<std::uint32_t>(program.repeat_runs.size() - 1)));
    return program.repeat_runs.back();
  }

  std::expected<Placement, PlacementError> place(const Ranges& ranges = whole_window, std::size_t workers = 1) const {
    return place_with_standard_ranges(program, ranges, workers);
  }

  std::uint32_t address(const Placement& placement, LowShardId shard) const { return placement.addresses.at(shard); }
};

// Yields a fixed word on success, so a case that unexpectedly fits shows up as a readable mismatch
// instead of reading an error that is not there.
std::string error_text(const std::expected<Placement, PlacementError>& placed) {
  return placed ? std::string("placed") : vez_base::to_display(placed.error());
}

// Runs a table of programs and range lists that must be refused, and compares the complete message
// of each.
TEST(Placement, ErrorsOfAliasesRepeatsAndRanges) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> build;
    Ranges ranges;
    std::string message;
  };
  // Several cases sit just past a limit. 0x586DC starts 4 bytes below the window and 0x80004 ends
  // 4 bytes above it. The interleaved shard of 0x68001 bytes is one byte more than the 0x68000
  // between 0x80000 and 0xE8000.
  const std::vector<Case> cases{
      {"alias payload beyond the shards",
       [](Fixture& f) { f.shard(0, 8, ShardOrigin::Alias(LowShardId{7})); }, whole_window,
       "shard 7 refers to an invalid alias"},
      {"alias payload on another tile",
       [](Fixture& f) {
         // The payload is on tile 1 and its alias on tile 0, so one shared address could not serve
         // both.
         const LowShardId payload = f.shard(1, 8);
         f.shard(0, 8, ShardOrigin::Alias(payload));
       },
       whole_window, "alias group crosses tile or memory-class boundaries"},
      {"in-place update across memory classes",
       [](Fixture& f) {
         // Both shards are on tile 0, so only the memory class sets them apart.
         const LowShardId payload = f.shard(0, 8, ShardOrigin::Staging(), MemoryClass::Vez21Interleaved);
         f.shard(0, 8, ShardOrigin::InPlace(payload));
       },
       whole_window, "alias group crosses tile or memory-class boundaries"},
      {"carried binding across tiles",
       [](Fixture& f) {
         const LowShardId a = f.shard(0, 8), b = f.shard(1, 8);
         // Three of the four roles are filled by `a` on tile 0 and one by `b` on tile 1, so one of
         // the joins is certain to meet two tiles.
         f.repeat(0, 2).carried.push_back(low::RepeatCarried{a, a, b, a});
       },
       whole_window, "alias group crosses tile or memory-class boundaries"},
      {"invariant binding naming no shard",
       [](Fixture& f) {
         const LowShardId a = f.shard(0, 8);
         // The program has a single shard, so id 9 fails the bounds check before its tile is
         // looked up.
         f.repeat(0, 2).invariants.push_back(low::RepeatInvariant{a, LowShardId{9}});
       },
       whole_window, "shard 9 refers to an invalid alias"},
      {"iterated binding without sources",
       [](Fixture& f) {
         const LowShardId a = f.shard(0, 8);
         f.repeat(0, 2).iterated.push_back(low::RepeatIterated{{}, a, 8, 4});
       },
       whole_window, "repeat iterated block is smaller than its required allocation"},
      {"iterated block larger than its stride",
       [](Fixture& f) {
         // The oversized block `a` is the last source, with nothing after it to run into, and
         // 0x500 bytes against a stride of 0x400 is still refused.
         const LowShardId a = f.shard(0, 0x500), b = f.shard(0, 0x400), arg = f.shard(0, 0x400);
         f.repeat(0, 2).iterated.push_back(low::RepeatIterated{{b, a}, arg, 0x400, 4});
       },
       whole_window, "repeat iterated block is smaller than its required allocation"},
      {"two iterated bindings sharing a block group",
       [](Fixture& f) {
         // `c` is an alias of `a`, so the two bindings name different shards yet both lead to the
         // alias group of `a`. Equal strides do not make this acceptable.
         const LowShardId a = f.shard(0, 8), b = f.shard(0, 8), c = f.shard(0, 8, ShardOrigin::Alias(a));
         const LowShardId x = f.shard(0, 8), y = f.shard(0, 8);
         low::RepeatRun& run = f.repeat(0, 2);
         run.iterated.push_back(low::RepeatIterated{{a, b}, x, 8, 4});
         run.iterated.push_back(low::RepeatIterated{{c}, y, 8, 4});
       },
       whole_window, "repeat iterated placement constraints overlap incompatibly"},
      {"no standard ranges", [](Fixture&) {}, Ranges{},
       "no standard tensor memory to place in: the list of standard ranges is empty (the package's support areas "
       "may fill the standard window)"},
      {"range below the standard data", [](Fixture&) {}, Ranges{{0x586DC, 0x60000}},
       "no standard tensor memory to place in: standard range 0x586dc..0x60000 starts below the standard window at "
       "0x586e0"},
      {"range into the interleaved window", [](Fixture&) {}, Ranges{{0x60000, 0x61000}, {0x70000, 0x80004}},
       "no standard tensor memory to place in: standard range 0x70000..0x80004 ends above the standard window at "
       "0x80000"},
      {"empty range", [](Fixture&) {}, Ranges{{0x60000, 0x60000}},
       "no standard tensor memory to place in: standard range 0x60000..0x60000 is empty"},
      {"overlapping ranges", [](Fixture&) {}, Ranges{{0x60000, 0x61000}, {0x60800, 0x62000}},
       "no standard tensor memory to place in: standard range 0x60800..0x62000 overlaps the range before it, "
       "0x60000..0x61000"},
      {"standard shard larger than all free memory", [](Fixture& f) { f.shard(1, 0x90000); }, whole_window,
       "tile 1 has insufficient Vez21Standard SRAM for 589824 bytes (589824 asked for shard 0 of F8F143 { "
       "scale_exponent: 0 } [589824]; live: nothing)"},
      {"interleaved shard larger than its window",
       [](Fixture& f) { f.shard(1, 0x68001, ShardOrigin::Staging(), MemoryClass::Vez21Interleaved); }, whole_window,
       "tile 1 has insufficient Vez21Interleaved SRAM for 425985 bytes (425985 asked for shard 0 of F8F143 { "
       "scale_exponent: 0 } [425985]; live: nothing)"},
      {"alignment that is no power of two",
       [](Fixture& f) {
         const LowShardId a = f.shard(0, 8), b = f.shard(0, 8);
         // An alignment of 12 has no error kind of its own: it surfaces as a request that finds no
         // room, even though 8 bytes would easily fit in the empty tile.
         f.kernel(0, {a}, b, 12);
       },
       whole_window,
       "tile 0 has insufficient Vez21Standard SRAM for 8 bytes (8 asked for shard 0 of F8F143 { scale_exponent: 0 } "
       "[8]; live: nothing)"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh program with two tiles, so shard ids start at 0 again and tile 1
    // exists for the cases that need it.
    Fixture f(2);
    c.build(f);
    EXPECT_EQ(error_text(f.place(c.ranges)), c.message) << c.name;
  }
  // Touching ranges are not overlapping ones.
  EXPECT_TRUE(Fixture(1).place(Ranges{{0x60000, 0x61000}, {0x61000, 0x62000}}));
}

// A request that fits nowhere is the only failure that logs; the event shows the arena as the
// request found it.
TEST(Placement, AllocationThatDoesNotFitLogsTheArena) {
  Fixture f(2);
  // The third shard cannot fit whatever else is live: 0x90000 is 589824 bytes, while the memory
  // from 0x586E0 to 0xE8000 has only 588064.
  const LowShardId a = f.shard(1, 8), b = f.shard(1, 8), c = f.shard(1, 0x90000);
  f.kernel(1, {a}, b, 0);
  f.kernel(1, {b}, c, 0);
  std::vector<std::string> lines;
  auto subscriber = std::make_shared<vez_base::log::Subscriber>(
      vez_base::log::Filter::parse("info").value(), vez_base::log::Format::json,
      [&lines](std::string_view line) { lines.emplace_back(line); });
  {
    // The subscriber is active only inside this block, which also places with an empty range list,
    // so both kinds of failure are observed.
    vez_base::log::ScopedSubscriber scope(subscriber);
    // The error names the shard that asked and the shards live beside it.
    EXPECT_EQ(error_text(f.place(whole_window, 4)),
              "tile 1 has insufficient Vez21Standard SRAM for 589824 bytes (589824 asked for shard 2 of F8F143 { "
              "scale_exponent: 0 } [589824]; live: 8 bytes at 0x586e8 (shard 1 of F8F143 { scale_exponent: 0 } [8]))");
    EXPECT_EQ(error_text(Fixture(1).place(Ranges{})),
              "no standard tensor memory to place in: the list of standard ranges is empty (the package's support "
              "areas may fill the standard window)");
  }
  // One line for two failures: the refused range list must not have logged. The check is an
  // assertion because the next statement reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["level"], "ERROR");
  EXPECT_EQ(event["target"], "vez_codegen::place");
  const nlohmann::json& fields = event["fields"];
  EXPECT_EQ(fields["message"], "tile allocation does not fit");
  EXPECT_EQ(fields["tile"], 1);
  EXPECT_EQ(fields["class"], "Vez21Standard");
  EXPECT_EQ(fields["bytes"], 0x90000);
  // The kernels ask for alignment 0, and the event shows the minimum of 4 that was applied.
  EXPECT_EQ(fields["alignment"], 4);
  // The oversized shard is used by the second kernel only, so its lifetime is the single step 2.
  EXPECT_EQ(fields["first"], 2);
  EXPECT_EQ(fields["last"], 2);
  // a (step 1 only) at 0x586E0 is released; b (steps 1 and 2) stays at 0x586E8; the release
  // merged the touching standard and top ranges.
  EXPECT_EQ(fields["free"], "[(362208, 362216), (362224, 950272)]");
  // The one live shard is b, 8 bytes at 362216, which is 0x586E8.
  EXPECT_EQ(fields["active"], "[(2, 362216, 8)]");
  // Only the start is compared, so the test does not depend on how the rest of the type is
  // printed.
  EXPECT_EQ(fields["tensor_type"].get<std::string>().substr(0, 10), "TensorType");
}

// A caller that may recover takes the failed request instead of the event, and raises the event
// at the level it judges.
TEST(Placement, ACallerTakingTheFailedRequestRaisesItsEventItself) {
  Fixture f(2);
  const LowShardId a = f.shard(1, 8), c = f.shard(1, 0x90000);
  f.kernel(1, {a}, c, 0);
  std::vector<std::string> lines;
  // The filter lets debug events through, so the empty list below shows that nothing was logged
  // even at that lower level.
  auto subscriber = std::make_shared<vez_base::log::Subscriber>(
      vez_base::log::Filter::parse("debug").value(), vez_base::log::Format::json,
      [&lines](std::string_view line) { lines.emplace_back(line); });
  vez_base::log::ScopedSubscriber scope(subscriber);
  std::optional<AllocationFailure> failure;
  // Passing the optional diverts the details of the failed request to the caller; the call still
  // returns the error.
  EXPECT_FALSE(place_with_standard_ranges(f.program, whole_window, 2, &failure));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->tile, 1);
  EXPECT_EQ(failure->request.bytes, 0x90000u);
  // The same failure is logged at two levels, and lines.back() picks the event just written. Only
  // the level may differ between them.
  for (const auto level : {vez_base::log::Level::debug, vez_base::log::Level::error}) {
    log_allocation_failure(*failure, level);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json event = nlohmann::json::parse(lines.back());
    EXPECT_EQ(event["level"], level == vez_base::log::Level::debug ? "DEBUG" : "ERROR");
    EXPECT_EQ(event["fields"]["message"], "tile allocation does not fit");
    EXPECT_EQ(event["fields"]["bytes"], 0x90000);
  }
  // Placed whole, nothing is taken.
  Fixture g(1);
  // The compiler may create the two shards in either order, which is harmless here because they
  // are identical.
  g.kernel(0, {g.shard(0, 8)}, g.shard(0, 8));
  std::optional<AllocationFailure> none;
  EXPECT_TRUE(place_with_standard_ranges(g.program, whole_window, 1, &none));
  EXPECT_FALSE(none);
}

TEST(Placement, LifetimesDecideWhichShardsShareMemory) {
  Fixture f(1);
  const LowShardId a = f.shard(0, 0x100), b = f.shard(0, 0x100), c = f.shard(0, 0x100), d = f.shard(0, 0x100);
  // A kernel's input and output are both live at its step, so a and b need separate memory, as do
  // c and d. The two pairs never meet in time.
  f.kernel(0, {a}, b);  // step 1
  f.kernel(0, {c}, d);  // step 2
  auto placed = f.place();
  ASSERT_TRUE(placed) << error_text(placed);
  EXPECT_NE(f.address(*placed, a), f.address(*placed, b));
  EXPECT_NE(f.address(*placed, c), f.address(*placed, d));
  // The shards are all the same size, so the second pair can take over exactly the places the
  // first pair gave up.
  EXPECT_EQ(f.address(*placed, c), f.address(*placed, a));
  EXPECT_EQ(f.address(*placed, d), f.address(*placed, b));
  EXPECT_EQ(testing::live_overlaps(f.program, *placed), "");

  // A shard last used at the step another is first used at keeps its memory.
  Fixture g(1);
  const LowShardId x = g.shard(0, 0x100), y = g.shard(0, 0x100), z = g.shard(0, 0x100);
  g.kernel(0, {x}, y);  // step 1
  g.kernel(0, {y}, z);  // step 2: y spans [1, 2], x [1, 1], z [2, 2]
  placed = g.place();
  ASSERT_TRUE(placed);
  // At step 2 x is already finished while y is still being read, so the place of x is the one z
  // can take.
  EXPECT_EQ(g.address(*placed, z), g.address(*placed, x));
  EXPECT_EQ(testing::live_overlaps(g.program, *placed), "");
}

TEST(Placement, AlignmentAndGranules) {
  Fixture f(1);
  // Two bytes at alignment 2 could be followed by the next shard at 0x586E2; the expected 0x586E4
  // shows the minimum alignment of 4.
  const LowShardId small = f.shard(0, 2), next = f.shard(0, 2);
  const LowShardId distinct = f.shard(0, 100), input = f.shard(0, 100);
  const LowShardId wide = f.shard(0, 100, ShardOrigin::Staging(), MemoryClass::Vez21Interleaved);
  const LowShardId wide_input = f.shard(0, 100, ShardOrigin::Staging(), MemoryClass::Vez21Interleaved);
  f.kernel(0, {small}, next, 2);
  // Only the output is marked distinct, so its 100 bytes take a whole 0x4000 granule while the
  // input stays an ordinary allocation.
  f.kernel(0, {input}, distinct, 0, {mid::MemoryOperand::Output});
  f.kernel(0, {wide_input}, wide, 0, {mid::MemoryOperand::Output});
  auto placed = f.place();
  ASSERT_TRUE(placed) << error_text(placed);
  // Alignment 2 is raised to 4.
  EXPECT_EQ(f.address(*placed, small), 0x586E0u);
  EXPECT_EQ(f.address(*placed, next), 0x586E4u);
  // Distinct elements take whole granules at granule-aligned starts.
  EXPECT_EQ(f.address(*placed, distinct) % 0x4000, 0u);
  EXPECT_EQ(f.address(*placed, wide), 0x80000u);
  // Both interleaved shards are live at step 3 and the first owns the granule from 0x80000 to
  // 0x88000, so the second starts right behind it.
  EXPECT_EQ(f.address(*placed, wide_input), 0x88000u);
  const std::uint32_t d = f.address(*placed, distinct);
  // Ranges are half-open, so this is the usual overlap test. It covers the full granule, not just
  // the 100 bytes of data, since the remainder must not be offered as free either.
  for (const auto& [start, end] : placed->free_standard_ranges[0]) EXPECT_FALSE(start < d + 0x4000 && d < end);
  // The interleaved top (0x88064) rounds up to the next granule; the standard arena gets the rest.
  EXPECT_EQ(placed->free_standard_ranges[0].back(), (AddressRange{0x90000, 0xE8000}));
  EXPECT_EQ(testing::live_overlaps(f.program, *placed), "");
}

TEST(Placement, FreeStandardRanges) {
  Fixture f(2);
  const LowShardId a = f.shard(1, 0x100), b = f.shard(1, 0x100);
  f.kernel(1, {a}, b);
  // The two ranges leave a gap from 0x60000 to 0x70000, which must not appear in the free ranges
  // of any tile.
  const Ranges ranges{{0x5C000, 0x60000}, {0x70000, 0x80000}};
  auto placed = f.place(ranges);
  ASSERT_TRUE(placed) << error_text(placed);
  ASSERT_EQ(placed->free_standard_ranges.size(), 2u);
  // Tile 0 has no shards, so it gets back the given ranges plus the unused interleaved window. The
  // last two touch at 0x80000 but are listed separately.
  EXPECT_EQ(placed->free_standard_ranges[0], (Ranges{{0x5C000, 0x60000}, {0x70000, 0x80000}, {0x80000, 0xE8000}}));
  // Best fit puts both into the smaller range.
  EXPECT_EQ(placed->free_standard_ranges[1], (Ranges{{0x5C200, 0x60000}, {0x70000, 0x80000}, {0x80000, 0xE8000}}));
}

TEST(Placement, IteratedBlocksLieAtTheirStride) {
  Fixture f(1);
  const LowShardId b0 = f.shard(0, 0x300), b1 = f.shard(0, 0x300), b2 = f.shard(0, 0x300);
  const LowShardId argument = f.shard(0, 0x300), out = f.shard(0, 0x10);
  low::RepeatRun& run = f.repeat(0, 3);
  // Blocks of 0x300 bytes at a stride of 0x400 leave a gap of 0x100 behind each one, so packing
  // them tightly would fail the address checks below.
  run.iterated.push_back(low::RepeatIterated{{b0, b1, b2}, argument, 0x400, 0x100});
  // The kernel goes into the repeat's body, so the argument is used where an iteration would read
  // it.
  f.kernel(0, {argument}, out, 0, {}, &f.program.repeat_runs[0].body);
  auto placed = f.place();
  ASSERT_TRUE(placed) << error_text(placed);
  const std::uint32_t start = f.address(*placed, b0);
  EXPECT_EQ(start % 0x100, 0u);
  // The argument is joined with the first source only; block i then lies at start + i * 0x400,
  // giving 0x800 for the third.
  EXPECT_EQ(f.address(*placed, argument), start);
  EXPECT_EQ(f.address(*placed, b1), start + 0x400);
  EXPECT_EQ(f.address(*placed, b2), start + 0x800);
  EXPECT_EQ(testing::live_overlaps(f.program, *placed), "");
}

TEST(Placement, LifetimesOfInputsRepeatsAndOutputs) {
  Fixture f(2);
  const LowShardId input = f.shard(0, 8), a = f.shard(0, 8), b = f.shard(0, 8), carried = f.shard(0, 8);
  const LowShardId out0 = f.shard(0, 8), out1 = f.shard(1, 8), deferred = f.shard(0, 8, ShardOrigin::Deferred({}));
  const LowShardId unused = f.shard(1, 8);
  // Listing the shard as a program input makes it live from step 0, although its first use is at
  // step 5.
  f.program.inputs.push_back(low::LowInput{"x", {input}, {}, false, {}});
  f.kernel(0, {a}, b);                 // 1
  f.kernel(0, {a}, b);                 // 2
  f.kernel(0, {a}, b);                 // 3
  f.kernel(0, {a}, b);                 // 4
  f.kernel(0, {input}, out0);          // 5
  low::RepeatRun& run = f.repeat(0, 2);  // 6: bindings at 6, body from 7, bindings again at 8, then 9
  // One shard fills all four roles, so the lifetime seen for it comes purely from the steps at
  // which the repeat touches its bindings.
  run.carried.push_back(low::RepeatCarried{carried, carried, carried, carried});
  f.kernel(0, {carried}, b, 0, {}, &f.program.repeat_runs[0].body);  // 7
  f.kernel(1, {out1}, out1);           // tile 1, step 1
  f.program.outputs.push_back(low::LowValue{{out0, out1}, {}});
  const std::vector<Lifetime> lifetimes = shard_lifetimes(f.program, 1);
  const auto at = [&](LowShardId s) { return lifetimes[s.value]; };
  EXPECT_EQ(at(input), (Lifetime{0, 5, true}));
  EXPECT_EQ(at(a), (Lifetime{1, 4, true}));
  // The last use of b is inside the repeat body at step 7, so steps of a body count like those of
  // the outer list.
  EXPECT_EQ(at(b), (Lifetime{1, 7, true}));
  EXPECT_EQ(at(carried), (Lifetime{6, 8, true}));
  EXPECT_EQ(at(out0), (Lifetime{5, 9, true}));  // tile 0's walk ends at counter 9
  // Tile 1 counts its own steps: its only kernel is step 1 and its walk ends at 2, regardless of
  // how long tile 0 runs.
  EXPECT_EQ(at(out1), (Lifetime{1, 2, true}));
  // An untouched deferred shard keeps the default lifetime with `touched` false, and it receives
  // no address. The untouched ordinary shard below is marked live at step 0 instead.
  EXPECT_EQ(at(deferred), Lifetime{});
  EXPECT_EQ(at(unused), (Lifetime{0, 0, true}));
  auto placed = f.place();
  ASSERT_TRUE(placed) << error_text(placed);
  EXPECT_FALSE(placed->addresses.contains(deferred));
  EXPECT_EQ(testing::live_overlaps(f.program, *placed), "");
}

// Output shards whose value starts at another tile than 0 (a value of a tile group) sit at a
// position of the value's shard list other than their tile. Each stays live to the end of its own
// tile's walk, so later work on that tile does not reuse its memory.
TEST(Placement, OutputShardsStayLiveToTheEndOfTheirOwnTile) {
  Fixture f(2);
  const LowShardId p = f.shard(1, 0x100), x = f.shard(1, 0x100), q = f.shard(1, 0x100), r = f.shard(1, 0x100);
  const LowShardId y = f.shard(0, 0x100);
  f.kernel(1, {p}, x);  // step 1 of tile 1
  f.kernel(1, {q}, r);  // step 2 of tile 1; tile 1's walk ends at 3, tile 0's at 1
  // Position 0 of the value holds x from tile 1 and position 1 holds y from tile 0, so position
  // and tile disagree for both.
  f.program.outputs.push_back(low::LowValue{{x, y}, {}});
  const std::vector<Lifetime> lifetimes = shard_lifetimes(f.program, 1);
  // Taking the position for the tile would end x at step 1, where tile 0's empty walk ends,
  // instead of at step 3.
  EXPECT_EQ(lifetimes[x.value], (Lifetime{1, 3, true}));
  EXPECT_EQ(lifetimes[y.value], (Lifetime{1, 1, true}));
  auto placed = f.place();
  ASSERT_TRUE(placed) << error_text(placed);
  // Both later shards are live at step 2, inside the lifetime of x. Only the place of p is free
  // for reuse by then.
  for (const LowShardId later : {q, r}) EXPECT_NE(f.address(*placed, later), f.address(*placed, x));
  EXPECT_EQ(testing::live_overlaps(f.program, *placed), "");
}

TEST(Placement, SameResultOnAnyWorkerCount) {
  Fixture f(16);
  for (std::uint16_t t = 0; t < 16; ++t) {
    // The first shard grows with the tile number, so the tiles do not all have the same layout and
    // a result stored under the wrong tile would show.
    std::vector<LowShardId> chain{f.shard(t, 0x40u * (t + 1))};
    for (std::uint32_t i = 0; i < 12; ++i) {
      // The sizes run from 0x30 to 0x210 in uneven order: tile 0 with i = 1 gives 7 % 11 + 1 = 8
      // units, or 0x180 bytes. Every third shard is interleaved, so both classes are in use on
      // each tile.
      chain.push_back(f.shard(t, 0x30u * ((i * 7 + t) % 11 + 1), ShardOrigin::Staging(),
                              i % 3 == 0 ? MemoryClass::Vez21Interleaved : MemoryClass::Vez21Standard));
      // Each kernel reads the shard before its output and an older one at i / 2, which keeps older
      // shards live longer and makes lifetimes overlap. Alignments cycle through 8, 16, 32 and 64.
      f.kernel(t, {chain[chain.size() - 2], chain[i / 2]}, chain.back(), 8u << (i % 4));
    }
    f.program.outputs.push_back(low::LowValue{{chain.back()}, {}});
  }
  auto one = f.place(whole_window, 1);
  ASSERT_TRUE(one) << error_text(one);
  // The comparison covers addresses and free ranges together. The counts include 5, which does not
  // divide the 16 tiles evenly, and 16, one worker per tile.
  for (const std::size_t workers : {2u, 5u, 16u}) EXPECT_EQ(f.place(whole_window, workers), one);
  // Repeating the single-worker run checks that the result is also stable from one call to the
  // next.
  EXPECT_EQ(f.place(whole_window, 1), one);
  EXPECT_EQ(testing::live_overlaps(f.program, *one), "");
}

}  // namespace
}  // namespace vez_codegen::place
