#include "vez_exchange/host_transfer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_base/format.hpp"
#include "vez_exchange/testing.hpp"

namespace vez_exchange {
namespace {

using Words = std::vector<std::uint32_t>;
using Chunks = std::vector<HostTransferChunk>;

const ExchangeError host_packet = ExchangeError::HostPacket{};
const ExchangeError operand = ExchangeError::Schedule{"send instruction operand"};

TEST(HostTransfer, ChunkPlans) {
  struct Case {
    bool to_tile;
    std::uint16_t tile;
    std::uint32_t tile_address, host_address, bytes;
    Chunks chunks;
  };
  const Case cases[] = {
      // A wide chunk up to the last 64-byte boundary, then a narrow tail.
      {true, 5, 0x50180, 4096, 200,
       {{0xEC02820C, 0x80000403, 0x50180, 4096, 192}, {0xCC028212, 0x80004302, 0x50240, 4288, 8}}},
      // A full 1024-byte chunk writes count 0.
      {true, 4, 0x50000, 4096, 1024, {{0xEC020200, 0x00000400, 0x50000, 4096, 1024}}},
      // Chunks that end at the aperture's last byte.
      {true, 5, 0x53C00, 4096, 1024, {{0xEC0283E0, 0x80000400, 0x53C00, 4096, 1024}}},
      {true, 5, 0x53FE0, 4, 32, {{0xCC0283FF, 0x80000018, 0x53FE0, 4, 32}}},
      // An unaligned host address moves 32 bytes a chunk until at most 60 are left.
      {true, 1, 0x50000, 4, 100,
       {{0xCC008200, 0x80000018, 0x50000, 4, 32},
        {0xCC008201, 0x80000098, 0x50020, 36, 32},
        {0xCC008202, 0x80000119, 0x50040, 68, 36}}},
      {false, 5, 0x60000, 4096, 300,
       {{0xA0028000, 0x80000404, 0x60000, 4096, 256}, {0x80028000, 0x8000440B, 0x60100, 4352, 44}}},
      // No chunk crosses a host page, whatever the direction.
      {false, 2, 0x60000, 4064, 96,
       {{0x80010000, 0x00003F88, 0x60000, 4064, 32}, {0xA0010000, 0x00000401, 0x60020, 4096, 64}}},
  };
  for (const Case& c : cases) {
    auto chunks = c.to_tile ? plan_host_to_tile(c.tile, c.tile_address, c.host_address, c.bytes)
                            : plan_tile_to_host(c.tile, c.tile_address, c.host_address, c.bytes);
    ASSERT_TRUE(chunks) << c.host_address;
    EXPECT_EQ(*chunks, c.chunks);
  }
}

TEST(HostTransfer, ChunkPlanErrors) {
  struct Case {
    bool to_tile;
    std::uint16_t tile;
    std::uint32_t tile_address, host_address, bytes;
  };
  const Case cases[] = {
      {true, 5, 0x50180, 4096, 0},
      {true, 5, 0x50190, 4096, 64},       // tile address not 32-byte aligned
      {true, 5, 0x50180, 4098, 64},
      {true, 5, 0x50180, 4096, 66},
      {true, 4096, 0x50180, 4096, 64},
      {true, 5, 0x4FFE0, 4096, 64},       // below the aperture
      {true, 5, 0x54000, 4096, 64},       // above it
      {true, 5, 0x53FE0, 4, 64},          // the second chunk leaves it
      {true, 5, 0x53F00, 4096, 1024},     // starts inside and ends past it
      {true, 5, 0x53C20, 4096, 1024},
      {true, 5, 0x53FE0, 4, 36},          // one word past its end
      {true, 5, 0x50180, 0x1FF0, 40},     // the page boundary leaves the second chunk unaligned
      {true, 5, 0x50180, 0x20000004, 4},  // narrow host address too large to encode
      {true, 5, 0x50000, 0xFFFFFFF0, 32},
      {false, 5, 0x60002, 4096, 64},
      {false, 5, 0x60000, 4098, 64},
      {false, 5, 0x60000, 4096, 0},
      {false, 4096, 0x60000, 4096, 64},
      {false, 5, 0xFFFFFFF0, 4096, 32},
  };
  for (const Case& c : cases) {
    auto chunks = c.to_tile ? plan_host_to_tile(c.tile, c.tile_address, c.host_address, c.bytes)
                            : plan_tile_to_host(c.tile, c.tile_address, c.host_address, c.bytes);
    ASSERT_FALSE(chunks) << std::hex << c.tile_address << " " << c.host_address << " " << c.bytes;
    EXPECT_EQ(chunks.error(), host_packet);
  }
}

// However a host-to-tile copy is split, it is planned exactly when its last byte lies in the
// aperture (host addresses 64-byte aligned keep every chunk's tile address aligned).
TEST(HostTransfer, HostToTileCopiesEndInsideTheAperture) {
  std::mt19937 random(27);
  const std::uint32_t aperture_end = host_exchange_aperture_last + 1;
  for (int i = 0; i < 400; ++i) {
    const std::uint32_t start =
        host_exchange_aperture_start + 32 * std::uniform_int_distribution<std::uint32_t>(0, 511)(random);
    // Ends spread around the aperture's end, a few words either side of it.
    const std::int64_t end = aperture_end + 4 * std::uniform_int_distribution<std::int64_t>(-40, 40)(random);
    if (end <= start) continue;
    const auto bytes = static_cast<std::uint32_t>(end - start);
    const std::uint32_t host = 64 * std::uniform_int_distribution<std::uint32_t>(0, 1 << 12)(random);
    const auto tile = static_cast<std::uint16_t>(random() % 1472);
    auto chunks = plan_host_to_tile(tile, start, host, bytes);
    const std::string what = vez_base::format("0x{:x}+{} from host {}", start, bytes, host);
    if (end > aperture_end) {
      ASSERT_FALSE(chunks) << what;
      EXPECT_EQ(chunks.error(), host_packet) << what;
      EXPECT_FALSE(assemble_host_to_tile_target_program(tile, start, host, bytes, 0x50008)) << what;
      continue;
    }
    ASSERT_TRUE(chunks) << what << ": " << vez_base::to_display(chunks.error());
    std::uint32_t next = start;
    for (const HostTransferChunk& chunk : *chunks) {
      EXPECT_EQ(chunk.tile_address, next) << what;
      next += chunk.bytes;
    }
    EXPECT_EQ(next, end) << what;
  }
}

TEST(HostTransfer, HostToTileProgram) {
  auto program = assemble_host_to_tile_target_program(5, 0x50180, 4096, 200, 0x50008);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->first, (Words{0x19800032, 0x438080A6, 0x782A0013, 0x70200003, 0x41800000, 0x43A00000}));
  // Only the last descriptor keeps the header's end-of-transfer bits.
  EXPECT_EQ(program->second, (Words{0xE002820C, 0x80000403, 0xCC028212, 0x80004302}));

  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50180, 4096, 200, 0x50004).error(), host_packet);
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50180, 4096, 200, 0x100000).error(), operand);
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50190, 4096, 200, 0x100000).error(), host_packet);
}

