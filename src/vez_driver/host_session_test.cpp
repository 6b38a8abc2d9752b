/*
 * Drives host sessions against a recording card and checks register traffic, arena bytes, error
 * texts and log records. Small builders make an exchange and its calls, and SessionRig turns the
 * exchange into a session and starts it. Once started, the rig counts each write of 1 to 0x3030
 * and hands the count to on_ack, where a test plays the card: it looks at or fills the data page,
 * or scripts the next register reads. A test therefore sets on_ack before it invokes a call. The
 * count is not reset between calls, so it equals the phase number for the first call of a rig.
 */
#include "vez_driver/host_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "vez_base/format.hpp"
#include "vez_package/card_limits.hpp"

#include "vez_driver/requests.hpp"
#include "vez_driver/testing/rig.hpp"

namespace vez_driver {
namespace {

using testing::Access;
using testing::answer_like_a_card;
using testing::error_text;
using testing::ioctl_of;
using testing::make_rig;
using testing::RecordingBackend;
using vez_package::HostCall;
using vez_package::HostExchange;
using vez_package::HostPage;
using vez_package::HostSlice;

// Turns a byte limit into a number of pages below; the fixed offsets in these tests assume that it
// is 4096.
const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

// Page 0 is the command page, page 1 the data page.
HostExchange exchange_with(std::vector<HostCall> calls) {
  HostExchange exchange;
  exchange.startup_mark = 23;
  exchange.command_page = 0;
  // Page 0 is laid out first, at arena offset 0, so the command word lands at arena byte 8.
  exchange.command_offset = 8;
  exchange.pages = {HostPage{0, 4096}, HostPage{1, 4096}};
  exchange.attach = {0, 1};
  exchange.calls = std::move(calls);
  return exchange;
}

// "run" with one input batch (two slices) and two output batches (one slice each).
HostCall run_call(std::uint32_t phases = 5) {
  HostCall call;
  call.name = "run";
  call.command = 0xC0DE;
  // Five is what one input and two output batches need: phase 0 copies the input, phase 2 moves
  // nothing, phase 4 captures output batch 0, and batch 1 is left to collect. Callers pass another
  // count when they change the batches or want a refusal.
  call.phases = phases;
  // A slice gives page, offset in the page, offset in the caller's buffer, and length. The second
  // one moves input bytes 4 and 5 to page bytes 100 and 101, which makes the call's input 6 bytes
  // long.
  call.inputs = {HostSlice{1, 0, 0, 4}, HostSlice{1, 100, 4, 2}};
  call.outputs = {HostSlice{1, 200, 0, 4}, HostSlice{1, 300, 4, 4}};
  // Batch ends count slices, not bytes: {2} is one batch of slices 0 and 1, while {1, 2} is slice
  // 0 and then slice 1.
  call.input_batch_ends = {2};
  call.output_batch_ends = {1, 2};
  return call;
}

// "initialize" with three input batches of one slice each and no outputs.
HostCall initialize_call() {
  HostCall call;
  call.name = "initialize";
  // Two phases for each input batch: phases 0, 2 and 4 copy, and the odd phases, the last one
  // included, move nothing.
  call.phases = 6;
  call.inputs = {HostSlice{1, 0, 0, 2}, HostSlice{1, 16, 2, 2}, HostSlice{1, 32, 4, 2}};
  call.input_batch_ends = {1, 2, 3};
  return call;
}

// A card that answers every hand-shake and lets a test act at each phase acknowledgement.
struct SessionRig {
  // Declared before the session, so it is destroyed after it: the session keeps a pointer to
  // rig.device and detaches its pages through it on destruction.
  testing::Rig rig = make_rig();
  std::optional<HostSession> session;
  std::size_t acks = 0;  // acknowledgements of call phases so far
  std::function<void(std::size_t ack)> on_ack;

