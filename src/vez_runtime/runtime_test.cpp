/*
 * Drives the runtime against a recording card instead of hardware. Cards reach it either through
 * the simulated card factory, for paths starting with "sim:", or by building a Device around one
 * directly. The device owns its card, so the tests keep a raw pointer for looking at registers and
 * requests, and a flag outside the card that tells when it was destroyed.
 */
#include "vez_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vez_driver/requests.hpp"
#include "vez_driver/simulated_card.hpp"
#include "vez_driver/testing/elf_image.hpp"
#include "vez_driver/testing/rig.hpp"

namespace vez_runtime {
namespace {

using vez_driver::testing::Access;
using vez_driver::testing::answer_like_a_card;
using vez_driver::testing::error_text;
using vez_driver::testing::RecordingBackend;

// Builds a configuration image with one register write. Just the low 24 bits of the offset and the
// low 8 bits of the value are kept, least significant byte first: offset 0x100 becomes 0, 1, 0, 0
// and value 7 becomes 7, 0, 0, 0.
std::vector<std::uint8_t> capture_of(std::uint32_t offset, std::uint32_t value) {
  return {'V', 'E', 'Z', 'C', 'F', 'G', '1', 0, 1, 0, 0, 0,
          static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset >> 16), 0,
          static_cast<std::uint8_t>(value), 0, 0, 0};
}

// A simulated card that follows every hand-shake and tells when the device lets go of it.
struct Card : RecordingBackend {
  // The flag must outlive the card, because the destructor writes to it.
  explicit Card(bool* dropped) : dropped(dropped) { answer_like_a_card(*this); }
  ~Card() override { *dropped = true; }
  bool* dropped;
};

// Installs a process-wide factory for its own lifetime. The factory captures this object's
// address, so the object must stay in place and outlive each open that uses it.
struct SimulatedCards {
  bool dropped = false;
  // Not owned: it is valid only while the device that received the card is alive.
  Card* last = nullptr;
  SimulatedCards() {
    vez_driver::set_simulated_card_factory(
        [this](std::string_view) -> std::expected<std::unique_ptr<vez_driver::Backend>, vez_driver::DriverError> {
          // Cleared for each new card, so a later true means that a card was destroyed after this
          // open began.
          dropped = false;
          auto card = std::make_unique<Card>(&dropped);
          last = card.get();
          return card;
        });
  }
  // The empty factory replaces the lambda before the object it points to goes away.
  ~SimulatedCards() { vez_driver::set_simulated_card_factory({}); }
};

// Runtime::open blocks every signal of its thread, so it runs on one of its own.
template <class F>
void on_own_thread(F body) {
  // Joining before returning lets the body finish first, and the changed signal mask ends with the
  // thread.
  std::thread(body).join();
}

TEST(Runtime, OpenPreparesTheCardOrReleasesIt) {
  on_own_thread([] {
    SimulatedCards cards;
    auto device = Runtime::open("sim:", capture_of(0x100, 7));
    ASSERT_TRUE(device) << error_text(device);
    EXPECT_EQ(cards.last->registers[0x100], 7u);
    EXPECT_EQ(cards.last->ioctls().size(), 8u);  // the two attach requests and the reset hand-shake

    // The digit '2' where capture_of puts '1' makes replay reject the image, after the reset
    // hand-shake has already succeeded.
    auto bad = Runtime::open("sim:", std::vector<std::uint8_t>{'V', 'E', 'Z', 'C', 'F', 'G', '2', 0, 0, 0, 0, 0});
    EXPECT_EQ(error_text(bad), "driver error: invalid device data: bad configuration image");
    EXPECT_TRUE(cards.dropped);

    // The replacement factory below does not set this pointer, so it is cleared rather than left
    // on an earlier card.
    cards.last = nullptr;
    vez_driver::set_simulated_card_factory(
        [&](std::string_view) -> std::expected<std::unique_ptr<vez_driver::Backend>, vez_driver::DriverError> {
          auto card = std::make_unique<Card>(&cards.dropped);
          card->on_ioctl = nullptr;  // the ICU mailbox stays silent
          return card;
        });
    EXPECT_EQ(error_text(Runtime::open("sim:", capture_of(0x100, 7))),
              "driver error: invalid device data: unexpected ICU reset response");
    EXPECT_TRUE(cards.dropped);
    // A real node that opens but does not know the attach request, so the failure comes from the
    // first ioctl.
    EXPECT_EQ(error_text(Runtime::open("/dev/zero", capture_of(0x100, 7))),
              "driver error: attach VEZ: Inappropriate ioctl for device");
  });
}

// Builds a package with 64 one-segment tiles, so that a mark of 0 resolves to 64 / 64 = 1, and one
// host page for the session test.
vez_package::Application package_with_writes(std::vector<vez_package::DeviceConfigWrite> writes) {
  vez_package::Application app;
  for (std::uint32_t t = 0; t < 64; ++t) {
    app.tiles.push_back(vez_package::TileImage{t, 0x4C010, 0, 0, {vez_package::Segment{0x4C010, 64, {1}, 0}}});
  }
  app.device_config_writes = std::move(writes);
  app.host_exchange.pages = {vez_package::HostPage{0, 4096}};
  return app;
}

TEST(Runtime, LoadAppliesTheDeviceConfigurationWritesAfterTheLoad) {
  bool dropped = false;
  auto card = std::make_unique<Card>(&dropped);
  // Stays usable after the move below, since the device keeps the same card object alive.
  auto* log = card.get();
  vez_driver::Device device(std::move(card));
  const auto bootloader =
      vez_driver::testing::elf_with({{vez_driver::testing::pt_load, 0x4C000, 8, {1, 2, 3, 4, 5, 6, 7, 8}}});
  ASSERT_TRUE(Runtime::load(device, package_with_writes({{0x100, 1}}), bootloader, 0));
  EXPECT_EQ(log->registers[0x100], 1u);

  // The middle write is refused, which shows both that earlier writes stay and that later ones are
  // skipped.
  auto result = Runtime::load(device, package_with_writes({{0x200, 1}, {0x80000, 2}, {0x204, 3}}), bootloader, 0);
  EXPECT_EQ(error_text(result), "driver error: invalid device data: configuration offset 0x80000");
  EXPECT_TRUE(log->registers.contains(0x200));
  EXPECT_FALSE(log->registers.contains(0x204));
  // The load itself completed first: its transport was detached.
  EXPECT_EQ(log->ioctls().back(), vez_driver::testing::ioctl_of(vez_driver::request::detach_host_buffer, 0));
  // Even a failed load leaves the borrowed device open, and the calls below go on using it.
  EXPECT_FALSE(dropped);

  // Two bytes cannot be an ELF file. The first 24 characters are exactly the expected prefix, so
  // the parser's detailed wording is not fixed here.
  EXPECT_EQ(error_text(Runtime::load(device, package_with_writes({}), std::vector<std::uint8_t>{1, 2}, 0)).substr(0, 24),
            "driver error: ELF error:");

  auto session = Runtime::host_session(device, package_with_writes({}));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->pages().size(), 1u);
}

TEST(RuntimeError, WrapsTheDriverErrorUnchanged) {
  const RuntimeError error(vez_driver::DriverError::timeout("hardware autoloader"));
  EXPECT_EQ(vez_base::to_display(error), "driver error: device timeout: hardware autoloader");
  EXPECT_TRUE(error.source().is_timeout());
  EXPECT_EQ(vez_base::to_debug(error), "Driver(Timeout(\"hardware autoloader\"))");
}

}  // namespace
}  // namespace vez_runtime