TEST(HostTransfer, TileToHostProgram) {
  auto program = assemble_tile_to_host_target_program(5, 0x60000, 4096, 300, 0x50008, 0x50160);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->program, (Words{0x19800001, 0x438080A6,
                                     0x782A0013, 0x7FEC0003,              // 64 words from 0x60000
                                     0x782A0023, 0x794C0203, 0x40A00006,  // 11 words from 0x60100
                                     0x782A0033, 0x41800000, 0x43A00000}));
  EXPECT_EQ(program->descriptors, (Words{0xA0028000, 0x80000404, 0x80028000, 0x8000440B, 0xCC02820B, 0x80000000}));

  struct Case {
    std::uint32_t tile_address, descriptor_table, completion_address;
    ExchangeError error;
  };
  const Case cases[] = {
      {0x60000, 0x50004, 0x50160, host_packet},
      {0x60000, 0x50008, 0x50170, host_packet},
      {0x60000, 0x50008, 0x54000, host_packet},
      // The address limits of the sends are checked after every descriptor rule.
      {0x60000, 0xFFFF0, 0x54000, host_packet},
      {0x60000, 0xFFFF0, 0x50160, operand},  // the second chunk's descriptor lies past 0xFFFFC
      {0x100000, 0x50008, 0x50160, operand},
  };
  for (const Case& c : cases) {
    auto failed = assemble_tile_to_host_target_program(5, c.tile_address, 4096, 300, c.descriptor_table,
                                                       c.completion_address);
    ASSERT_FALSE(failed) << std::hex << c.descriptor_table;
    EXPECT_EQ(failed.error(), c.error) << std::hex << c.descriptor_table;
  }
  // One chunk at the top of the field: its own descriptor fits, the completion's does not.
  EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x60000, 4096, 64, 0xFFFF8, 0x50160).error(), operand);
}

