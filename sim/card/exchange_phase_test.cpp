// Exchange phases on the card: every tile reaches the phase's synchronisation, the card hands the
// rows the tiles call right after it to the fabric, and the tiles run on once the words landed.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/card/simulated_card.hpp"
#include "vez_base/debug.hpp"
#include "sim/card/tile_image_fixture.hpp"
#include "vez_driver/device.hpp"
#include "vez_exchange/program_builder.hpp"
#include "vez_exchange/rows.hpp"
#include "vez_exchange/topology.hpp"
#include "vez_runtime/runtime.hpp"

namespace vez_sim {
namespace {

using testing::TileProgram;

// Both addresses must be multiples of 4, because phase_code stores them shifted right by two. They
// are fixed places in the tile's image: the code has to end below 0x4C800, the barrier has 0x800
// bytes before the row starts, and on logical tile 0 the row must end below the payload at
// 0x60000.
constexpr std::uint32_t row_address = 0x4D000;
constexpr std::uint32_t barrier_address = 0x4C800;
constexpr std::uint32_t tiles = 64;
constexpr std::uint32_t words = 8;

const vez_exchange::Topology k600 = vez_exchange::Topology::k600();

// The phase as tile code: the phase words, the worker barrier for a tile that takes part, then
// the call of its row.
std::vector<std::uint32_t> phase_code(bool participating) {
  // A participant runs three words, four more and then the row call, so its call is word 7
  // counting from 0; on any other tile it is word 5. The program counter expected in the unmatched
  // mux test depends on this count.
  std::vector<std::uint32_t> code = {0x19800000 /* setzi r8, 0 */, 0x438080A4, 0x43F080A7};
  if (participating) {
    code.insert(code.end(), {0x18700000 | barrier_address >> 2, 0x19800001, 0x438080A6, 0x41800003});
  } else {
    code.insert(code.end(), {0x40C00000, 0x41800001});
  }
  // The call carries a word address: 0x4D000 >> 2 is 0x13400, which makes the word 0x18A13400.
  code.push_back(0x18A00000 | row_address >> 2);
  return code;
}

struct PhasePackage {
  vez_package::Application app;
  std::vector<std::uint16_t> physical;  // by logical tile
};

// Logical tile 0 multicasts `words` words from 0x60000 to logical tiles 1 and 63 at 0x61000.
PhasePackage multicast_package(bool drop_sender_row, bool tile_5_skips_phase) {
  std::vector<vez_exchange::PlanProgramBuilder> builders(tiles);
  const std::vector<std::uint16_t> receivers = {1, 63};
  auto rows = k600.multicast(0, receivers, words, 0).value();
  EXPECT_TRUE(vez_exchange::patch_sender_address(rows.sender, 0x60000));
  // Without the sender's row the receivers still open their muxes, but no send exists for them to
  // take.
  if (!drop_sender_row) {
    EXPECT_TRUE(builders[0].append_scheduled_row_at(rows.sender, 0));
  }
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_TRUE(vez_exchange::patch_receiver_address(rows.receivers[k], 0x61000));
    // The rows come back in the order of `receivers`, so k = 0 belongs to logical tile 1 and k = 1
    // to logical tile 63.
    EXPECT_TRUE(builders[k == 0 ? 1 : 63].append_scheduled_row_at(rows.receivers[k], 0));
  }
  PhasePackage out;
  for (std::uint16_t logical = 0; logical < tiles; ++logical) {
    const bool takes_part = logical == 0 || logical == 1 || logical == 63;
    const bool skips = tile_5_skips_phase && logical == 5;
    auto image = TileProgram::around(skips ? std::vector<std::uint32_t>{} : phase_code(takes_part)).image();
    // Writes bytes at a tile address, growing the image with zeros up to there when it is too
    // short. A later write over the same range replaces the earlier one.
    auto put = [&](std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
      const std::size_t at = address - testing::image_address;
      if (image.size() < at + bytes.size()) image.resize(at + bytes.size(), 0);
      std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(barrier_address, encode_model_call({"worker_barrier", {40}, {}}));
    std::vector<std::uint8_t> row_bytes;
    // Tiles without a part get a row too, since phase_code makes them call one and the fabric
    // faults a program that has no return word. Finishing uses the builder up, so it happens once
    // per tile.
    const std::vector<std::uint32_t> row = std::move(builders[logical]).finish().value();
    for (std::uint32_t w : row) {
      // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
      for (int b = 0; b < 4; ++b) row_bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    put(row_address, row_bytes);
    if (logical == 0) {
      std::vector<std::uint8_t> data(4 * words);
      // The 32 bytes run from 0x30 to 0x4F, all different and none zero, so a lost or swapped word
      // can't look like a right one.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x30 + i);
      put(0x60000, data);
    }
    const std::uint16_t physical = k600.physical(logical).value();
    out.physical.push_back(physical);
    out.app.tiles.push_back(vez_package::TileImage{
        physical, testing::image_address, 0, testing::completion_word,
        {vez_package::Segment{testing::image_address, static_cast<std::uint32_t>(image.size()), image, 0}}});
  }
  // From here on a position in `tiles` is no longer the logical number; `physical` keeps the
  // logical order and is what the tests index.
  std::ranges::sort(out.app.tiles, {}, &vez_package::TileImage::physical_tile);
  return out;
}

// `card` doesn't own anything: the card was handed over to `device`, so the pointer is good only
// while the device lives.
struct Loaded {
  vez_driver::Device device;
  SimulatedCard* card;
};

Loaded load(const vez_package::Application& app, CardOptions options = {}) {
  auto backend = std::make_unique<SimulatedCard>(options);
  // Taken before the move below, which leaves `backend` null.
  auto* card = backend.get();
  auto device = vez_driver::Device::attach(std::move(backend), "sim:").value();
  EXPECT_TRUE(device.initialize());
  auto loaded = vez_runtime::Runtime::load(device, app, testing::bootloader_elf(), 0);
  // Holds for the faulting packages as well: a tile's fault shows in its context state, not as a
  // load error. The message is evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(loaded) << vez_base::to_display(loaded.error());
  return {std::move(device), card};
}

TEST(ExchangePhase, WordsLandAndEveryTileRunsOnToItsHalt) {
  const auto package = multicast_package(false, false);
  auto loaded = load(package.app);
  EXPECT_EQ(loaded.card->completed_syncs(), 2u);
  // In these tests state 0 is a halted context, 1 one that is still waiting and 3 a faulted one.
  for (std::uint16_t physical : package.physical) EXPECT_EQ(loaded.device.tile_context_state(physical, 0), 0u);
  for (std::uint16_t receiver : {package.physical[1], package.physical[63]}) {
    for (std::uint32_t w = 0; w < words; ++w) {
      EXPECT_EQ(loaded.device.read_tile_word(receiver, 0x61000 + 4 * w),
                loaded.device.read_tile_word(package.physical[0], 0x60000 + 4 * w));
    }
  }
  // Logical tile 2 called a row without a window, so nothing may land there.
  EXPECT_EQ(loaded.device.read_tile_word(package.physical[2], 0x61000), 0u);
}

TEST(ExchangePhase, UnmatchedMuxFaultsTheReceiverAndStallsTheRest) {
  const auto package = multicast_package(true, false);
  auto loaded = load(package.app);
  // Of the two receivers whose mux finds no word, the fabric reports the earlier; here, logical 63.
  const std::uint16_t receiver = package.physical[63];
  EXPECT_EQ(loaded.device.tile_context_state(receiver, 0), 3u);
  auto status = loaded.device.read_tile_context_status(receiver, 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(vez_driver::tile_exception_of_status(*status), vez_driver::TileException::Exerr);
  EXPECT_EQ(loaded.device.read_tile_program_counter(receiver, 0), testing::image_address + 4 * 10);  // the row call
  EXPECT_EQ(loaded.device.tile_exchange_receive_error(receiver), vez_driver::TileExchangeReceiveError::Configuration);
  // The others wait at a synchronisation the faulted tile never completes.
  for (std::uint16_t logical = 0; logical < 63; ++logical) {
    EXPECT_EQ(loaded.device.tile_context_state(package.physical[logical], 0), 1u) << logical;
  }
}

TEST(ExchangePhase, TilesThatDisagreeOnTheSynchronisationsFaultWhenStrict) {
  // Logical tile 5 halts without the phase the others wait for.
  const auto package = multicast_package(false, true);
  auto strict = load(package.app);
  EXPECT_EQ(strict.device.tile_context_state(package.physical[5], 0), 0u);
  // The sender, the two neighbours of tile 5 that only synchronise, and a receiver.
  for (std::uint16_t logical : {0, 4, 6, 63}) {
    const std::uint16_t tile = package.physical[logical];
    EXPECT_EQ(strict.device.tile_context_state(tile, 0), 3u) << logical;
    auto status = strict.device.read_tile_context_status(tile, 0);
    ASSERT_TRUE(status);
    EXPECT_EQ(vez_driver::tile_exception_of_status(*status), vez_driver::TileException::Exconf);
  }
  auto lenient = load(package.app, CardOptions{.strict = false});
  for (std::uint16_t physical : package.physical) EXPECT_EQ(lenient.device.tile_context_state(physical, 0), 0u);
}

}  // namespace
}  // namespace vez_sim
