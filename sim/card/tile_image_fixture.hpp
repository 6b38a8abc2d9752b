// Small tile programs and packages for the card's tests: the device runtime's start routine
// (stack, initial synchronisation, jump) in front of a body, and `complete` behind it.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/sdk/lib/model_call.hpp"
#include "sim/sdk/lib/tools.hpp"
#include "vez_driver/testing/elf_image.hpp"
#include "vez_package/application.hpp"

namespace vez_sim::testing {

// The gap up to complete_address is 0xF0 bytes, room for 60 words. The start and the closing jump
// take five of them, so a body may have at most 55.
inline constexpr std::uint32_t image_address = 0x4C010;
inline constexpr std::uint32_t complete_address = 0x4C100;
inline constexpr std::uint32_t completion_word = 0x58000;

struct TileProgram {
  std::vector<std::uint32_t> words;  // from image_address
  std::uint32_t fault_address = 0;

  static TileProgram around(std::vector<std::uint32_t> body) {
    TileProgram p;
    p.words = {0x19B586E0 /* setzi r11, 0x586E0 */, 0x40C00000, 0x41800001};
    p.words.insert(p.words.end(), body.begin(), body.end());
    // The address fits below the opcode bits, so OR is enough: the word becomes 0x1904C100.
    p.words.push_back(0x19000000 | complete_address);  // setzi r0, complete
    p.words.push_back(0x43000000);                     // jump r0
    return p;
  }
  static TileProgram halting() { return around({}); }
  static TileProgram with_checkpoints() { return around({0x41801000, 0x41801001}); }
  static TileProgram faulting() {
    auto p = around({0xDEADBEEF});
    // Three start words of 4 bytes come before the body, which puts the faulting word at 0x4C01C.
    p.fault_address = image_address + 12;
    return p;
  }

  std::vector<std::uint8_t> image() const {
    std::vector<std::uint8_t> bytes(complete_address - image_address, 0);
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Words are stored low byte first: 0x19B586E0 becomes E0 86 B5 19.
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    // The buffer so far is exactly as long as the gap, so the appended call starts at
    // complete_address, where the closing jump lands.
    const auto body = encode_model_call({"complete", {completion_word}, {}});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  }
};

// Gives tiles 0 to tiles - 1 the same image, each as a single segment whose declared size is taken
// from the image itself.
inline vez_package::Application package_of(std::uint32_t tiles, const TileProgram& program) {
  vez_package::Application app;
  const auto image = program.image();
  for (std::uint32_t t = 0; t < tiles; ++t) {
    app.tiles.push_back(vez_package::TileImage{
        t, image_address, 0, completion_word,
        {vez_package::Segment{image_address, static_cast<std::uint32_t>(image.size()), image, 0}}});
  }
  return app;
}

inline std::vector<std::uint8_t> bootloader_elf() {
  const auto body = encode_model_call(bootloader_descriptor());
  return vez_driver::testing::elf_with(
      {{vez_driver::testing::pt_load, bootloader_address, static_cast<std::uint32_t>(body.size()), body}});
}

}  // namespace vez_sim::testing
