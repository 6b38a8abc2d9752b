/*
 * Tests how an Application is written to a Cap'n Proto package file and read back, and which
 * PackageError comes out when either side refuses. Inputs come from a rich valid package, from a
 * small package changed through the schema builder, or from words laid out by hand. The bytes go
 * into a file, and Application::read or write works on its descriptor. Several cases hold two
 * faults at once, because the first in reading or writing order must be the one reported. The size
 * tests recompute the traversal limit and decode budget from the message's length, so they must
 * change together with the reader's formulas.
 */
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>

#include "vez_package/application.capnp.h"
#include "vez_package/application.hpp"
#include "vez_package/card_limits.hpp"
#include "vez_package/fixtures_test.hpp"

namespace vez_package {
namespace {

using fixtures::file_bytes;
using fixtures::file_with;
using fixtures::memory_file;
using fixtures::rich_package;
using fixtures::written_bytes;

std::expected<Application, PackageError> read_bytes(const std::vector<std::uint8_t>& bytes) {
  return Application::read(file_with(bytes));
}

// Flattens the message to its on-disk form, the segment table followed by the segments. The bytes
// are copied out because the flat array is freed when the function returns.
std::vector<std::uint8_t> message_bytes(capnp::MessageBuilder& message) {
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

// A file holding a package with a sound header and one tile, changed by `edit`.
std::vector<std::uint8_t> edited_package(const std::function<void(schema::Application::Builder)>& edit,
                                         unsigned first_segment_words = capnp::SUGGESTED_FIRST_SEGMENT_WORDS) {
  // Small fixed-size segments spread a message over many of them.
  capnp::MallocMessageBuilder message(first_segment_words, first_segment_words < 64
                                                               ? capnp::AllocationStrategy::FIXED_SIZE
                                                               : capnp::SUGGESTED_ALLOCATION_STRATEGY);
  // These values form the header the reader accepts, plus the one tile it requires. The edit runs
  // after them, so it can override any one alone: a case that sets only the target still has a
  // good version and memory window, and its error can be put down to the target.
  auto root = message.initRoot<schema::Application>();
  root.setFormatVersion(4);
  root.setCompilerVersion("test");
  root.setTarget("vez21");
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  root.initTiles(1)[0].setPhysicalTile(0);
  edit(root);
  return message_bytes(message);
}

// Hand-made messages for what the builder cannot produce.
namespace raw {
// Encodes a struct pointer: kind 0 in the low two bits, then the offset, the data size in words
// and the pointer count. The offset counts words from the end of the pointer itself, so 0 means
// that the struct starts in the very next word.
std::uint64_t struct_pointer(std::uint64_t offset, std::uint64_t data_words, std::uint64_t pointers) {
  return offset << 2 | data_words << 32 | pointers << 48;
}
// Encodes a list pointer: kind 1, the offset, a three-bit element size and the count. For
// composite elements the count is the number of content words without the tag, not the number of
// elements.
std::uint64_t list_pointer(std::uint64_t offset, std::uint64_t element_size, std::uint64_t count) {
  return 1 | offset << 2 | element_size << 32 | count << 35;
}
constexpr std::uint64_t byte_elements = 2;
constexpr std::uint64_t composite_elements = 7;

// Puts an eight-byte segment table in front of the words. The first four bytes stay zero, since
// the format stores the number of segments minus one, and the next four give the segment's length
// in words. Copying native integers this way relies on a little-endian host.
std::vector<std::uint8_t> single_segment(const std::vector<std::uint64_t>& words) {
  std::vector<std::uint8_t> bytes(8 + 8 * words.size(), 0);
  const auto count = static_cast<std::uint32_t>(words.size());
  std::memcpy(bytes.data() + 4, &count, 4);
  std::memcpy(bytes.data() + 8, words.data(), 8 * words.size());
  return bytes;
}

// A sound header whose `tiles` claims 2^29 - 1 elements of zero size: a few words that would make
// a reader walk half a billion records.
std::vector<std::uint8_t> amplified_tiles() {
  // The layout is word 0 for the root pointer, words 1 and 2 for data, words 3 to 14 for the
  // twelve pointers, word 15 for the target text and word 16 for the list tag. Pointer i therefore
  // sits at word 3 + i: the target is pointer 1 at word 4, and its offset counts from word 5,
  // giving 15 - 5 = 10.
  std::vector<std::uint64_t> words(17, 0);
  words[0] = struct_pointer(0, 2, 12);
  // Two 32-bit fields share this word: the format version in the low half and the tile memory base
  // in the high half. The header has to be good here, or the reader would stop at it and not reach
  // the tiles.
  words[1] = 4 | std::uint64_t{0x4C000} << 32;
  words[2] = 0x9C000;
  words[4] = list_pointer(15 - 5, byte_elements, 6);  // target
  words[5] = list_pointer(16 - 6, composite_elements, 0);  // tiles: no content words
  std::memcpy(&words[15], "vez21", 6);
  // In a composite list's tag the offset field holds the element count. With no data words and no
  // pointers per element, the claimed elements need no space, so the bounds check passes and the
  // traversal limit has to stop the walk.
  words[16] = struct_pointer((std::uint64_t{1} << 29) - 1, 0, 0);  // the list's tag: count, element size
  return single_segment(words);
}
}  // namespace raw

TEST(PackageFile, RichPackageRoundTripsEqual) {
  const Application app = rich_package();
  auto read = read_bytes(written_bytes(app));
  ASSERT_TRUE(read) << vez_base::to_display(read.error());
  EXPECT_EQ(*read, app);
}

TEST(PackageFile, SingleInvocationIsStoredAsZeroBits) {
  auto bytes = written_bytes(rich_package());
  // The array only borrows the vector's memory, so `bytes` must outlive the reader and stay
  // unchanged. The length is given in eight-byte words.
  kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8);
  capnp::FlatArrayMessageReader reader(words);
  auto calls = reader.getRoot<schema::Application>().getHostExchange().getCalls();
  auto stored = [&](unsigned i) {
    // Cap'n Proto stores a number XORed with its schema default, and the typed getter undoes that.
    // Going through AnyStruct shows the raw bits instead: with a default of 1, an invocation count
    // of 1 is stored as 0 and a count of 3 as 3 ^ 1 = 2.
    auto data = capnp::AnyStruct::Reader(calls[i]).getDataSection();
    std::uint32_t bits;
    std::memcpy(&bits, data.begin() + 8, 4);
    return bits;
  };
  EXPECT_EQ(stored(0), 0u);      // invocations 1
  EXPECT_EQ(stored(1), 3u ^ 1);  // invocations 3
}

struct MalformedCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  PackageError error;
};

// Takes its input by value, so the caller's bytes stay whole and can serve several cases. `size`
// has to be below the current length, because resize would otherwise append zeros.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<std::uint8_t> with_trailing_bytes(std::vector<std::uint8_t> bytes) {
  // Five bytes leave the file's length off a word boundary as well as longer than the segment
  // table says.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  return bytes;
}

