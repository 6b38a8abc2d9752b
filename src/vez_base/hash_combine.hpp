// Field-by-field hashing for the value types that key memo tables.
#pragma once

#include <cstddef>
#include <functional>

namespace vez_base {

// Mixes one more field's hash into a running seed (the boost recipe, widened to 64 bits).
template <class T>
void hash_combine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace vez_base
