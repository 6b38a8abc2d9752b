// A tile's flat image described by its segments, for a reader that writes the image's bytes
// straight where they are wanted instead of making the whole image first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vez_package/application.hpp"

namespace vez_package {

class TileImageView {
 public:
  // The image of the tile with that physical id, checked as `Application::tile_image` checks it.
  static std::expected<TileImageView, PackageError> of(const Application& application, std::uint32_t physical_tile);

  std::uint32_t base() const { return base_; }  // the lowest segment address: image byte 0
  std::size_t size() const { return size_; }

  // Image bytes [offset, offset + out.size()) into `out`: the segments' data where it lies, the
  // later segment where two overlap, zero elsewhere, also past the image's end.
  void copy(std::size_t offset, std::span<std::uint8_t> out) const;

  // Calls piece(image offset, bytes) for every segment's data in package order, the order in
  // which a later segment takes the place of an earlier one where two overlap. Bytes no piece
  // covers are zero.
  template <class Piece>
  void each_piece(Piece&& piece) const {
    for (const auto& segment : tile_->segments) {
      piece(std::size_t{segment.address - base_}, std::span<const std::uint8_t>(segment.data));
    }
  }

 private:
  TileImageView(const TileImage& tile, std::uint32_t base, std::size_t size) : tile_(&tile), base_(base), size_(size) {}
  const TileImage* tile_;
  std::uint32_t base_;
  std::size_t size_;
};

}  // namespace vez_package
