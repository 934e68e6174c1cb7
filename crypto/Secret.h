// One way to wipe memory that held a secret: key texts, a challenge and its key bytes, derived keys.
//
// Rules callers rely on:
//  - WipeSecret overwrites the bytes with zeros in a way the compiler may not optimise away, also
//    right before the memory is freed or goes out of scope.
//  - A null pointer or a count of 0 does nothing.
#pragma once

#include <cstddef>

void WipeSecret(void *pData, size_t nBytes);

// The whole of a fixed-size array.
template <typename T, size_t N> void WipeSecret(T (&aData)[N])
{
    WipeSecret(aData, sizeof aData);
}
