/*
 * Runs the loader against a recording backend and checks the exact register traffic, the ioctls
 * and the bytes in the transport. LoaderRig plays the card: it learns the transport's address from
 * the attach ioctl, looks at the buffer whenever the host raises the mark at 0x302C, then lowers
 * the mark, or leaves it standing to provoke a timeout. The expected values are mostly literal
 * numbers or are built here by a second route, so that they do not lean on the loader's constants.
 * Framing and ELF extraction are also tested on their own, without a card.
 */
#include "vez_driver/loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <random>

#include "vez_base/format.hpp"
#include "vez_driver/requests.hpp"
#include "vez_driver/testing/elf_image.hpp"
#include "vez_driver/testing/rig.hpp"

namespace vez_driver {
namespace {

using testing::Access;
using testing::answer_like_a_card;
using testing::elf_with;
using testing::error_text;
using testing::ProgramHeader;
using testing::pt_load;
using testing::pt_note;
using testing::make_rig;
using testing::read_of;
using testing::RecordingBackend;
using testing::write_of;

// A decoder of its own, so that a mistake in load_le32 would not cancel out in the expectations.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Gives 1, 8, 15 and so on modulo 256. As 7 is odd, a value returns only after 256 bytes, so data
// shifted by less than that shows up.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

// The segment's memory size equals its file size here.
std::vector<std::uint8_t> bootloader_elf(std::size_t bytes) {
  return elf_with({{pt_load, 0x4C000, static_cast<std::uint32_t>(bytes), counting_bytes(bytes)}});
}

// Each tile has one segment that claims `image_bytes` of memory but holds two bytes of data, which
// keeps large packages cheap. The default of 100 bytes is below the loader's minimum image, so
// such a tile is sent as 17 frames.
vez_package::Application package_of(std::size_t tiles, std::size_t image_bytes = 100) {
  vez_package::Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    app.tiles.push_back(vez_package::TileImage{
        t, 0x4C010, 0, 0, {vez_package::Segment{0x4C010, static_cast<std::uint32_t>(image_bytes), {0xAB, 0xCD}, 0}}});
  }
  return app;
}

TEST(FrameTile, CutsImagesIntoFlaggedFrames) {
  EXPECT_EQ(error_text(frame_tile(0, {})), "invalid device data: cannot frame empty tile image");
  // One byte more than a payload: the second frame holds a single image byte followed by 991
  // zeros.
  const auto image = counting_bytes(993);
  auto framed = frame_tile(0x5BF, image);
  ASSERT_TRUE(framed);
  ASSERT_EQ(framed->size(), 2048u);
  for (std::uint32_t k = 0; k < 2; ++k) {
    const std::uint8_t* frame = framed->data() + 1024 * k;
    EXPECT_EQ(le32(frame), k);
    EXPECT_EQ(le32(frame + 4), 0x5BFu);
    EXPECT_EQ(le32(frame + 8), k == 1 ? 0x08000000u : 0u);
    EXPECT_EQ(le32(frame + 12), 0u);
    // The trailer begins at 16 + 992 = 1008.
    EXPECT_EQ(std::vector<std::uint8_t>(frame + 1008, frame + 1024), std::vector<std::uint8_t>(16, 0xFF));
  }
  EXPECT_EQ(std::memcmp(framed->data() + 16, image.data(), 992), 0);
  EXPECT_EQ((*framed)[1024 + 16], image[992]);
  EXPECT_EQ(std::vector<std::uint8_t>(framed->begin() + 1024 + 17, framed->begin() + 1024 + 1008),
            std::vector<std::uint8_t>(991, 0));

  // Exactly one payload must not produce an empty second frame, and the only frame carries the
  // last-frame flag.
  auto single = frame_tile(1, counting_bytes(992));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1024u);
  EXPECT_EQ(le32(single->data() + 8), 0x08000000u);
}

