/*
 * Replays hand-built captures against a recording card and checks the exact accesses, the log
 * records and the error texts. Each capture comes from one helper that can also build inconsistent
 * images, and each case gets a fresh rig so that stores from one cannot be counted in another.
 * Scripted register values stand in for a card whose HSP registers do not read back as zero.
 */
#include <gtest/gtest.h>

#include "vez_driver/device.hpp"
#include "vez_driver/testing/rig.hpp"

namespace vez_driver {
namespace {

using testing::Access;
using testing::error_text;
using testing::make_rig;
using testing::read_of;
using testing::write_of;

// `count` is written as given and is not tied to the number of records, which lets the tests build
// images whose header contradicts their length.
std::vector<std::uint8_t> capture(std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  std::vector<std::uint8_t> bytes = {'V', 'E', 'Z', 'C', 'F', 'G', '1', 0};
  auto put = [&](std::uint32_t v) {
    // Lowest byte first: 0x302C becomes 2C 30 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count);
  for (auto [offset, value] : records) {
    put(offset);
    put(value);
  }
  return bytes;
}

TEST(ConfigurationReplay, WritesRecordsInOrderAndClearsTheHspRegisters) {
  auto rig = make_rig();
  testing::LogCapture log;
  ASSERT_TRUE(rig.device.replay_configuration(
      capture(5, {{0x100, 1}, {0x302C, 9}, {0x3034, 2}, {0x100, 3}, {0x3030, 4}})));
  // Offset 0x100 appears twice with its values in capture order, so repeats are neither merged nor
  // sorted. The captured values 9 and 4 for the HSP registers never reach the card; each register
  // gets a zero and a read back instead, the second only after the first has been checked.
  EXPECT_EQ(rig.card->log, (std::vector<Access>{write_of(0x100, 1), write_of(0x3034, 2), write_of(0x100, 3),
                                                write_of(0x302C, 0), read_of(0x302C, 0), write_of(0x3030, 0),
                                                read_of(0x3030, 0)}));
  using nlohmann::json;
  EXPECT_EQ(log.fields(), (std::vector<json>{
                              {{"message", "replaying device configuration"}, {"register_writes", 5}},
                              {{"message", "discarded captured HSP protocol writes"}, {"skipped_host_sync_writes", 2}},
                          }));
}

// With no records the size must be exactly the 12 header bytes, and both HSP registers are still
// cleared.
TEST(ConfigurationReplay, EmptyCaptureOnlyClears) {
  auto rig = make_rig();
  testing::LogCapture log;
  ASSERT_TRUE(rig.device.replay_configuration(capture(0, {})));
  EXPECT_EQ(rig.card->writes(), (std::vector<Access>{write_of(0x302C, 0), write_of(0x3030, 0)}));
  EXPECT_EQ(log.fields().back()["skipped_host_sync_writes"], 0);
}

TEST(ConfigurationReplay, RefusesMalformedCaptures) {
  auto bad_magic = capture(0, {});
  bad_magic[6] = '2';
  auto short_header = capture(0, {});
  short_header.pop_back();
  // Two records are announced and three supplied: 28 bytes expected, 36 present. Extra bytes are
  // refused just as missing ones are.
  auto three_records = capture(2, {{0x100, 1}, {0x104, 2}, {0x108, 3}});
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
    std::size_t writes;  // stores made before the failure
  };
  // The count 0xFFFFFFFF calls for 34359738372 bytes, a sum that must not be cut to 32 bits. In
  // the last two cases the first record is stored before the second fails, by range for 0x80000
  // and by alignment for 0x102, and no HSP clear follows.
  const std::vector<Case> cases = {
      {{}, "invalid device data: bad configuration image", 0},
      {short_header, "invalid device data: bad configuration image", 0},
      {bad_magic, "invalid device data: bad configuration image", 0},
      {three_records, "invalid device data: bad configuration image size", 0},
      {capture(0xFFFFFFFF, {}), "invalid device data: bad configuration image size", 0},
      {capture(3, {{0x100, 1}, {0x80000, 2}, {0x104, 3}}), "invalid device data: configuration offset 0x80000", 1},
      {capture(2, {{0x100, 1}, {0x102, 2}}), "invalid device data: configuration offset 0x102", 1},
  };
  for (const auto& c : cases) {
    auto rig = make_rig();
    testing::LogCapture log;
    EXPECT_EQ(error_text(rig.device.replay_configuration(c.bytes)), c.error);
    // The count is logged once the header is read, before its size is checked.
    EXPECT_EQ(log.fields().size(), c.error.ends_with("bad configuration image") ? 0u : 1u) << c.error;
    EXPECT_EQ(rig.card->writes().size(), c.writes) << c.error;
  }
}

TEST(ConfigurationReplay, AnHspRegisterThatDoesNotClearStopsTheReplay) {
  auto rig = make_rig();
  // The low half reads 1, so the clear counts as failed and the error shows 1 and not the whole
  // word.
  rig.card->script(0x302C, {0xFFFF0001});
  EXPECT_EQ(error_text(rig.device.replay_configuration(capture(0, {}))),
            "invalid device data: HSP register 0x302c did not clear: observed 1");
  // The first register's failure ends the replay before the second one is touched.
  EXPECT_EQ(rig.card->count(testing::Access::Kind::write, 0x3030), 0u);

  auto second = make_rig();
  second.card->script(0x3030, {0x00070000});
  EXPECT_TRUE(second.device.replay_configuration(capture(0, {})));  // the upper half is ignored
}

}  // namespace
}  // namespace vez_driver
