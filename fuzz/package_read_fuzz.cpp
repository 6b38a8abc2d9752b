// Reads arbitrary bytes as a package file. Beyond not crashing, every package that reads must
// answer its queries and survive a write and a second read unchanged.

#include <cstdint>
#include <span>

#include "package_round_trip.hpp"
#include "vez_package/application.hpp"

namespace {

using vez_package::Application;

void query(const Application& app, std::span<const std::uint8_t> bytes) {
  for (const auto& tile : app.tiles) {
    (void)app.tile_image(tile.physical_tile);
    (void)app.symbolize_pc(tile.physical_tile, tile.entry_address);
  }
  (void)app.symbolize_pc(vez_package::every_tile, 0xFFFFFFFF);
  (void)app.profile_report(bytes, app.tiles.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto app = Application::decode(std::span<const std::uint8_t>(data, size));
  if (!app) return 0;
  query(*app, std::span<const std::uint8_t>(data, size));
  fuzzing::write_and_read_again("package_read_fuzz", *app);
  return 0;
}
