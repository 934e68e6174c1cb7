// The '*Zip' compressed block: how a message body that is worth compressing travels.
//
// Layout (numbers unsigned 32-bit little-endian):
//   0  uncompressed length
//   4  the magic "*Zip"
//   8  checksum: 1957 plus the sum of every byte from offset 12 on (wrapping)
//   12 zlib stream (zlib header, deflate data, Adler-32 trailer) of the uncompressed bytes
// Consoles and the Authorization Server make and check the same block. A block may be followed by
// zero fill; the checksum covers the fill (zeros add nothing) and the stream ends before it.
//
// Rules callers rely on: the functions log nothing and report by their result alone; a buffer from
// ZipInflate is released with ZipFreeBuffer and nothing else; ZipInflate never allocates more than
// the bound it is given, whatever length the block announces.
#pragma once

#include "transport/TransportLimits.h"

// Sum of the bytes plus the seed, modulo 2^32.
unsigned CRC_CalculateBlock(const void *pData, unsigned nCount, unsigned nSeed);

// Replaces the nLength bytes at pBuffer by their block when the block is strictly shorter, and sets
// nLength to the block's length; 1 then. Bodies under 256 bytes are never compressed. 0 leaves buffer
// and length unchanged. nLevel is the zlib compression level (-1: zlib's default).
unsigned ZipDeflateIntoSameBuffer(unsigned char *pBuffer, unsigned &nLength, int nLevel);

// 1 when the bytes are a block with the magic and a matching checksum.
unsigned ZipIsCompressed(const unsigned char *pBuffer, unsigned nLength);

// Expands a block into a new buffer of its announced uncompressed length; 1 with pOut and nOutLength
// set, else 0 with pOut null and nOutLength 0. A block that announces more than nMaxLength bytes is
// refused before anything is allocated (peers never send more than a message may hold).
unsigned ZipInflate(const unsigned char *pBuffer, const unsigned &nLength, unsigned char *&pOut,
                    unsigned &nOutLength, size_t nMaxLength = TRANS_MAX_MESSAGE_SIZE);

// Releases a buffer from ZipInflate; null is allowed.
void ZipFreeBuffer(unsigned char *pBuffer);
