#include "tovarin/heap.hpp"

#include <malloc.h>

namespace tovarin {

void tune_heap() {
  // A step is writable address space, not memory: only the pages used are ever backed.
  constexpr int step = 64 << 20;
  ::mallopt(M_TOP_PAD, step);
}

void return_free_heap() { ::malloc_trim(0); }

}  // namespace tovarin
