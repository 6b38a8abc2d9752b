/*
 * Polls the checkpoint service against a simulated card and checks what it prints, what it returns
 * and how it leaves the tiles and the CheckpointState. The tests start from a Fixture whose tile
 * memory agrees with the host reference except for one element a rounding step off, then stop the
 * tiles and call poll, which makes one service pass and captures its output. Progress carries from
 * one poll to the next in the CheckpointState, which refers to the fixture's package and
 * reference, so the fixture must outlive it. The DiagnosticRun tests put a driver session on the
 * same card and tell a failed comparison from a silent card.
 */
#include "tovarin/diagnostic/checkpoint_service.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <nlohmann/json.hpp>

#include "tovarin/debug_card_testing.hpp"
#include "tovarin/diagnostic/diagnostic_run.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"

namespace tovarin::diagnostic {
namespace {

namespace package = vez_codegen::package;
using vez_codegen::low::LowShard;
using vez_codegen::low::ShardExtent;
using vez_codegen::mid::Precision;

// The first two are exceptions and the last two run states. Checkpoint 0 is expected to stop with
// pbrk0 and checkpoint 1 with pbrk1, so the exception tells a tile at the next checkpoint from one
// still held at the last.
constexpr std::uint32_t pbrk0 = 2, pbrk1 = 3, stopped = 2, active = 1;

package::DiagnosticShard row_major_shard(Precision precision, std::vector<std::uint32_t> starts,
                                         std::vector<std::uint32_t> logical, std::uint16_t tile,
                                         std::uint32_t address) {
  // Starts {1, 0} with logical {1, 4} give extents [1, 2) and [0, 4). The physical end equals the
  // logical end, so these shards carry no padding and element offsets follow from the logical
  // sizes alone.
  LowShard shard;
  shard.tensor.format.precision = precision;
  for (std::size_t i = 0; i < logical.size(); ++i) {
    const std::uint32_t end = starts[i] + logical[i];
    shard.tensor.shape.dimensions.push_back(end);
    shard.extents.push_back(ShardExtent{static_cast<std::uint16_t>(i), starts[i], end, end});
  }
  return {shard, address, tile};
}

// The low half of a little-endian word is the element at the lower address: f16_pair(0.5f, 1) at
// 0x60000 puts 0.5 at 0x60000 and 1 at 0x60002.
std::uint32_t f16_pair(float low, float high) {
  return vez_base::f16_bits_from_f32(low) | std::uint32_t{vez_base::f16_bits_from_f32(high)} << 16;
}

// Two tiles. Checkpoint 0 (operation 3): x [2, 4] in F16, row 0 on tile 5 and row 1 on tile 6,
// and a result without storage. Checkpoint 1 (operation 4): y [3] in F32 on tile 6.
struct Fixture {
  testing::DebugCard card;
  package::DiagnosticPackage diagnostic;
  ValueMap reference;

  Fixture() {
    // The order matters: tile 5 is the first tile, the one whose run state is read before the
    // others and whose departure ends awaiting_release.
    diagnostic.application.tiles = {vez_package::TileImage{5}, vez_package::TileImage{6}};
    package::DiagnosticTensor x{{2, 4},
                                {row_major_shard(Precision::F16, {0, 0}, {1, 4}, 5, 0x60000),
                                 row_major_shard(Precision::F16, {1, 0}, {1, 4}, 6, 0x60000)},
                                std::nullopt, 7, Precision::F16};
    package::DiagnosticTensor unstored{{4}, {}, std::nullopt, 8, Precision::F16};
    package::DiagnosticTensor y{{3}, {row_major_shard(Precision::F32, {0}, {3}, 6, 0x61000)}, std::nullopt, 9,
                                Precision::F32};
    // The number after each tensor list is the operation that the printed line and the failure
    // texts name.
    diagnostic.checkpoints = {{{x, unstored}, 3, 0}, {{y}, 4, 1}};
    // Values are in row-major order, so elements 0 to 3 are tile 5's row and elements 4 to 7 are
    // tile 6's.
    reference[{7}] = HostTensor{{2, 4}, {0.5f, 1, 1.5f, 2, -1, -2, 3, 4}};
    reference[{8}] = HostTensor{{4}, {0, 0, 0, 0}};
    reference[{9}] = HostTensor{{3}, {1, 2, 3}};
    auto& t5 = card.tile(5).memory;
    t5[0x60000] = f16_pair(0.5f, 1);
    // Between 1 and 2 an F16 step is 2^-10 = 0.0009765625. It is far inside the tolerances of
    // state(), yet shows as maximumAbsoluteError=0.000977 whenever element 2 is among the samples.
    t5[0x60004] = f16_pair(1.5009765625f, 2);  // one step of F16 above the host's 1.5
    auto& t6 = card.tile(6).memory;
    t6[0x60000] = f16_pair(-1, -2);
    t6[0x60004] = f16_pair(3, 4);
    t6[0x61000] = std::bit_cast<std::uint32_t>(1.0f);
    t6[0x61004] = std::bit_cast<std::uint32_t>(2.0f);
    t6[0x61008] = std::bit_cast<std::uint32_t>(3.0f);
    // Both tiles start out running, so a poll before stop_all or card.set finds nothing to
    // service.
    for (std::uint16_t tile : {5, 6}) card.set(tile, active);
  }

