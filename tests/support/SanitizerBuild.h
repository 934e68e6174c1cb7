// Whether this test program is built with AddressSanitizer, whose allocator keeps its own rules
// (freed memory, limits of the address space) in place of the C library's.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define JOM_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JOM_OWN_ALLOCATOR 1
#endif
#endif
