#include "platform/heap.hpp"

#include <malloc.h>

namespace orvel::platform {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace orvel::platform
