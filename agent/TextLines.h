// Lines of a text file to and from a list of texts, over a descriptor the caller opened. The
// browser's text reads and writes and the scripts' files go through these.
//
// Rules callers rely on:
//  - WriteTextLines writes every line followed by one line feed (an empty list writes nothing) and is
//    true only when every byte was written; otherwise errno says why (a short write is an error, a
//    descriptor that would block is EAGAIN). The caller closes the descriptor and checks that too.
//  - ReadTextLines empties the list, then reads the descriptor to its end in pieces of at most
//    TEXT_PIECE_MAX characters that end after a line feed. A piece whose first byte is a zero byte is
//    dropped; otherwise it counts up to its first zero byte, loses one line feed at its end and becomes
//    one element: an empty line an empty element, a longer line several elements, a last line without
//    a line feed is kept, a carriage return stays part of the line.
//  - Reading is bounded: once the elements would take more than nMaxBytes in a reply's list (each
//    element its length and one byte, an empty one two), or more than nMaxBytes bytes were read
//    (only zero bytes, as in a sparse file, can do that first), reading stops, the list is emptied,
//    bTooLarge is set and the result is false. A read error also gives false, with errno set.
//  - ReadAt reads up to nLength bytes at nOffset, to the end of the file at most: the bytes read, or
//    -1 with errno. WriteAt writes all nLength bytes at nOffset (a gap past the end reads as zero
//    bytes): false with errno. Neither moves the descriptor's offset.
//  - REPLY_LIST_LIMIT is the most a reply's lists may carry while the reply stays within the message
//    limit that consoles and the agent share (room is left for the other fields).
#pragma once

#include "transport/TransportLimits.h"

#include <sys/types.h>

#include <cstddef>

class CTransStringArray;

constexpr size_t TEXT_PIECE_MAX = 4094;
constexpr size_t REPLY_LIST_LIMIT = TRANS_MAX_MESSAGE_SIZE - 64 * 1024;

// The bytes one element takes in a reply's list.
inline size_t ListEntryBytes(size_t nLength)
{
    return nLength == 0 ? 2 : nLength + 1;
}

bool WriteTextLines(int fd, const CTransStringArray &lines);
bool ReadTextLines(int fd, CTransStringArray &lines, size_t nMaxBytes, bool &bTooLarge);
// The same for bytes in memory (a child program's output); false only when the bound was passed.
bool TextToLines(const char *pData, size_t nBytes, CTransStringArray &lines, size_t nMaxBytes);
ssize_t ReadAt(int fd, void *pData, size_t nLength, off_t nOffset);
bool WriteAt(int fd, const void *pData, size_t nLength, off_t nOffset);
