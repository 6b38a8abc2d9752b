/*
 * Checks emit by comparing its instruction words and placed rows with sequences spelled out by
 * hand. Expect builds such a sequence through chained calls, words_of turns the emitted bytes back
 * into words, and shapes are looked up by name in a shared list. Branch and loop targets are
 * worked out from word counts at a base of 0x5C400, so a step whose code changes length also
 * shifts them. Failures are compared by their exact message.
 */
#include "vez_codegen/emit/emit.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/emit/emission_shapes.hpp"

namespace vez_codegen {
namespace {

using namespace testing;
using Words = std::vector<std::uint32_t>;

// Word i is put together from bytes 4i to 4i+3, lowest first. The words start at zero, so OR is
// enough; a tail shorter than four bytes is dropped by the division.
Words words_of(const GeneratedProgram& generated) {
  Words words(generated.code.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i)
    for (int b = 0; b < 4; ++b) words[i] |= std::uint32_t{generated.code[4 * i + b]} << (8 * b);
  return words;
}

// Expected code, written with the golden-tested word encoders.
struct Expect {
  TileCode code;
  Expect& setzi(std::uint8_t r, std::uint32_t v) { return ok(code.setzi(r, v)); }
  Expect& call(CallForm form, std::uint32_t target) { return ok(code.call(form, target)); }
  Expect& word(std::uint32_t w) {
    code.word(w);
    return *this;
  }
  Expect& words(std::initializer_list<std::uint32_t> ws) {
    for (auto w : ws) code.word(w);
    return *this;
  }
  Expect& sample(std::uint32_t address) { return setzi(2, address).call(CallForm::kernel, 0x4C500); }
  // Leaves by a jump through r0, not a call, so it comes last in a sequence.
  Expect& complete() { return setzi(0, 0x4C100).word(0x43000000); }
  // A refused operand fails the test without stopping it, and the chain goes on without that word.
  Expect& ok(const TileCode::Result& r) {
    EXPECT_TRUE(r);
    return *this;
  }
};

// The check is not fatal: after a failure the caller goes on with an empty program. The streamed
// error() is evaluated only when the check fails, so it is not read from a successful result.
GeneratedProgram emitted(const EmissionShape& shape) {
  auto result = emit(shape.program, shape_symbols(), shape.host, shape.options);
  EXPECT_TRUE(result) << vez_base::to_display(result.error());
  return result ? *result : GeneratedProgram{};
}

// The reference points into the caller's vector and is valid only while that lives. An unknown
// name throws, which fails the test.
const EmissionShape& shape_named(const std::vector<EmissionShape>& shapes, std::string_view name) {
  for (const auto& shape : shapes)
    if (shape.name == name) return shape;
  throw std::logic_error("no such shape");
}

TEST(Emit, ShapesEncodeToTheirWords) {
  auto shapes = emission_shapes();
  const std::uint32_t send = 0x78000001;
  struct Case {
    const char* shape;
    Words words;
    std::vector<PlacedExchangeRow> rows;
  };
  // The barrier call appears only for a participating tile; an idle one has two fixed words in its
  // place. Either way the row is called last, as code, which is why the rows end in return_word.
  auto exchange_entry = [](Expect& e, std::uint32_t control, bool participating, std::uint32_t row) {
    e.setzi(8, control).words({0x438080A4, 0x43F080A7});
    if (participating)
      e.call(CallForm::barrier, 0x4C200).words({0x19800001, 0x438080A6, 0x41800003});
    else
      e.words({0x40C00000, 0x41800001});
    e.call(CallForm::kernel, row);
  };
  // Six words, since each constant is below 0x100000 and takes a single setzi; the loop exit at
  // word 15 below counts on this length.
  auto accumulate = [](Expect& e) {
    e.setzi(2, 0x62000).setzi(3, 0x60000).setzi(4, 0x61000).setzi(5, 64).setzi(6, 3).call(CallForm::kernel, 0x4D100);
  };

  std::vector<Case> cases;
  cases.push_back({"empty", Expect{}.complete().code.words, {}});
  {
    Expect e;
    // Opens an 8-byte frame (0xFFF8 is -8) and stores the count 3 in slot 0.
    e.words({0x22BBFFF8}).setzi(0, 3).word(0x4FB0F000);
    accumulate(e);  // loop start at word 3
    // Three words of setup, six of body and six of loop tail (load, add -1, store, branch, setzi,
    // jump) put the exit at word 15.
    std::uint32_t after = 0x5C400 + 4 * 15;
    e.words({0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13000000 | (after >> 2)}).setzi(0, 0x5C400 + 12).word(0x43000000);
    e.word(0x22BB0008).complete();
    cases.push_back({"three invocations", e.code.words, {}});
  }
  {
    Expect e;
    exchange_entry(e, 0, true, 0x70000);
    exchange_entry(e, 0, false, 0x70010);
    exchange_entry(e, 0x61000, true, 0x70020);
    e.complete();
    cases.push_back({"exchanges participating or not",
                     e.code.words,
                     {{{0x40A00004, return_word}, 0x70000}, {{return_word}, 0x70010}, {{send, return_word}, 0x70020}}});
  }
  {
    Expect e;
    // Patching must come before the exchange that runs the row. r2 is the row, r3 and r4 are the
    // two one-word patch blocks and r5 is their length. The two-word row ends at 0x70008, where
    // the first block starts.
    e.setzi(2, 0x70000).setzi(3, 0x70008).setzi(4, 0x7000C).setzi(5, 1).call(CallForm::runtime, 0x4C300);
    exchange_entry(e, 0, true, 0x70000);
    e.complete();
    cases.push_back({"setup patch",
                     e.code.words,
                     {{{0x78000000, return_word}, 0x70000}, {{0}, 0x70008}, {{send}, 0x7000C}}});
  }
  {
    const std::uint32_t base = 0x5C400;
    Expect e;
    // A count and two pointers take 12 bytes, and the frame is 16 (0xFFF0 is -16).
    e.word(0x22BBFFF0).setzi(0, 2).word(0x4FB0F000);
    e.setzi(0, 0x60000).word(0x4FB0F001).setzi(0, 0x61000).word(0x4FB0F002);
    // Taken after the setup, at word 7, so that the jump back does not reset the count or the
    // pointers.
    std::uint32_t loop = base + 4 * static_cast<std::uint32_t>(e.code.words.size());
    // r4 is loaded from slot 0, the passes left, which goes 2 then 1, so the same call can choose
    // a different word of the block at 0x70010 on each pass.
    e.setzi(2, 0x70000).setzi(3, 0x70010).word(0x01B4F000).setzi(5, 2).call(CallForm::runtime, 0x4C400);
    exchange_entry(e, 0, true, 0x70000);
    // Pointer operands are loaded from their slots and offset in the register: slot 2 plus 8, slot
    // 1 with no add word as its offset is zero, slot 2 plus 32. The slots stay unchanged.
    e.words({0x01B2F002, 0x22220008, 0x01B3F001, 0x01B4F002, 0x22440020}).setzi(5, 7).call(CallForm::kernel, 0x4D000);
    // Pointers advance only after the body: slot 1 by 0x40 in one add, slot 2 by 0x10000 in three,
    // since one add carries at most 0x7FFF (0x7FFF + 0x7FFF + 2).
    e.words({0x01B0F001, 0x22000040, 0x4FB0F001, 0x01B0F002, 0x22007FFF, 0x22007FFF, 0x22000002, 0x4FB0F002});
    std::uint32_t after = base + 4 * static_cast<std::uint32_t>(e.code.words.size() + 6);
    e.words({0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13000000 | (after >> 2)}).setzi(0, loop).word(0x43000000);
    e.word(0x22BB0010).complete();
    cases.push_back({"row patches in a repeat",
                     e.code.words,
                     {{{send, return_word}, 0x70000}, {{send, send | 0x100}, 0x70010}}});
  }
  {
    const std::uint32_t base = 0x5C400;
    Expect e;
    e.word(0x22BBFFF8).setzi(0, 5).word(0x4FB0F000);
    accumulate(e);
    e.word(0x41801000);
    std::uint32_t after = base + 4 * static_cast<std::uint32_t>(e.code.words.size() + 6);
    e.words({0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13000000 | (after >> 2)}).setzi(0, base + 12).word(0x43000000);
    e.word(0x22BB0008).complete();
    cases.push_back({"repeat without pointers", e.code.words, {}});
  }
  {
    Expect e;
    // r4 counts the source and destination pairs laid out right after the call, so 2 means four
    // words. The sample ends the first table, and the next copy gets one of its own.
    e.setzi(4, 2).call(CallForm::kernel, 0x4C800).words({0x60000, 0x61000, 0x60002, 0x61002}).sample(0x58010);
    e.setzi(4, 1).call(CallForm::kernel, 0x4C800).words({0x60004, 0x61004});
    e.setzi(2, 0x61010).setzi(3, 0x60010).setzi(4, 3).call(CallForm::kernel, 0x4C800);
    e.complete();
    cases.push_back({"halfword copy tables", e.code.words, {}});
  }
  {
    Expect e;
    // r2 is the run length, r3 its first run-table entry and r4 the host code address. Entries lie
    // 12 bytes apart: the run of two from 0x5700C ends at 0x57024, where the later one starts. A
    // new code address starts a new run.
    e.setzi(2, 1).setzi(3, 0x57000).setzi(4, 0x56000).call(CallForm::runtime, 0x4C600);
    e.setzi(2, 2).setzi(3, 0x5700C).setzi(4, 0x56100).call(CallForm::runtime, 0x4C600);
    // An inactive phase has no run-table entry, so r3 carries the code address here.
    e.setzi(2, 1).setzi(3, 0x55000).call(CallForm::runtime, 0x4C700);
    e.setzi(2, 1).setzi(3, 0x57024).setzi(4, 0x56200).call(CallForm::runtime, 0x4C600);
    e.word(0x41801001);
    e.setzi(2, 2).setzi(3, 0x55000).call(CallForm::runtime, 0x4C700);
    e.complete();
    cases.push_back({"host-phase runs", e.code.words, {}});
  }
  {
    Expect e;
    exchange_entry(e, 0, true, 0x70000);
    accumulate(e);
    exchange_entry(e, 0, true, 0x70000);
    e.complete();
    // Both exchanges call the row, yet it is listed once, as rows are unique by address.
    cases.push_back({"one row at one address twice", e.code.words, {{{0x40A00004, return_word}, 0x70000}}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    auto generated = emitted(shape_named(shapes, c.shape));
    EXPECT_EQ(words_of(generated), c.words);
    EXPECT_EQ(generated.rows, c.rows);
  }
}

// Only the two ends of the code are compared. The samples must nest: 0x58004 before 0x58020 at the
// start, 0x5802C before 0x58008 at the end.
TEST(Emit, SamplesSurroundStepsAndInvocations) {
  auto shapes = emission_shapes();
  auto words = words_of(emitted(shape_named(shapes, "samples everywhere")));
  Expect head;
  head.sample(0x58004).sample(0x58020);
  ASSERT_GE(words.size(), head.code.words.size());
  EXPECT_EQ(Words(words.begin(), words.begin() + static_cast<long>(head.code.words.size())), head.code.words);
  Expect tail;
  tail.word(0x22BB0008).sample(0x5802C).sample(0x58008).complete();
  EXPECT_EQ(Words(words.end() - static_cast<long>(tail.code.words.size()), words.end()), tail.code.words);
}

TEST(Emit, CodeIsLittleEndian) {
  auto generated = emitted(shape_named(emission_shapes(), "empty"));
  // setzi of 0x4C100 into r0 is the word 0x1904C100, stored from its low byte up; the jump word
  // follows.
  EXPECT_EQ(generated.code, (std::vector<std::uint8_t>{0x00, 0xC1, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}));
}

TEST(Emit, Failures) {
  auto without = [](std::string_view name) {
    RuntimeSymbols symbols = shape_symbols();
    symbols.erase(std::string(name));
    return symbols;
  };
  auto conflicting = active_exchange(0x70000);
  conflicting.program = {0x40A00005, return_word};
  // Only one word fits at 0xFFFFFFFC; the second would lie at 2^32, beyond a 32-bit address.
  auto far_row = exchange({0x40A00000, 0x78000001, return_word}, 0xFFFFFFFC);
  far_row.patches = {ExchangePatch{{1, 2}, 0x70010, 2}};
  struct Case {
    const char* name;
    TileProgram program;
    RuntimeSymbols symbols;
    HostProgram host;
    EmitOptions options;
    const char* message;
  };
  const EmitOptions one{.base = 0x5C400};
  // The second case also has an empty symbol table, so its message shows that validation runs
  // before symbol lookup. The last two meet different limits: 8192 pointers need a frame of more
  // than 0x8000 bytes, while 4096 fit the frame but the last needs slot 4096, one above the
  // highest that st32 accepts.
  const Case cases[] = {
      {"zero invocations", {}, shape_symbols(), {}, {.base = 0x5C400, .invocations = 0},
       "invalid tile program: invocation count must be nonzero"},
      {"validation first", {.steps = {checkpoint(1, 2)}}, {}, {}, one,
       "invalid tile program: checkpoint breakpoint must be zero or one"},
      {"no completion routine", {}, without("corvane_static_complete"), {}, one,
       "invalid tile program: missing runtime symbol corvane_static_complete"},
      {"no barrier", {.steps = {active_exchange(0x70000)}}, without("corvane_static_worker_barrier"), {}, one,
       "invalid tile program: missing runtime symbol corvane_static_worker_barrier"},
      {"missing kernel", {.steps = {compute("softmax", {absolute(1)}, {}, absolute(0))}, .tile = 12}, shape_symbols(),
       {}, one, "invalid tile program: tile 12 references missing kernel symbol softmax"},
      {"kernel beyond call range", {.steps = {compute("far", {absolute(1)}, {}, absolute(0))}},
       [] {
         auto s = shape_symbols();
         // The lowest aligned address that is out of reach, as call targets must be below
         // 0x200000.
         s["far"] = 0x200000;
         return s;
       }(),
       {}, one, "exchange encoding failed: exchange schedule is not encodable: call operand"},
      {"conflicting rows", {.steps = {active_exchange(0x70000), conflicting}}, shape_symbols(), {}, one,
       "invalid tile program: different exchange rows share an address"},
      {"active phase without run table", {}, shape_symbols(), {.input_phases = {HostPhase{std::nullopt, 0x56000, true}}},
       one, "invalid tile program: active host phase has no run table"},
      {"host routine missing before any word", {}, without("corvane_static_repeat_call"),
       {.output_phases = {active_phase(0x57000, 0x56000), inactive_phase(0x55000)}}, one,
       "invalid tile program: missing runtime symbol corvane_static_repeat_call"},
      {"patch address overflow", {.steps = {repeat(2, {}, {far_row})}}, shape_symbols(), {}, one,
       "invalid tile program: exchange patch address overflow"},
      {"sample routine missing", {}, without("corvane_static_sample_cycle"), {},
       {.start_sample = 0x58004, .base = 0x5C400}, "invalid tile program: missing runtime symbol corvane_static_sample_cycle"},
      {"frame above 0x8000", {.steps = {repeat(2, std::vector<RepeatPointer>(8192), {})}}, shape_symbols(), {}, one,
       "exchange encoding failed: exchange schedule is not encodable: add immediate operand"},
      {"pointer slot 4096", {.steps = {repeat(2, std::vector<RepeatPointer>(4096), {})}}, shape_symbols(), {}, one,
       "exchange encoding failed: exchange schedule is not encodable: st32 operand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = emit(c.program, c.symbols, c.host, c.options);
    // Fatal, because error() must not be read from a result that holds a program.
    ASSERT_FALSE(result);
    EXPECT_EQ(vez_base::to_display(result.error()), c.message);
  }
}

TEST(Emit, IdleExchangesNeedNoBarrier) {
  RuntimeSymbols symbols = shape_symbols();
  symbols.erase("corvane_static_worker_barrier");
  // Copied, not bound by reference, because the vector it comes from is a temporary that dies with
  // this statement.
  auto shape = shape_named(emission_shapes(), "idle exchanges only");
  auto result = emit(shape.program, symbols, {}, shape.options);
  ASSERT_TRUE(result) << vez_base::to_display(result.error());
  EXPECT_EQ(result->rows, (std::vector<PlacedExchangeRow>{{{return_word}, 0x70000}}));
}

}  // namespace
}  // namespace vez_codegen