TEST(SecondaryBootloader, TakesTheOneLoadSegmentAtTheLoaderAddress) {
  struct Case {
    std::vector<ProgramHeader> headers;
    std::string error;
    std::size_t padded;
  };
  // The sizes sit on both sides of the limit: 4096 bytes pass and 4097 do not. An empty load
  // segment and a note at the same address do not count as a second bootloader.
  const std::vector<Case> cases = {
      {{{pt_load, 0x4C000, 1000, counting_bytes(1000)}}, "", 1024},
      {{{pt_load, 0x4C000, 4096, counting_bytes(4096)}}, "", 4096},
      {{{pt_load, 0x4C000, 0x2000, counting_bytes(1024)}}, "", 1024},  // file bytes, not memory size
      {{{pt_load, 0x4C000, 4097, counting_bytes(4097)}}, "invalid device data: bootloader exceeds descriptor area", 0},
      {{{pt_load, 0x4C000, 0, {}}, {pt_note, 0x4C000, 8, counting_bytes(8)}, {pt_load, 0x4C000, 8, counting_bytes(8)}},
       "",
       1024},
      {{{pt_load, 0x50000, 64, counting_bytes(64)}}, "invalid device data: missing bootloader segment", 0},
      {{}, "invalid device data: missing bootloader segment", 0},
      {{{pt_load, 0x4C000, 8, counting_bytes(8)}, {pt_load, 0x4C000, 8, counting_bytes(8)}},
       "invalid device data: multiple bootloader load segments",
       0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto image = secondary_bootloader(elf_with(cases[i].headers));
    EXPECT_EQ(error_text(image), cases[i].error) << i;
    if (image) {
      EXPECT_EQ(image->size(), cases[i].padded) << i;
      // In each accepted case the bootloader is the last header of the list.
      const auto& data = cases[i].headers.back().data;
      EXPECT_EQ(std::memcmp(image->data(), data.data(), data.size()), 0) << i;
    }
  }
  // Input that is not an ELF file is reported as an Elf error, not as invalid device data.
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'E', 'L', 'F'};
  auto refused = secondary_bootloader(garbage);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<DriverError::Elf>(refused.error().variant));
}

// A card that follows the loader: it answers every hand-shake and notes what the transport held
// each time the host raised the first HSP mark.
struct LoaderRig {
  testing::Rig rig = make_rig();
  const std::uint8_t* transport = nullptr;
  std::size_t transport_length = 0;
  struct HandOver {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> descriptors;  // until the first empty one
    // Tells a batch from the sentinel: the end of the buffer is zero after these batches and 0xFF
    // after the sentinel.
    std::uint8_t last_byte;
  };
  // One entry per nonzero store to 0x302C, so the final mark is recorded too, after the batches
  // and the sentinel.
  std::vector<HandOver> hand_overs;
  // The mark the card leaves standing, counting every nonzero store to 0x302C from 0.
  std::optional<std::size_t> stuck_at;
  // Shown the whole transport at every hand-over, when set.
  std::function<void(std::span<const std::uint8_t>)> on_hand_over;

  // The callbacks capture `this`, so a rig has to stay where it was built and must not be copied
  // or moved.
  LoaderRig() {
    rig.card->registers[0x2000] = 0xFFF;
    answer_like_a_card(*rig.card);
    rig.card->on_ioctl = [this](RecordingBackend&, std::uint32_t request, std::uint64_t argument) {
      // Takes the buffer's address and length from the record the driver passes, so the rig reads
      // the same memory the card would be given.
      if (request == request::attach_host_buffer) {
        const auto* record = reinterpret_cast<const HostBufferRecord*>(argument);
        transport = reinterpret_cast<const std::uint8_t*>(record->address);
        transport_length = record->length;
      }
    };
    rig.card->on_write = [this](RecordingBackend& card, std::uint32_t offset, std::uint32_t value) {
      // The driver's wait goes on while bit 0x100 stands; a card that left it set would end in a
      // timeout.
      if (offset == 0x2068) card.registers[offset] = value & ~0x100u;  // the autoloader is done at once
      if (offset != 0x302C || value == 0) return;
      // The transport is inspected while the mark is still up. Once it is lowered, the loader is
      // free to overwrite the buffer.
      if (on_hand_over) on_hand_over({transport, transport_length});
      HandOver seen{{}, transport[transport_length - 1]};
      for (std::size_t j = 0; j < 64; ++j) {
        // In the sentinel both words of each descriptor are 0xFFFFFFFF, so the loop does not stop
        // early there.
        const std::uint32_t data = le32(transport + 8 * j), frames = le32(transport + 8 * j + 4);
        if (data == 0 && frames == 0) break;
        seen.descriptors.emplace_back(data, frames);
      }
      // Compared before the push, so the count is the index of this hand-over. An empty `stuck_at`
      // equals no count, and the mark is then lowered each time.
      if (stuck_at != hand_overs.size()) card.registers[0x302C] = 0;
      hand_overs.push_back(std::move(seen));
    };
  }