// The table's first four bytes hold the number of segments minus one, hence the added one. The
// input needs at least four bytes.
std::uint32_t segment_count(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t count;
  std::memcpy(&count, bytes.data(), 4);
  return count + 1;
}

// `bytes` with the NUL after the first `text` in them replaced by a letter.
std::vector<std::uint8_t> without_terminator(std::vector<std::uint8_t> bytes, std::string_view text) {
  // The NUL is part of the search, so a longer string that merely begins with `text` does not
  // match.
  const std::string terminated = std::string(text) + '\0';
  auto at = std::search(bytes.begin(), bytes.end(), terminated.begin(), terminated.end());
  if (at == bytes.end()) throw std::runtime_error("no such text in the package");
  *(at + static_cast<std::ptrdiff_t>(text.size())) = 'Z';
  return bytes;
}

// Each case pairs a file with the exact error it must give, texts from the Cap'n Proto library
// included. A change of wording in that library fails these cases even when the behaviour is the
// same.
TEST(PackageFile, MalformedFilesFailWithTheirErrors) {
  const auto header_error = PackageError::invalid("incompatible package header");
  // Four-word segments force the message to spread out. The cut case needs this: losing the last
  // byte must be reported against the last segment's index, which is the segment count minus one.
  const auto fragmented = edited_package([](auto root) { root.initDebugSymbols(3)[2].setName("fragmented"); }, 4);
  ASSERT_GT(segment_count(fragmented), 3u);
  // A table for 513 segments takes 4 + 4 * 513 = 2056 bytes, and the file has 2080. The table is
  // thus complete, and the error has to come from the count rather than from a premature end. The
  // first two bytes, 0x00 and 0x02, read as 0x0200 = 512, which stands for 513.
  std::vector<std::uint8_t> too_many_segments(8 * 260, 0);
  too_many_segments[0] = 0x00;  // 512 + 1 segments
  too_many_segments[1] = 0x02;

  // In Utf8Error the first number is the count of good bytes before the fault; the second is empty
  // where the text ends inside a character. "vez\xc3" gives 3 and nothing, "w\xffx" gives 1 and 1.
  // In the one-word data section case the memory size lies beyond the struct's data, so Cap'n
  // Proto supplies the field's default and the header does not match.
  const MalformedCase cases[] = {
      {"empty file", {}, PackageError::capnp("message ends prematurely in segment table")},
      {"cut segment table", cut(edited_package([](auto) {}), 6),
       PackageError::capnp("message ends prematurely in segment table")},
      {"cut last segment", cut(fragmented, fragmented.size() - 1),
       PackageError::capnp("message ends prematurely in segment " + std::to_string(segment_count(fragmented) - 1))},
      {"too many segments", too_many_segments, PackageError::capnp("message has too many segments: 513 (at most 512)")},
      {"amplified list over the traversal limit", raw::amplified_tiles(),
       PackageError::capnp("Exceeded message traversal limit.  See capnp::ReaderOptions.")},
      {"root is not a struct", raw::single_segment({raw::list_pointer(0, raw::byte_elements, 8), 0}),
       PackageError::capnp("expected ref->kind() == WirePointer::STRUCT [1 == 0]; "
                           "Message contains non-struct pointer where struct pointer was expected.")},
      {"root pointer out of bounds", raw::single_segment({raw::struct_pointer(100, 2, 12), 0}),
       PackageError::capnp("expected boundsCheck(segment, ptr, ref->structRef.wordSize()); "
                           "Message contained out-of-bounds struct pointer.")},
      {"format 3 stops before a bad target",
       edited_package([](auto root) {
         // The target is not UTF-8 either, so a reader that converted it before checking the
         // version would report a Utf8 error instead of the header error.
         root.setFormatVersion(3);
         root.setTarget(capnp::Text::Reader("\xff", 1));
       }),
       header_error},
      {"other target", edited_package([](auto root) { root.setTarget("vez2"); }), header_error},
      {"longer target", edited_package([](auto root) { root.setTarget("vez21 "); }), header_error},
      {"other memory base", edited_package([](auto root) { root.setTileMemoryBase(0x4C004); }), header_error},
      {"other memory size", edited_package([](auto root) { root.setTileMemorySize(0x9C001); }), header_error},
      {"memory size outside a one-word data section",
       raw::single_segment({raw::struct_pointer(0, 1, 12), 4 | std::uint64_t{0x4C000} << 32, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0}),
       header_error},
      {"target not UTF-8", edited_package([](auto root) { root.setTarget(capnp::Text::Reader("vez\xc3", 4)); }),
       PackageError::Utf8{Utf8Error{3, std::nullopt}}},
      {"binding name not UTF-8",
       edited_package([](auto root) { root.initWeights(1)[0].setName(capnp::Text::Reader("w\xffx", 3)); }),
       PackageError::Utf8{Utf8Error{1, 1}}},
      {"exchange role 2",
       edited_package([](auto root) {
         // An enum travels as a plain 16-bit number, so the builder writes a value outside the
         // schema's list without complaint. The reader has to notice it and hand the number back
         // in SchemaEnum.
         root.initProfileTiles(1)[0].initSteps(1)[0].initExchangeActivity(1)[0].setRole(
             static_cast<schema::ExchangeActivityRole>(2));
       }),
       PackageError::SchemaEnum{2}},
      {"step category 4",
       edited_package([](auto root) {
         root.initProfileTiles(1)[0].initSteps(1)[0].setCategory(static_cast<schema::ProfileStepCategory>(4));
       }),
       PackageError::SchemaEnum{4}},
      {"read but invalid", edited_package([](auto root) { root.initTiles(0); }),
       PackageError::invalid("application has no tiles")},
      // The library quotes the byte it found, here the terminator's: the message goes on past it,
      // with the byte escaped.
      {"text without its terminator", without_terminator(edited_package([](auto) {}), "test"),
       PackageError::capnp("expected cptr[unboundedSize] == '\\0' [Z == \\0]; "
                           "Message contains text that is not NUL-terminated.")},
  };
  for (const auto& c : cases) {
    auto read = read_bytes(c.bytes);
    // The assertion ends the test at the first file that is wrongly accepted, because asking a
    // successful result for its error is not allowed. A wrong error only marks the case as failed
    // and lets the loop go on.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name << ": " << vez_base::to_display(read.error());
  }
}

