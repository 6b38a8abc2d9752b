// Reads a device object back (through libelf) into plain records: what the object tool's metadata
// reports and what the tests check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/sdk/lib/model_call.hpp"
#include "sim/sdk/lib/sdk_error.hpp"

namespace vez_sim {

struct ObjectRelocation {
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::string symbol;  // empty for a section symbol
  std::string section_symbol;  // the section of a section symbol
  std::int32_t addend = 0;
};

struct ObjectSection {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
  std::vector<std::uint8_t> bytes;           // empty for SHT_NOBITS
  std::vector<ObjectRelocation> relocations;  // of the SHT_RELA sections that apply to this one
};

struct ObjectSymbol {
  std::string name;
  std::uint8_t binding = 0;
  std::uint8_t type = 0;
  std::uint16_t section = 0;  // section index, SHN_UNDEF for undefined
  std::uint32_t value = 0;
  std::uint32_t size = 0;
};

struct ObjectDescription {
  std::uint16_t machine = 0;
  std::uint16_t type = 0;
  std::vector<ObjectSection> sections;  // without the null section
  std::vector<ObjectSymbol> symbols;    // without the null symbol
  const ObjectSection* section(std::string_view name) const;
  // The model-call body at a defined symbol, when there is one.
  std::optional<ModelDescriptor> model_at(const ObjectSymbol& symbol) const;
};

// Accepts only little-endian ELF32 relocatable objects for the device.
std::expected<ObjectDescription, SdkError> read_object(std::span<const std::uint8_t> bytes);

// The metadata the object tool prints: target, source, sections, defined and undefined symbols,
// and the model of every defined symbol whose body is a model call.
nlohmann::json object_metadata(const ObjectDescription& object, std::string_view target, std::string_view source);
// The metadata as the object tool prints it; names that are not UTF-8 show U+FFFD.
std::string object_metadata_text(const ObjectDescription& object, std::string_view target, std::string_view source);

}  // namespace vez_sim
