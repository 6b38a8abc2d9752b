// The card's side of the loader transport, against frames made by the driver's own framing.
#include "sim/card/loader/secondary_loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/card/loader/autoloader.hpp"
#include "vez_driver/loader.hpp"

namespace vez_sim {
namespace {

// Checks that batches of framed tile images land in tile memory as sent, and that broken batches
// are refused with the right error. The helpers build seeded images, frame them with the driver
// and lay them behind a descriptor table; a test may overwrite one word before take_batch consumes
// the transport, then reads the tiles back. Image bytes follow i * 13 + seed modulo 256, so
// neighbouring 992-byte payloads differ and a swapped pair would show. The last test drives the
// Autoloader register sequence on its own, with no tiles.
std::vector<std::uint8_t> image_of(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> image(bytes);
  for (std::size_t i = 0; i < bytes; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return image;
}

// Writes in host byte order at any alignment and checks no bounds, so the caller must keep at + 4
// within the vector.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) { std::memcpy(&bytes[at], &value, 4); }

// A transport holding the given tiles' framed images back to back from 4096, as the driver lays it out.
std::vector<std::uint8_t> transport_of(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& tiles) {
  std::vector<std::uint8_t> transport(loader_descriptor_area, 0);
  for (std::size_t j = 0; j < tiles.size(); ++j) {
    auto framed = vez_driver::frame_tile(tiles[j].first, tiles[j].second).value();
    // Each descriptor is two words, the byte offset and the frame count. The offset has to be
    // taken before the insert below: with three frames in slot 0, slot 0 gets 4096 and slot 1 gets
    // 4096 + 3 * 1024 = 7168.
    put32(transport, 8 * j, static_cast<std::uint32_t>(transport.size()));
    put32(transport, 8 * j + 4, static_cast<std::uint32_t>(framed.size() / loader_frame_bytes));
    transport.insert(transport.end(), framed.begin(), framed.end());
  }
  return transport;
}

TEST(SecondaryLoader, WritesEveryImageWhereItsFramesBelong) {
  std::vector<Tile> tiles(8);
  tiles[5].memory.store32(0x60000, 0xFFFFFFFF);  // a load starts a tile afresh
  // 2000 bytes end in a partly filled third frame (2 * 992 + 16), while 643 full payloads are the
  // largest count accepted; 644 is refused in the protocol test.
  const auto a = image_of(2000, 1), b = image_of(992 * 643, 2);
  auto loaded = take_batch(transport_of({{5, a}, {2, b}}), tiles);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (std::vector<std::uint16_t>{5, 2}));
  std::vector<std::uint8_t> back(a.size());
  ASSERT_TRUE(tiles[5].memory.read(loader_image_address, back));
  EXPECT_EQ(back, a);
  EXPECT_EQ(tiles[5].memory.load32(0x60000), 0u);
  back.resize(b.size());
  ASSERT_TRUE(tiles[2].memory.read(loader_image_address, back));
  EXPECT_EQ(back, b);
  // A tile that no descriptor names must not even get its memory window allocated.
  EXPECT_FALSE(tiles[0].memory.allocated());
}

// Frames of zeros must read back as zeros whatever a fresh window holds: NaNs on a poisoned tile.
TEST(SecondaryLoader, FramesOfZerosLandAsZerosOnPlainAndPoisonedTiles) {
  for (const bool poison : {false, true}) {
    std::vector<Tile> tiles;
    for (int t = 0; t < 4; ++t) tiles.emplace_back(poison);
    auto image = image_of(992 * 5 + 100, 7);
    // The zeros sit between non-zero frames, so a skipped zero frame would show as a hole in the
    // middle of the image. The tail case mixes data and zeros within frame 4 and leaves the 100
    // bytes of frame 5 all zero.
    std::fill(image.begin() + 992, image.begin() + 992 * 3, 0);  // frames 1 and 2
    std::fill(image.begin() + 992 * 4 + 500, image.end(), 0);    // and the tail of frame 4 on
    auto loaded = take_batch(transport_of({{3, image}, {1, std::vector<std::uint8_t>(2000, 0)}}), tiles);
    ASSERT_TRUE(loaded) << loaded.error();
    std::vector<std::uint8_t> back(image.size());
    ASSERT_TRUE(tiles[3].memory.read(loader_image_address, back));
    EXPECT_EQ(back, image) << "poison " << poison;
    // Starting from ones means the zeros compared below can only have come from the read.
    back.assign(2000, 1);
    ASSERT_TRUE(tiles[1].memory.read(loader_image_address, back));
    EXPECT_EQ(back, std::vector<std::uint8_t>(2000, 0)) << "poison " << poison;
  }
}

TEST(SecondaryLoader, RefusesWhatBreaksTheFrameProtocol) {
  std::vector<Tile> tiles(8);
  const auto good = transport_of({{3, image_of(1500, 3)}});
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    const char* error;
  };
  // Descriptor 0 has its offset at byte 0 and its count at byte 4; the two frames start at 4096
  // and 5120. Within a frame the index is at 0, the tile at 4, a flag word at 8 and the trailer at
  // 1020. A count of 3 would end at 7168, past the 6144-byte transport. A count of 644 would too,
  // yet its error names the count, so the limit must be checked before the extent.
  const Case cases[] = {
      {"frame index", 4096 + 1024, 7, "tile 3 frame 1 is malformed"},
      {"tile of a later frame", 4096 + 1024 + 4, 4, "tile 3 frame 1 is malformed"},
      {"flag on the first frame", 4096 + 8, 0x08000000, "tile 3 frame 0 is malformed"},
      {"trailer", 4096 + 1020, 0, "tile 3 frame 0 is malformed"},
      {"tile beyond the card", 4096 + 4, 8, "descriptor 0 names tile 8"},
      {"frames past the transport", 4, 3, "descriptor 0 frames at 0x1000 leave the transport"},
      {"frames over the limit", 4, 644, "descriptor 0 names 644 frames"},
      {"frames inside the descriptors", 0, 0, "descriptor 0 frames at 0x0 leave the transport"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one single word wrong, so the expected error can have no other
    // cause.
    auto transport = good;
    put32(transport, c.at, c.value);
    auto loaded = take_batch(transport, tiles);
    EXPECT_EQ(loaded ? "" : loaded.error(), c.error) << c.what;
  }
  EXPECT_FALSE(is_execute_sentinel(good));
  EXPECT_TRUE(is_execute_sentinel(std::vector<std::uint8_t>(loader_descriptor_area, 0xFF)));
}

// The tiles before a broken slot are loaded, the broken one up to its broken frame, and those
// after it keep what they held; a tile named twice holds what its later slot carries.
TEST(SecondaryLoader, LeavesTheTilesAsTakingTheSlotsInOrderWould) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::size_t>> slots;  // tile, image bytes
    // 9 stands for none, since no case has that many slots.
    std::size_t broken_slot;                                    // past the slots: none
    std::size_t broken_at;                                      // byte offset in that slot's frames
    const char* error;
    std::size_t later_broken_slot = 9;  // a second break after the first, which must not count
    std::size_t later_broken_at = 0;
  };
  // The error must come from the earliest broken slot, whatever is wrong in a later one. Offset 4
  // is the tile word of a slot's first frame, so 99 there is reported as a descriptor naming tile
  // 99; the other breaks give a malformed frame.
  const Case cases[] = {
      {"sound", {{1, 3000}, {6, 500}, {0, 992 * 7}}, 9, 0, ""},
      {"a frame before a broken descriptor", {{1, 3000}, {6, 5000}, {0, 2000}}, 1, 2 * 1024 + 8,
       "tile 6 frame 2 is malformed", 2, 4},
      {"a frame before a later frame", {{3, 5000}, {2, 3000}, {5, 2000}}, 0, 4 * 1024 + 1020,
       "tile 3 frame 4 is malformed", 2, 0},
      {"a descriptor before a broken frame", {{3, 3000}, {1, 5000}, {6, 2000}}, 1, 4, "descriptor 1 names tile 99", 2,
       1024},
      {"a later frame", {{1, 3000}, {6, 5000}, {0, 2000}, {4, 100}}, 1, 3 * 1024 + 8, "tile 6 frame 3 is malformed"},
      {"the first frame", {{2, 3000}, {7, 5000}, {5, 2000}}, 2, 0, "tile 5 frame 0 is malformed"},
      {"a descriptor", {{3, 3000}, {1, 5000}, {6, 2000}}, 2, 4, "descriptor 2 names tile 99"},
      {"a tile named twice", {{4, 3000}, {2, 1000}, {4, 1500}}, 9, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Tile> tiles(8);
    // The marker differs per tile and is wiped when a load starts, so it tells an untouched tile
    // from one that was begun: tile 5 keeps 0xA5 only if no slot reached it.
    for (std::uint32_t t = 0; t < 8; ++t) ASSERT_TRUE(tiles[t].memory.store32(0x60000, 0xA0 + t));
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> images;
    for (std::size_t j = 0; j < c.slots.size(); ++j) {
      // Seeding by slot rather than by tile lets the tile named twice show which slot it ended up
      // with: seed 3 from the last one, not seed 1.
      images.emplace_back(c.slots[j].first, image_of(c.slots[j].second, static_cast<std::uint8_t>(j + 1)));
    }
    auto transport = transport_of(images);
    std::uint32_t broken_frames = 0;
    if (c.broken_slot < c.slots.size()) {
      std::uint32_t offset;
      std::memcpy(&offset, &transport[8 * c.broken_slot], 4);
      put32(transport, offset + c.broken_at, 99);
      // Counts the whole frames ahead of the broken one: 2 * 1024 + 8 gives 2.
      broken_frames = static_cast<std::uint32_t>(c.broken_at / loader_frame_bytes);
    }
    if (c.later_broken_slot < c.slots.size()) {
      std::uint32_t offset;
      std::memcpy(&offset, &transport[8 * c.later_broken_slot], 4);
      put32(transport, offset + c.later_broken_at, 99);
    }
    auto loaded = take_batch(transport, tiles);
    EXPECT_EQ(loaded ? "" : loaded.error(), c.error);
    // What each tile should hold: replay the slots in order up to the broken one.
    std::vector<std::optional<std::vector<std::uint8_t>>> held(8);
    for (std::size_t j = 0; j < c.slots.size() && j <= c.broken_slot; ++j) {
      const auto& image = images[j].second;
      if (j < c.broken_slot) {
        // A later slot for the same tile replaces the earlier expectation, as the load itself
        // starts the tile afresh.
        held[images[j].first] = image;
      } else if (c.broken_at % loader_frame_bytes != 4 || c.broken_at >= loader_frame_bytes) {
        // Frames before the broken one stay written, so a break in frame 2 of a 5000-byte image
        // keeps 2 * 992 = 1984 bytes. A break in frame 0 keeps none, but the entry is still set,
        // because the tile was already cleared. A broken descriptor skips this branch and leaves
        // the tile untouched.
        const std::size_t kept = std::min<std::size_t>(image.size(), broken_frames * std::size_t{loader_payload_bytes});
        held[images[j].first] = std::vector<std::uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(kept));
      }
    }
    for (std::uint32_t t = 0; t < 8; ++t) {
      if (!held[t]) {
        EXPECT_EQ(tiles[t].memory.load32(0x60000), 0xA0 + t) << "tile " << t;
        continue;
      }
      std::vector<std::uint8_t> back(held[t]->size());
      ASSERT_TRUE(tiles[t].memory.read(loader_image_address, back));
      EXPECT_EQ(back, *held[t]) << "tile " << t;
      EXPECT_EQ(tiles[t].memory.load32(0x60000), 0u) << "tile " << t;
    }
  }
}