  explicit SessionRig(HostExchange exchange) {
    answer_like_a_card(*rig.card);
    auto made = HostSession::new_(rig.device, std::move(exchange));
    EXPECT_TRUE(made) << error_text(made);
    session.emplace(std::move(*made));
  }
  // Clears the log so that a test sees just the accesses made after the start, and hooks on_write
  // only now so that the start's own write of 1 to 0x3030 is not counted as a phase.
  void start() {
    ASSERT_TRUE(session->start());
    rig.card->log.clear();
    // The card's own answer runs first, so whatever on_ack scripts or writes comes after it. The
    // hook runs before the count goes up, so the first acknowledgement is number 0. The lambda
    // holds this, so the rig must stay where it is once started.
    rig.card->on_write = [this, answer = rig.card->on_write](RecordingBackend& card, std::uint32_t offset,
                                                              std::uint32_t value) {
      answer(card, offset, value);
      if (offset == 0x3030 && value == 1 && on_ack) on_ack(acks);
      if (offset == 0x3030 && value == 1) ++acks;
    };
  }
  std::uint8_t* data_page() const { return session->arena().data() + session->pages().at(1).offset; }
};

// Each page starts at the next multiple of 4096, but the last one is not padded: 8192 + 10 gives
// an arena of 8202 bytes. When an id appears twice, both entries take up room and the map keeps
// the later, here offset 8192 with length 20.
TEST(HostSession, PagesLieOnSystemPageBoundaries) {
  ASSERT_EQ(page, 4096u);
  auto rig = make_rig();
  HostExchange exchange;
  exchange.pages = {HostPage{5, 4096}, HostPage{6, 100}, HostPage{7, 10}};
  auto session = HostSession::new_(rig.device, exchange);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->pages(), (HostPageMap{{5, {0, 4096}}, {6, {4096, 100}}, {7, {8192, 10}}}));
  EXPECT_EQ(session->arena().size(), 8202u);

  exchange.pages = {HostPage{5, 10}, HostPage{6, 10}, HostPage{5, 20}};
  auto twice = HostSession::new_(rig.device, exchange);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->pages(), (HostPageMap{{5, {8192, 20}}, {6, {4096, 10}}}));