TEST(PackageFile, BytesAfterTheMessageAreNotRead) {
  auto read = read_bytes(with_trailing_bytes(written_bytes(rich_package())));
  ASSERT_TRUE(read) << vez_base::to_display(read.error());
  EXPECT_EQ(*read, rich_package());
}

// Marks the upper edge of the accepted categories: 3 is read, while the malformed cases show that
// 4 is refused.
TEST(PackageFile, StepCategoryThreeReadsAsIdle) {
  auto read = read_bytes(edited_package([](auto root) {
    root.initProfileTiles(1)[0].initSteps(1)[0].setCategory(static_cast<schema::ProfileStepCategory>(3));
  }));
  ASSERT_TRUE(read) << vez_base::to_display(read.error());
  EXPECT_EQ(read->profile_tiles.at(0).steps.at(0).category, ProfileStepCategory::idle);
}

TEST(PackageFile, WriterRefusesWhatTheReaderWouldRefuseAndWritesNothing) {
  // Each package has one fault of a different kind: a rule of the package as a whole, a text cut
  // inside a three-byte character, and an enum value out of range.
  Application no_tiles = Application::default_();
  Application bad_text = rich_package();
  bad_text.debug_symbols[1].name = "k\xe2\x82";
  Application bad_role = rich_package();
  bad_role.profile_tiles[0].steps[0].exchange_activity[0].role = static_cast<ExchangeActivityRole>(2);

  const std::pair<const Application*, PackageError> cases[] = {
      {&no_tiles, PackageError::invalid("application has no tiles")},
      {&bad_text, PackageError::Utf8{Utf8Error{1, std::nullopt}}},
      {&bad_role, PackageError::SchemaEnum{2}},
  };
  for (const auto& [app, error] : cases) {
    UniqueFd file = memory_file();
    auto written = app->write(file.get());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), error);
    // An empty file shows that the fault was found before the first byte went out, so a refused
    // package leaves no partial file behind.
    EXPECT_TRUE(file_bytes(file.get()).empty());
  }
}

