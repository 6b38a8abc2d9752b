#include "tovarin/heap.hpp"

#include <malloc.h>

namespace tovarin {

void tune_heap() {
  // A step is writable address space, not memory: only the pages used are ever backed. Setting
  // it also holds the size from which a block gets a mapping of its own at its default, 128 KiB,
  // where the heap would otherwise raise it after each such block is freed.
  constexpr int step = 64 << 20;
  ::mallopt(M_TOP_PAD, step);
}

void return_free_heap() { ::malloc_trim(0); }

}  // namespace tovarin