  // The default limit is above the 8 elements of x, so every element is compared. The remaining
  // members keep their defaults: no checkpoint completed and no release awaited.
  CheckpointState state(std::uint64_t limit = 100) { return {diagnostic, reference, limit, 0.03f, 0.03f}; }
  // The two tiles stop at different addresses, so a resume instruction written to the address of
  // the wrong tile would be noticed.
  void stop_all(std::uint32_t exception, std::uint32_t state_bits = stopped) {
    card.set(5, state_bits, exception, 0x4D000);
    card.set(6, state_bits, exception, 0x4D100);
  }
};

using Polled = std::pair<std::string, std::string>;

// The text of one poll's failure, "ok", and what it printed.
Polled poll(Fixture& f, CheckpointState& state) {
  ::testing::internal::CaptureStdout();
  // Only the service call runs between the start and the end of the capture, so the returned text
  // holds nothing but its output.
  auto result = service_checkpoint(f.card.device(), state);
  std::string printed = ::testing::internal::GetCapturedStdout();
  return {result ? "ok" : vez_base::to_display(result.error()), printed};
}

// Walks one state through both checkpoints in order. Each step depends on the completed count and
// the awaiting_release flag left by the polls before it.
TEST(CheckpointService, ServicesEachCheckpointOnceAllTilesHaveStopped) {
  Fixture f;
  auto state = f.state();
  // Building the fixture may have touched the card, so the log is emptied to count the accesses of
  // this one poll.
  f.card.card().log.clear();
  EXPECT_EQ(poll(f, state), Polled("ok", ""));
  EXPECT_EQ(f.card.card().log.size(), 1u);  // one run-state read of the first tile

  f.card.set(5, stopped, pbrk0, 0x4D000);  // tile 6 still running
  EXPECT_EQ(poll(f, state).second, "");
  // Run state 3 has the stopped bit too.
  f.card.set(6, 3, pbrk0, 0x4D100);
  // Both tensors count, but the 8 samples all come from x, since the second tensor has no shards
  // to read.
  EXPECT_EQ(poll(f, state),
            Polled("ok", "checkpoint=0 operation=3 tensors=2 samples=8 maximumAbsoluteError=0.000977\n"));
  EXPECT_EQ(state.completed, 1u);
  EXPECT_TRUE(state.awaiting_release);
  // Each tile's marker is overwritten where it stopped, and its context runs again.
  EXPECT_EQ(f.card.tile(5).memory[0x4D000], resume_instruction);
  EXPECT_EQ(f.card.tile(6).memory[0x4D100], resume_instruction);
  EXPECT_EQ(f.card.tile(5).run_state, active);

  // The first tile seen still at the checkpoint just serviced, then gone from it.
  f.card.set(5, stopped, pbrk0, 0x4D000);
  // One checkpoint is completed, yet the first tile shows the exception of checkpoint 0. While the
  // release is awaited this means that the tile has not moved on, and it must not be reported as a
  // wrong stop.
  EXPECT_EQ(poll(f, state).second, "");
  EXPECT_TRUE(state.awaiting_release);
  f.card.set(5, active);
  EXPECT_EQ(poll(f, state).second, "");
  EXPECT_FALSE(state.awaiting_release);

  // With the release already seen, both tiles stopping with the other exception is checkpoint 1,
  // and the three F32 values of y match exactly.
  f.stop_all(pbrk1);
  EXPECT_EQ(poll(f, state).second, "checkpoint=1 operation=4 tensors=1 samples=3 maximumAbsoluteError=0.000000\n");
  // Stopped at the next breakpoint before the release was seen: a checkpoint the package lacks.
  f.stop_all(pbrk0);
  // The exception differs from that of checkpoint 1, so the tiles have moved on although no poll
  // saw them running. Two checkpoints are completed and the package holds two, hence the error.
  EXPECT_EQ(poll(f, state).first, "unexpected extra device checkpoint 2");
}

TEST(CheckpointService, AResultWithoutStorageIsCountedButNotRead) {
  Fixture f;
  std::vector<nlohmann::json> events;
  // The subscriber lasts until the end of the test, and events is declared before it, so the
  // vector its callback fills outlives it.
  vez_base::log::ScopedSubscriber scope{std::make_shared<vez_base::log::Subscriber>(
      *vez_base::log::Filter::parse("warn"), vez_base::log::Format::json,
      [&](std::string_view line) { events.push_back(nlohmann::json::parse(line)); })};
  // The braces copy the second tensor before the assignment replaces the vector it lives in.
  f.diagnostic.checkpoints[0].tensors = {f.diagnostic.checkpoints[0].tensors[1]};
  auto state = f.state();
  f.stop_all(pbrk0);
  EXPECT_EQ(poll(f, state).second, "checkpoint=0 operation=3 tensors=1 samples=0 maximumAbsoluteError=0.000000\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["target"], "tovarin::diagnostic");
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["fields"],
            nlohmann::json::parse(R"({"message": "operator result has no materialized canonical storage; skipping )"
                                  R"(readback", "operation": 3, "value": 8})"));
}

// Covers the sample count at both ends. A limit of 0 still compares one sample, and a limit of 8
// takes all of x. With limit 3 the indices are i · 7 / 2, that is 0, 3 and 7, which miss the
// inexact element 2 and so print an error of zero.
TEST(CheckpointService, SampleLimits) {
  const struct {
    std::uint64_t limit;
    const char* line;
  } table[] = {
      {0, "checkpoint=0 operation=3 tensors=2 samples=1 maximumAbsoluteError=0.000000\n"},  // index 0
      {2, "checkpoint=0 operation=3 tensors=2 samples=2 maximumAbsoluteError=0.000000\n"},  // 0 and 7
      {3, "checkpoint=0 operation=3 tensors=2 samples=3 maximumAbsoluteError=0.000000\n"},  // 0, 3 and 7
      {8, "checkpoint=0 operation=3 tensors=2 samples=8 maximumAbsoluteError=0.000977\n"},
  };
  for (const auto& c : table) {
    Fixture f;
    auto state = f.state(c.limit);
    f.stop_all(pbrk0);
    EXPECT_EQ(poll(f, state).second, c.line) << c.limit;
  }
  // The steps are i · 99 / 4 rounded down: 0, 24.75, 49.5, 74.25 and 99. Multiplying before
  // dividing makes the last index land on the last element.
  EXPECT_EQ(sample_indices(100, 5), (std::vector<std::uint64_t>{0, 24, 49, 74, 99}));
  EXPECT_EQ(sample_indices(10, 2), (std::vector<std::uint64_t>{0, 9}));
  // A count of 1 would make the divisor 0, so 1 is used instead and the single index is 0.
  EXPECT_EQ(sample_indices(10, 1), (std::vector<std::uint64_t>{0}));
}

TEST(CheckpointService, ReadsEachWordOnceAndTheFirstShardWins) {
  Fixture f;
  // A second copy of row 0 on tile 6 with other values: the first shard's are the ones compared.
  f.diagnostic.checkpoints[0].tensors[0].shards.push_back(row_major_shard(Precision::F16, {0, 0}, {1, 4}, 6, 0x62000));
  f.card.tile(6).memory[0x62000] = f16_pair(9, 9);
  auto state = f.state();
  f.stop_all(pbrk0);
  // Only the writes of the poll are to be counted, so the log is emptied after the tiles have been
  // set up and stopped.
  f.card.card().log.clear();
  EXPECT_EQ(poll(f, state).first, "ok");
  std::size_t loads = 0;
  for (const auto& access : f.card.card().writes()) loads += access.value == 0x01F01000 && (access.offset & 0x3F) == 0x0C;
  // The 8 elements of x take 16 bytes, or four words. Reading once per sample would give 8 loads,
  // and reading the second copy of row 0 as well would give more than 4.
  EXPECT_EQ(loads, 4u);  // two words of x on each tile
}

TEST(CheckpointService, FailuresNameWhatWentWrong) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string expected;
    std::uint64_t limit = 100;
  };
  // The mismatch case uses 3.125 against 3: the difference 0.125 is just above 0.03 + 0.03 · 3 =
  // 0.12. The NaN case replaces only the low half of its word, so element 1 stays right and one
  // sample fails. Without its second shard, x first lacks element 4. In the overflow case
  // 0xFFFFFFFA + 6 is 2^32, one past the last 32-bit address.
  const Case table[] = {
      {"exception of the other breakpoint", [](Fixture& f) { f.stop_all(pbrk1); },
       "tile 5 stopped at operator 3 with TEXCPT_PBRK1 (status 0x30)"},
      {"no tiles", [](Fixture& f) { f.diagnostic.application.tiles.clear(); }, "diagnostic application has no tiles"},
      {"tile number beyond 16 bits", [](Fixture& f) { f.diagnostic.application.tiles[1].physical_tile = 65536; },
       "out of range integral type conversion attempted"},
      {"value outside tolerance",
       [](Fixture& f) { f.card.tile(6).memory[0x60004] = f16_pair(3.125f, 4); },
       "operator 3 value 7 numerical comparison failed: [(6, 3.0, 3.125, 0.125)] (1 of 8 samples mismatch)"},
      {"device NaN", [](Fixture& f) { f.card.tile(5).memory[0x60000] = 0x7E00u | (f16_pair(0, 1) & 0xFFFF0000u); },
       "operator 3 value 7 numerical comparison failed: [(0, 0.5, NaN, NaN)] (1 of 8 samples mismatch)"},
      {"missing reference", [](Fixture& f) { f.reference.erase({8}); }, "host reference for value 8 is missing"},
      {"uncovered sample",
       [](Fixture& f) { f.diagnostic.checkpoints[0].tensors[0].shards.pop_back(); },
       "value 7 sample 4 is absent from all diagnostic shards"},
      {"short host tensor", [](Fixture& f) { f.reference[{7}].values.resize(6); }, "host reference sample is out of range"},
      {"unaligned F32",
       [](Fixture& f) {
         f.diagnostic.checkpoints[0].tensors[0].precision = Precision::F32;
         // This address is fine for a 2-byte element but is not a multiple of 4.
         f.diagnostic.checkpoints[0].tensors[0].shards[0].address = 0x60002;
       },
       "unaligned F32 diagnostic value"},
      {"F8", [](Fixture& f) { f.diagnostic.checkpoints[0].tensors[0].precision = Precision::F8F143(0); },
       "F8 diagnostic decoding is not implemented"},
      // Samples 0 and 7; element 7 lies 6 bytes into row 1.
      {"address overflow", [](Fixture& f) { f.diagnostic.checkpoints[0].tensors[0].shards[1].address = 0xFFFFFFFA; },
       "diagnostic tensor address overflow", 2},
  };
  for (const auto& c : table) {
    Fixture f;
    f.stop_all(pbrk0);
    // The change comes after stop_all because the first case stops the tiles again with the other
    // exception, which must be the one that stays.
    c.change(f);
    auto state = f.state(c.limit);
    EXPECT_EQ(poll(f, state).first, c.expected) << c.name;
    // A failed check does not count as a serviced checkpoint.
    EXPECT_EQ(state.completed, 0u) << c.name;
  }
}