  // Sums that do not fit in 64 bits must be refused, not wrapped to a small arena. Here 4096 +
  // 0xFFFFFFFFFFFFF000 is exactly 2^64; in the next case it is rounding the first page up to a
  // page boundary that passes 2^64.
  exchange.pages = {HostPage{1, 8}, HostPage{2, 0xFFFF'FFFF'FFFF'F000}};
  EXPECT_EQ(error_text(HostSession::new_(rig.device, exchange)), "invalid device data: host page arena is too large");
  exchange.pages = {HostPage{1, 0xFFFF'FFFF'FFFF'FFF0}, HostPage{2, 8}};
  EXPECT_EQ(error_text(HostSession::new_(rig.device, exchange)), "invalid device data: host page arena is too large");
}

// An exchange that skipped validation still maps nothing the card could not use, and a call
// still allocates no output the card could not give back.
TEST(HostSession, ArenasAndOutputsBeyondTheCardAreRefusedBeforeAnyAllocation) {
  std::mt19937_64 random(0x5EED0008);
  auto rig = make_rig();
  const std::uint64_t limit = vez_package::host_exchange_bytes_limit;
  HostExchange exchange;
  // The arena would be 4096 + (limit - 4096 + 1 + r) = limit + 1 + r bytes, past the limit by 1 to
  // 4096 bytes whatever r is drawn.
  exchange.pages = {HostPage{0, 4096}, HostPage{1, limit - 4096 + 1 + random() % 4096}};
  EXPECT_EQ(error_text(HostSession::new_(rig.device, exchange)), "invalid device data: host page arena is too large");
  exchange.pages.clear();
  // The sizes add up to far less than the limit; it is the system page that each entry starts on
  // that carries the arena over it.
  for (std::uint32_t id = 0; id <= limit / page; ++id) exchange.pages.push_back(HostPage{id, 1 + random() % 8});
  EXPECT_EQ(error_text(HostSession::new_(rig.device, exchange)), "invalid device data: host page arena is too large");

  auto far = run_call();
  // Only the place in the output buffer is far away; the slice still lies inside its page and the
  // input size is right. The output size is where this slice ends, hence the offset + 4 in the
  // message, and both invoking and collecting must refuse it.
  far.outputs[1].buffer_offset = (std::uint64_t{1} << 63) + random() % 4096;
  SessionRig s(exchange_with({far}));
  s.start();
  const std::string refused = vez_base::format("invalid device data: host call run output of {} bytes is larger than "
                                               "the card's tile memory",
                                               far.outputs[1].buffer_offset + 4);
  EXPECT_EQ(error_text(s.session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(6))), refused);
  EXPECT_EQ(error_text(s.session->collect(far)), refused);
}

TEST(HostSession, StartAttachesEveryPageBetweenTheTwoHandshakes) {
  SessionRig s(exchange_with({}));
  std::vector<HostBufferRecord> records;
  // The argument is the address of a record, so the record is copied while the request is being
  // made, before the card's answer runs.
  s.rig.card->on_ioctl = [&, answer = s.rig.card->on_ioctl](RecordingBackend& card, std::uint32_t request,
                                                             std::uint64_t argument) {
    if (request == request::attach_host_buffer) records.push_back(*reinterpret_cast<HostBufferRecord*>(argument));
    answer(card, request, argument);
  };
  // Starts the session directly, because the rig's start() would clear the log that is compared
  // here.
  ASSERT_TRUE(s.session->start());
  const auto& log = s.rig.card->log;
  using testing::read_of;
  using testing::write_of;
  const auto base = reinterpret_cast<std::uintptr_t>(s.session->arena().data());
  std::vector<Access> expected = {write_of(0x3044, 0x800), write_of(0x302C, 1), read_of(0x302C, 0),
                                  read_of(0x3030, 0), ioctl_of(request::detach_all_host_buffers, 0)};
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    expected.push_back(write_of(0x3044, 0x800));
    // The record's address cannot be known beforehand, so it is taken from the log itself. Five
    // accesses come first and each page adds a write and a request, which puts the attach requests
    // at entries 6 and 8; their contents are checked through the copied records.
    expected.push_back(ioctl_of(request::attach_host_buffer, log[6 + 2 * i].value));
    EXPECT_EQ(records[i].id, i);
    EXPECT_EQ(records[i].length, 4096u);
    EXPECT_EQ(records[i].address, base + 4096 * i);
  }
  // The closing hand-shake is the acknowledgement with its read back, then one more read that
  // waits for 0.
  expected.insert(expected.end(), {write_of(0x3030, 1), read_of(0x3030, 0), read_of(0x3030, 0)});
  EXPECT_EQ(log, expected);
  EXPECT_EQ(s.session->attached(), (std::vector<std::uint32_t>{0, 1}));

  s.session.reset();  // detaches in reverse order
  const auto requests = s.rig.card->ioctls();
  EXPECT_EQ(std::vector<Access>(requests.end() - 2, requests.end()),
            (std::vector<Access>{ioctl_of(request::detach_host_buffer, 1), ioctl_of(request::detach_host_buffer, 0)}));
}

TEST(HostSession, AnExchangeWithoutPagesStillShakesHands) {
  auto rig = make_rig();
  answer_like_a_card(*rig.card);
  auto session = HostSession::new_(rig.device, HostExchange{});
  ASSERT_TRUE(session);
  // The arena still has one byte, though no page needs it.
  EXPECT_EQ(session->arena().size(), 1u);
  ASSERT_TRUE(session->start());
  EXPECT_EQ(rig.card->ioctls(), std::vector<Access>{ioctl_of(request::detach_all_host_buffers, 0)});
  EXPECT_EQ(rig.card->count(Access::Kind::write, 0x302C), 1u);
  EXPECT_EQ(rig.card->count(Access::Kind::write, 0x3030), 1u);
}

TEST(HostSession, AFailedAttachRollsBackWhatItAttached) {
  {
    auto exchange = exchange_with({});
    exchange.attach = {0, 1, 0};
    SessionRig s(exchange);
    // The first two attaches succeed and the third fails, so pages 0 and 1 have to be detached
    // again, newest first. The list of attached pages must end up empty, or destroying the session
    // would detach them a second time.
    s.rig.card->scripted_ioctls[request::attach_host_buffer] = {{}, {}, std::error_code(ENOMEM, std::system_category())};
    EXPECT_EQ(error_text(s.session->start()), "attach host buffer: Cannot allocate memory");
    EXPECT_TRUE(s.session->attached().empty());
    const auto requests = s.rig.card->ioctls();
    EXPECT_EQ(std::vector<Access>(requests.end() - 2, requests.end()),
              (std::vector<Access>{ioctl_of(request::detach_host_buffer, 1), ioctl_of(request::detach_host_buffer, 0)}));
    const auto before = s.rig.card->ioctls().size();
    s.session.reset();  // nothing more to detach
    EXPECT_EQ(s.rig.card->ioctls().size(), before);
  }
  {
    auto exchange = exchange_with({});
    // Page 1 exists and is attached before the lookup of page 7 fails. This path does not roll
    // back: page 1 stays in attached(), from which the destructor detaches it.
    exchange.attach = {1, 7};
    SessionRig s(exchange);
    EXPECT_EQ(error_text(s.session->start()), "invalid device data: missing host page 7");
    EXPECT_EQ(s.session->attached(), std::vector<std::uint32_t>{1});
  }
  {
    SessionRig s(exchange_with({}));
    s.rig.card->fail_ioctl(request::detach_all_host_buffers, EIO);
    EXPECT_EQ(error_text(s.session->start()), "detach all host buffers: Input/output error");
  }
}

TEST(HostSession, StreamingCallMovesBatchesInTheirPhases) {
  SessionRig s(exchange_with({run_call()}));
  s.start();
  const std::vector<std::uint8_t> input = {1, 2, 3, 4, 5, 6};
  std::vector<std::vector<std::uint8_t>> seen_input;
  // Phase 0 has copied the input by acknowledgement 0, so the first snapshot already holds all six
  // bytes. Acknowledgement 3 is the last moment before phase 4 captures output batch 0, and
  // acknowledgement 4 comes after that capture.
  s.on_ack = [&](std::size_t ack) {
    std::uint8_t* data = s.data_page();
    seen_input.push_back({data[0], data[1], data[2], data[3], data[100], data[101]});
    // The card fills output batch 0 before phase 4, then overwrites it, and fills batch 1, after it.
    if (ack == 3) std::memcpy(data + 200, "AAAA", 4);
    if (ack == 4) {
      std::memcpy(data + 200, "BBBB", 4);
      std::memcpy(data + 300, "CCCC", 4);
    }
  };
  auto call = s.session->invoke_streaming_deferred("run", input);
  ASSERT_TRUE(call) << error_text(call);
  EXPECT_EQ(*call, run_call());
  EXPECT_EQ(s.acks, 5u);
  EXPECT_EQ(seen_input[0], input);
  // Page 0, offset 8, low byte first: 0xC0DE is stored as DE C0 00 00.
  EXPECT_EQ(std::memcmp(s.session->arena().data() + 8, "\xDE\xC0\0\0", 4), 0);  // the command word
  // AAAA was captured in phase 4, before the card overwrote it with BBBB; CCCC is the last batch,
  // which collect reads from the page itself.
  auto output = s.session->collect(*call);
  ASSERT_TRUE(output);
  EXPECT_EQ(std::string(output->begin(), output->end()), "AAAACCCC");
  // A second collect reads everything afresh from the pages.
  auto again = s.session->collect(*call);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->begin(), again->end()), "BBBBCCCC");
}

