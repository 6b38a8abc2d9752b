// The card's side of the loader transport, against frames made by the driver's own framing.
#include "sim/card/loader/secondary_loader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/card/loader/autoloader.hpp"
#include "vez_driver/loader.hpp"

namespace vez_sim {
namespace {

std::vector<std::uint8_t> image_of(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> image(bytes);
  for (std::size_t i = 0; i < bytes; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return image;
}

void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) { std::memcpy(&bytes[at], &value, 4); }

// A transport holding the given tiles' framed images back to back from 4096, as the driver lays it out.
std::vector<std::uint8_t> transport_of(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& tiles) {
  std::vector<std::uint8_t> transport(loader_descriptor_area, 0);
  for (std::size_t j = 0; j < tiles.size(); ++j) {
    auto framed = vez_driver::frame_tile(tiles[j].first, tiles[j].second).value();
    put32(transport, 8 * j, static_cast<std::uint32_t>(transport.size()));
    put32(transport, 8 * j + 4, static_cast<std::uint32_t>(framed.size() / loader_frame_bytes));
    transport.insert(transport.end(), framed.begin(), framed.end());
  }
  return transport;
}

TEST(SecondaryLoader, WritesEveryImageWhereItsFramesBelong) {
  std::vector<Tile> tiles(8);
  tiles[5].memory.store32(0x60000, 0xFFFFFFFF);  // a load starts a tile afresh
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
  EXPECT_FALSE(tiles[0].memory.allocated());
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
    auto transport = good;
    put32(transport, c.at, c.value);
    auto loaded = take_batch(transport, tiles);
    EXPECT_EQ(loaded ? "" : loaded.error(), c.error) << c.what;
  }
  EXPECT_FALSE(is_execute_sentinel(good));
  EXPECT_TRUE(is_execute_sentinel(std::vector<std::uint8_t>(loader_descriptor_area, 0xFF)));
}

TEST(Autoloader, InstallCommandsNameTheImageAndTheTileCount) {
  for (std::uint32_t words : {256u, 250u}) {
    for (std::uint32_t tiles : {64u, 1472u}) {
      Autoloader autoloader;
      autoloader.write_control(0);
      for (std::uint32_t i = 0; i < words; ++i) autoloader.push(i);
      const std::uint32_t low = (words - 1) & 0x3F;
      autoloader.write_descriptor((4 * words & ~0x3FFu) | 0x02000000);
      autoloader.write_control(low + 0x100100);
      autoloader.write_descriptor(4 * words / 1024 | 0x0209C000);
      autoloader.write_control(tiles * 512 + low - 256);
      EXPECT_EQ(autoloader.image().size(), words);
      EXPECT_EQ(autoloader.installed_tiles(), tiles);
      EXPECT_EQ(autoloader.control(), 0u);
    }
  }
  EXPECT_EQ(Autoloader(true).control(), Autoloader::busy);
}

}  // namespace
}  // namespace vez_sim