TEST(HostTransfer, RequestMasks) {
  const std::vector<std::uint16_t> targets = {0, 2, 64, 130, 768, 1471};
  auto request = assemble_host_xreq_program_for_targets(targets, 0x50100);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->first, (Words{0x78200003 + 2 * 0x50100, 0x43A00000}));
  EXPECT_EQ(request->second, (std::array<std::uint32_t, 2>{0x27, (1u << 0) | (1u << 21)}));

  EXPECT_EQ(assemble_host_xreq_program_for_targets({}, 0x50100).error(), host_packet);
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x50104).error(), host_packet);
  EXPECT_EQ(assemble_host_xreq_program_for_targets(std::vector<std::uint16_t>{4096}, 0x50100).error(), host_packet);
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x100000).error(), operand);
}

TEST(HostTransfer, HostOperationWrappers) {
  constexpr std::uint32_t w = 0x12345678;
  const Words target = {w, 0x43A00000};
  EXPECT_EQ(wrap_host_target_operation(5, target),
            (Words{0x19800605, 0x438080A0, 0x41800007, w, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  EXPECT_EQ(wrap_host_xreq_operation(7, target),
            (Words{0x19800605, 0x438080A0, 0x4180000F, w, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));

  const Words combined = {1, 2, 3, 0x43A00000};
  EXPECT_EQ(wrap_combined_host_operation(5, combined, 0x50100),
            (Words{0x19800605, 0x438080A0, 0x4180000F, 1, 2, 0x78200003 + 2 * 0x50100, 3, 0x41800007, 0x19800640,
                   0x438080A0, 0x43A00000}));

  const Words unterminated = {w};
  EXPECT_EQ(wrap_host_target_operation(5, unterminated).error(),
            ExchangeError::Schedule{"host target operation return"});
  EXPECT_EQ(wrap_host_xreq_operation(5, Words{}).error(), ExchangeError::Schedule{"host target operation return"});
  EXPECT_EQ(wrap_host_target_operation(4096, target).error(), host_packet);
  EXPECT_EQ(wrap_combined_host_operation(5, unterminated, 0x50100).error(),
            ExchangeError::Schedule{"local host operation return"});
  EXPECT_EQ(wrap_combined_host_operation(5, target, 0x50100).error(),
            ExchangeError::Schedule{"local host operation prefix"});
  EXPECT_EQ(wrap_combined_host_operation(5, combined, 0x50104).error(),
            ExchangeError::Schedule{"local host operation prefix"});
  EXPECT_EQ(wrap_combined_host_operation(4096, combined, 0x50100).error(), host_packet);
  EXPECT_EQ(wrap_combined_host_operation(5, combined, 0x100000).error(), operand);
}

}  // namespace
}  // namespace vez_exchange
