#include "platform/HeapReuse.h"
#include "tests/support/SanitizerBuild.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>

TEST(HeapReuse, AFreedBlockStaysForTheNext)
{
#ifdef JOM_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps its own rules";
#else
    ASSERT_TRUE(KeepFreedMemory(16 << 20));
    constexpr size_t kBlock = 8 << 20;
    {
        const std::unique_ptr<char[]> pBlock(new char[kBlock]);
        pBlock[kBlock - 1] = 1;
    }
    // Freed, yet still the process's: free memory inside the heap, not handed back.
    EXPECT_GE(mallinfo2().fordblks, kBlock);
    EXPECT_FALSE(KeepFreedMemory(size_t(1) << 40));
#endif
}