  std::expected<void, DriverError> load(const vez_package::Application& app, std::uint32_t mark,
                                        std::size_t bootloader_bytes = 1000) {
    auto loader = Loader::new_(rig.device, bootloader_elf(bootloader_bytes));
    EXPECT_TRUE(loader);
    return loader->load(app, mark);
  }
  std::vector<Access> writes_to(std::uint32_t offset) const {
    std::vector<Access> out;
    for (const auto& w : rig.card->writes()) {
      if (w.offset == offset) out.push_back(w);
    }
    return out;
  }
  // The writes to the exchange buffer registers and the control register, in order.
  std::vector<Access> exchange_writes() const {
    std::vector<Access> out;
    for (const auto& w : rig.card->writes()) {
      // The last register of the second set is 0x1B804 + 7 * 0x400, hence the 0x1C00. The range
      // also takes in whatever lies between the two sets, so a stray write there would fail the
      // comparison.
      if (w.offset == 0x2000 || (w.offset >= 0x5404 && w.offset <= 0x1B804 + 0x1C00)) out.push_back(w);
    }
    return out;
  }
};

// The writes before streaming: both sets parked, then control with bits 0x402 cleared, so 0xFFF
// becomes 0xBFD. The last eight are load's own, which put the first set into operation.
std::vector<Access> guard_park() {
  std::vector<Access> out;
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back(write_of(0x5404 + 0x400 * i, 0x07FFFFFA));
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back(write_of(0x1B804 + 0x400 * i, 0x07FFFFFA));
  out.push_back(write_of(0x2000, 0xFFF & ~0x402u));
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back(write_of(0x5404 + 0x400 * i, 2));
  return out;
}

// Both sets come back before the control register, which returns to the 0xFFF the rig started
// with.
std::vector<Access> guard_restore() {
  std::vector<Access> out;
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back(write_of(0x5404 + 0x400 * i, 2));
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back(write_of(0x1B804 + 0x400 * i, 0x0020820A));
  out.push_back(write_of(0x2000, 0xFFF));
  return out;
}

std::vector<Access> concat(std::vector<Access> a, const std::vector<Access>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Loader, InstallsTheBootloaderThroughTheAutoloader) {
  LoaderRig l;
  auto loaded = l.load(package_of(64), 0, 1000);
  ASSERT_TRUE(loaded) << error_text(loaded);
  const auto elf = counting_bytes(1000);
  std::vector<Access> expected = {write_of(0x2068, 0)};
  // 1000 bytes are 250 words, and six zero words fill up the 1024.
  for (std::uint32_t w = 0; w < 256; ++w) {
    const std::uint32_t word = w < 250 ? le32(elf.data() + 4 * w) : 0;  // padded to 1024 bytes
    expected.push_back(write_of(0x2070, word));
    // The read-back returns 0 because the control register still holds the first write.
    if (w % 32 == 31) expected.push_back(read_of(0x2068, 0));
  }
  expected.push_back(write_of(0x206C, 0x400 | 0x02000000));
  expected.push_back(write_of(0x2068, 0x3F + 0x100100));
  // The value written was 0x10013F. The rig drops bit 0x100 at once, so the wait needs a single
  // read.
  expected.push_back(read_of(0x2068, 0x10003F));
  expected.push_back(write_of(0x206C, 1 | 0x0209C000));
  // This is 0x7F3F, which the next line expects to read back as 0x7E3F.
  expected.push_back(write_of(0x2068, 64 * 512 + 0x3F - 256));
  expected.push_back(read_of(0x2068, (64 * 512 + 0x3F - 256) & ~0x100u));
  const auto& log = l.rig.card->log;
  ASSERT_GE(log.size(), expected.size());
  // Only the start of the log is compared, as the transport traffic follows it.
  EXPECT_EQ(std::vector<Access>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

TEST(Loader, StreamsBatchesThenTheSentinelThenTheFinalMark) {
  LoaderRig l;
  ASSERT_TRUE(l.load(package_of(128), 0));
  // Two batches, the sentinel, then the final mark (tiles / 64) on 0x302C.
  ASSERT_EQ(l.hand_overs.size(), 4u);
  for (std::size_t b = 0; b < 2; ++b) {
    ASSERT_EQ(l.hand_overs[b].descriptors.size(), 64u);
    for (std::uint32_t j = 0; j < 64; ++j) {
      // Each image is extended to 16692 bytes, which makes 17 frames, so tiles lie 17408 bytes
      // apart after the descriptor area.
      EXPECT_EQ(l.hand_overs[b].descriptors[j], (std::pair<std::uint32_t, std::uint32_t>{4096 + j * 17 * 1024, 17}));
    }
    EXPECT_EQ(l.hand_overs[b].last_byte, 0);
  }
  EXPECT_EQ(l.hand_overs[2].last_byte, 0xFF);
  // Three hand-overs raise the mark to 1; the fourth write is the default final mark, 128 / 64 =
  // 2.
  EXPECT_EQ(l.writes_to(0x302C), (std::vector<Access>{write_of(0x302C, 1), write_of(0x302C, 1),
                                                      write_of(0x302C, 1), write_of(0x302C, 2)}));
  EXPECT_EQ(l.writes_to(0x3044), std::vector<Access>{write_of(0x3044, 0x800)});
  // A successful load restores twice: once through restore_all, whose result load returns, and
  // once more when the guard goes out of scope.
  EXPECT_EQ(l.exchange_writes(), concat(concat(guard_park(), guard_restore()), guard_restore()));
  const auto requests = l.rig.card->ioctls();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].offset, request::attach_host_buffer);
  EXPECT_EQ(l.transport_length, 0x2842000u);
  EXPECT_EQ(requests[1], testing::ioctl_of(request::detach_host_buffer, 0));

  LoaderRig marked;
  ASSERT_TRUE(marked.load(package_of(64), 7));
  EXPECT_EQ(marked.writes_to(0x302C).back(), write_of(0x302C, 7));
}

