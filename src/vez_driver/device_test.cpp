/*
 * Runs a Device against a recording backend in place of hardware and checks the register accesses,
 * ioctl requests, log records and error texts that come out. Many tests take a rig: they preset
 * registers, script successive reads or make an ioctl fail, call the device, then compare the
 * card's log in order. Waits advance the card's own clock, so a ten-second timeout needs no real
 * waiting. The simulated card factory is global state, so the tests that set it put an empty one
 * back at the end.
 */
#include "vez_driver/device.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "vez_driver/requests.hpp"
#include "vez_driver/simulated_card.hpp"
#include "vez_driver/testing/rig.hpp"

namespace vez_driver {
namespace {

using testing::Access;
using testing::answer_like_a_card;
using testing::error_text;
using testing::ioctl_of;
using testing::make_rig;
using testing::read_of;
using testing::RecordingBackend;
using testing::write_of;

// The system category makes the message the platform's errno text, which the expected strings
// below spell out.
std::error_code os(int error) { return std::error_code(error, std::system_category()); }

TEST(DriverError, DisplaysEveryVariant) {
  EXPECT_EQ(vez_base::to_display(DriverError::io("open VEZ device", os(ENOENT))),
            "open VEZ device: No such file or directory");
  EXPECT_EQ(vez_base::to_display(DriverError::invalid("NUL in path")), "invalid device data: NUL in path");
  EXPECT_EQ(vez_base::to_display(DriverError::timeout("TDI instruction")), "device timeout: TDI instruction");
  // Two prefixes nest here: the package error formats itself first, then the driver error puts its
  // own prefix in front.
  EXPECT_EQ(vez_base::to_display(DriverError::package(vez_package::PackageError::invalid("application has no tiles"))),
            "package error: invalid package: application has no tiles");
  EXPECT_EQ(vez_base::to_display(DriverError::elf("not an ELF object")), "ELF error: not an ELF object");
  EXPECT_TRUE(DriverError::timeout("x").is_timeout());
  EXPECT_FALSE(DriverError::invalid("x").is_timeout());
}

// An offset must be a multiple of four below 0x80000, which makes 0x7FFFC the last one accepted.
TEST(Device, ComputedOffsetsAreBoundsChecked) {
  auto rig = make_rig();
  rig.card->registers[0x7FFFC] = 7;
  EXPECT_EQ(rig.device.read_config(0x7FFFC), 7u);
  // One offset is unaligned at the top of the range, one is just past the end, and 0x2 is well
  // inside but unaligned.
  for (std::uint32_t offset : {0x7FFFDu, 0x80000u, 0x2u}) {
    const std::string expected = vez_base::format("invalid device data: configuration offset 0x{:x}", offset);
    EXPECT_EQ(error_text(rig.device.read_config(offset)), expected);
    EXPECT_EQ(error_text(rig.device.write_config(offset, 1)), expected);
  }
  // The single entry shows that the refused reads and writes were stopped before they reached the
  // card.
  EXPECT_EQ(rig.card->log, std::vector<Access>{read_of(0x7FFFC, 7)});
}

// A mark has sixteen bits, so 0xFFFF is the largest that passes and 0x10000 the first that fails.
TEST(Device, SyncMarksCheckMarkThenRegister) {
  auto rig = make_rig();
  EXPECT_EQ(error_text(rig.device.write_sync_mark(0x3034, 1)),
            "invalid device data: 0x3034 is not an HSP synchronization control register");
  EXPECT_EQ(error_text(rig.device.write_sync_mark(0x3030, 0x10000)), "invalid device data: HSP mark out of range");
  // Both arguments are bad here and the mark's error wins, which pins the order of the two checks.
  EXPECT_EQ(error_text(rig.device.write_sync_mark(0x3034, 0x10000)), "invalid device data: HSP mark out of range");
  EXPECT_EQ(error_text(rig.device.set_mark(0x10000)), "invalid device data: HSP mark out of range");
  EXPECT_TRUE(rig.card->log.empty());
  ASSERT_TRUE(rig.device.write_sync_mark(0x3030, 1));
  ASSERT_TRUE(rig.device.write_sync_mark(0x302C, 0xFFFF));
  ASSERT_TRUE(rig.device.set_mark(5));
  // set_mark names no register, and the last entry shows that it writes 0x302C.
  EXPECT_EQ(rig.card->log, (std::vector<Access>{write_of(0x3030, 1), write_of(0x302C, 0xFFFF), write_of(0x302C, 5)}));
}

TEST(Device, AttachBufferChecksLengthBeforeTheRequest) {
  auto rig = make_rig();
  HostBufferRecord seen{};
  // Copies the record while the request runs, so the checks below don't depend on how long the
  // device keeps it alive.
  rig.card->on_ioctl = [&](RecordingBackend&, std::uint32_t, std::uint64_t argument) {
    seen = *reinterpret_cast<const HostBufferRecord*>(argument);
  };
  int buffer = 0;
  EXPECT_EQ(error_text(rig.device.attach_buffer(3, &buffer, 0)), "invalid device data: empty host buffer");
  // One more than a 32-bit length field can hold; the largest value that fits is accepted below.
  EXPECT_EQ(error_text(rig.device.attach_buffer(3, &buffer, 0x1'0000'0000)), "invalid device data: host buffer too large");
  EXPECT_TRUE(rig.card->log.empty());

  // The handler reads the record but not the memory it points to, so a single int can stand behind
  // this length.
  ASSERT_TRUE(rig.device.attach_buffer(3, &buffer, 0xFFFFFFFF));
  EXPECT_EQ(rig.card->ioctls().at(0).offset, request::attach_host_buffer);
  EXPECT_EQ(seen.id, 3u);
  EXPECT_EQ(seen.length, 0xFFFFFFFFu);
  EXPECT_EQ(seen.address, reinterpret_cast<std::uintptr_t>(&buffer));

  // From here on the same request fails, and its errno text follows the name of the step.
  rig.card->fail_ioctl(request::attach_host_buffer, ENOMEM);
  EXPECT_EQ(error_text(rig.device.attach_buffer(3, &buffer, 4)), "attach host buffer: Cannot allocate memory");
}

TEST(Device, InitializeIssuesTheResetHandshakeInOrder) {
  auto rig = make_rig();
  std::array<std::uint32_t, 5> request_words{};
  // Starts at 1 so that the final check for 0 also proves that the request was made and carried a
  // pointer to 0.
  std::uint32_t secondary_id = 1;
  rig.card->on_ioctl = [&](RecordingBackend&, std::uint32_t request, std::uint64_t argument) {
    if (request == request::icu_mailbox) {
      const auto* record = reinterpret_cast<const MailboxRecord*>(argument);
      std::memcpy(request_words.data(), reinterpret_cast<const void*>(record->request), sizeof request_words);
      auto* response = reinterpret_cast<std::uint32_t*>(record->response);
      // The OR is zero just when all five words are, so the response buffer must be handed over
      // cleared.
      EXPECT_EQ(response[0] | response[1] | response[2] | response[3] | response[4], 0u);
      // The upper half repeats that of the request word 0x4078020E, which is what initialize
      // accepts as an answer.
      response[0] = 0x40780000;
    }
    if (request == request::set_secondary_vez_id) secondary_id = *reinterpret_cast<const std::uint32_t*>(argument);
  };
  ASSERT_TRUE(rig.device.initialize());
  const auto calls = rig.card->ioctls();
  ASSERT_EQ(calls.size(), 6u);
  const std::vector<std::uint32_t> order = {request::stop_monitoring,   request::icu_mailbox,
                                            request::start_monitoring,  request::accumulate_errors,
                                            request::notify_reset,      request::set_secondary_vez_id};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(calls[i].offset, order[i]) << i;
  // Entries 0 and 4 are stop_monitoring and notify_reset, whose argument is a plain 0.
  EXPECT_EQ(calls[0].value, 0u);
  EXPECT_EQ(calls[4].value, 0u);
  EXPECT_EQ(request_words, (std::array<std::uint32_t, 5>{0x4078020E, 0, 0, 0, 0}));
  EXPECT_EQ(secondary_id, 0u);
}

// Each case pairs an ICU answer or a failing request with the error text and the number of
// requests issued by then.
TEST(Device, InitializeChecksTheIcuAnswerAndStopsAtAFailedRequest) {
  struct Case {
    std::uint32_t response;
    // Zero means that no request is made to fail.
    std::uint32_t failing_request;
    // Empty when initialize is expected to succeed.
    std::string error;
    // Counts the failing request too: notify_reset is the fifth in order, so its failure leaves
    // five in the log.
    std::size_t requests;
  };
  // The upper half of the answer decides. 0x4078FFFF passes with a foreign lower half, while
  // 0x4079020E fails although its lower half equals the request's. A bad answer is noticed after
  // the second request, so the remaining four are not sent.
  const std::vector<Case> cases = {
      {0x40780000, 0, "", 6},
      {0x4078FFFF, 0, "", 6},
      {0x4079020E, 0, "invalid device data: unexpected ICU reset response", 2},
      {0x0000020E, 0, "invalid device data: unexpected ICU reset response", 2},
      {0x40780000, request::stop_monitoring, "stop monitoring: Input/output error", 1},
      {0x40780000, request::icu_mailbox, "ICU mailbox transaction: Input/output error", 2},
      {0x40780000, request::notify_reset, "notify reset: Input/output error", 5},
      {0x40780000, request::set_secondary_vez_id, "set secondary VEZ ID: Input/output error", 6},
  };
  for (const auto& c : cases) {
    auto rig = make_rig();
    rig.card->on_ioctl = [&](RecordingBackend&, std::uint32_t request, std::uint64_t argument) {
      if (request == request::icu_mailbox) {
        *reinterpret_cast<std::uint32_t*>(reinterpret_cast<const MailboxRecord*>(argument)->response) = c.response;
      }
    };
    if (c.failing_request) rig.card->fail_ioctl(c.failing_request, EIO);
    EXPECT_EQ(error_text(rig.device.initialize()), c.error) << std::hex << c.response;
    EXPECT_EQ(rig.card->ioctls().size(), c.requests) << c.error;
  }
}

// Records its own end, so a test sees when the device lets go of the card.
struct DroppedBackend : RecordingBackend {
  explicit DroppedBackend(bool* dropped) : dropped(dropped) {}
  ~DroppedBackend() override { *dropped = true; }
  // Not owned; the flag has to outlive the backend, whose destructor writes to it.
  bool* dropped;
};

TEST(Device, AttachIssuesBothRequestsAndDropsTheCardOnFailure) {
  bool dropped = false;
  auto backend = std::make_unique<DroppedBackend>(&dropped);
  // Ownership moves into the device below, so this pointer stays usable just as long as the device
  // holds the card.
  auto* card = backend.get();
  auto device = Device::attach(std::move(backend), "/dev/vez0");
  ASSERT_TRUE(device);
  EXPECT_EQ(card->log, (std::vector<Access>{ioctl_of(request::attach_vez, 0), ioctl_of(request::set_vez_id, 0)}));

  // Covers a failure of the first request, and of the second after the first went through.
  for (std::uint32_t failing : {request::attach_vez, request::set_vez_id}) {
    bool gone = false;
    auto failing_backend = std::make_unique<DroppedBackend>(&gone);
    failing_backend->fail_ioctl(failing, ENOTTY);
    auto failed = Device::attach(std::move(failing_backend), "/dev/vez0");
    EXPECT_EQ(error_text(failed), failing == request::attach_vez ? "attach VEZ: Inappropriate ioctl for device"
                                                                  : "set VEZ ID: Inappropriate ioctl for device");
    // Checked while the failed result is still in scope, so the card must already be gone when
    // attach returns its error.
    EXPECT_TRUE(gone);
  }
}

TEST(Device, SimulatedCardPathsGoThroughTheRegisteredFactory) {
  // Without a factory a simulated path reports the errno text for a missing device.
  set_simulated_card_factory({});
  EXPECT_EQ(error_text(Device::open("sim:")), "open VEZ device: No such device");
  // The explicit length of 6 keeps the NUL and the x, where a plain C string would end after the
  // colon. No factory is set yet, so this error also shows that the NUL check comes first.
  EXPECT_EQ(error_text(Device::open(std::string_view("sim:\0x", 6))), "invalid device data: NUL in path");

  std::vector<std::string> options;
  // Points at the card made last and is valid while the device that owns it lives.
  RecordingBackend* last = nullptr;
  set_simulated_card_factory([&](std::string_view text) -> std::expected<std::unique_ptr<Backend>, DriverError> {
    options.emplace_back(text);
    if (text == "broken") return std::unexpected(DriverError::invalid("unknown simulated card option broken"));
    auto card = std::make_unique<RecordingBackend>();
    last = card.get();
    return card;
  });
  // This device is a temporary and ends with the statement, taking its card along; the next open
  // sets the pointer anew.
  ASSERT_TRUE(Device::open("sim:"));
  auto device = Device::open("sim:strict,latency=3");
  ASSERT_TRUE(device);
  EXPECT_EQ(last->log, (std::vector<Access>{ioctl_of(request::attach_vez, 0), ioctl_of(request::set_vez_id, 0)}));
  EXPECT_EQ(error_text(Device::open("sim:broken")), "invalid device data: unknown simulated card option broken");
  // The factory receives what follows "sim:", which is an empty text for the bare prefix.
  EXPECT_EQ(options, (std::vector<std::string>{"", "strict,latency=3", "broken"}));
  EXPECT_EQ(simulated_card_options("/dev/vez0"), std::nullopt);
  // The prefix is matched with its case.
  EXPECT_EQ(simulated_card_options("Sim:"), std::nullopt);
  // The factory captures locals of this test by reference, so it must not stay registered after
  // the test returns.
  set_simulated_card_factory({});
}

// A rig with a poll callback that counts its calls and succeeds.
struct WaitRig {
  testing::Rig rig = make_rig();
  int polls = 0;
  // Captures this, so a copied or moved WaitRig would go on counting in the object it came from;
  // the tests use it in place.
  PollCallback poll = [this](const Device&) -> std::expected<void, DriverError> {
    ++polls;
    return {};
  };
  std::size_t sleeps() const { return rig.card->of_kind(Access::Kind::sleep).size(); }
};

TEST(Device, WaitPollsOnlyInPassesThatMissTheMark) {
  {
    WaitRig w;
    w.rig.card->registers[0x3030] = 0xABCD0000;  // the upper half is ignored
    ASSERT_TRUE(w.rig.device.wait_mark_with(0x3030, 0, std::chrono::seconds(10), w.poll));
    EXPECT_EQ(w.polls, 0);
    EXPECT_EQ(w.sleeps(), 0u);
  }
  {
    WaitRig w;
    // Just the lower sixteen bits count: the three reads give 1, 1 and 5. Two passes miss the mark
    // 5, hence two polls and two sleeps, and the third ends the wait.
    w.rig.card->script(0x302C, {1, 0x10001, 0x00020005});
    ASSERT_TRUE(w.rig.device.wait_mark_with(0x302C, 5, std::chrono::seconds(10), w.poll));
    EXPECT_EQ(w.polls, 2);
    EXPECT_EQ(w.sleeps(), 2u);
    EXPECT_EQ(w.rig.card->of_kind(Access::Kind::sleep)[0].value, 100'000u);
  }
}

// A poll error ends the wait at once and comes back as it is, not turned into a timeout.
TEST(Device, WaitReturnsThePollErrorUnchangedBeforeAnySleep) {
  WaitRig w;
  w.rig.card->registers[0x3030] = 1;
  const auto failure = DriverError::io("checkpoint", os(EIO));
  auto result = w.rig.device.wait_mark_with(0x3030, 0, std::chrono::seconds(10),
                                            [&](const Device&) -> std::expected<void, DriverError> {
                                              return std::unexpected(failure);
                                            });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), failure);
  EXPECT_EQ(w.sleeps(), 0u);
  // The one entry is the read that missed the mark.
  EXPECT_EQ(w.rig.card->log.size(), 1u);
}

TEST(Device, WaitTimesOutOnTheVirtualClock) {
  WaitRig w;
  // The expected 0x10000 lies above the sixteen bits that are compared. The register reads as 0
  // even though it holds that very value, so the wait can't succeed.
  w.rig.card->registers[0x3030] = 0x0001'0000;
  auto result = w.rig.device.wait_mark_with(0x3030, 0x10000, std::chrono::seconds(10), w.poll);
  EXPECT_EQ(error_text(result), "device timeout: HSP register 0x3030: expected 65536, observed 0");
  EXPECT_GE(w.rig.card->clock, std::chrono::seconds(10));
  // The wait may overrun its limit by less than a millisecond.
  EXPECT_LT(w.rig.card->clock, std::chrono::seconds(10) + std::chrono::milliseconds(1));
  // One poll per pass, also in the pass that times out; one sleep fewer.
  EXPECT_EQ(static_cast<std::size_t>(w.polls), w.sleeps() + 1);
  // Waiting leaves the register as it was.
  EXPECT_EQ(w.rig.card->registers[0x3030], 0x0001'0000u);

  auto plain = make_rig();
  plain.card->registers[0x302C] = 3;
  EXPECT_EQ(error_text(plain.device.wait_mark(0x302C, 0, std::chrono::milliseconds(1))),
            "device timeout: HSP register 0x302c: expected 0, observed 3");
  // A bad offset comes back as its own error instead of running into the timeout.
  EXPECT_EQ(error_text(plain.device.wait_mark(0x80000, 0, std::chrono::seconds(1))),
            "invalid device data: configuration offset 0x80000");
}

TEST(Device, AutoloaderWaitGivesUpAfterTwoSeconds) {
  auto rig = make_rig();
  // The first two values have bit 8 set and keep the wait going. 0x0FF has it clear and ends the
  // wait on the third read, although its lower eight bits are all set.
  rig.card->script(0x2068, {0x100, 0x1FF, 0x0FF});
  ASSERT_TRUE(rig.device.wait_autoloader());
  EXPECT_EQ(rig.card->count(Access::Kind::read, 0x2068), 3u);

  auto stuck = make_rig();
  stuck.card->registers[0x2068] = 0x100;
  EXPECT_EQ(error_text(stuck.device.wait_autoloader()), "device timeout: hardware autoloader");
  EXPECT_GE(stuck.card->clock, std::chrono::seconds(2));
}

TEST(Device, BlocksEverySignalInTheCallingThreadOnly) {
  // A thread of its own takes the changed mask with it when it ends, so the other tests keep
  // theirs.
  std::thread([] {
    ASSERT_TRUE(block_device_interrupt_signals());
    sigset_t mask;
    // With a null set the call changes nothing and just reads the current mask; the first argument
    // is then ignored.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGINT));
    EXPECT_TRUE(sigismember(&mask, SIGTERM));
    EXPECT_TRUE(sigismember(&mask, SIGRTMAX));
  }).join();
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  // The thread that started the other one must still have its own mask.
  EXPECT_FALSE(sigismember(&mask, SIGINT));
}

}  // namespace
}  // namespace vez_driver

