// Reads arbitrary bytes as a compiled program the way the object tool does: container, object,
// metadata. No crash; a container that decodes re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "sim/sdk/lib/object_reader.hpp"
#include "sim/sdk/lib/program_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto program = vez_sim::decode_program_file(bytes, "input");
  auto object = vez_sim::read_object(program ? std::span<const std::uint8_t>(program->object) : bytes);
  if (object) (void)vez_sim::object_metadata_text(*object, "vez21", "input");
  if (program) {
    const auto again = vez_sim::encode_program_file(*program);
    if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
  }
  return 0;
}