TEST(Loader, FullCardLoadsInTwentyThreeBatches) {
  LoaderRig l;
  ASSERT_TRUE(l.load(package_of(1472), 0));
  // 1472 / 64 = 23 batches, then the sentinel and the final mark make 25.
  EXPECT_EQ(l.hand_overs.size(), 25u);
  EXPECT_EQ(l.writes_to(0x302C).back(), write_of(0x302C, 23));
}

TEST(Loader, RefusesIncompleteBatchesBeforeTouchingTheCard) {
  // 100 is not a multiple of 64; 2112 is 33 whole batches but above the limit of 2048.
  for (std::size_t tiles : {100u, 2112u}) {
    LoaderRig l;
    EXPECT_EQ(error_text(l.load(package_of(tiles), 0)), "invalid device data: tile count is not complete loader batches");
    EXPECT_TRUE(l.rig.card->log.empty());
  }
  LoaderRig empty;
  // A package without tiles already fails its own validation, so the message is a package error
  // and not the loader's.
  EXPECT_EQ(error_text(empty.load(package_of(0), 0)), "package error: invalid package: application has no tiles");
  EXPECT_TRUE(empty.rig.card->log.empty());
  // The largest accepted count, 32 batches, with images of 4 bytes.
  LoaderRig most;
  EXPECT_TRUE(most.load(package_of(2048, 4), 0));
  EXPECT_EQ(most.writes_to(0x302C).back(), write_of(0x302C, 32));
}

TEST(Loader, TileImagesMustFitTheSecondaryLoader) {
  struct Case {
    std::function<void(vez_package::Application&)> edit;
    std::string error;
  };
  // The segment may begin neither below 0x4C010 nor be missing. 643 * 992 = 637856 bytes just fit;
  // one more byte needs a 644th frame. The message's 0xe7bb0 is 0x4C010 plus 637856.
  const std::vector<Case> cases = {
      {[](auto& app) { app.tiles[5].segments[0].address = 0x4C000; },
       "invalid device data: tile 5 begins at Some(311296), not secondary-loader address 0x4c010"},
      {[](auto& app) { app.tiles[5].segments.clear(); },
       "invalid device data: tile 5 begins at None, not secondary-loader address 0x4c010"},
      {[](auto& app) { app.tiles[0].segments[0].memory_size = 643 * 992; }, ""},
      {[](auto& app) { app.tiles[0].segments[0].memory_size = 643 * 992 + 1; },
       "invalid device data: tile 0 application image needs 644 frames, but the secondary loader accepts at most "
       "643; image ends beyond 0xe7bb0"},
  };
  for (const auto& c : cases) {
    LoaderRig l;
    auto app = package_of(64);
    c.edit(app);
    EXPECT_EQ(error_text(l.load(app, 0)), c.error);
    // Every failure after the guard puts the registers back and detaches the transport.
    EXPECT_EQ(l.exchange_writes(),
              c.error.empty() ? concat(concat(guard_park(), guard_restore()), guard_restore())
                              : concat(guard_park(), guard_restore()));
    EXPECT_EQ(l.rig.card->ioctls().back(), testing::ioctl_of(request::detach_host_buffer, 0));
  }
  LoaderRig large;
  ASSERT_TRUE(large.load([] {
    auto app = package_of(64);
    app.tiles[0].segments[0].memory_size = 643 * 992;
    return app;
  }(), 0));
  // The second tile's offset shows that the first really took 643 frames.
  EXPECT_EQ(large.hand_overs[0].descriptors[1].first, 4096u + 643 * 1024);
}

