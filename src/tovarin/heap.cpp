#include "tovarin/heap.hpp"

#include <malloc.h>

namespace tovarin {

void return_free_heap() { ::malloc_trim(0); }

}  // namespace tovarin
