#include <cstdio>
#include <string>

#include "sim/sdk/lib/elf_writer.hpp"
#include "sim/sdk/lib/file_io.hpp"
#include "sim/sdk/lib/tools.hpp"

namespace vez_sim {

// The card's loader models the secondary bootloader's frame protocol natively, so the image is
// one model call.
ModelDescriptor bootloader_descriptor() { return ModelDescriptor{"bootloader", {}, {}}; }

int make_bootloader_main(std::span<char*> args) {
  if (args.size() != 2) {
    std::fputs("usage: make-bootloader OUTPUT\n", stderr);
    return 2;
  }
  const auto body = encode_model_call(bootloader_descriptor());
  auto image = write_executable(body, bootloader_address);
  if (!image) {
    std::fprintf(stderr, "make-bootloader: error: %s\n", image.error().message.c_str());
    return 1;
  }
  if (auto r = write_file(args[1], *image); !r) {
    std::fprintf(stderr, "make-bootloader: error: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vez_sim
