// The SDK folder the build lays out: every tool is there and runs, and bad input gets a clear
// error with a nonzero status.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <nlohmann/json.hpp>

#include "sim/sdk/lib/card_state_file.hpp"
#include "sim/sdk/lib/sdk_test_support.hpp"
#include "sim/sdk/lib/tools.hpp"

namespace vez_sim {
namespace {

using ::testing::HasSubstr;
using namespace vez_sim::testing;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// tool reads it. Existing content is replaced.
void write_text(const std::string& path, std::string_view text) { std::ofstream(path) << text; }
// Binary mode returns the bytes untranslated, which the comparison with random content below
// relies on.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SdkFolder, HoldsEveryToolAndTheBootloader) {
  for (const char* name : {"bin/vezc", "bin/vez-objdump", "bin/vez-reset"}) {
    const auto path = sdk_dir() / name;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
    EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
  }
  auto bytes = read_file((sdk_dir() / "bin/vez/tile_bootloader_cc_vez21.elf").string());
  ASSERT_TRUE(bytes) << bytes.error().message;
  // Fatal, because the header copy below would otherwise read past the end of a short file.
  ASSERT_GE(bytes->size(), sizeof(Elf32_Ehdr));
  Elf32_Ehdr ehdr;
  // Copied instead of cast, since a byte vector promises no alignment for the header type.
  std::memcpy(&ehdr, bytes->data(), sizeof ehdr);
  EXPECT_EQ(ehdr.e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(ehdr.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(ehdr.e_machine, 0xF8);
  ASSERT_EQ(ehdr.e_phnum, 1);
  Elf32_Phdr phdr;
  std::memcpy(&phdr, bytes->data() + ehdr.e_phoff, sizeof phdr);
  EXPECT_EQ(phdr.p_type, PT_LOAD);
  EXPECT_EQ(phdr.p_vaddr, 0x4C000u);
  EXPECT_GT(phdr.p_filesz, 0u);
  EXPECT_LE(phdr.p_filesz, 4096u);
  // Keeps the subspan below in range; a segment reaching past the file must stop the test here.
  ASSERT_LE(phdr.p_offset + phdr.p_filesz, bytes->size());
  // The decoder starts at the segment's first byte, so the model call has to be the very beginning
  // of what gets loaded.
  auto body = decode_model_call(std::span(*bytes).subspan(phdr.p_offset, phdr.p_filesz));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->descriptor, bootloader_descriptor());
}

// Follows one program through the whole chain: compile with defines, extract the object, read it
// back, and print its metadata. The last step must agree with what the reader found.
TEST(SdkFolder, CompilesExtractsAndDescribesAProgram) {
  TemporaryFolder folder;
  // The symbol name, the model name and a parameter all come from -D defines. PASTE needs its
  // second level so that KIND is expanded before ## joins the parts: PASTE(model_, KIND) gives
  // model_x, while pasting directly would give model_KIND.
  write_text(folder.file("k.S"), R"(
#define PASTE_(a, b) a##b
#define PASTE(a, b) PASTE_(a, b)
    .section .text.ENTRY, "ax", @progbits
    .globl ENTRY
    .type ENTRY, @function
ENTRY:
    .model PASTE(model_, KIND), ROWS, base
)");
  // The argument vector as the kernel cache passes it, "-O2" included.
  auto compiled = run({tool("vezc"), "--target", "vez21", "-O2", "-DENTRY=corvane_k", "-DKIND=x", "-DROWS=12",
                       folder.file("k.S"), "-o", folder.file("kernel.gp")});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
  EXPECT_EQ(compiled.out, "");

  auto extracted = run({tool("vez-objdump"), "extract", "vez21", folder.file("kernel.gp")});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  // The tool writes the raw ELF object to standard output, so the captured string is reinterpreted
  // as bytes together with its length; it contains zero bytes.
  auto object = read_object({reinterpret_cast<const std::uint8_t*>(extracted.out.data()), extracted.out.size()});
  ASSERT_TRUE(object) << object.error().message;
  // read_object has already dropped the null symbol, so the count and the index 1 below do not
  // include it.
  ASSERT_EQ(object->symbols.size(), 3u);
  EXPECT_EQ(object->symbols[1].name, "corvane_k");
  auto model = object->model_at(object->symbols[1]);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model, "model_x");
  // ROWS arrives as 12. `base` is defined nowhere in the source, so its slot reads 0 in the
  // unlinked object and its name appears under "undefined" in the metadata.
  EXPECT_EQ(model->parameters, (std::vector<std::uint32_t>{12, 0}));
  // The defines are recorded in command-line order without their -D, and "-O2" is not among them.
  EXPECT_EQ(model->defines, (std::vector<std::string>{"ENTRY=corvane_k", "KIND=x", "ROWS=12"}));