TEST(HostSession, InitializeCopiesOneBatchInEveryEvenPhase) {
  SessionRig s(exchange_with({initialize_call()}));
  s.start();
  std::vector<std::vector<std::uint8_t>> seen;
  s.on_ack = [&](std::size_t) {
    const std::uint8_t* data = s.data_page();
    seen.push_back({data[0], data[16], data[32]});
  };
  auto call = s.session->invoke_streaming_deferred("initialize", std::vector<std::uint8_t>{1, 1, 2, 2, 3, 3});
  ASSERT_TRUE(call);
  // One row for each acknowledgement, showing the first byte of each slice. The rows come in equal
  // pairs because an odd phase copies nothing.
  const std::vector<std::vector<std::uint8_t>> expected = {{1, 0, 0}, {1, 0, 0}, {1, 2, 0},
                                                           {1, 2, 0}, {1, 2, 3}, {1, 2, 3}};
  EXPECT_EQ(seen, expected);
  auto output = s.session->collect(*call);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->empty());
}

// Batches of megabytes are copied on the workers: every byte lands where one slice after another
// would put it, slices that overlap included (the later one wins).
TEST(HostSession, LargeBatchesLandAsSliceOrderGives) {
  constexpr std::uint32_t slice_bytes = 48 * 1024;
  constexpr std::uint32_t slices = 64;
  for (const bool overlapping : {false, true}) {
    SCOPED_TRACE(overlapping ? "overlapping" : "apart");
    std::mt19937 random(overlapping ? 11 : 5);
    std::vector<std::uint32_t> places(slices);
    for (std::uint32_t k = 0; k < slices; ++k) places[k] = k;
    std::ranges::shuffle(places, random);
    HostCall call;
    call.name = "run";
    call.phases = 5;
    for (std::uint32_t k = 0; k < slices; ++k) {
      // Input slice k goes to place places[k] in the page, and output slice k takes place k to
      // places[k] in the output. The bytes are thus permuted twice, and a slice that lands in the
      // wrong place shows up.
      call.inputs.push_back(HostSlice{1, places[k] * slice_bytes, k * slice_bytes, slice_bytes});
      call.outputs.push_back(HostSlice{1, k * slice_bytes, places[k] * slice_bytes, slice_bytes});
    }
    if (overlapping) {
      // Half a slice on from where another starts, in the page and in the output alike.
      call.inputs[slices - 1].page_offset = call.inputs[0].page_offset + slice_bytes / 2;
      call.outputs[slices - 1].buffer_offset = call.outputs[0].buffer_offset + slice_bytes / 2;
    }
    // The last output batch is left to collect, so this four-byte batch makes the large one before
    // it be captured in phase 4.
    call.outputs.push_back(HostSlice{1, 0, slices * slice_bytes, 4});
    call.input_batch_ends = {slices};
    call.output_batch_ends = {slices, slices + 1};
    HostExchange exchange = exchange_with({call});
    exchange.pages[1].size = slices * slice_bytes;
    SessionRig s(exchange);
    s.start();

    std::vector<std::uint8_t> input(slices * slice_bytes);
    for (std::uint8_t& b : input) b = static_cast<std::uint8_t>(random());
    // Moving a slice for the overlapping case leaves its old place unwritten, so the page and the
    // output are both expected to hold zeros there.
    std::vector<std::uint8_t> page_bytes(slices * slice_bytes, 0);
    std::vector<std::uint8_t> expected(slices * slice_bytes + 4, 0);
    // The reference result is built by copying one slice after another in list order, which
    // settles who wins an overlap.
    for (const HostSlice& slice : call.inputs) {
      std::memcpy(page_bytes.data() + slice.page_offset, input.data() + slice.buffer_offset, slice.length);
    }
    for (const HostSlice& slice : call.outputs) {
      std::memcpy(expected.data() + slice.buffer_offset, page_bytes.data() + slice.page_offset, slice.length);
    }
    std::vector<std::uint8_t> seen_page;
    s.on_ack = [&](std::size_t ack) {
      if (ack == 0) seen_page.assign(s.data_page(), s.data_page() + page_bytes.size());
    };
    auto pending = s.session->invoke_streaming_deferred("run", input);
    ASSERT_TRUE(pending) << error_text(pending);
    EXPECT_TRUE(seen_page == page_bytes);
    auto output = s.session->collect(*pending);
    ASSERT_TRUE(output);
    EXPECT_TRUE(*output == expected);
  }
}

