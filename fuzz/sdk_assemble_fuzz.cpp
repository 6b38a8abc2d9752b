// Assembles arbitrary text as preprocessor output: no crash, and every module that assembles is
// written as an object that reads back with the same sections.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/sdk/lib/assembler.hpp"
#include "sim/sdk/lib/elf_writer.hpp"
#include "sim/sdk/lib/object_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto module = vez_sim::assemble(text, "fuzz.S", {"A=1"});
  if (!module) return 0;
  auto bytes = vez_sim::write_relocatable(*module);
  if (!bytes) return 0;  // for example an addend beyond 32 bits
  auto object = vez_sim::read_object(*bytes);
  if (!object) std::abort();
  for (const auto& section : module->sections) {
    const auto* read = object->section(section.name);
    if (read == nullptr || read->size != section.size() || read->relocations.size() != section.relocations.size())
      std::abort();
  }
  return 0;
}