// A package with profile steps enough for the writer to check their texts side by side first: a
// text that is not UTF-8 is still found, and where a package holds several faults, the one the
// writer meets first in its order is the one reported.
TEST(PackageFile, AmongManyProfileStepsTheWriterReportsTheFirstFault) {
  // The fixed seed lets a failing run be repeated with the same choices.
  std::mt19937_64 random(0x5EED0113);
  Application many = rich_package();
  // Valid texts with characters of one to four bytes. They make sure that the check accepts good
  // multi-byte text and that a fault is not found merely because a text is not ASCII.
  const std::string words[] = {"gemm", "exchange 4", "naïve", "Ωmega", "\xf0\x9f\x98\x80 tile", ""};
  const auto word = [&] { return words[random() % std::size(words)] + std::to_string(random() % 1000); };
  // The old plans go first, then each tile gets a plan of exactly 120 steps. The lambda `step`
  // depends on that number to turn a flat index into a plan and a step.
  many.profile_tiles.clear();
  for (std::uint32_t tile = 100; tile < 146; ++tile) many.tiles.push_back(fixtures::small_tile(tile));
  for (const auto& tile : many.tiles) {
    TileProfilePlan plan{tile.physical_tile, {}};
    for (unsigned k = 0; k < 120; ++k) {
      ProfileStep step{k, 0, 0, ProfileStepCategory::work, 7, word(), word(), {}, {}};
      for (unsigned m = random() % 4; m > 0; --m) step.metadata.push_back({word(), word()});
      // Each step gets one activity, so that a fault can set the role of exchange_activity[0] at
      // whatever step it picks.
      step.exchange_activity.push_back({ExchangeActivityRole::receive, 1, 2});
      plan.steps.push_back(std::move(step));
    }
    many.profile_tiles.push_back(std::move(plan));
  }
  const auto step = [&](Application& app, std::size_t at) -> ProfileStep& {
    return app.profile_tiles[at / 120].steps[at % 120];
  };
  // `early` lies in 120 to 2119, which is plans 1 to 17, and `late` in 3000 to 4999, which is
  // plans 25 to 41. They never meet, and the highest index, 4999 = 41 * 120 + 79, exists because
  // 46 tiles are added above.
  const std::size_t early = 120 + random() % 2000, late = 3000 + random() % 2000;
  struct Fault {
    const char* what;
    std::function<void(Application&)> make;
    // No value means that the package must be written and must read back equal.
    std::optional<PackageError> error;
  };
  const Fault cases[] = {
      {"none", [](Application&) {}, std::nullopt},
      {"a late step's kind", [&](Application& app) { step(app, late).kind = "ab\xc3"; }, PackageError::Utf8{Utf8Error{2, std::nullopt}}},
      {"an early name before a late metadata value",
       [&](Application& app) {
         step(app, early).name = "\x80";
         step(app, late).metadata.push_back({"key", "\xff"});
       },
       PackageError::Utf8{Utf8Error{0, 1}}},
      {"a key before its own value",
       [&](Application& app) { step(app, late).metadata.push_back({"k\xe2\x28", "\xff"}); },
       PackageError::Utf8{Utf8Error{1, 1}}},
      {"an early role before a late text",
       [&](Application& app) {
         // The role comes first in writing order but is no text. A writer that reported whatever
         // its text check found ahead of time would answer with the late name, so this case ties
         // the two kinds of check to one order.
         step(app, early).exchange_activity[0].role = static_cast<ExchangeActivityRole>(2);
         step(app, late).name = "\xc0";
       },
       PackageError::SchemaEnum{2}},
      {"an early text before a late category",
       [&](Application& app) {
         // These three bytes would encode a surrogate, which UTF-8 forbids. The fault already
         // shows at the second of them, so the bad sequence counts as one byte long, after one
         // good byte.
         step(app, early).kind = "x\xed\xa0\x80";
         step(app, late).category = static_cast<ProfileStepCategory>(5);
       },
       PackageError::Utf8{Utf8Error{1, 1}}},
      {"the last step's value before a debug symbol",
       [&](Application& app) {
         // The empty key is valid, so the fault is in the value, after the two good bytes of "ok".
         // It sits at the very end of the plans, right before the debug symbols in writing order.
         app.profile_tiles.back().steps.back().metadata.push_back({"", "ok\xf4\x90"});
         app.debug_symbols[0].name = "\xff";
       },
       PackageError::Utf8{Utf8Error{2, 1}}},
  };
  for (const auto& fault : cases) {
    SCOPED_TRACE(fault.what);
    // A fresh copy for each case keeps one fault from carrying over into the next.
    Application app = many;
    fault.make(app);
    UniqueFd file = memory_file();
    auto written = app.write(file.get());
    if (!fault.error) {
      ASSERT_TRUE(written) << vez_base::to_display(written.error());
      ::lseek(file.get(), 0, SEEK_SET);
      // The descriptor is moved into the reader, so `file` must not be used after this. The
      // `continue` below keeps this branch away from the check of the file's contents.
      auto read = Application::read(std::move(file));
      ASSERT_TRUE(read) << vez_base::to_display(read.error());
      EXPECT_TRUE(*read == app);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), *fault.error);
    EXPECT_TRUE(file_bytes(file.get()).empty());
  }
}