// All 20 elements differ by 1.0, more than the message lists: it shows 16 entries, while the
// closing count still covers all 20.
TEST(CheckpointService, MismatchListsTheFirstSixteen) {
  Fixture f;
  std::vector<float> values(20);
  package::DiagnosticTensor z{{20}, {row_major_shard(Precision::F32, {0}, {20}, 5, 0x64000)}, std::nullopt, 11,
                              Precision::F32};
  f.diagnostic.checkpoints[0].tensors = {z};
  f.reference[{11}] = HostTensor{{20}, values};
  // F32 elements are one word each, so element 19 lies at 0x64000 + 76 = 0x6404C.
  for (std::uint32_t i = 0; i < 20; ++i) f.card.tile(5).memory[0x64000 + 4 * i] = std::bit_cast<std::uint32_t>(1.0f);
  f.stop_all(pbrk0);
  auto state = f.state();
  std::string expected = "operator 3 value 11 numerical comparison failed: [";
  for (int i = 0; i < 16; ++i) expected += vez_base::format("{}({}, 0.0, 1.0, 1.0)", i == 0 ? "" : ", ", i);
  EXPECT_EQ(poll(f, state).first, expected + "] (20 of 20 samples mismatch)");
}

// The "run" call of a session on the fixture's card: one input and one output batch, three phases.
// The card holds the mark of phase 0's acknowledgement up, so the call waits, polling the service.
struct SessionFixture : Fixture {
  // Optional because the session can only be made in the constructor body, once the card answers
  // hand shakes.
  std::optional<vez_driver::HostSession> session;