// The checks run in the order seen here: session attached, name known with its case respected,
// input size exact. The log stays empty until the accepted call, which shows that a refusal
// reaches neither a register nor a request.
TEST(HostSession, CallsAreRefusedBeforeTheyTouchTheCard) {
  auto no_input = run_call();
  no_input.name = "noinput";
  no_input.inputs.clear();
  no_input.input_batch_ends.clear();
  no_input.phases = 3;
  SessionRig s(exchange_with({run_call(), no_input}));
  EXPECT_EQ(error_text(s.session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(6))),
            "invalid device data: host session not attached");
  s.start();
  EXPECT_EQ(error_text(s.session->invoke_streaming_deferred("Run", std::vector<std::uint8_t>(6))),
            "invalid device data: unknown host call Run");
  EXPECT_EQ(error_text(s.session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(5))),
            "invalid device data: run expects 6 bytes");
  EXPECT_EQ(error_text(s.session->invoke_streaming_deferred("noinput", std::vector<std::uint8_t>(1))),
            "invalid device data: noinput expects 0 bytes");
  EXPECT_TRUE(s.rig.card->log.empty());
  EXPECT_TRUE(s.session->invoke_streaming_deferred("noinput", {}));

  auto exchange = exchange_with({run_call()});
  // Starting does not need the command page, so an id outside the map is noticed only when a call
  // is made.
  exchange.command_page = 9;
  SessionRig missing(exchange);
  missing.start();
  EXPECT_EQ(error_text(missing.session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(6))),
            "invalid device data: missing command page");
}