// The transport of each batch, made as the loader's protocol describes it: zeroed, the
// descriptors, then each tile's image, zero-extended and framed, back to back.
std::vector<std::uint8_t> expected_transport(const vez_package::Application& app, std::size_t batch) {
  std::vector<std::uint8_t> transport(0x2842000, 0);
  std::size_t cursor = 4096;
  for (std::size_t j = 0; j < 64; ++j) {
    const auto& tile = app.tiles[64 * batch + j];
    // Uses the flat image and frame_tile, while the loader copies pieces straight into the
    // transport, so the two routes check each other.
    auto image = app.tile_image(tile.physical_tile);
    EXPECT_TRUE(image);
    if (image->size() < 16692) image->resize(16692, 0);
    auto framed = frame_tile(tile.physical_tile, *image);
    EXPECT_TRUE(framed);
    const std::uint32_t descriptor[2] = {static_cast<std::uint32_t>(cursor),
                                         static_cast<std::uint32_t>(framed->size() / 1024)};
    // Copies the words in host order, which matches the loader's little-endian words only on a
    // little-endian host.
    std::memcpy(transport.data() + 8 * j, descriptor, 8);
    std::memcpy(transport.data() + cursor, framed->data(), framed->size());
    cursor += framed->size();
  }
  return transport;
}

// Tiles of several segments with gaps between them, data shorter than its segment, and batches
// that shrink, so that a batch follows a longer one.
TEST(Loader, EachBatchReachesTheCardAsFramedImagesAndZeros) {
  // The fixed seed repeats the same packages on each run with the same standard library.
  std::mt19937 random(34);
  auto uniform = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  for (int trial = 0; trial < 3; ++trial) {
    const std::size_t batches = uniform(1, 3);
    vez_package::Application app;
    for (std::uint32_t t = 0; t < 64 * batches; ++t) {
      // 37 shares no factor with 64, 128 or 192, so each physical tile number comes up once, but
      // out of order: tile 0 of the package is physical tile 11, and with more than one batch the
      // next is 48.
      vez_package::TileImage tile{(t * 37 + 11) % (64 * static_cast<std::uint32_t>(batches)), 0x4C010, 0, 0, {}};
      // Gives 150000, 75000 and 37500 for the three possible batches. Four segments of the longest
      // size with gaps of 3000 span 609000 bytes, still under the 637856 that 643 frames hold.
      const std::uint32_t longest = 150000 >> (t / 64);  // later batches hold smaller images
      std::uint32_t address = 0x4C010;
      for (std::uint32_t s = uniform(1, 4); s > 0; --s) {
        const std::uint32_t size = uniform(1, longest);
        // The data may be shorter than the segment, even empty; the rest has to arrive as zeros.
        std::vector<std::uint8_t> data(uniform(0, size));
        for (auto& byte : data) byte = static_cast<std::uint8_t>(uniform(0, 255));
        tile.segments.push_back(vez_package::Segment{address, size, std::move(data), 0});
        // Starting past the previous end keeps segments from overlapping; a gap of 0 makes them
        // adjacent.
        address += size + uniform(0, 3000);
      }
      // The segment at the image address need not come first after this, so the loader has to
      // search for it.
      std::shuffle(tile.segments.begin(), tile.segments.end(), random);
      app.tiles.push_back(std::move(tile));
    }
    SCOPED_TRACE(vez_base::format("trial {}, {} batches", trial, batches));
    LoaderRig l;
    std::size_t batch = 0;
    l.on_hand_over = [&](std::span<const std::uint8_t> transport) {
      if (batch < batches) {
        const auto expected = expected_transport(app, batch);
        ASSERT_EQ(transport.size(), expected.size());
        // Compares the whole buffer, so remains of a longer batch past the current end would be
        // caught.
        EXPECT_TRUE(std::equal(transport.begin(), transport.end(), expected.begin())) << "batch " << batch;
      } else {
        // The sentinel and the final mark both find the buffer filled with 0xFF.
        EXPECT_TRUE(std::all_of(transport.begin(), transport.end(), [](std::uint8_t b) { return b == 0xFF; }));
      }
      ++batch;
    };
    ASSERT_TRUE(l.load(app, 0));
    // Without this count, a missing hand-over would leave its comparison undone and go unnoticed.
    EXPECT_EQ(batch, batches + 2);
  }
}

