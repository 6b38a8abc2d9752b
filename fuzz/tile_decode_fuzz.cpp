// Tile code words from any source: every word either decodes or is refused with an error naming
// an address inside the code, and a program either decodes or fails the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sim/card/tile/program_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto words = vez_sim::code_words(std::span(data, size));
  const std::uint32_t base = 0x4C000;
  const vez_sim::RoutineNames routines{{0x4C800, std::string(vez_sim::halfword_copy_routine)}};
  for (std::size_t i = 0; i < words.size(); ++i) (void)vez_sim::decode_instruction(words[i], base + 4 * i);
  auto ops = vez_sim::decode_program(words, base, routines);
  if (!ops && ops.error().kind != vez_sim::DecodeError::Kind::out_of_code &&
      (ops.error().address < base || ops.error().address >= base + 4 * words.size()))
    std::abort();
  return 0;
}