// Tile data makes up almost all of a full-size package; 110 tiles of full-window segments take
// the message past 8,388,608 words, where a reader with a fixed limit of that size gives up.
TEST(PackageFile, PackageLargerThanTheFixedTraversalLimitReadsBack) {
  Application app = Application::default_();
  for (std::uint32_t tile = 0; tile < 110; ++tile) {
    // Filling each tile with its own number makes the contents differ from tile to tile, so data
    // that landed in the wrong tile would break the final comparison.
    std::vector<std::uint8_t> data(tile_memory_size, static_cast<std::uint8_t>(tile));
    app.tiles.push_back(TileImage{tile, 0x4C010, 0, 0x58000, {Segment{tile_memory_base, tile_memory_size, std::move(data), 5}}});
  }
  UniqueFd file = memory_file();
  ASSERT_TRUE(app.write(file.get()));
  // Guards the premise of the test: with a window of 0x9C000 bytes, 110 tiles hold 70,287,360
  // bytes, against 67,108,864 for the fixed limit. If the window shrank, the test would fail here
  // instead of passing without testing anything.
  ASSERT_GT(::lseek(file.get(), 0, SEEK_END), 8 * 8'388'608);
  ::lseek(file.get(), 0, SEEK_SET);
  auto read = Application::read(std::move(file));
  ASSERT_TRUE(read) << vez_base::to_display(read.error());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both packages with their megabytes
  // of data.
  EXPECT_TRUE(*read == app);
}

TEST(PackageFile, FileErrorsAreIoErrors) {
  const PackageError bad_descriptor = PackageError::Io{std::error_code(EBADF, std::system_category())};
  auto read = Application::read(UniqueFd(-1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), bad_descriptor);
  // The package itself is valid, so the writer's own checks pass and the bad descriptor is what
  // fails.
  auto written = rich_package().write(-1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), bad_descriptor);
  EXPECT_EQ(vez_base::to_display(written.error()), "I/O error: Bad file descriptor");
}