TEST(HostSession, PhaseCountsMustMatchTheBatches) {
  struct Case {
    std::vector<std::uint32_t> input_ends, output_ends;
    std::uint32_t phases;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{2}, {1, 2}, 5, true},  {{2}, {1, 2}, 6, false}, {{2}, {1, 2}, 7, false}, {{2}, {1, 2}, 4, false},
      {{2}, {1, 2}, 0, false}, {{1, 2}, {}, 4, true},   {{1, 2}, {}, 3, true},   {{1, 2}, {}, 5, false},
      {{}, {}, 0, true},       {{}, {}, 1, false},      {{}, {2}, 1, true},      {{}, {2}, 2, false},
  };
  for (const auto& c : cases) {
    auto call = run_call(c.phases);
    call.input_batch_ends = c.input_ends;
    call.output_batch_ends = c.output_ends;
    // Slices go along with their batch ends, since the ends have to cover exactly the slices the
    // call lists.
    if (c.input_ends.empty()) call.inputs.clear();
    if (c.output_ends.empty()) call.outputs.clear();
    SessionRig s(exchange_with({call}));
    s.start();
    const std::vector<std::uint8_t> input(c.input_ends.empty() ? 0 : 6);
    auto result = s.session->invoke_streaming_deferred("run", input);
    EXPECT_EQ(result.has_value(), c.accepted) << c.phases << " " << error_text(result);
    // A refused call must not have acknowledged even one phase.
    EXPECT_EQ(s.acks, c.accepted ? c.phases : 0u);
  }
  auto refused = run_call(7);
  SessionRig s(exchange_with({refused}));
  s.start();
  EXPECT_EQ(error_text(s.session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(6))),
            "invalid device data: host call run has 7 phases for 1 input and 2 output batches");

  auto decreasing = run_call();
  // Five phases suit two output batches, so only the falling ends can cause this refusal.
  decreasing.output_batch_ends = {2, 1};
  SessionRig d(exchange_with({decreasing}));
  d.start();
  EXPECT_EQ(error_text(d.session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(6))),
            "invalid device data: host call run has malformed batch ends");
}

// The pending output belongs to run while other, which is never invoked, is collected first. That
// must read page bytes 400 to 403 and leave run's pending output alone, so run still yields the
// AAAA captured in phase 4 and not the BBBB now in the page.
TEST(HostSession, CollectHandsBackOnlyTheGivenCallsPendingOutput) {
  auto other = run_call(1);
  other.name = "other";
  other.inputs.clear();
  other.input_batch_ends.clear();
  other.outputs = {HostSlice{1, 400, 0, 4}};
  other.output_batch_ends = {1};
  SessionRig s(exchange_with({run_call(), other}));
  s.start();
  s.on_ack = [&](std::size_t ack) {
    if (ack == 3) std::memcpy(s.data_page() + 200, "AAAA", 4);
  };
  auto run = s.session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(6));
  ASSERT_TRUE(run);
  std::memcpy(s.data_page() + 200, "BBBB", 4);
  std::memcpy(s.data_page() + 400, "OOOO", 4);
  // Another call's pending output is not this call's: this one reads the pages.
  auto collected_other = s.session->collect(other);
  ASSERT_TRUE(collected_other);
  EXPECT_EQ(std::string(collected_other->begin(), collected_other->end()), "OOOO");
  auto collected_run = s.session->collect(*run);
  ASSERT_TRUE(collected_run);
  EXPECT_EQ(std::string(collected_run->begin(), collected_run->end()).substr(0, 4), "AAAA");

  auto missing = run_call();
  missing.outputs[1].page = 9;
  EXPECT_EQ(error_text(s.session->collect(missing)), "invalid device data: missing output page");
}

