/*
 * Checks the reader on objects that the assembler and the object writer build in memory and that
 * are then altered at a known place or cut short.
 */
#include "sim/sdk/lib/object_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/sdk/lib/assembler.hpp"
#include "sim/sdk/lib/elf_writer.hpp"

namespace vez_sim {
namespace {

using ::testing::HasSubstr;

TEST(ObjectReader, MetadataOfANameThatIsNotUtf8ShowsAReplacementCharacter) {
  auto module = assemble(".globl zzkernel\nzzkernel: .model m\n", "k.S", {});
  ASSERT_TRUE(module);
  auto bytes = write_relocatable(*module);
  ASSERT_TRUE(bytes);
  const std::string name = "zzkernel";
  // Overwriting one character in place keeps the file's length and every offset. 0xFF cannot occur
  // in valid UTF-8.
  auto at = std::search(bytes->begin(), bytes->end(), name.begin(), name.end());
  ASSERT_NE(at, bytes->end());
  *at = 0xFF;
  auto object = read_object(*bytes);
  ASSERT_TRUE(object) << object.error().message;
  // EF BF BD is U+FFFD in UTF-8. The hex escape ends before the z because z is not a hex digit.
  EXPECT_THAT(object_metadata_text(*object, "vez21", "k.S"), HasSubstr("\"\xEF\xBF\xBDzkernel\""));
}

TEST(ObjectReader, RefusesWhatIsNotADeviceObject) {
  auto module = assemble(".word 1", "k.S", {});
  auto bytes = write_relocatable(*module);
  ASSERT_TRUE(bytes);
  auto other_machine = *bytes;
  // Byte 18 is the low byte of e_machine in a little-endian header.
  other_machine[18] = 0x28;
  auto big_endian = *bytes;
  // Byte 5 is EI_DATA, and 2 declares big-endian data.
  big_endian[5] = 2;
  // Forty bytes cover the 16 identification bytes but not the 52-byte ELF32 header, so the hand
  // check passes and libelf refuses the input. The text after "open: " is libelf's own and is not
  // compared.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "ELF object: not a little-endian ELF32 file"},
      {big_endian, "ELF object: not a little-endian ELF32 file"},
      {other_machine, "ELF object: machine 0x28 is not the device's"},
      {std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 40), "ELF object: open: "},
  };
  for (const auto& [input, message] : cases) {
    auto r = read_object(input);
    ASSERT_FALSE(r) << message;
    EXPECT_THAT(r.error().message, HasSubstr(message));
  }
}

}  // namespace
}  // namespace vez_sim
