// Reads arbitrary bytes as a package file. Beyond not crashing, every package that reads must
// answer its queries and survive a write and a second read unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "vez_package/application.hpp"

namespace {

using vez_package::Application;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "package_read_fuzz: %s\n", what);
  std::abort();
}

void query(const Application& app, std::span<const std::uint8_t> bytes) {
  for (const auto& tile : app.tiles) {
    (void)app.tile_image(tile.physical_tile);
    (void)app.symbolize_pc(tile.physical_tile, tile.entry_address);
  }
  (void)app.symbolize_pc(vez_package::every_tile, 0xFFFFFFFF);
  (void)app.profile_report(bytes, app.tiles.size());
}

void write_and_read_again(const Application& app) {
  vez_package::UniqueFd file(::memfd_create("package_read_fuzz", 0));
  if (!file.valid()) fail("memfd_create failed");
  if (!app.write(file.get())) fail("a package that read back was refused by the writer");
  ::lseek(file.get(), 0, SEEK_SET);
  auto again = Application::read(std::move(file));
  if (!again) fail("a written package did not read back");
  if (!(*again == app)) fail("a written package read back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto app = Application::decode(std::span<const std::uint8_t>(data, size));
  if (!app) return 0;
  query(*app, std::span<const std::uint8_t>(data, size));
  write_and_read_again(*app);
  return 0;
}
