// Bounds-checked access to wire bytes.
//
// Every byte a peer sends is read through a CBufReader, and every message is built through a
// CBufWriter. Both work over a (pointer, length) pair they do not own. The rules callers rely on:
//  - a read or write that does not fit leaves the bytes untouched, returns false (or 0) and puts the
//    object into a failed state; every later call fails as well, so a caller may check once at the end;
//  - nothing is ever read or written outside the range given at construction;
//  - numbers are unsigned 32-bit little-endian, decoded and encoded byte by byte whatever the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

inline uint32_t LoadU32LE(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreU32LE(unsigned char *p, uint32_t nValue)
{
    p[0] = static_cast<unsigned char>(nValue);
    p[1] = static_cast<unsigned char>(nValue >> 8);
    p[2] = static_cast<unsigned char>(nValue >> 16);
    p[3] = static_cast<unsigned char>(nValue >> 24);
}

class CBufReader
{
public:
    CBufReader() = default;
    CBufReader(const unsigned char *pData, size_t nLength) : m_pData(pData), m_nLength(pData ? nLength : 0) {}

    size_t Remaining() const { return m_bFailed ? 0 : m_nLength - m_nPos; }
    size_t Offset() const { return m_nPos; }
    bool Failed() const { return m_bFailed; }
    // The unread bytes, for a caller that looks at them in place (valid while the data lives).
    const unsigned char *Current() const { return m_pData + m_nPos; }

    bool Skip(size_t n)
    {
        if (n > Remaining())
            return Fail();
        m_nPos += n;
        return true;
    }

    bool GetU32(uint32_t &nValue)
    {
        nValue = 0;
        if (Remaining() < 4)
            return Fail();
        nValue = LoadU32LE(m_pData + m_nPos);
        m_nPos += 4;
        return true;
    }

    bool GetBytes(void *pOut, size_t n)
    {
        if (n > Remaining())
            return Fail();
        if (n)
            std::memcpy(pOut, m_pData + m_nPos, n);
        m_nPos += n;
        return true;
    }

    // Hands the next n bytes over as a reader of their own and moves past them.
    bool Take(size_t n, CBufReader &sub)
    {
        sub = CBufReader();
        if (n > Remaining())
            return Fail();
        sub = CBufReader(m_pData + m_nPos, n);
        m_nPos += n;
        return true;
    }

    // The bytes up to the next zero byte, or up to the end when there is none; the zero byte is
    // consumed but not part of the text. bTerminated tells which of the two ended the text (when it is
    // true, text.data()[text.size()] is that zero byte). False only when no byte is left.
    bool GetText(std::string_view &text, bool &bTerminated)
    {
        text = {};
        bTerminated = false;
        const size_t nLeft = Remaining();
        if (nLeft == 0)
            return Fail();
        const unsigned char *p = m_pData + m_nPos;
        const void *pZero = std::memchr(p, 0, nLeft);
        const size_t nText = pZero ? static_cast<const unsigned char *>(pZero) - p : nLeft;
        text = std::string_view(reinterpret_cast<const char *>(p), nText);
        bTerminated = pZero != nullptr;
        m_nPos += nText + (bTerminated ? 1 : 0);
        return true;
    }

private:
    bool Fail()
    {
        m_bFailed = true;
        return false;
    }

    const unsigned char *m_pData = nullptr;
    size_t m_nLength = 0;
    size_t m_nPos = 0;
    bool m_bFailed = false;
};

class CBufWriter
{
public:
    // Writes into pData[nOffset .. nCapacity).
    CBufWriter(unsigned char *pData, size_t nCapacity, size_t nOffset = 0)
        : m_pData(pData), m_nCapacity(pData ? nCapacity : 0), m_nPos(nOffset), m_bFailed(nOffset > m_nCapacity)
    {
    }

    size_t Offset() const { return m_nPos; }
    size_t Room() const { return m_bFailed ? 0 : m_nCapacity - m_nPos; }
    bool Failed() const { return m_bFailed; }

    bool PutU32(uint32_t nValue)
    {
        if (Room() < 4)
            return Fail();
        StoreU32LE(m_pData + m_nPos, nValue);
        m_nPos += 4;
        return true;
    }

    bool PutBytes(const void *pIn, size_t n)
    {
        if (n > Room())
            return Fail();
        if (n)
            std::memcpy(m_pData + m_nPos, pIn, n);
        m_nPos += n;
        return true;
    }

    bool PutByte(unsigned char c) { return PutBytes(&c, 1); }

    bool PutZeros(size_t n)
    {
        if (n > Room())
            return Fail();
        if (n)
            std::memset(m_pData + m_nPos, 0, n);
        m_nPos += n;
        return true;
    }

private:
    bool Fail()
    {
        m_bFailed = true;
        return false;
    }

    unsigned char *m_pData;
    size_t m_nCapacity;
    size_t m_nPos;
    bool m_bFailed;
};