  SessionFixture() {
    card.answer_hand_shakes();
    vez_package::HostCall call;
    call.name = "run";
    call.phases = 3;
    call.inputs = {vez_package::HostSlice{1, 0, 0, 4}};
    call.outputs = {vez_package::HostSlice{1, 200, 0, 4}};
    call.input_batch_ends = {1};
    call.output_batch_ends = {1};
    vez_package::HostExchange exchange;
    exchange.startup_mark = 23;
    exchange.command_page = 0;
    exchange.command_offset = 8;
    exchange.pages = {vez_package::HostPage{0, 4096}, vez_package::HostPage{1, 4096}};
    exchange.attach = {0, 1};
    exchange.calls = {call};
    auto made = vez_driver::HostSession::new_(card.device(), exchange);
    EXPECT_TRUE(made);
    session.emplace(std::move(*made));
    EXPECT_TRUE(session->start());
    // The present handler is copied out first, since the new one takes its place and still has to
    // pass every write on to it.
    auto answer = card.other_writes;
    // Installed after start(), so the acknowledgements counted here are those of the call. Only
    // the first write of 1 to 0x3030 gets the scripted reads: 0 once, then 1, the value the call
    // goes on seeing while it waits.
    card.other_writes = [this, answer, acks = 0](vez_driver::testing::RecordingBackend& backend, std::uint32_t offset,
                                                 std::uint32_t value) mutable {
      answer(backend, offset, value);
      if (offset == 0x3030 && value == 1 && acks++ == 0) backend.script(0x3030, {0, 1});  // read back, then held
    };
  }
};

