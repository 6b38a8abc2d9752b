// make-capture OUTPUT (build time only): writes the simulated card's captured device
// configuration, under a temporary name renamed into place.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/card/capture.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("make-capture: error: bad command line\nusage: make-capture OUTPUT\n", stderr);
    return 2;
  }
  const std::filesystem::path output = argv[1];
  // The temporary name is the output name plus a suffix, so both lie in the same folder and the
  // rename can replace the old file in one step.
  const std::filesystem::path temporary = output.string() + ".tmp";
  const auto bytes = vez_sim::encode_capture(vez_sim::simulated_card_configuration());
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing pushes out the buffered bytes, and the stream stays failed after an earlier error,
    // so this one test also catches a failed open or write.
    if (!out.flush()) {
      std::fprintf(stderr, "make-capture: error: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "make-capture: error: %s: %s\n", output.c_str(), error.message().c_str());
    return 1;
  }
  return 0;
}