// Each failed step's timeout carries the device-timeout prefix once: the step, then what the wait saw.
TEST(Loader, FailedStepsNameTheStepAndStillRestore) {
  struct Case {
    std::size_t stuck_at;
    std::uint32_t mark;
    std::string error;
  };
  std::mt19937 random(26);
  for (int round = 0; round < 3; ++round) {
    const std::uint32_t batches = std::uniform_int_distribution<std::uint32_t>(1, 23)(random);
    const std::uint32_t batch = std::uniform_int_distribution<std::uint32_t>(0, batches - 1)(random);
    const std::string seen = "HSP register 0x302c: expected 0, observed ";
    // Hand-overs 0 to batches - 1 are the batches, number `batches` is the sentinel and the next
    // is the final mark. The value seen is the mark left standing, so the last step shows the
    // default mark, which equals the number of batches. The mark 0x10000 is refused before it is
    // written.
    const std::vector<Case> cases = {
        {batch, 0, "device timeout: bootloader batch " + std::to_string(batch) + ": " + seen + "1"},
        {batches, 0, "device timeout: execute sentinel: " + seen + "1"},
        {batches + 1, 0, "device timeout: application initial sync: " + seen + std::to_string(batches)},
        {batches + 1, 0x10000, "invalid device data: HSP mark out of range"},
    };
    for (const auto& c : cases) {
      LoaderRig l;
      l.stuck_at = c.stuck_at;
      auto result = l.load(package_of(64 * batches), c.mark);
      EXPECT_EQ(error_text(result), c.error) << batches << " batches";
      ASSERT_FALSE(result);
      // The cases with mark 0 time out; the one with an out-of-range mark is an invalid-data
      // error.
      EXPECT_EQ(result.error().is_timeout(), c.mark == 0);
      EXPECT_EQ(l.exchange_writes(), concat(guard_park(), guard_restore()));
      EXPECT_EQ(l.rig.card->ioctls().back(), testing::ioctl_of(request::detach_host_buffer, 0));
    }
  }
}

TEST(Loader, EarlyFailuresHoldNothing) {
  LoaderRig busy;
  // With on_write gone, nothing in the rig clears bit 0x100 after the driver writes the control
  // register, so the first wait for the autoloader runs out.
  busy.rig.card->registers[0x2068] = 0x100;
  busy.rig.card->on_write = nullptr;
  EXPECT_EQ(error_text(busy.load(package_of(64), 0)), "device timeout: hardware autoloader");
  // The bootloader goes in before the transport is attached, so no ioctl has been made yet.
  EXPECT_TRUE(busy.rig.card->ioctls().empty());

  LoaderRig refused;
  refused.rig.card->fail_ioctl(request::attach_host_buffer, EBUSY);
  EXPECT_EQ(error_text(refused.load(package_of(64), 0)), "attach host buffer: Device or resource busy");
  // Only the attach itself was issued: a buffer that was not attached is not detached, and the
  // exchange registers were not yet parked.
  EXPECT_EQ(refused.rig.card->ioctls().size(), 1u);
  EXPECT_TRUE(refused.exchange_writes().empty());
}

}  // namespace
}  // namespace vez_driver

namespace vez_driver {
namespace {

TEST(Loader, LogsEveryStageWithItsFields) {
  LoaderRig l;
  testing::LogCapture log;
  ASSERT_TRUE(l.load(package_of(64), 0, 1000));
  using nlohmann::json;
  // The bootloader is logged at its padded size, 1024 for 1000 bytes, and the final mark as
  // requested, 0, not as the default it selects. The transport size is the cursor after 64 tiles,
  // 1118208 bytes.
  EXPECT_EQ(log.fields(), (std::vector<json>{
                              {{"message", "loading application"}, {"tile_count", 64}, {"final_mark", 0}},
                              {{"message", "installing secondary bootloader"}, {"tile_count", 64}, {"bootloader_bytes", 1024}},
                              {{"message", "submitting application tile batch"},
                               {"batch", 0},
                               {"first_tile", 0},
                               {"transport_bytes", 4096 + 64 * 17 * 1024}},
                              {{"message", "application loaded and initial synchronization completed"}, {"tile_count", 64}},
                          }));
}

}  // namespace
}  // namespace vez_driver
