/*
 * Checks the linker end to end on small ELF objects assembled in memory: sections, symbols and
 * relocations are added to a TestObject, its bytes go to link, and the resulting image, segments
 * and symbol map are compared with addresses worked out by hand. Most links use the shared
 * tile_regions through options, so the entry section normally lands at 0x4C018 and other expected
 * addresses count on from there. Failing inputs sit in one table that compares message text, and a
 * last test captures the debug log of a successful link.
 */
#include "vez_elf/link.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_elf/relocation.hpp"
#include "vez_elf/test_object.hpp"

namespace vez_elf {
namespace {

using testing::TestObject;
using testing::TestSection;
using Objects = std::vector<std::vector<std::uint8_t>>;

// Listed high region first on purpose: placement goes by ascending address, so the first section
// still lands at 0x4C018. The "does not fit" message prints the sorted order, while the log event
// prints the order given here.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_regions = {{0x5C000, 0x80000}, {0x4C018, 0x50000}};

// The initializer is positional, so it must follow the field order of LinkOptions. The relocation
// base 0x4C000 lies 0x18 below the lower region, which keeps it distinct from the entry address in
// the checks.
LinkOptions options(std::vector<std::string> roots = {}, std::map<std::string, std::uint32_t> absolute = {}) {
  return LinkOptions{tile_regions, "start", std::move(roots), std::move(absolute), 0x4C000};
}

// Dereferences the read without checking it, so four bytes must exist at offset, and linked must
// come from a link already asserted to have succeeded.
std::uint32_t word_at(const LinkedImage& linked, std::uint64_t offset) { return *read_u32(linked.image, offset); }

// Yields "linked" on success, so it can be called on either outcome, both as the message of a
// failed assertion and as the text compared in the error table.
std::string error_text(const std::expected<LinkedImage, ElfError>& result) {
  return result ? std::string("linked") : vez_base::to_display(result.error());
}

TEST(Link, PlacesFirstFitAcrossBothRegionsNeverMovingBack) {
  TestObject o;
  auto entry = o.add_code(".text.start", 0x10, 8);
  // After the 0x10-byte entry the next address is 0x4C028, which aligns up to 0x4C100. Adding
  // 0x4000 gives 0x50100, past the region end 0x50000, so the section moves on to 0x5C000.
  auto big = o.add_code(".text.big", 0x4000, 0x100);
  auto small = o.add_code(".text.small", 8, 4);
  o.define("start", entry);
  auto big_sym = o.define("big", big);
  // The symbol lies 4 bytes into its section. That section follows big at 0x60000, so the symbol
  // is 0x60004, and the addend 0x20 below makes the stored word 0x60024.
  auto small_sym = o.define("small", small, 4);
  o.relocate({entry, 0, big_sym, 4});
  o.relocate({entry, 4, small_sym, 4, 0x20});
  auto linked = link(Objects{o.bytes()}, options());
  ASSERT_TRUE(linked) << error_text(linked);

  EXPECT_EQ(linked->entry, 0x4C018u);
  EXPECT_EQ(linked->relocation_base, 0x4C000u);
  // The big section goes to the second region with no gap in the image; the small one follows it
  // there although the first region still has room.
  EXPECT_EQ(linked->segments, (std::vector<LinkedSegment>{{0, 0x10, 0x4C018}, {0x10, 0x4008, 0x5C000}}));
  EXPECT_EQ(linked->image.size(), 0x4018u);
  EXPECT_EQ(linked->symbols, (std::map<std::string, std::uint32_t>{
                                 {"big", 0x5C000}, {"small", 0x60004}, {"start", 0x4C018}}));
  EXPECT_EQ(word_at(*linked, 0), 0x5C000u);
  EXPECT_EQ(word_at(*linked, 4), 0x60024u);
  // The two relocations cover bytes 0 to 7, so byte 8 must still hold the fill that add_code gave
  // the section.
  EXPECT_EQ(linked->image[8], 0x11);
}

TEST(Link, AlignmentGapSplitsSegmentsAndNobitsTakesImageSpace) {
  TestObject o;
  auto entry = o.add_code(".text", 4, 0);  // alignment 0 counts as 1
  // The 4-byte entry ends at 0x1004 and alignment 16 moves this section to 0x1010. Within one
  // region the 12 padding bytes stay in the image as zeros, so image offset 0x10 matches the
  // address, but the gap starts a new segment.
  auto data = o.add_section(TestSection{".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 16, {1, 2, 3, 4}, 0});
  // Starts at 0x1014 right behind .data, so both share one segment of 4 + 0x20 = 0x24 bytes even
  // though this section has no bytes in the object file.
  auto bss = o.add_section(TestSection{".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 4, {}, 0x20});
  o.define("start", entry);
  auto data_sym = o.define("table", data, 0, STB_LOCAL, STT_OBJECT);
  auto bss_sym = o.define("buffer", bss, 0, STB_LOCAL, STT_OBJECT);
  o.relocate({entry, 0, data_sym, 2, 0, /*rela=*/false});  // REL: the field's content is no addend
  o.relocate({data, 0, bss_sym, 2, 8});
  // Empty regions: one region from the relocation base up.
  LinkOptions opts{{}, "start", {}, {}, 0x1000};
  auto linked = link(Objects{o.bytes()}, opts);
  ASSERT_TRUE(linked) << error_text(linked);
  EXPECT_EQ(linked->segments, (std::vector<LinkedSegment>{{0, 4, 0x1000}, {0x10, 0x24, 0x1010}}));
  EXPECT_EQ(linked->image.size(), 0x34u);
  // Type 2 writes two bytes, little-endian: 0x1010 at offset 0, leaving the fill 0x11 behind it,
  // and 0x1014 + 8 = 0x101C at offset 0x10, leaving the data bytes 3 and 4.
  const std::vector<std::uint8_t> expected_head = {0x10, 0x10, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0,    0,    0,    0,    0x1C, 0x10, 3, 4};
  EXPECT_EQ(std::vector<std::uint8_t>(linked->image.begin(), linked->image.begin() + 20), expected_head);
  for (std::size_t i = 0x14; i < 0x34; ++i) EXPECT_EQ(linked->image[i], 0) << i;
  EXPECT_EQ(linked->symbols.at("buffer"), 0x1014u);
}

TEST(Link, KeepsOnlyWhatTheRootsReach) {
  TestObject runtime;
  auto start = runtime.add_code(".text.start", 8);
  auto helper = runtime.add_code(".text.helper", 4);
  auto unused = runtime.add_code(".text.unused", 4);
  auto complete = runtime.add_code(".text.complete", 4);
  auto debug = runtime.add_section(TestSection{".debug_info", SHT_PROGBITS, 0, 1, {9, 9, 9, 9}, 0});
  runtime.define("start", start);
  auto helper_local = runtime.define("helper", helper, 0, STB_LOCAL);
  runtime.define("unused", unused);
  runtime.define("complete", complete);
  runtime.define("note", debug, 0, STB_GLOBAL, STT_OBJECT);
  auto kernel_ref = runtime.undefined("kernel");
  runtime.relocate({start, 0, helper_local, 4});
  runtime.relocate({start, 4, kernel_ref, 4});
  // This relocation points from helper back into helper, so following references has to cope with
  // a cycle. The local, untyped $x also has to stay out of the symbol map although its section is
  // kept.
  runtime.relocate({helper, 0, runtime.define("$x", helper, 0, STB_LOCAL, STT_NOTYPE), 0});

  TestObject kernel;
  auto body = kernel.add_code(".text.kernel", 4);
  kernel.define("kernel", body);
  kernel.define("kernel_other", kernel.add_code(".text.other", 4));

  // Nothing relocates against complete, so only its place in the roots keeps it. Kept sections are
  // placed in object and section order, not in the order they are reached: start at +0, helper at
  // +8, complete at +12, kernel at +16.
  auto linked = link(Objects{runtime.bytes(), kernel.bytes()}, options({"complete"}));
  ASSERT_TRUE(linked) << error_text(linked);
  // Reached: start, helper (local, through a section symbol), complete (root), kernel (through an
  // undefined reference to another object's global). Not: unused, other, the debug data.
  EXPECT_EQ(linked->symbols, (std::map<std::string, std::uint32_t>{{"complete", 0x4C018 + 12},
                                                                  {"helper", 0x4C018 + 8},
                                                                  {"kernel", 0x4C018 + 16},
                                                                  {"start", 0x4C018}}));
  EXPECT_EQ(linked->image.size(), 20u);
  EXPECT_EQ(word_at(*linked, 0), 0x4C018u + 8);
  EXPECT_EQ(word_at(*linked, 4), 0x4C018u + 16);
}

TEST(Link, AbsoluteSymbolsResolveAndReplace) {
  TestObject o;
  auto entry = o.add_code(".text", 12);
  o.define("start", entry);
  auto program = o.undefined("program");
  o.add_symbol({"fixed", 0x1234, STB_GLOBAL, STT_NOTYPE, SHN_ABS});
  // A local absolute symbol is left out of the resulting symbol map, unlike the global one above.
  o.add_symbol({"local_fixed", 0x99, STB_LOCAL, STT_NOTYPE, SHN_ABS});
  // The object says 0x40 and the options say 0x80. The relocation stores 0x40 + 1 = 0x41, while
  // the symbol map reports 0x80.
  auto seed = o.add_symbol({"seed", 0x40, STB_GLOBAL, STT_OBJECT, SHN_ABS});
  o.relocate({entry, 0, program, 4});
  o.relocate({entry, 4, seed, 4, 1});  // a relocation against an absolute symbol uses its own value
  o.relocate({entry, 8, o.define("replaced", entry, 8), 4});
  auto linked = link(Objects{o.bytes()}, options({}, {{"program", 0x70000}, {"replaced", 7}, {"seed", 0x80}}));
  ASSERT_TRUE(linked) << error_text(linked);
  EXPECT_EQ(word_at(*linked, 0), 0x70000u);
  EXPECT_EQ(word_at(*linked, 4), 0x41u);
  EXPECT_EQ(word_at(*linked, 8), 0x4C020u);  // relocations see the object's own section address
  EXPECT_EQ(linked->symbols, (std::map<std::string, std::uint32_t>{
                                 {"fixed", 0x1234}, {"program", 0x70000}, {"replaced", 7}, {"seed", 0x80},
                                 {"start", 0x4C018}}));
}

// One failing link: the inputs, the options and the message they must give.
struct ErrorCase {
  std::string name;
  // A function rather than a value, so each case builds its objects only when the loop reaches it.
  std::function<Objects()> objects;
  LinkOptions options;
  // The whole message, except in the "reader" case, where it is only the prefix.
  std::string error;
};

// One object with a global "start" in a 16-byte code section, changed by `edit`.
Objects with_start(const std::function<void(TestObject&, std::uint16_t)>& edit) {
  TestObject o;
  auto text = o.add_code(".text", 16);
  o.define("start", text);
  // Runs after start is defined and before the bytes are taken, so an edit can add sections,
  // symbols and relocations that use the index of .text.
  edit(o, text);
  return {o.bytes()};
}

// Each case aims at one check and keeps the rest of its input valid. A root must be a global that
// an object defines: neither an absolute symbol from the options nor a local one counts. One empty
// region fails the link even when another has room. In "symbol address carry", 0xFFFFFF00 + 0x1000
// passes 32 bits, and in "relocation encoding" a 4-byte write at offset 14 passes the end of a
// 16-byte section.
TEST(Link, ReportsEveryFailure) {
  const std::vector<ErrorCase> cases = {
      {"reader", [] { return Objects{{1, 2, 3}}; }, options(), "object error: "},
      {"duplicate global",
       [] {
         auto a = with_start([](TestObject&, auto) {});
         auto b = with_start([](TestObject&, auto) {});
         return Objects{a[0], b[0]};
       },
       options(), "link error: duplicate symbol start"},
      {"duplicate local in placed sections",
       [] {
         // Two locals named tmp collide only because both sections are placed. The root k is what
         // keeps the second one.
         auto a = with_start([](TestObject& o, auto text) { o.define("tmp", text, 0, STB_LOCAL); });
         TestObject other;
         auto text = other.add_code(".text.k", 4);
         other.define("k", text);
         other.define("tmp", text, 0, STB_LOCAL);
         return Objects{a[0], other.bytes()};
       },
       options({"k"}), "link error: duplicate symbol tmp"},
      {"root only absolute", [] { return with_start([](TestObject&, auto) {}); },
       options({"corvane_static_program"}, {{"corvane_static_program", 0}}),
       "link error: missing retained symbol corvane_static_program"},
      {"local root", [] { return with_start([](TestObject& o, auto text) { o.define("inner", text, 0, STB_LOCAL); }); },
       options({"inner"}), "link error: missing retained symbol inner"},
      {"empty region", [] { return with_start([](TestObject&, auto) {}); },
       LinkOptions{{{0x4C018, 0x50000}, {0x60000, 0x60000}}, "start", {}, {}, 0x4C000},
       "link error: invalid executable region"},
      {"alignment 12",
       [] {
         // The relocation makes .odd reachable, so it is kept and its alignment matters.
         return with_start([](TestObject& o, auto text) {
           auto odd = o.add_section(TestSection{".odd", SHT_PROGBITS, SHF_ALLOC, 12, {1}, 0});
           o.relocate({text, 0, o.define("odd", odd), 4});
         });
       },
       options(), "link error: non-power-of-two section alignment"},
      {"section of 4 GiB",
       [] {
         TestObject o;
         // A size of 0x100000000 needs the 64-bit format, and SHT_NOBITS lets the section claim it
         // without holding the bytes.
         o.elf64 = true;
         auto big = o.add_section(TestSection{".bss", SHT_NOBITS, SHF_ALLOC, 4, {}, 0x100000000});
         o.define("start", big);
         return Objects{o.bytes()};
       },
       options(), "link error: section size exceeds address space"},
      {"aligned address overflow",
       [] {
         TestObject o;
         // Rounding 0x80000001 up to a multiple of 0x80000000 gives 0x100000000, one more than 32
         // bits can hold.
         o.define("start", o.add_code(".text", 4, 0x80000000));
         return Objects{o.bytes()};
       },
       LinkOptions{{{0x80000001, 0xFFFFFFFF}}, "start", {}, {}, 0}, "link error: aligned address overflow"},
      {"does not fit",
       [] {
         return with_start([](TestObject& o, auto text) {
           // 0x30000 bytes exceed even the larger region of 0x24000. The total in the message is
           // 16360 + 147456 = 163816, and the 16 bytes already placed are .text.
           o.relocate({text, 0, o.define("big", o.add_code(".big", 0x30000)), 4});
         });
       },
       options(),
       "link error: retained section .big (196608 bytes, alignment 4) cannot fit executable regions [(311320, "
       "327680), (376832, 524288)] (163816 bytes total, 16 image bytes already placed)"},
      {"absolute value over 32 bits",
       [] {
         TestObject o;
         o.elf64 = true;
         o.define("start", o.add_code(".text", 4));
         // No relocation uses this symbol, yet its value is still checked.
         o.add_symbol({"huge", 0x100000000, STB_GLOBAL, STT_NOTYPE, SHN_ABS});
         return Objects{o.bytes()};
       },
       options(), "link error: absolute symbol value overflow"},
      {"symbol address carry",
       [] { return with_start([](TestObject& o, auto text) { o.define("far", text, 0x1000); }); },
       LinkOptions{{{0xFFFFFF00, 0xFFFFFFFF}}, "start", {}, {}, 0}, "link error: symbol address overflow"},
      {"null symbol", [] { return with_start([](TestObject& o, auto text) { o.relocate({text, 0, 0, 4}); }); },
       options(), "link error: unsupported relocation target Absolute"},
      {"undefined",
       [] { return with_start([](TestObject& o, auto text) { o.relocate({text, 0, o.undefined("nowhere"), 4}); }); },
       options(), "link error: undefined symbol nowhere"},
      {"discarded",
       [] {
         return with_start([](TestObject& o, auto text) {
           // Without SHF_ALLOC the section is not kept, even though a placed section refers to it.
           auto debug = o.add_section(TestSection{".debug", SHT_PROGBITS, 0, 1, {1, 2, 3, 4}, 0});
           o.relocate({text, 0, o.define("info", debug, 0, STB_LOCAL, STT_OBJECT), 4});
         });
       },
       options(), "link error: symbol refers to discarded section"},
      {"common",
       [] {
         return with_start([](TestObject& o, auto text) {
           // A common symbol names no section, so there is no placed address to relocate against.
           o.relocate({text, 0, o.add_symbol({"shared", 4, STB_GLOBAL, STT_OBJECT, SHN_COMMON}), 4});
         });
       },
       options(), "link error: relocation symbol has no section"},
      {"value overflow",
       [] {
         TestObject o;
         o.elf64 = true;
         auto text = o.add_code(".text", 8);
         // The start address 0x4C018 plus INT64_MAX no longer fits a signed 64-bit value. The
         // 64-bit format is needed to carry such an addend.
         o.relocate({text, 0, o.define("start", text), 5, INT64_MAX});
         return Objects{o.bytes()};
       },
       options(), "link error: relocation value overflow"},
      {"negative",
       [] {
         // The address 0x4C018 minus 0x4C019 is -1, the smallest step below zero. The undefined
         // start resolves by name to the global in the same object.
         return with_start([](TestObject& o, auto text) { o.relocate({text, 0, o.undefined("start"), 4, -0x4C019}); });
       },
       options(), "link error: negative relocation value"},
      {"offset overflow",
       [] {
         TestObject o;
         o.elf64 = true;
         auto first = o.add_code(".text.a", 4);
         auto second = o.add_code(".text.b", 4);
         o.define("start", first);
         auto b = o.define("b", second);
         // Exists only to keep .text.b. That section begins 4 bytes into the image, so adding the
         // offset UINT64_MAX to its start wraps.
         o.relocate({first, 0, b, 0});
         o.relocate({second, UINT64_MAX, b, 0});
         return Objects{o.bytes()};
       },
       options(), "link error: relocation offset overflow"},
      {"relocation encoding",
       [] { return with_start([](TestObject& o, auto text) { o.relocate({text, 14, o.undefined("start"), 4}); }); },
       options(), "link error: relocation outside section"},
      {"empty entry section",
       [] {
         TestObject o;
         // A zero-sized section cannot hold the entry, so start is reported missing although the
         // object defines it.
         auto empty = o.add_code(".text.empty", 0);
         o.define("start", empty);
         return Objects{o.bytes()};
       },
       options(), "link error: missing entry symbol start"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = link(c.objects(), c.options);
    // An unexpected success ends the whole test here, because result.error() may not be read when
    // a value is present; later cases then do not run.
    ASSERT_FALSE(result.has_value());
    // The text after the "object error: " prefix comes from the reader, so only the prefix is
    // fixed here. The other cases must match in full below.
    EXPECT_EQ(error_text(result).substr(0, c.error.size()), c.error);
    if (c.name != "reader") {
      EXPECT_EQ(error_text(result), c.error);
    }
  }
}

}  // namespace
}  // namespace vez_elf

namespace vez_elf {
namespace {

TEST(Link, LogsItsPasses) {
  TestObject o;
  auto text = o.add_code(".text", 8);
  o.define("start", text);
  o.relocate({text, 0, o.undefined("program"), 4});
  // Declared before the subscriber scope so that it outlives the callback that appends to it.
  std::vector<std::string> lines;
  vez_base::log::ScopedSubscriber scope(std::make_shared<vez_base::log::Subscriber>(
      vez_base::log::Filter::parse("vez_elf=debug").value(), vez_base::log::Format::json,
      [&lines](std::string_view line) { lines.emplace_back(line); }));
  ASSERT_TRUE(link(Objects{o.bytes()}, options({}, {{"program", 0x60000}})));
  // Must stop the test on a mismatch, since fields indexes lines without a bounds check.
  ASSERT_EQ(lines.size(), 4u);
  const auto fields = [&](std::size_t i) { return nlohmann::json::parse(lines[i])["fields"]; };
  EXPECT_EQ(fields(0), nlohmann::json::parse(R"({"message": "linking tile image", "objects": 1,
      "relocation_base": "0x4c000", "regions": "[(376832, 524288), (311320, 327680)]", "entry": "start"})"));
  EXPECT_EQ(fields(1), nlohmann::json::parse(R"({"message": "retained reachable sections", "sections": 1})"));
  // Symbol values are logged in decimal: 393216 is 0x60000 from the options and 311320 is 0x4C018.
  // The relocation base and the entry are logged as hex strings instead.
  EXPECT_EQ(fields(2), nlohmann::json::parse(R"({"message": "resolved linked symbols",
      "symbols": "{\"program\": 393216, \"start\": 311320}"})"));
  EXPECT_EQ(fields(3), nlohmann::json::parse(R"({"message": "tile image linked", "bytes": 8, "symbols": 2,
      "entry": "0x4c018"})"));
}

}  // namespace
}  // namespace vez_elf