TEST(Autoloader, InstallCommandsNameTheImageAndTheTileCount) {
  // 256 words fill 1024 bytes exactly, giving a rounded size of 1024 and low = 63; 250 words make
  // 1000 bytes, giving 0 and low = 57. The image must still count 250 words, not a rounded size.
  for (std::uint32_t words : {256u, 250u}) {
    for (std::uint32_t tiles : {64u, 1472u}) {
      Autoloader autoloader;
      autoloader.write_control(0);
      for (std::uint32_t i = 0; i < words; ++i) autoloader.push(i);
      const std::uint32_t low = (words - 1) & 0x3F;
      autoloader.write_descriptor((4 * words & ~0x3FFu) | 0x02000000);
      autoloader.write_control(low + 0x100100);
      autoloader.write_descriptor(4 * words / 1024 | 0x0209C000);
      // The tile count is folded in with low: 64 tiles and low = 63 write 32575, and (32575 - 63 +
      // 256) / 512 gives 64 back.
      autoloader.write_control(tiles * 512 + low - 256);
      EXPECT_EQ(autoloader.image().size(), words);
      EXPECT_EQ(autoloader.installed_tiles(), tiles);
      EXPECT_EQ(autoloader.control(), 0u);
    }
  }
  // Built with true, the autoloader reads busy before anything has been written to it.
  EXPECT_EQ(Autoloader(true).control(), Autoloader::busy);
}

}  // namespace
}  // namespace vez_sim
