/*
 * Brings an application onto the card in a fixed order. Loader::load checks the package, pushes
 * the bootloader through the autoloader registers, attaches a zeroed host buffer as transport, and
 * lets stream() refill that buffer once per batch. One HSP mark passes ownership back and forth:
 * the host raises it when the buffer is ready and may touch the buffer again only once the card
 * has lowered it. fill_batch decides where each tile goes before the frames are written in
 * parallel.
 */
#include "vez_driver/loader.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_driver/exchange_buffer_guard.hpp"
#include "vez_driver/host_buffer.hpp"
#include "vez_driver/little_endian.hpp"
#include "vez_driver/registers.hpp"
#include "vez_package/tile_image_view.hpp"

namespace vez_driver {

namespace {
constexpr std::string_view target = "vez_driver";
constexpr std::uint32_t transport_buffer_id = 0;
// Reading a register back after this many data words forces the posted writes out to the card
// before more are queued.
constexpr std::uint32_t autoloader_flush_every = 32;

using namespace loader_limits;

// A failed wait of a named step, as a timeout that names the step. A wait that timed out gives
// its own text, so that the whole reads "device timeout: {step}: {what the wait saw}" once.
DriverError step_timeout(std::string_view step, const DriverError& error) {
  if (const auto* timeout = std::get_if<DriverError::Timeout>(&error.variant)) {
    return DriverError::timeout(vez_base::format("{}: {}", step, timeout->message));
  }
  // Other errors are written out whole after the step, and they too become timeouts.
  return DriverError::timeout(vez_base::format("{}: {}", step, error));
}

// Expects `bootloader` to be non-empty and a multiple of 1024 bytes, which the padding in
// secondary_bootloader ensures. The first descriptor and control pair is for the bootloader's own
// words, the second for `tiles`, and each pair must finish before the next step.
std::expected<void, DriverError> install_bootloader(const Device& device, std::span<const std::uint8_t> bootloader,
                                                    std::uint32_t tiles) {
  const auto length = static_cast<std::uint32_t>(bootloader.size());
  vez_base::log::debug(target, "installing secondary bootloader",
                       {{"tile_count", tiles}, {"bootloader_bytes", length}});
  device.write_register(reg::autoloader_control, 0);
  for (std::uint32_t word = 0; word < length / 4; ++word) {
    device.write_register(reg::autoloader_data, load_le32(bootloader.data() + 4 * word));
    if (word % autoloader_flush_every == autoloader_flush_every - 1) (void)device.read_register(reg::autoloader_control);
  }
  // The low six bits of the last word's index: 1024 bytes are 256 words, the last index is 255,
  // and 255 & 0x3F is 63. Other non-zero multiples of 1024 give 63 as well.
  const std::uint32_t last_word_bits = (length / 4 - 1) & 0x3F;
  device.write_register(reg::autoloader_descriptor, (length & ~std::uint32_t{0x3FF}) | 0x02000000);
  device.write_register(reg::autoloader_control, last_word_bits + 0x100100);
  if (auto ok = device.wait_autoloader(); !ok) return ok;
  device.write_register(reg::autoloader_descriptor, (length / 1024) | 0x0209C000);
  // For 64 tiles and 1024 bytes this is 32768 + 63 - 256 = 0x7F3F.
  device.write_register(reg::autoloader_control, tiles * 512 + last_word_bits - 256);
  return device.wait_autoloader();
}

// Raises the first HSP mark and waits for the card to lower it again.
std::expected<void, DriverError> hand_over(const Device& device) {
  device.write_and_flush(reg::hsp_first, 1);
  return device.wait_mark(reg::hsp_first, 0, hsp_wait_timeout);
}

// Writes `frames` frames of one tile into `out`, taking each frame's payload from
// payload(image offset, payload bytes).
template <class Payload>
void write_frames(std::span<std::uint8_t> out, std::uint32_t physical_tile, std::size_t frames, Payload&& payload) {
  for (std::size_t k = 0; k < frames; ++k) {
    // A frame is 16 bytes of header, 992 of payload and 16 of 0xFF, 1024 in all. Each byte is
    // written, because the transport may still hold an earlier batch here.
    std::uint8_t* frame = out.data() + k * frame_bytes;
    store_le32(frame, static_cast<std::uint32_t>(k));
    store_le32(frame + 4, physical_tile);
    store_le32(frame + 8, k + 1 == frames ? last_frame_flag : 0);
    store_le32(frame + 12, 0);
    payload(k * frame_payload, std::span<std::uint8_t>(frame + 16, frame_payload));
    std::memset(frame + 16 + frame_payload, 0xFF, 16);
  }
}

// Frames a tile's image into `out`: every payload zeroed with its frame, then each segment's
// data copied into the payloads it spans, so the cost follows the data and not the frames.
void frame_image(std::span<std::uint8_t> out, std::uint32_t physical_tile, std::size_t frames,
                 const vez_package::TileImageView& image) {
  write_frames(out, physical_tile, frames,
               [](std::size_t, std::span<std::uint8_t> payload) { std::memset(payload.data(), 0, payload.size()); });
  // Copies stop here, so a piece cannot run into the next tile's part of the transport, which
  // another worker may be writing.
  const std::size_t payload_end = frames * frame_payload;
  image.each_piece([&](std::size_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && offset < payload_end) {
      // Cuts a piece where a payload ends. Ten bytes at offset 990 become two at byte 16 + 990 of
      // frame 0 and eight at byte 16 of frame 1.
      const std::size_t within = offset % frame_payload;
      const std::size_t length = std::min({frame_payload - within, bytes.size(), payload_end - offset});
      std::memcpy(out.data() + (offset / frame_payload) * frame_bytes + 16 + within, bytes.data(), length);
      offset += length;
      bytes = bytes.subspan(length);
    }
  });
}

// One tile of a batch, checked and placed in the transport, before its frames are written.
struct PlacedTile {
  std::uint32_t physical_tile = 0;
  vez_package::TileImageView image;
  // Byte offset of the first frame from the start of the transport, the same value the tile's
  // descriptor carries.
  std::size_t cursor = 0;
  std::size_t frames = 0;
};

// Fills the transport with one batch's descriptors and framed images, every byte before the
// returned cursor written. The tiles are checked and placed in batch order, then framed side by
// side: each writes its own part of the transport.
std::expected<std::size_t, DriverError> fill_batch(const vez_package::Application& application, std::size_t first,
                                                   std::span<std::uint8_t> transport) {
  std::vector<PlacedTile> placed;
  placed.reserve(batch_tiles);
  // Images start after the descriptor area; 64 descriptors of 8 bytes take its first 512 bytes.
  std::size_t cursor = descriptor_area;
  for (std::size_t j = 0; j < batch_tiles; ++j) {
    const auto& tile = application.tiles[first + j];
    std::optional<std::uint32_t> lowest;
    // Segments may come in any order, so the lowest address is searched for. With no segments
    // `lowest` stays empty, which compares unequal to image_address, and the tile is refused as
    // well.
    for (const auto& segment : tile.segments) lowest = std::min(lowest.value_or(segment.address), segment.address);
    if (lowest != image_address) {
      return std::unexpected(DriverError::invalid(vez_base::format(
          "tile {} begins at {:?}, not secondary-loader address 0x{:x}", tile.physical_tile, lowest, image_address)));
    }
    auto image = vez_package::TileImageView::of(application, tile.physical_tile);
    if (!image) return std::unexpected(DriverError::package(std::move(image.error())));
    // Shorter images are zero-extended, which the payloads past an image's end already are.
    const std::size_t length = std::max(image->size(), min_image_bytes);
    // Rounds up: the minimum of 16692 bytes needs 17 frames, since 16 carry only 15872.
    const std::size_t frames = (length + frame_payload - 1) / frame_payload;
    if (frames > max_frames) {
      return std::unexpected(DriverError::invalid(vez_base::format(
          "tile {} application image needs {} frames, but the secondary loader accepts at most {}; image ends "
          "beyond 0x{:x}",
          tile.physical_tile, frames, max_frames, image_address + max_frames * frame_payload)));
    }
    const std::size_t framed = frames * frame_bytes;
    // The cursor never passes the end of the transport, so the subtraction cannot wrap. 64 tiles
    // of 643 frames and the descriptor area take 42143744 bytes, which fits in transport_bytes.
    if (framed > transport.size() - cursor) return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    // Descriptor j is two words, the image's offset and its frame count. With 17 frames per tile,
    // tile 0 is at 4096 and tile 1 at 4096 + 17408 = 21504.
    store_le32(transport.data() + 8 * j, static_cast<std::uint32_t>(cursor));
    store_le32(transport.data() + 8 * j + 4, static_cast<std::uint32_t>(frames));
    placed.push_back(PlacedTile{tile.physical_tile, *image, cursor, frames});
    cursor += framed;
  }
  // Nothing in this pass can fail. The checks ran one after another above, so the error reported
  // is that of the first bad tile in package order.
  vez_base::parallel_indices_unallocated(placed.size(), vez_base::worker_count(placed.size()), [&](std::size_t j) {
    const PlacedTile& tile = placed[j];
    frame_image(transport.subspan(tile.cursor, tile.frames * frame_bytes), tile.physical_tile, tile.frames, tile.image);
  });
  return cursor;
}

// Expects a zeroed transport that is already attached, and a tile count that is a multiple of 64;
// a remainder would be left out by the division below.
std::expected<void, DriverError> stream(const Device& device, const vez_package::Application& application,
                                        std::uint32_t final_mark, std::span<std::uint8_t> transport) {
  const auto tiles = static_cast<std::uint32_t>(application.tiles.size());
  // The transport starts zeroed, and a batch writes every byte before its cursor: only what an
  // earlier batch wrote past it is zeroed again.
  std::size_t dirty = 0;
  for (std::uint32_t batch = 0; batch < tiles / batch_tiles; ++batch) {
    auto cursor = fill_batch(application, std::size_t{batch} * batch_tiles, transport);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    // If one batch ended at byte 3000000 and the next ends at 1118208, the bytes between them
    // still hold old frames and are cleared here.
    if (dirty > *cursor) std::memset(transport.data() + *cursor, 0, dirty - *cursor);
    dirty = *cursor;
    // The batch must be visible in memory before the mark goes up, or the card could read stale
    // bytes.
    full_memory_fence();
    vez_base::log::debug(target, "submitting application tile batch",
                         {{"batch", batch}, {"first_tile", batch * batch_tiles}, {"transport_bytes", *cursor}});
    if (auto ok = hand_over(device); !ok) {
      return std::unexpected(step_timeout(vez_base::format("bootloader batch {}", batch), ok.error()));
    }
  }

  // The sentinel is the whole buffer in 0xFF, descriptors included. Overwriting is allowed here
  // because the last hand-over returned only after the card had lowered the mark.
  std::memset(transport.data(), 0xFF, transport.size());
  full_memory_fence();
  // A mark still standing before the sentinel is reported as a step of its own, apart from a
  // sentinel the card does not take.
  if (auto ok = device.wait_mark(reg::hsp_first, 0, hsp_wait_timeout); !ok) {
    return std::unexpected(step_timeout("before execute sentinel", ok.error()));
  }
  if (auto ok = hand_over(device); !ok) return std::unexpected(step_timeout("execute sentinel", ok.error()));

  // By default 1472 tiles give the mark 23. An error from set_mark, such as a mark out of range,
  // is passed on without a step name.
  if (auto ok = device.set_mark(final_mark != 0 ? final_mark : tiles / batch_tiles); !ok) return ok;
  if (auto ok = device.wait_mark(reg::hsp_first, 0, hsp_wait_timeout); !ok) {
    return std::unexpected(step_timeout("application initial sync", ok.error()));
  }
  return {};
}
}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                 std::span<const std::uint8_t> image) {
  // An empty image would give zero frames and so no frame carrying the last-frame flag.
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t frames = (image.size() + frame_payload - 1) / frame_payload;
  std::vector<std::uint8_t> framed(frames * frame_bytes);
  write_frames(framed, physical_tile, frames, [&](std::size_t offset, std::span<std::uint8_t> payload) {
    // The frame count is rounded up from the image size, so each offset lies inside the image and
    // the subtraction cannot wrap. Only the last frame can be short, and its rest is zeroed.
    const std::size_t length = std::min(payload.size(), image.size() - offset);
    std::memcpy(payload.data(), image.data() + offset, length);
    std::memset(payload.data() + length, 0, payload.size() - length);
  });
  return framed;
}