  auto metadata = run({tool("vez-objdump"), "metadata", "vez21", folder.file("kernel.gp")});
  ASSERT_EQ(metadata.exit_code, 0) << metadata.err;
  const auto json = nlohmann::json::parse(metadata.out);
  EXPECT_EQ(json["target"], "vez21");
  EXPECT_EQ(json["defined"][0]["name"], "corvane_k");
  EXPECT_EQ(json["defined"][0]["model"], "model_x");
  EXPECT_EQ(json["undefined"], nlohmann::json::array({"base"}));
}

// Runs the tools on a table of bad inputs and command lines. Status 1 stands for input that could
// not be processed and status 2 for a command line that was refused.
TEST(SdkFolder, ToolsRejectBadInputWithClearErrors) {
  TemporaryFolder folder;
  // The misspelled directive follows a blank line, so the expected ":3" shows that line numbers
  // are still those of the source after preprocessing.
  write_text(folder.file("bad.S"), "  .word 1\n\n  .wrod 2\n");
  // The spaces around the '#' exercise the blank skipping in check_no_includes. The named file is
  // never created, as the directive alone must be refused.
  write_text(folder.file("inc.S"), "  .word 1\n #  include \"other.S\"\n");
  write_text(folder.file("err.S"), "#error \"stop\"\n");
  write_text(folder.file("junk.gp"), "not a program");
  write_text(folder.file("ok.S"), ".word 1\n");
  const auto out = folder.file("out.gp");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string message;
  };
  // The compile cases that name an output share `out`, so the single existence check after the
  // loop covers all of them.
  const std::vector<Case> cases = {
      {{tool("vezc"), "--target", "vez21", folder.file("bad.S"), "-o", out}, 1,
       "vezc: error: " + folder.file("bad.S") + ":3: unknown directive .wrod"},
      {{tool("vezc"), "--target", "vez21", folder.file("inc.S"), "-o", out}, 1,
       "vezc: error: " + folder.file("inc.S") + ":2: includes are not supported"},
      {{tool("vezc"), "--target", "vez21", folder.file("err.S"), "-o", out}, 1,
       "vezc: error: preprocessor failed: cpp exited with status 1"},
      {{tool("vezc"), "--target", "vez21", folder.file("missing.S"), "-o", out}, 1, "No such file or directory"},
      {{tool("vezc"), "--target", "vez20", folder.file("ok.S"), "-o", out}, 2, "vezc: error: unsupported target vez20"},
      {{tool("vezc"), "--target", "vez21", "-Wall", folder.file("ok.S"), "-o", out}, 2,
       "vezc: error: unknown option -Wall"},
      {{tool("vezc"), "--target", "vez21", "-D1X=2", folder.file("ok.S"), "-o", out}, 2, "vezc: error: bad define -D1X=2"},
      {{tool("vezc"), "--target", "vez21", folder.file("ok.S")}, 2, "vezc: error: -o is required"},
      {{tool("vezc"), "--target", "vez21", "-o", out}, 2, "vezc: error: no source file"},
      {{tool("vez-objdump"), "extract", "vez21", folder.file("junk.gp")}, 1,
       "vez-objdump: error: " + folder.file("junk.gp") + ": not a compiled device program: bad magic"},
      {{tool("vez-objdump"), "dump", "vez21", folder.file("junk.gp")}, 2, "vez-objdump: error: bad command line"},
      {{tool("vez-reset")}, 2, "vez-reset: error: bad command line"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    EXPECT_EQ(r.exit_code, c.status) << c.argv[0] << " " << r.err;
    // Only a substring is required, because standard error can also carry the preprocessor's own
    // messages.
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  // Has to come before the successful compilation below, which creates this file.
  EXPECT_FALSE(std::filesystem::exists(out)) << "a failed compilation leaves no output";

  // A program built for another target is refused by the object tool.
  ASSERT_EQ(run({tool("vezc"), "--target", "vez21", folder.file("ok.S"), "-o", out}).exit_code, 0);
  auto other = run({tool("vez-objdump"), "metadata", "vez22", out});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_THAT(other.err, HasSubstr("built for vez21, not vez22"));
}

// Goes through the kinds of path the variable can name and checks both the exit status and what is
// left on disk. Only a file that starts as the card's own, whole or cut, may disappear.
TEST(SdkFolder, ResetRemovesOnlyTheCardStateFile) {
  TemporaryFolder folder;
  const auto state = folder.file("card.state");
  write_text(state, card_state_text("wedged"));
  const std::string variable = card_state_variable;
  EXPECT_EQ(run({tool("vez-reset"), "-m"}, std::vector<std::string>{variable + "=" + state}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(state));
  // Nothing to reset: no variable, an empty one, or a state file that is not there.
  for (const auto& env : {std::vector<std::string>{}, std::vector<std::string>{variable + "="},
                          std::vector<std::string>{variable + "=" + state}})
    EXPECT_EQ(run({tool("vez-reset"), "-m"}, env).exit_code, 0);
  // Never a directory, nor the target of a symbolic link.
  write_text(folder.file("precious"), "keep");
  std::filesystem::create_symlink(folder.file("precious"), folder.file("link"));
  // The empty name yields the folder itself, which is the directory case.
  for (const auto& name : {std::string("link"), std::string("")}) {
    auto r = run({tool("vez-reset"), "-m"}, std::vector<std::string>{variable + "=" + folder.file(name)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("not a regular file"));
  }
  // The link and its target must both survive: removing either would mean that the reset had acted
  // on a path it refused.
  EXPECT_TRUE(std::filesystem::exists(folder.file("precious")));
  EXPECT_TRUE(std::filesystem::is_symlink(folder.file("link")));
  // Nor a file the card did not write, whatever it holds; an empty one is a fresh card, kept.
  std::mt19937 random(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  // The length is 1 to 400 and never 0, because an empty file counts as a fresh card and would
  // exit with 0 instead of 1.
  std::string noise(1 + random() % 400, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The header without its first character: a near match must be refused just like plain noise.
  const std::string unheaded = std::string(card_state_header.substr(1)) + "wedged\n";
  for (const std::string& text : {std::string("wedged\n"), unheaded, noise}) {
    write_text(folder.file("precious"), text);
    auto r = run({tool("vez-reset"), "-m"}, std::vector<std::string>{variable + "=" + folder.file("precious")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("not a simulated card state file"));
    // Refusing is not enough; the content must also be unchanged byte for byte.
    EXPECT_EQ(read_text(folder.file("precious")), text);
  }
  write_text(folder.file("empty"), "");
  const std::vector<std::string> empty{variable + "=" + folder.file("empty")};
  EXPECT_EQ(run({tool("vez-reset"), "-m"}, empty).exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(folder.file("empty")));
  // A state file whose write was cut short inside its header is the card's: removed, so that the
  // reset brings the card back.
  for (std::size_t cut = 1; cut < card_state_header.size(); cut += 1 + random() % 5) {
    // `cut` starts at 1, since 0 would be the empty file that is kept, and stays below the
    // header's length, so the header is never complete. Each round moves on by 1 to 5 characters
    // and writes the file anew, as the previous round removed it.
    write_text(state, std::string(card_state_header.substr(0, cut)));
    EXPECT_EQ(run({tool("vez-reset"), "-m"}, std::vector<std::string>{variable + "=" + state}).exit_code, 0) << cut;
    EXPECT_FALSE(std::filesystem::exists(state)) << cut;
  }
}

}  // namespace
}  // namespace vez_sim
