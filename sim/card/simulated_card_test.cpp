// The card as the driver sees it: opened through "sim:" paths, brought up with the generated
// capture, loaded through the real loader, and run to its halt.
#include "sim/card/simulated_card.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "sim/card/capture.hpp"
#include "sim/card/registration.hpp"
#include "sim/card/tile/tile_memory.hpp"
#include "sim/card/tile_image_fixture.hpp"
#include "sim/sdk/lib/card_state_file.hpp"
#include "sim/sdk/lib/tools.hpp"
#include "vez_base/debug.hpp"
#include "vez_driver/requests.hpp"
#include "vez_driver/testing/elf_image.hpp"
#include "vez_runtime/runtime.hpp"

namespace vez_sim {
namespace {

using testing::TileProgram;

// The card lives inside the device's backend, so this reference is good only while the device, or
// the one it is moved to, keeps that backend alive.
struct OpenCard {
  vez_driver::Device device;
  SimulatedCard& card;
};

// Makes the "sim:" paths known, then opens one with the given options and a freshly encoded
// capture, so each test goes through the same bring-up as a driver would. A failure comes back as
// its display text, which lets tests compare whole messages.
std::expected<OpenCard, std::string> open_card(std::string_view options = "") {
  register_simulated_card();
  const auto capture = encode_capture(simulated_card_configuration());
  auto device = vez_runtime::Runtime::open(std::string("sim:") + std::string(options), capture);
  if (!device) return std::unexpected(vez_base::to_display(device.error()));
  // The reference is taken before the device is moved away and relies on the move leaving the
  // backend where it is. A backend of another type would throw std::bad_cast here.
  auto& card = dynamic_cast<SimulatedCard&>(device->backend());
  return OpenCard{std::move(*device), card};
}

// Loads the package and, because the card runs its tiles inside the driver's accesses, also runs
// them: on success each tile has already halted, stopped or is waiting.
std::expected<void, std::string> load(const OpenCard& open, const vez_package::Application& app) {
  auto loaded = vez_runtime::Runtime::load(open.device, app, testing::bootloader_elf(), 0);
  if (!loaded) return std::unexpected(vez_base::to_display(loaded.error()));
  return {};
}

// Success gives an empty string, so comparing the result with an expected message also fails when
// the call unexpectedly succeeds.
std::string error_of(const auto& result) { return result ? std::string() : vez_base::to_display(result.error()); }

TEST(SimulatedCard, LoadsEveryTileAndRunsItToItsHalt) {
  // Each size gets a card of its own, so nothing from the smaller load can satisfy the checks of
  // the larger one.
  for (std::uint32_t tiles : {64u, 1472u}) {
    auto open = open_card();
    ASSERT_TRUE(open) << open.error();
    auto app = testing::package_of(tiles, TileProgram::halting());
    ASSERT_TRUE(load(*open, app)) << tiles;
    ASSERT_EQ(open->card.loaded_tiles().size(), tiles);
    EXPECT_EQ(open->card.completed_syncs(), 1u);  // the initial synchronisation
    // The first and the last tile stand for the rest, which catches a load that stops one short:
    // for 64 tiles these are 0 and 63.
    for (std::uint32_t t : {0u, tiles - 1}) {
      const auto tile = static_cast<std::uint16_t>(t);
      // State 0 is an inactive context, here one that halted or was not started; a stopped one
      // reads 3, as the checkpoint tests show.
      for (std::uint32_t ctx = 0; ctx < 7; ++ctx) EXPECT_EQ(open->device.tile_context_state(tile, ctx), 0u);
      EXPECT_EQ(open->device.read_tile_word(tile, testing::completion_word), 1u);
      // The image's own words arrived where the frames say.
      EXPECT_EQ(open->device.read_tile_word(tile, 0x4C010), TileProgram::halting().words[0]);
    }
    // The driver raises this mark for the card to lower, so zero means that the last one was
    // taken.
    EXPECT_EQ(open->device.read_config(0x302C), 0u);
    // The exchange buffer registers are back at their operating values after the load.
    EXPECT_EQ(open->device.read_config(0x1B804), 0x0020820Au);
    EXPECT_EQ(open->device.read_config(0x2000), 0x00000C03u);
  }
}

// Dirties what a reset has to clean, namely a held mark, stopped contexts and allocated tile
// memory, then repeats the hand-shake on the same open device.
TEST(SimulatedCard, ResetHandShakeClearsTilesAndMarks) {
  auto open = open_card("stuck-hsp=0x3030");
  ASSERT_TRUE(open) << open.error();
  ASSERT_TRUE(load(*open, testing::package_of(64, TileProgram::with_checkpoints())));
  // With the register stuck the card does not take the mark, so 7 is still there to be cleared by
  // the reset.
  ASSERT_TRUE(open->device.write_sync_mark(0x3030, 7));
  ASSERT_EQ(open->device.read_config(0x3030), 7u);
  ASSERT_EQ(open->device.tile_context_state(4, 0), 3u);
  ASSERT_TRUE(open->device.initialize());
  EXPECT_TRUE(open->card.loaded_tiles().empty());
  EXPECT_EQ(open->device.tile_context_state(4, 0), 0u);
  // This looks at the card object directly, since the question is whether the tile's memory was
  // given up, not what a driver read would return.
  EXPECT_FALSE(open->card.tile(4).memory.allocated());
  EXPECT_EQ(open->device.read_config(0x3030), 0u);
  // A fresh load runs as on a new card.
  ASSERT_TRUE(load(*open, testing::package_of(64, TileProgram::halting())));
  // Tile 4 was stopped at a checkpoint before the reset, so a leftover exception or stop would
  // show here.
  EXPECT_EQ(open->device.tile_context_state(4, 0), 0u);
  EXPECT_EQ(open->device.read_tile_word(4, testing::completion_word), 1u);
}

// The load itself runs every tile to its first checkpoint. Each pass then checks the stop,
// releases all the tiles and so brings them to the next checkpoint, or after the second pass to
// the halt.
TEST(SimulatedCard, StopsAtEveryCheckpointUntilReleased) {
  auto open = open_card();
  ASSERT_TRUE(open) << open.error();
  ASSERT_TRUE(load(*open, testing::package_of(64, TileProgram::with_checkpoints())));
  auto& device = open->device;
  // The order matters: breakpoint 0 must be seen on the first pass and breakpoint 1 on the second.
  for (auto expected : {vez_driver::TileException::Pbrk0, vez_driver::TileException::Pbrk1}) {
    for (std::uint16_t tile : {0, 63}) {
      EXPECT_EQ(device.tile_context_state(tile, 0), 3u);
      auto status = device.read_tile_context_status(tile, 0);
      ASSERT_TRUE(status);
      EXPECT_EQ(vez_driver::tile_exception_of_status(*status), expected);
    }
    // Every tile is released, not just the two that are checked, because tiles that stay stopped
    // could hold the others at a synchronisation.
    for (std::uint16_t tile = 0; tile < 64; ++tile) {
      // As the diagnostic service does: a harmless word over the marker, then the release.
      auto pc = device.read_tile_program_counter(tile, 0);
      // The program counter of a stopped context still points at the marker, which is why the same
      // address serves for the overwrite. Released without it, the context would meet the marker
      // again. The new word 0x19E00000 decodes as setting register 14 to 0.
      ASSERT_TRUE(pc);
      ASSERT_TRUE(device.write_tile_word_from_stopped_context(tile, 0, *pc, 0x19E00000));
      ASSERT_TRUE(device.clear_tile_exception(tile, 0));
    }
  }
  for (std::uint16_t tile : {0, 63}) EXPECT_EQ(device.tile_context_state(tile, 0), 0u);
  EXPECT_EQ(device.read_tile_word(5, testing::completion_word), 1u);
}

// A fault must look to the driver like any other stop: state 3, with the reason in the status and
// the program counter on the offending word.
TEST(SimulatedCard, FaultsAreStoppedContextsWithTheirProgramCounter) {
  auto open = open_card();
  ASSERT_TRUE(open) << open.error();
  ASSERT_TRUE(load(*open, testing::package_of(64, TileProgram::faulting())));
  auto& device = open->device;
  EXPECT_EQ(device.tile_context_state(7, 0), 3u);
  // The program counter has to stay on the faulting word and not move past it, because this
  // address is how a fault is located.
  EXPECT_EQ(device.read_tile_program_counter(7, 0), TileProgram::faulting().fault_address);
  auto status = device.read_tile_context_status(7, 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(vez_driver::tile_exception_of_status(*status), vez_driver::TileException::InvalidInstr);
  // The reads stopped nothing new and left the faulted context as they found it.
  EXPECT_EQ(device.tile_context_state(7, 0), 3u);
}

// Moves memory words through the contexts of a halted tile, then checks that borrowing them left
// no trace.
TEST(SimulatedCard, DebugInterfaceReadsAndWritesTileMemory) {
  auto open = open_card();
  ASSERT_TRUE(open) << open.error();
  ASSERT_TRUE(load(*open, testing::package_of(64, TileProgram::halting())));
  auto& device = open->device;
  // Context 0 has halted by now; a context that is still running would refuse the instruction
  // words this write needs.
  ASSERT_TRUE(device.write_tile_word_from_stopped_context(3, 0, 0xE7FFC, 0xA5A5F00D));
  EXPECT_EQ(device.read_tile_word(3, 0xE7FFC), 0xA5A5F00Du);
  // Four words from 0xE7FF0 lie at 0xE7FF0, 0xE7FF4, 0xE7FF8 and 0xE7FFC, so the word written
  // above is the last. The first three are zero because this card was opened without poison.
  auto words = device.read_tile_words_from_inactive_context(3, 1, 0xE7FF0, 4);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{0, 0, 0, 0xA5A5F00D}));
  // Every borrowed register came back and every context is as it was.
  for (std::uint32_t ctx = 0; ctx < 7; ++ctx) EXPECT_EQ(device.tile_context_state(3, ctx), 0u);
  // Register 11 is the stack pointer. It is read with the word 0x43008070 + (11 << 20) =
  // 0x43B08070, which passes through the TDI data register and changes no $m register.
  EXPECT_EQ(device.read_tile_m_register(3, 0, 11), 0x586E0u);
}

// Each row injects one fault and names the full message it must cause, so a fault that surfaces at
// another step or under another error fails the test.
TEST(SimulatedCard, InjectedFaultsReachTheDriverAsItsErrors) {
  struct Case {
    const char* options;
    // True when the fault must already break the open; otherwise the open has to succeed and the
    // load has to fail.
    bool at_open;
    const char* error;
  };
  // The ioctl rows differ in the case of their hex digits, so both spellings have to parse.
  const Case cases[] = {
      {"fail-ioctl=0xC008ED1F", true, "ICU mailbox transaction: Input/output error"},
      {"fail-ioctl=0xc008ed0a", true, "attach VEZ: Input/output error"},
      {"stuck-hsp=0x302c", false, "device timeout: bootloader batch 0: HSP register 0x302c: expected 0, observed 1"},
      {"stuck-batch=1", false, "device timeout: bootloader batch 1: HSP register 0x302c: expected 0, observed 1"},
      {"stuck-autoloader", false, "device timeout: hardware autoloader"},
      {"bogus", true, "invalid device data: bad simulated card option \"bogus\""},
  };
  // With 128 tiles the load has a batch 1 as well as a batch 0, which the stuck-batch row needs.
  const auto app = testing::package_of(128, TileProgram::halting());
  for (const auto& c : cases) {
    auto open = open_card(c.options);
    if (c.at_open) {
      EXPECT_EQ(open ? "" : open.error(), std::string("driver error: ") + c.error) << c.options;
      continue;
    }
    // These faults must stay hidden until the load; an earlier failure would mean that the wrong
    // step was hit.
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(error_of(load(*open, app)), std::string("driver error: ") + c.error) << c.options;
  }
}

// The driver measures its timeouts with the backend's now() and sleep(), so both waits run out
// without real time passing.
TEST(SimulatedCard, StuckTileDebugInterfaceTimesOutOnTheVirtualClock) {
  auto open = open_card("stuck-tdi");
  ASSERT_TRUE(open) << open.error();
  ASSERT_TRUE(load(*open, testing::package_of(64, TileProgram::halting())));
  // The device is called directly here, so the message lacks the "driver error: " prefix that
  // errors passing through the runtime carry.
  EXPECT_EQ(error_of(open->device.read_tile_program_counter(0, 0)), "device timeout: TDI instruction");
  auto stuck = open_card("stuck-stop");
  ASSERT_TRUE(stuck) << stuck.error();
  ASSERT_TRUE(load(*stuck, testing::package_of(64, TileProgram::with_checkpoints())));
  // Context 1 is asked for because context 0 is already stopped at its checkpoint and would need
  // no stop request.
  EXPECT_EQ(error_of(stuck->device.read_tile_program_counter(0, 1)), "device timeout: stopping tile context");
}

// Three cards are opened one after another, each in its own scope, so that the state file is the
// only thing that can carry the wedge from one to the next.
TEST(SimulatedCard, WedgedCardStaysWedgedUntilItsStateFileIsRemoved) {
  // The process id keeps test processes that run side by side from sharing a state file.
  const auto state = std::filesystem::temp_directory_path() / ("vez_card_state_" + std::to_string(getpid()));
  ::setenv(card_state_variable, state.c_str(), 1);
  const auto app = testing::package_of(64, TileProgram::halting());
  {
    // A wedged card still opens; it shows only when the load waits for a mark that the card no
    // longer lowers.
    auto open = open_card("wedge");
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(error_of(load(*open, app)),
              "driver error: device timeout: bootloader batch 0: HSP register 0x302c: expected 0, observed 1");
  }
  {
    auto open = open_card();  // no option: the state file alone keeps it wedged
    ASSERT_TRUE(open) << open.error();
    EXPECT_TRUE(open->card.wedged());
  }
  // Once the file is gone, the next card must start unwedged and load normally.
  std::filesystem::remove(state);  // what `vez-reset -m` does
  {
    auto open = open_card();
    ASSERT_TRUE(open) << open.error();
    EXPECT_TRUE(load(*open, app));
  }
  ::unsetenv(card_state_variable);
}

// The variable may name any file: one the card did not write is neither read as a wedged card
// nor rewritten when the card wedges, and a link is never followed.
TEST(SimulatedCard, AStateFileTheCardDidNotWriteIsLeftAlone) {
  // Seeding from GoogleTest's own seed lets a failing run be repeated with the same noise.
  std::mt19937 random(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  const auto folder = std::filesystem::temp_directory_path() / ("vez_card_foreign_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Between 1 and 300 lowercase letters, so the file is not empty; an empty one would count as the
  // card's own.
  std::string noise(1 + random() % 300, '\0');
  for (char& c : noise) c = static_cast<char>('a' + random() % 26);
  const auto precious = folder / "precious";
  const auto link = folder / "link";
  std::filesystem::create_symlink(precious, link);
  const auto read_text = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The bare word is the harder case: it says "wedged" but is not the text the card itself writes,
  // so it must not count.
  for (const std::string& text : {std::string("wedged\n"), noise}) {
    std::ofstream(precious, std::ios::binary) << text;
    // The same file is named once directly and once through the link, and both ways must leave it
    // alone.
    for (const auto& state : {precious, link}) {
      ::setenv(card_state_variable, state.c_str(), 1);
      {
        // First the reading side: the foreign text must not wedge a card opened without the
        // option.
        auto open = open_card();
        ASSERT_TRUE(open) << open.error();
        EXPECT_FALSE(open->card.wedged());
      }
      {
        // Then the writing side: this card wedges and would record it, yet the text must be
        // unchanged afterwards.
        auto open = open_card("wedge");
        ASSERT_TRUE(open) << open.error();
      }
      EXPECT_EQ(read_text(precious), text);
      // Renaming a new file over the link would keep the target's text but replace the link, so
      // the text check alone would miss it.
      EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
  }
  ::unsetenv(card_state_variable);
  std::filesystem::remove_all(folder);
}

// A state file the card wrote, one a write cut short (the old card rewrote it in place), or an
// empty one (a card fresh from reset) is the card's to replace when it wedges: written whole
// beside it and renamed over it, never rewritten in place, and no temporary is left behind.
TEST(SimulatedCard, AWedgedCardReplacesItsStateFileWhole) {
  std::mt19937 random(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  const auto folder = std::filesystem::temp_directory_path() / ("vez_card_whole_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto state = folder / "card.state";
  const auto read_text = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string header(card_state_header);
  // In order: no file, an empty one, a random proper prefix of the header, the header without its
  // last character, a complete earlier file, and the header followed by an unknown state.
  const std::vector<std::optional<std::string>> befores{
      std::nullopt, std::string(), header.substr(0, 1 + random() % (header.size() - 1)),
      header.substr(0, header.size() - 1), card_state_text("wedged"), header + "garbled"};
  for (const auto& before : befores) {
    SCOPED_TRACE(before.value_or("(absent)"));
    std::filesystem::remove(state);
    if (before) std::ofstream(state, std::ios::binary) << *before;
    // The inode number is kept to tell a replaced file from one rewritten in place, as their
    // contents would be the same.
    struct stat old {};
    const bool existed = ::stat(state.c_str(), &old) == 0;
    ::setenv(card_state_variable, state.c_str(), 1);
    {
      auto open = open_card("wedge");
      ASSERT_TRUE(open) << open.error();
    }
    EXPECT_EQ(read_text(state), card_state_text("wedged"));
    struct stat now {};
    ASSERT_EQ(::stat(state.c_str(), &now), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number. With no earlier file there is nothing to compare.
    if (existed) {
      EXPECT_NE(now.st_ino, old.st_ino);
    }
    // The state file must be the folder's only entry; a temporary left behind would make the count
    // 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    {
      // A card opened without the option must accept the replaced file as its own and come up
      // wedged.
      auto open = open_card();
      ASSERT_TRUE(open) << open.error();
      EXPECT_TRUE(open->card.wedged());
    }
  }
  ::unsetenv(card_state_variable);
  std::filesystem::remove_all(folder);
}

// Sends requests to the card directly, so that each can be put in the wrong place on purpose.
TEST(SimulatedCard, RequestsOutOfTheDocumentedOrderFailWhenStrict) {
  {
    // This device skipped the attach requests that come first, so the first request of its
    // initialisation is refused.
    vez_driver::Device unattached(std::make_unique<SimulatedCard>());
    EXPECT_EQ(error_of(unattached.initialize()), "stop monitoring: Protocol error");
  }
  namespace rq = vez_driver::request;
  SimulatedCard card;
  std::uint8_t buffer[64] = {};
  // The request's argument is the address of this record, which in turn holds the buffer's
  // address, so both must outlive the calls below.
  const vez_driver::HostBufferRecord record{0, sizeof buffer, reinterpret_cast<std::uintptr_t>(buffer)};
  const auto attach = reinterpret_cast<std::uintptr_t>(&record);
  EXPECT_EQ(card.ioctl(rq::attach_vez, 0), std::error_code());
  EXPECT_EQ(card.ioctl(rq::set_vez_id, 0), std::error_code());
  EXPECT_EQ(card.ioctl(rq::attach_host_buffer, attach).value(), EPROTO);  // not brought up yet
  EXPECT_EQ(card.ioctl(rq::start_monitoring, 0).value(), EPROTO);         // before the mailbox
  // This is the next request in order after the two attach steps. That it succeeds shows that the
  // two refused requests did not disturb the sequence.
  EXPECT_EQ(card.ioctl(rq::stop_monitoring, 0), std::error_code());
  // The same two requests pass on a card that does not check the order, even as its very first
  // ones.
  SimulatedCard lenient(CardOptions{.strict = false});
  EXPECT_EQ(lenient.ioctl(rq::attach_host_buffer, attach), std::error_code());
  EXPECT_EQ(lenient.ioctl(rq::start_monitoring, 0), std::error_code());
}

TEST(SimulatedCard, PoisonFillsUnwrittenMemoryWithNaNs) {
  auto open = open_card("poison");
  ASSERT_TRUE(open) << open.error();
  ASSERT_TRUE(load(*open, testing::package_of(64, TileProgram::halting())));
  // The word holds the half-precision value 0x7E00 twice, each with all exponent bits set and a
  // nonzero fraction, so it is a NaN when read as two halves.
  EXPECT_EQ(open->device.read_tile_word(9, 0xE0000), 0x7E007E00u);
  // Loaded bytes are the image's, zero padding included.
  EXPECT_EQ(open->device.read_tile_word(9, 0x4C010 + 16680), 0u);
}

TEST(CardOptions, ParsesEveryOptionAndRefusesTheRest) {
  // Flags, decimal and hexadecimal values are mixed in one string, so this also checks that the
  // items are split correctly.
  auto options = parse_card_options("lenient,poison,latency=250,fail-ioctl=0xED22,stuck-hsp=0x3030,stuck-batch=3,wedge");
  ASSERT_TRUE(options) << options.error();
  EXPECT_FALSE(options->strict);
  EXPECT_TRUE(options->poison);
  EXPECT_EQ(options->latency_ns, 250u);
  EXPECT_EQ(options->failing_ioctls, std::vector<std::uint32_t>{0xED22});
  EXPECT_EQ(options->stuck_hsp_registers, std::vector<std::uint32_t>{0x3030});
  EXPECT_EQ(options->stuck_batch, 3u);
  EXPECT_TRUE(options->wedge);
  // An empty string must equal the defaults in every field, which is what a plain "sim:" path
  // gives.
  EXPECT_EQ(parse_card_options(""), CardOptions{});
  // In turn: a register that cannot be stuck, an empty value, one that is no number, a value on a
  // flag, an empty item between commas, and 2^32, one more than 32 bits hold.
  for (const char* bad : {"stuck-hsp=0x3034", "latency=", "latency=x", "poison=1", "a,,b", "fail-ioctl=0x100000000"}) {
    EXPECT_FALSE(parse_card_options(bad)) << bad;
  }
}

}  // namespace
}  // namespace vez_sim
