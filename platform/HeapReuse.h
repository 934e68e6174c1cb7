// Memory the agent frees stays with the process for the next request instead of going back to the
// system at once. A console downloading a file in chunks of a few MiB has the agent build one reply of
// that size after another; handed back after each, every page of the next would be faulted in anew,
// which costs more than enciphering it.
//
// Rules callers rely on:
//  - After KeepFreedMemory(nBytes), blocks of up to nBytes come from the process heap (not mapped one
//    by one), and up to twice nBytes of free memory at the heap's top is kept rather than returned.
//    Larger blocks still come and go on their own, so a rare large message does not stay allocated.
//  - False when the C library does not take the settings (a sanitizer's allocator, say); nothing
//    changes then.
#pragma once

#include <cstddef>

bool KeepFreedMemory(size_t nBytes);