namespace vez_driver {
namespace {

TEST(Device, LogsOpeningInitializingAndWaiting) {
  set_simulated_card_factory([](std::string_view) -> std::expected<std::unique_ptr<Backend>, DriverError> {
    auto card = std::make_unique<RecordingBackend>();
    // Supplies the answers that initialize needs, since a bare recording card would leave the ICU
    // response at zero.
    answer_like_a_card(*card);
    return card;
  });
  testing::LogCapture log;
  auto device = Device::open("sim:latency=2");
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->initialize());
  ASSERT_TRUE(device->wait_mark(0x3030, 0, std::chrono::milliseconds(1500)));
  set_simulated_card_factory({});
  using nlohmann::json;
  // Compares the whole list, so a missing, additional or reordered record fails the test.
  EXPECT_EQ(log.fields("TRACE"),
            (std::vector<json>{
                {{"message", "opening VEZ device"}, {"path", "sim:latency=2"}},
                {{"message", "VEZ device attached"}, {"path", "sim:latency=2"}},
                {{"message", "initializing VEZ device"}},
                {{"message", "VEZ device initialized"}},
                {{"message", "waiting for HSP mark"}, {"register", "0x3030"}, {"expected", 0}, {"timeout_ms", 1500}},
                {{"message", "observed HSP mark"}, {"register", "0x3030"}, {"observed", 0}},
            }));
}

}  // namespace
}  // namespace vez_driver
