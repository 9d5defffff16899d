/*
 * Asks glibc to return free heap memory to the system; true means asked, not that memory was
 * released.
 */
#include "vexo/sys/heap_pages.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexo::sys {

bool returnFreedHeapPages() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
    return true;
#else
    return false;
#endif
}

}  // namespace vexo::sys