// The loader keeps a pointer to `device`, which must outlive it. The bootloader is held as its own
// vector, so the ELF bytes are not needed after this returns.
std::expected<Loader, DriverError> Loader::new_(const Device& device, std::span<const std::uint8_t> bootloader_elf) {
  auto bootloader = secondary_bootloader(bootloader_elf);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  return Loader(device, std::move(*bootloader));
}

std::expected<void, DriverError> Loader::load(const vez_package::Application& application,
                                              std::uint32_t final_mark) const {
  if (auto valid = application.validate(); !valid) return std::unexpected(DriverError::package(valid.error()));
  const std::size_t tile_count = application.tiles.size();
  vez_base::log::info(target, "loading application", {{"tile_count", tile_count}, {"final_mark", final_mark}});
  // Runs before the first register write, so a refused package leaves the card untouched.
  if (tile_count == 0 || tile_count % batch_tiles != 0 || tile_count > max_tiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  const Device& device = *device_;
  if (auto ok = install_bootloader(device, bootloader_, static_cast<std::uint32_t>(tile_count)); !ok) return ok;

  device.write_register(reg::host_buffer_setup, reg::host_buffer_setup_value);
  auto transport = HostBuffer::allocate(transport_bytes);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // Up to here a failure returns with no buffer attached and no exchange register changed, so
  // there is nothing to undo.
  if (auto ok = device.attach_buffer(transport_buffer_id, transport->data(), transport->size()); !ok) return ok;

  std::expected<void, DriverError> result;
  {
    // The inner scope ends the guard before the buffer is detached. If streaming fails, the
    // guard's destructor puts the registers back and `result` keeps the streaming error.
    ExchangeBufferGuard guard(device);
    // Only the first set of registers is given its operating value for the stream.
    for (std::uint32_t i = 0; i < reg::exchange_buffer_count; ++i) {
      device.write_register(reg::exchange_buffer_first + reg::exchange_buffer_stride * i,
                            reg::exchange_buffer_first_operating);
    }
    result = stream(device, application, final_mark, transport->bytes());
    if (result) {
      // Restoring explicitly lets a failure become the result of load, which a destructor could
      // not report.
      result = guard.restore_all();
      vez_base::log::info(target, "application loaded and initial synchronization completed",
                          {{"tile_count", tile_count}});
    }
  }
  // Reached whether or not streaming worked, and before `transport` is destroyed, so the card does
  // not keep a buffer whose memory is gone.
  device.detach_buffer(transport_buffer_id);
  return result;
}

}  // namespace vez_driver