// The predicate both session tests hand to any_of to ask whether an error contains a device
// timeout.
bool is_timeout(const vez_driver::DriverError& error) { return error.is_timeout(); }

TEST(DiagnosticRun, AFailedCheckIsNotADeviceTimeout) {
  SessionFixture f;
  f.card.tile(6).memory[0x60004] = f16_pair(3.125f, 4);
  // The tiles are stopped before the call begins, so the service finds checkpoint 0 while the call
  // waits in phase 0.
  f.stop_all(pbrk0);
  auto state = f.state();
  // Four bytes, the size of the call's single input slice.
  const std::vector<std::uint8_t> input(4);
  std::vector<nlohmann::json> events;
  vez_base::log::ScopedSubscriber scope{std::make_shared<vez_base::log::Subscriber>(
      *vez_base::log::Filter::parse("error"), vez_base::log::Format::json,
      [&](std::string_view line) { events.push_back(nlohmann::json::parse(line)); })};
  auto call = run_checkpointed_call(*f.session, input, state);
  ASSERT_FALSE(call);
  const std::string failure =
      "invalid device data: operator 3 value 7 numerical comparison failed: [(6, 3.0, 3.125, 0.125)] (1 of 8 samples "
      "mismatch)";
  EXPECT_EQ(call.error().report(), failure);
  // A caller that looks for timeouts must not take wrong numbers for a card that does not respond.
  EXPECT_FALSE(call.error().any_of<vez_driver::DriverError>(is_timeout));
  // The event names the same failure, not the timeout the session wraps it in.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["fields"]["message"], "diagnostic run failed");
  EXPECT_EQ(events[0]["fields"]["error"], failure);
  EXPECT_EQ(events[0]["fields"]["completed"], 0);
}

TEST(DiagnosticRun, ACardThatNeverAnswersStaysADeviceTimeout) {
  SessionFixture f;  // tiles running, never reaching a checkpoint
  auto state = f.state();
  const std::vector<std::uint8_t> input(4);
  auto call = run_checkpointed_call(*f.session, input, state);
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().any_of<vez_driver::DriverError>(is_timeout));
  // The observed 1 is the mark held up by the fixture's handler. With no checkpoint failure to
  // report, the session's own timeout comes through unchanged.
  EXPECT_EQ(call.error().message(),
            "device timeout: host call run phase 0/3: device timeout: HSP register 0x3030: expected 0, observed 1");
}

}  // namespace
}  // namespace tovarin::diagnostic
