#include "sim/card/card_state.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "sim/sdk/lib/tools.hpp"

namespace vez_sim {

namespace {
constexpr const char* wedged_text = "wedged";

const char* state_path() {
  const char* path = std::getenv(card_state_variable);
  return path != nullptr && *path != '\0' ? path : nullptr;
}
}  // namespace

bool card_state_wedged() {
  const char* path = state_path();
  if (path == nullptr) return false;
  std::ifstream in(path);
  std::string word;
  return in && (in >> word) && word == wedged_text;
}

void record_wedged_card_state() {
  const char* path = state_path();
  if (path == nullptr) return;
  std::ofstream out(path, std::ios::trunc);
  out << wedged_text << '\n';
}

}  // namespace vez_sim
