// What the stand-in assembler makes of one source: sections with their bytes and relocations, and
// the labels, before the object writer turns it into an ELF32 relocatable object.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vez_sim {

// A field that the linker fills: `type` is one of the device relocation types, the value is the
// address of `symbol` plus `addend`.
struct AsmRelocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::string symbol;
  std::int64_t addend = 0;
  friend bool operator==(const AsmRelocation&, const AsmRelocation&) = default;
};

struct AsmSection {
  std::string name;
  std::uint32_t type = 0;   // SHT_PROGBITS or SHT_NOBITS
  std::uint32_t flags = 0;  // SHF_ALLOC, SHF_WRITE, SHF_EXECINSTR
  std::uint32_t alignment = 1;
  std::vector<std::uint8_t> bytes;  // empty for SHT_NOBITS
  std::uint64_t nobits_size = 0;
  std::vector<AsmRelocation> relocations;

  std::uint64_t size() const { return bytes.empty() ? nobits_size : bytes.size(); }
};

struct AsmLabel {
  std::size_t section = 0;
  std::uint64_t offset = 0;
};

// Labels not named by `.globl` are resolved against their section and never become symbols, so
// objects carry no named local symbols (the device linker keeps one table for all names).
struct ObjectModule {
  std::vector<AsmSection> sections;
  std::map<std::string, AsmLabel> labels;
  std::vector<std::string> label_order;        // definition order
  std::set<std::string> globals;               // names given to .globl
  std::vector<std::string> global_order;       // first .globl order
  std::map<std::string, std::uint8_t> types;   // STT_FUNC / STT_OBJECT from .type
};

}  // namespace vez_sim
