/*
 * Raises the mmap and trim thresholds with mallopt, refusing any size whose double would overflow
 * an int.
 */
#include "platform/HeapReuse.h"

#include <malloc.h>

#include <climits>

bool KeepFreedMemory(size_t nBytes)
{
    if (nBytes > INT_MAX / 2)
        return false;
    return mallopt(M_MMAP_THRESHOLD, int(nBytes)) == 1 && mallopt(M_TRIM_THRESHOLD, int(2 * nBytes)) == 1;
}