TEST(HostSession, PollErrorsPassUnchangedOrAsThePhasesTimeout) {
  const auto failure = DriverError::invalid("checkpoint 4 mismatch");
  const PollCallback fail = [&](const Device&) -> std::expected<void, DriverError> { return std::unexpected(failure); };
  // Two input and two output batches need 2 * (2 + 2) - 1 = 7 phases, and the added slice makes
  // the input 7 bytes.
  auto seven = run_call(7);
  seven.inputs.push_back(HostSlice{1, 50, 6, 1});
  seven.input_batch_ends = {2, 3};
  const std::vector<std::uint8_t> input(7);
  {
    // The card lowers phase 2's mark, then raises it again before phase 3 begins.
    SessionRig s(exchange_with({seven}));
    s.start();
    s.on_ack = [&](std::size_t ack) {
      // The two zeros let phase 2 finish, and the 1 is met by the wait that opens phase 3. A poll
      // error from that wait comes back unchanged, after the three acknowledgements of phases 0 to
      // 2.
      if (ack == 2) s.rig.card->script(0x3030, {0, 0, 1});  // the read back, the acknowledgement wait
    };
    auto result = s.session->invoke_streaming_deferred_with_poll("run", input, fail);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);
    EXPECT_EQ(s.acks, 3u);
  }
  {
    // Phase 3's acknowledgement is never answered.
    SessionRig s(exchange_with({seven}));
    s.start();
    s.on_ack = [&](std::size_t ack) {
      if (ack == 3) s.rig.card->script(0x3030, {1});
    };
    auto result = s.session->invoke_streaming_deferred_with_poll("run", input, fail);
    // In the wait after an acknowledgement the poll's error is wrapped with the call and phase,
    // and the result counts as a timeout though the inner error is none.
    EXPECT_EQ(error_text(result), "device timeout: host call run phase 3/7: invalid device data: checkpoint 4 mismatch");
    EXPECT_TRUE(result.error().is_timeout());
  }
  {
    SessionRig s(exchange_with({seven}));
    s.start();
    s.on_ack = [&](std::size_t ack) {
      // Without a poll the register wait runs out by itself, so its own timeout text stands inside
      // the phase's timeout.
      if (ack == 1) s.rig.card->script(0x3030, {1});
    };
    EXPECT_EQ(error_text(s.session->invoke_streaming_deferred("run", input)),
              "device timeout: host call run phase 1/7: device timeout: HSP register 0x3030: expected 0, observed 1");
  }
}

}  // namespace
}  // namespace vez_driver

namespace vez_driver {
namespace {

// Compares the whole list of INFO records, so an added, missing or reordered one fails. A call
// logs one record, not one for each of its phases.
TEST(HostSession, LogsTheStartAndEveryCall) {
  SessionRig s(exchange_with({run_call()}));
  testing::LogCapture log;
  s.start();
  ASSERT_TRUE(s.session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(6)));
  using nlohmann::json;
  EXPECT_EQ(log.fields("INFO"), (std::vector<json>{
                                    {{"message", "starting host exchange session"}, {"startup_mark", 23}},
                                    {{"message", "attaching host exchange pages"}, {"pages", 2}},
                                    {{"message", "host exchange session started"}},
                                    {{"message", "invoking streaming host exchange call"},
                                     {"call", "run"},
                                     {"command", 0xC0DE},
                                     {"phases", 5}},
                                }));
}

}  // namespace
}  // namespace vez_driver