// Lists of zero-sized structs claim any number of elements for one tag word. Unreachable bytes pad
// the message so that the reader's own traversal limit lets the elements through; the records they
// would become are still refused, before any is allocated, for every list that can hold them.
TEST(PackageFile, ListsOfZeroSizedStructsAreRefusedBeforeTheirRecordsAreMade) {
  std::mt19937_64 random(0x5EED0003);
  using Root = schema::Application::Builder;
  // The names are the ones the reader puts in its message. The number in each call picks the
  // list's pointer within its struct: 2 in the root is `tiles`, the same slot that
  // raw::amplified_tiles fills at word 5.
  const std::vector<std::pair<const char*, std::function<void(Root, unsigned)>>> lists = {
      {"host calls", [](Root root, unsigned n) { fixtures::make_zero_sized_list(root.getHostExchange(), 2, n); }},
      {"entry points", [](Root root, unsigned n) { fixtures::make_zero_sized_list(root, 7, n); }},
      {"profile steps",
       [](Root root, unsigned n) { fixtures::make_zero_sized_list(root.getProfileTiles()[0], 0, n); }},
      {"tiles", [](Root root, unsigned n) { fixtures::make_zero_sized_list(root, 2, n); }},
  };
  const auto base = written_bytes(rich_package());
  for (const auto& [name, make] : lists) {
    const auto count = static_cast<unsigned>((1u << 20) + random() % (1u << 18));
    auto bytes = fixtures::rewritten(base, [&](Root root) {
      // The traversal limit grows with the message, by two words for each word of it. Counted in
      // bytes, four per element raise the limit by one word per element, enough for the walk over
      // the list. Without the padding the traversal error would come first and hide the one tested
      // here.
      fixtures::pad_unreachable(root, 4 * std::size_t{count} + 4096);
      make(root, count);
    });
    auto read = read_bytes(bytes);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), PackageError::invalid(vez_base::format(
                                "{} list of {} elements is more than a {}-byte package can hold", name, count,
                                bytes.size())))
        << name;
  }
}

// The budget is the whole package's, not each list's: lists that each fit it, but together would
// take more than it, are refused at the list that crosses it.
TEST(PackageFile, ListsThatOnlyTogetherExceedTheDecodeBudgetAreRefused) {
  std::mt19937_64 random(0x5EED0009);
  using Root = schema::Application::Builder;
  struct List {
    const char* name;
    // The size of one decoded record in memory, not on the wire, since that is what the reader
    // charges against the budget.
    std::size_t record_bytes;
    std::function<void(Root, unsigned)> make;
  };
  const List host_calls{"host calls", sizeof(HostCall),
                        [](Root root, unsigned n) { fixtures::make_zero_sized_list(root.getHostExchange(), 2, n); }};
  const List entry_points{"entry points", sizeof(EntryPoint),
                          [](Root root, unsigned n) { fixtures::make_zero_sized_list(root, 7, n); }};
  const List profile_steps{"profile steps", sizeof(ProfileStep), [](Root root, unsigned n) {
                             fixtures::make_zero_sized_list(root.getProfileTiles()[0], 0, n);
                           }};
  const List tiles{"tiles", sizeof(TileImage), [](Root root, unsigned n) { fixtures::make_zero_sized_list(root, 2, n); }};
  // In the order the reader takes them; the last of each set is the one that crosses the budget.
  const std::vector<std::vector<const List*>> sets = {
      {&host_calls, &entry_points, &profile_steps},
      {&tiles, &host_calls, &entry_points},
      {&tiles, &entry_points, &profile_steps},
  };
  const auto base = written_bytes(rich_package());
  for (const auto& set : sets) {
    SCOPED_TRACE(set.back()->name);
    const std::size_t padding = (1u << 20) + random() % (1u << 18);
    // Builds the same package with the given lengths. The padding is drawn once per set and then
    // stays fixed, so the result's size does not depend on the counts.
    auto package = [&](const std::vector<unsigned>& counts) {
      return fixtures::rewritten(base, [&](Root root) {
        fixtures::pad_unreachable(root, padding);
        for (std::size_t i = 0; i < set.size(); ++i) set[i]->make(root, counts[i]);
      });
    };
    // A list of zero-sized structs takes one tag word whatever its length, so the message's size
    // is known before the lengths are chosen: each list takes 35 to 45 percent of the budget.
    const std::size_t message = package(std::vector<unsigned>(set.size(), 1)).size();
    // Must match the reader's own formula. A message of 1,048,576 bytes, for example, has a budget
    // of 4,198,400 bytes.
    const std::uint64_t budget = 4 * std::uint64_t{message} + 4096;
    std::vector<unsigned> counts;
    for (const List* list : set) {
      // Two lists take at most 45 + 45 = 90 percent, which leaves room for the package's other
      // records. Three take at least 35 * 3 = 105 percent, less a fraction of a record for
      // rounding, so the third is the one that crosses.
      counts.push_back(static_cast<unsigned>(budget * (35 + random() % 11) / 100 / list->record_bytes));
    }
    const auto bytes = package(counts);
    // The counts were worked out from the earlier size. If the real message differed, the budget
    // would too, and the shares above would no longer hold.
    ASSERT_EQ(bytes.size(), message);
    auto read = read_bytes(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), PackageError::invalid(vez_base::format("{} list of {} elements is more than a {}-byte "
                                                                   "package can hold",
                                                                   set.back()->name, counts.back(), message)));
    // Any one of them alone is within the budget: what refuses them is their sum.
    for (std::size_t alone = 0; alone < set.size(); ++alone) {
      std::vector<unsigned> one(set.size(), 0);
      one[alone] = counts[alone];
      auto single = read_bytes(package(one));
      // A list of empty records may break some other rule of the package, so a failure is allowed
      // here. What must not appear is the budget's message.
      if (!single) {
        EXPECT_EQ(vez_base::to_display(single.error()).find("more than a"), std::string::npos)
            << vez_base::to_display(single.error());
      }
    }
  }
}

