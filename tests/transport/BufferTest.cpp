// The reader and writer through which every wire byte passes never step outside their range.
#include "transport/Buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Four bytes that read back as one little-endian number, then "ab", a zero byte and "cd"; the text
// test starts at offset 4 to read only the last five.
const unsigned char kData[] = {0x78, 0x56, 0x34, 0x12, 'a', 'b', 0, 'c', 'd'};

TEST(BufReader, ReadsLittleEndianAndStopsAtTheEnd)
{
    CBufReader r(kData, sizeof kData);
    uint32_t n = 0;
    ASSERT_TRUE(r.GetU32(n));
    EXPECT_EQ(n, 0x12345678u);
    // Of the nine bytes, four went into the number, so five remain; skipping three leaves two, too
    // few for another four-byte read.
    EXPECT_EQ(r.Remaining(), 5u);
    ASSERT_TRUE(r.Skip(3));
    EXPECT_FALSE(r.GetU32(n)) << "two bytes left";
    // A refused read clears its output to zero rather than leaving the last value.
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(r.Failed());
    // A failed reader stays failed: nothing further is read, even what would fit.
    unsigned char c = 0;
    EXPECT_FALSE(r.GetBytes(&c, 1));
    // Failing also empties the reader: the two unread bytes are no longer counted.
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(BufReader, TakeHandsOverExactlyTheBytesAsked)
{
    CBufReader r(kData, sizeof kData);
    CBufReader sub;
    ASSERT_TRUE(r.Take(4, sub));
    EXPECT_EQ(sub.Remaining(), 4u);
    EXPECT_EQ(r.Remaining(), 5u);
    // Only five bytes remain, so six is refused, and the sub-reader handed in is emptied rather
    // than left holding the earlier four.
    EXPECT_FALSE(r.Take(6, sub));
    EXPECT_EQ(sub.Remaining(), 0u) << "a refused Take gives an empty reader";
}

TEST(BufReader, TextEndsAtItsZeroByteOrAtTheEnd)
{
    CBufReader r(kData + 4, 5);  // "ab\0cd"
    std::string_view text;
    bool bTerminated = false;
    ASSERT_TRUE(r.GetText(text, bTerminated));
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(bTerminated);
    ASSERT_TRUE(r.GetText(text, bTerminated));
    EXPECT_EQ(text, "cd");
    EXPECT_FALSE(bTerminated) << "cut off by the end, not by a zero byte";
    EXPECT_FALSE(r.GetText(text, bTerminated));
}

TEST(BufReader, HugeCountsDoNotWrap)
{
    CBufReader r(kData, sizeof kData);
    ASSERT_TRUE(r.Skip(1));
    // Eight bytes remain after the first skip; SIZE_MAX must be refused, not added to the position
    // where it would wrap round to a small value.
    EXPECT_FALSE(r.Skip(SIZE_MAX));
    CBufReader sub;
    CBufReader r2(kData, sizeof kData);
    r2.Skip(1);
    EXPECT_FALSE(r2.Take(SIZE_MAX, sub));
}

TEST(BufWriter, WritesWithinItsRoomOnly)
{
    unsigned char out[10] = {};
    // Eight bytes of room in a ten-byte array, writing from offset 2: the first two bytes stay
    // zero and six bytes of room are left.
    CBufWriter w(out, 8, 2);
    EXPECT_TRUE(w.PutU32(0x01020304));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 6), std::string("\0\0\4\3\2\1", 6));
    // After the number the position is 6 of 8, so "abc" needs one byte more than is left and is
    // refused whole.
    EXPECT_FALSE(w.PutBytes("abc", 3)) << "two bytes of room left";
    EXPECT_EQ(out[6], 0) << "nothing of a refused write lands";
    EXPECT_FALSE(w.PutZeros(1)) << "failure is sticky";
    EXPECT_TRUE(CBufWriter(out, 8, 9).Failed()) << "a start beyond the room";
}
} // namespace
