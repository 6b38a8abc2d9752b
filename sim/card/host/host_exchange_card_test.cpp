// The host exchange end to end: the driver's host session runs a "run" call against a loaded card
// whose tile 5 receives an input chunk, copies it on and sends it back, while the other tiles sit
// the phases out.
#include <gtest/gtest.h>

#include <numeric>

#include "sim/card/capture.hpp"
#include "sim/card/host/host_phase_fixture.hpp"
#include "sim/card/registration.hpp"
#include "sim/card/simulated_card.hpp"
#include "sim/card/tile_image_fixture.hpp"
#include "vez_base/debug.hpp"
#include "vez_driver/host_session.hpp"
#include "vez_runtime/runtime.hpp"

namespace vez_sim {
namespace {

constexpr std::uint32_t routines = 0x4D000;
// Each routine has a slot of 0x40 bytes, and package() fills the three slots as one segment of
// 0xC0 bytes.
constexpr std::uint32_t host_run = routines, repeat_call = routines + 0x40, copy_u32 = routines + 0x80;
constexpr std::uint32_t idle_code = 0x55000;
// The input and output phases need separate places, because both are loaded with the image before
// the tile runs.
constexpr testing::HostPhaseLayout in{0x56000, 0x57000, 0x57800};
constexpr testing::HostPhaseLayout out{0x56100, 0x57100, 0x5780C};
constexpr std::uint16_t mover = 5;
constexpr std::uint32_t chunk = 200;

// The register number starts at bit 20, so the value must stay below 0x100000: setzi(3, 0x60000)
// is 0x19360000.
std::uint32_t setzi(unsigned r, std::uint32_t v) { return 0x19000000u | r << 20 | v; }
// The target is stored as a word index and must be a multiple of 4: call(0x4D000) is 0x18913400.
std::uint32_t call(std::uint32_t target) { return 0x18900000u | target >> 2; }

// Words are stored lowest byte first, so 0x19360000 becomes the bytes 00 00 36 19.
vez_package::Segment segment(std::uint32_t address, const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return {address, static_cast<std::uint32_t>(bytes.size()), bytes, 1};
}

vez_package::Segment segment(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  return {address, static_cast<std::uint32_t>(bytes.size()), bytes, 1};
}

// The mover stops at this word until the poll callback overwrites it and clears the exception.
constexpr std::uint32_t checkpoint = 0x41801000;
// It fills the checkpoint's slot in the run without one, which keeps both programs the same
// length.
constexpr std::uint32_t nothing = 0x19000000;  // setzi r0, 0

// Builds the image of each tile from shared routine bodies, the idle program and the tile's own
// program. The mover calls host_run for the input phase, copies the chunk and calls host_run again
// for the output phase. The other tiles sit out both phases in a single repeat_call, with 2 in
// register 2 where the mover has 1 for each of its calls.
vez_package::Application package(std::uint32_t tiles, bool with_checkpoint) {
  vez_package::Application app = testing::package_of(tiles, testing::TileProgram::halting());
  std::vector<std::uint8_t> bodies(0xC0, 0);
  for (const auto& [at, name] : {std::pair{host_run, "host_run"}, {repeat_call, "repeat_call"}, {copy_u32, "copy_u32"}}) {
    // The two host routines carry 0x50180, the value of host_staging_address; copy_u32 needs no
    // such word.
    const auto body = encode_model_call({name, name == std::string("copy_u32") ? std::vector<std::uint32_t>{}
                                                                                 : std::vector<std::uint32_t>{0x50180},
                                         {}});
    // A longer body would run into the next routine's slot, or past the end of the buffer for the
    // last one.
    EXPECT_LE(body.size(), 0x40u);
    std::copy(body.begin(), body.end(), bodies.begin() + (at - routines));
  }
  for (auto& image : app.tiles) {
    const auto tile = static_cast<std::uint16_t>(image.physical_tile);
    // The copy count is in words: 200 / 4 = 50.
    auto program = tile == mover
                       ? testing::TileProgram::around({setzi(2, 1), setzi(3, in.entry), setzi(4, in.code), call(host_run),
                                                       with_checkpoint ? checkpoint : nothing, setzi(2, 0x61000), setzi(3, 0x60000), setzi(4, chunk / 4),
                                                       call(copy_u32), setzi(2, 1), setzi(3, out.entry), setzi(4, out.code),
                                                       call(host_run)})
                       : testing::TileProgram::around({setzi(2, 2), setzi(3, idle_code), call(repeat_call)});
    image.segments = {segment(testing::image_address, program.image()), segment(routines, bodies),
                      segment(idle_code, std::vector<std::uint32_t>(std::begin(testing::idle_program_words),
                                                                    std::end(testing::idle_program_words)))};
    if (tile != mover) continue;
    // The input lands at 0x60000 and the output leaves from 0x61000, so the tile sends the input
    // back only if the copy between the phases has run. The 4096 in both transfers matches the
    // start of page 1 in the host exchange space, right behind the 4096 bytes of page 0.
    for (const auto& writes : {testing::host_phase(mover, testing::OwnTransfer{true, 0x60000, 4096, chunk}, {mover}, in),
                               testing::host_phase(mover, testing::OwnTransfer{false, 0x61000, 4096, chunk}, {mover}, out)}) {
      for (const auto& [address, words] : writes) image.segments.push_back(segment(address, words));
    }
  }
  return app;
}

vez_package::HostExchange exchange() {
  const vez_package::HostSlice slot{1, 0, 0, chunk};
  vez_package::HostCall run{.name = "run", .command = 0, .phases = 3, .invocations = 1, .inputs = {slot},
                            .outputs = {slot}, .input_batch_ends = {1}, .output_batch_ends = {1}};
  // The attach order fixes the offsets in the host exchange space, so swapping the two ids would
  // need new host offsets in the mover's transfers.
  return {.startup_mark = 23, .command_page = 0, .command_offset = 0, .pages = {{0, 4096}, {1, 4096}},
          .attach = {0, 1}, .calls = {run}};
}

// With a checkpoint between the input and the output phase, the mark that opens the output phase
// waits until the poll callback has released the tile and it has reached that phase.
TEST(HostExchangeCard, RunCallCarriesItsInputThroughATileAndBack) {
  for (bool with_checkpoint : {false, true}) {
    register_simulated_card();
    auto device = vez_runtime::Runtime::open("sim:", encode_capture(simulated_card_configuration()));
    ASSERT_TRUE(device) << vez_base::to_display(device.error());
    constexpr std::uint32_t tiles = 64;
    auto loaded = vez_runtime::Runtime::load(*device, package(tiles, with_checkpoint), testing::bootloader_elf(), 0);
    ASSERT_TRUE(loaded) << vez_base::to_display(loaded.error());

    auto session = vez_driver::HostSession::new_(*device, exchange());
    ASSERT_TRUE(session) << vez_base::to_display(session.error());
    ASSERT_TRUE(session->start()) << vez_base::to_display(session->start().error());
    std::vector<std::uint8_t> input(chunk);
    // The bytes run from 3 to 202, all different and none zero, so a shifted or lost byte shows up
    // against zero-filled memory.
    std::iota(input.begin(), input.end(), 3);
    int releases = 0;
    // The session runs this while the call is under way. When the mover is not stopped it returns
    // success and does nothing, so it can be polled freely; a driver error goes back to the
    // session.
    auto release = [&](const vez_driver::Device& d) -> std::expected<void, vez_driver::DriverError> {
      if (d.tile_context_state(mover, 0) == 3u) {
        ++releases;
        // As the diagnostic service does: a harmless word over the marker, then the release.
        auto pc = d.read_tile_program_counter(mover, 0);
        if (!pc) return std::unexpected(pc.error());
        // The marker has to be replaced before the exception is cleared, or the tile would resume
        // on the same word and stop again.
        if (auto written = d.write_tile_word_from_stopped_context(mover, 0, *pc, 0x19E00000); !written) {
          return std::unexpected(written.error());
        }
        if (auto cleared = d.clear_tile_exception(mover, 0); !cleared) return std::unexpected(cleared.error());
      }
      return {};
    };
    // The result is only a handle for the call; its output bytes are fetched with collect further
    // down, after the closing mark.
    auto call = session->invoke_streaming_deferred_with_poll("run", input, release);
    ASSERT_TRUE(call) << vez_base::to_display(call.error());
    // One release is expected with the checkpoint, since a released tile must not stop there
    // again, and none without it.
    EXPECT_EQ(releases, with_checkpoint ? 1 : 0);
    // The start-up mark opened the first phase, so the call's last mark ran the last one: the
    // host's closing mark finds nothing left to run.
    ASSERT_TRUE(device->write_sync_mark(0x3030, 1));
    EXPECT_EQ(device->read_config(0x3030), 0u);
    // This covers the 63 idle tiles as well as the mover: a tile still waiting in a host phase
    // would not have reached its end.
    for (std::uint16_t t = 0; t < tiles; ++t) EXPECT_EQ(device->read_tile_word(t, testing::completion_word), 1u) << t;
    auto output = session->collect(*call);
    ASSERT_TRUE(output) << vez_base::to_display(output.error());
    // The streamed flag tells which of the two passes failed.
    EXPECT_EQ(*output, input) << with_checkpoint;
  }
}

}  // namespace
}  // namespace vez_sim