// The reader takes no file that is no regular file or larger than a card can hold.
// A large package with many profile plans has its plans decoded in parts side by side. Whatever
// it holds, the reader's answer is the one a reader going through it in order gives: the same
// package, or the first fault in that order, also where faults lie in parts far apart and where
// only parts together pass the traversal limit or the decode budget.
TEST(PackageFile, LargePackagesReadAsInOrderWhenTheirPlansAreReadInParts) {
  std::mt19937_64 random(0x5EED0114);
  Application app = rich_package();
  app.profile_tiles.clear();
  for (std::uint32_t tile = 100; tile < 180; ++tile) app.tiles.push_back(fixtures::small_tile(tile));
  for (const auto& tile : app.tiles) {
    TileProfilePlan plan{tile.physical_tile, {}};
    for (unsigned k = 0; k < 6; ++k) {
      // Each step has one metadata entry and one activity, so the cases can edit element 0 of the
      // activities in any step. Names and values hold non-ASCII text to give the UTF-8 check real
      // work.
      plan.steps.push_back(ProfileStep{k, 0, 0, ProfileStepCategory::work, 3, "step " + std::to_string(random() % 99), "kïnd",
                                       {ProfileMetadata{"key", "välue"}},
                                       {ProfileExchangeActivity{ExchangeActivityRole::send, 1, 2}}});
    }
    app.profile_tiles.push_back(std::move(plan));
  }
  using Root = schema::Application::Builder;
  // Returns a builder that points into the message, so setting a field through it changes the
  // package in place.
  const auto step = [](Root root, unsigned plan, unsigned k) { return root.getProfileTiles()[plan].getSteps()[k]; };
  const auto base = written_bytes(app);
  // At least nine mebibytes, which makes the package large while its real content stays small. The
  // limits grow with the size too, so the long lists below are measured as shares of them.
  const std::size_t padding = (std::size_t{9} << 20) + random() % 4096;
  const auto package = [&](const std::function<void(Root)>& change) {
    return fixtures::rewritten(base, [&](Root root) {
      fixtures::pad_unreachable(root, padding);
      change(root);
    });
  };
  const std::size_t message = package([](Root) {}).size();
  // Both must follow the reader's formulas. A message of exactly 9 MiB would have a limit of
  // 2,359,296 words and a budget of 37,752,832 bytes. Some cases add a few words to the message,
  // and the shares used below leave room for that.
  const std::uint64_t limit = 2 * (message / 8), budget = 4 * std::uint64_t{message} + 4096;
  // A step's activity list is followed twice, once to charge its records and once to read them.
  // A step's activity list is followed twice: once to charge its records, once to read them.
  const auto activity_over = [&](double share) { return static_cast<unsigned>(static_cast<double>(limit) * share); };
  // Turns a share of the budget into a number of metadata records. At 0.4 each, two lists take 0.8
  // and fit, while a third brings the sum to 1.2.
  const auto metadata_over = [&](double share) {
    return static_cast<unsigned>(static_cast<double>(budget) * share / sizeof(ProfileMetadata));
  };
  // `early` is 1 to 20 and `late` 60 to 79, so the two plans lie far apart, with plan 40 between
  // them. The 80 tiles added above make sure that plan 79 exists.
  const unsigned early = 1 + random() % 20, late = 60 + random() % 20;
  const PackageError traversal = PackageError::capnp("Exceeded message traversal limit.  See capnp::ReaderOptions.");
  struct Case {
    const char* what;
    std::function<void(Root)> change;
    std::optional<PackageError> error;
    bool over_budget = false;  // the error names the list and the file's size
  };
  const unsigned metadata_count = metadata_over(0.4);
  const Case cases[] = {
      {"none", [](Root) {}, std::nullopt},
      {"a late plan's text before a debug symbol",
       [&](Root root) {
         // Plans come before debug symbols in reading order. Both faults would look the same in
         // the error apart from their place, so here the point is that a fault in a plan still
         // gives its own error with another one behind it.
         step(root, late, 2).setName("\xff");
         root.getDebugSymbols()[0].setName("\xfe");
       },
       PackageError::Utf8{Utf8Error{0, 1}}},
      {"a debug symbol after sound plans", [&](Root root) { root.getDebugSymbols()[1].setName("ab\xff"); },
       PackageError::Utf8{Utf8Error{2, 1}}},
      {"the header before a plan's text",
       [&](Root root) {
         // The bad version must win although a plan also holds a fault, so a part decoded side by
         // side may not report ahead of the header.
         root.setFormatVersion(3);
         step(root, early, 0).setName("\xff");
       },
       PackageError::invalid("incompatible package header")},
      {"an early plan's text before a late plan's role",
       [&](Root root) {
         step(root, early, 1).setKind("\xc3");
         step(root, late, 0).getExchangeActivity()[0].setRole(static_cast<schema::ExchangeActivityRole>(2));
       },
       PackageError::Utf8{Utf8Error{0, std::nullopt}}},
      {"an early plan's role before a late plan's text",
       [&](Root root) {
         step(root, early, 5).getExchangeActivity()[0].setRole(static_cast<schema::ExchangeActivityRole>(3));
         step(root, late, 5).setKind("\xc3");
       },
       PackageError::SchemaEnum{3}},
      {"one plan's long list within the traversal limit",
       [&](Root root) { fixtures::make_zero_sized_list(step(root, late, 1), 3, activity_over(0.3)); }, std::nullopt},
      {"lists in plans far apart that only together pass the traversal limit",
       [&](Root root) {
         // Each list is followed twice, so 0.3 of the limit costs 0.6. One alone passes, as the
         // case before shows, but two make 1.2. Parts that each kept their own count would both
         // pass, so this checks that their counts are added up.
         fixtures::make_zero_sized_list(step(root, early, 1), 3, activity_over(0.3));
         fixtures::make_zero_sized_list(step(root, late, 4), 3, activity_over(0.3));
       },
       traversal},
      {"a list before the plans and one in them that only together pass the traversal limit",
       [&](Root root) {
         // What was read before the plans has to count as well: 0.6 for this list and 2 * 0.3 for
         // the one in the late plan make 1.2.
         fixtures::make_zero_sized_list(root, 8, activity_over(0.6));
         fixtures::make_zero_sized_list(step(root, late, 4), 3, activity_over(0.3));
       },
       traversal},
      {"lists in plans far apart that only together pass the decode budget",
       [&](Root root) {
         // The three lists have the same length, so the expected message gives the same count
         // whichever of them the reader names.
         fixtures::make_zero_sized_list(step(root, early, 3), 2, metadata_count);
         fixtures::make_zero_sized_list(step(root, 40, 3), 2, metadata_count);
         fixtures::make_zero_sized_list(step(root, late, 3), 2, metadata_count);
       },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = package(c.change);
    auto read = read_bytes(bytes);
    // The message quotes the file's size, which is known only after the case is built, so this
    // error cannot stand in the table. The flag also keeps the case's empty `error` from being
    // taken as success.
    const auto error = c.over_budget ? std::optional(PackageError::invalid(vez_base::format(
                                           "profile metadata list of {} elements is more than a {}-byte package can hold",
                                           metadata_count, bytes.size())))
                                     : c.error;
    if (!error) {
      ASSERT_TRUE(read) << vez_base::to_display(read.error());
      // Only the unchanged package can be compared with `app`; the other case that reads well has
      // a replaced activity list. Wrapping the name in a string compares its characters rather
      // than two pointers.
      if (std::string(c.what) == "none") {
        Application unpadded = app;
        unpadded.compiler_version.clear();  // the padding took its place
        EXPECT_TRUE(*read == unpadded);
      }
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), *error);
  }
}

TEST(PackageFile, ReadRefusesFilesNoCardCanHold) {
  // A character device such as this gives zeros without end, so the reader has to refuse it by its
  // type and not by reading up to a size.
  int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Application::read(UniqueFd(fd)).error(), PackageError::invalid("package file is not a regular file"));
  UniqueFd huge = memory_file();
  // One byte over the maximum checks the exact boundary. Extending the file with ftruncate sets
  // its length without writing that much data.
  ASSERT_EQ(::ftruncate(huge.get(), static_cast<off_t>(package_file_kind.max_bytes + 1)), 0);
  EXPECT_EQ(Application::read(std::move(huge)).error(),
            PackageError::invalid(vez_base::format("package file is larger than {} bytes, more than a card can hold",
                                                   package_file_kind.max_bytes)));
}

}  // namespace
}  // namespace vez_package
