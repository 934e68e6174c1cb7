// Building a message and reading the values of its last analysis.
#include "transport/UniversalTransport.h"

#include "transport/Buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace
{
// Adds keep room for the padding item that Send appends at levels 2 and 3 (item header and up to 8
// bytes), so that no message the agent sends passes the size its peers accept.
constexpr size_t ADD_LIMIT = TRANS_MAX_MESSAGE_SIZE - CUniTrans::ITEM_HEADER_SIZE - 8;

// Counts the zero bytes that pad n to a multiple of 4: n = 5 gives (4 - 1) % 4 = 3, and n = 8
// gives (4 - 0) % 4 = 0, because the outer modulo turns a full 4 into 0.
size_t FillTo4(size_t n)
{
    return (4 - n % 4) % 4;
}
} // namespace

// Starts on the inline buffer of INITIAL_SIZE bytes; Initialise then writes the 16-byte header and
// sets m_nUsed to HEADER_SIZE.
CUniTrans::CUniTrans(unsigned nOpCode) : m_pBuffer(m_szBuffer), m_nAllocated(INITIAL_SIZE), m_nUsed(0)
{
    Initialise(nOpCode);
}

CUniTrans::~CUniTrans() = default;

// Releases any heap block, so a pointer into it (m_pBinaryData) must be dropped before this runs,
// as Initialise does.
void CUniTrans::UseInlineBuffer()
{
    m_pHeapBuffer.reset();
    m_pBuffer = m_szBuffer;
    m_nAllocated = INITIAL_SIZE;
}

// Reads one little-endian header word through a reader limited to the 16 header bytes; nOffset is
// one of the HDR_ offsets.
uint32_t CUniTrans::HeaderWord(size_t nOffset) const
{
    CBufReader header(m_pBuffer, HEADER_SIZE);
    uint32_t nValue = 0;
    header.Skip(nOffset);
    header.GetU32(nValue);
    return nValue;
}

void CUniTrans::SetHeaderWord(size_t nOffset, uint32_t nValue)
{
    CBufWriter(m_pBuffer, HEADER_SIZE, nOffset).PutU32(nValue);
}

// Reads the four words in their wire order (size, level, flags, op code) from any 16 bytes, not
// only this message's buffer.
CUniTrans::BufferHeader CUniTrans::DecodeHeader(const unsigned char *pBytes)
{
    CBufReader header(pBytes, HEADER_SIZE);
    BufferHeader decoded{};
    header.GetU32(decoded.nSize);
    header.GetU32(decoded.nEncrypt);
    header.GetU32(decoded.nCompress);
    header.GetU32(decoded.nOpCode);
    return decoded;
}

CUniTrans::BufferHeader CUniTrans::Header() const
{
    return DecodeHeader(m_pBuffer);
}

// The level word comes from m_nEncrypt, so a message that is initialised again keeps its level in
// the header; the size word stays 0 until Send fills it.
void CUniTrans::Initialise(unsigned nOpCode)
{
    // Checked before UseInlineBuffer, because only then can it be told whether m_pBinaryData
    // pointed into the block that is about to be released.
    if (m_pHeapBuffer)
        m_pBinaryData = nullptr;  // it pointed into the block released here
    UseInlineBuffer();
    CBufWriter header(m_pBuffer, HEADER_SIZE);
    header.PutU32(0);
    header.PutU32(m_nEncrypt);
    header.PutU32(0);
    header.PutU32(nOpCode);
    m_nUsed = HEADER_SIZE;
    m_bBuildFailed = 0;
}

// Only the size word and the count in use are reset; the old item bytes past HEADER_SIZE stay in
// the buffer and the next Add overwrites them.
void CUniTrans::Reset()
{
    SetHeaderWord(HDR_SIZE, 0);
    m_nUsed = HEADER_SIZE;
    m_bBuildFailed = 0;
}

// A self-clone copies nothing but still runs the analysis. m_pBinaryData is cleared because it
// points into the other message's buffer, and Analyse sets it again for this copy.
unsigned CUniTrans::Clone(const CUniTrans &other)
{
    if (&other != this) {
        m_nSizeSend = other.m_nSizeSend;
        m_nSizeSendCmp = other.m_nSizeSendCmp;
        m_nSizeRecv = other.m_nSizeRecv;
        m_nSizeRecvCmp = other.m_nSizeRecvCmp;
        m_pBinaryData = nullptr;
        // An inline source is copied whole (INITIAL_SIZE bytes) into this object's own inline
        // buffer.
        if (other.m_pBuffer == other.m_szBuffer) {
            UseInlineBuffer();
            std::memcpy(m_szBuffer, other.m_szBuffer, INITIAL_SIZE);
        } else {
            // The copy gets a block as large as the source's, so later Adds have the same room.
            // When it cannot be had, this message becomes an empty, failed message with op code 0
            // and is not analysed.
            std::unique_ptr<unsigned char[]> pCopy(new (std::nothrow) unsigned char[other.m_nAllocated]);
            if (!pCopy) {
                Initialise(0);
                m_bBuildFailed = 1;
                return 0;
            }
            // Only the bytes in use mean anything; the rest of the block is scratch.
            std::memcpy(pCopy.get(), other.m_pBuffer, std::max(other.m_nUsed, HEADER_SIZE));
            m_pHeapBuffer = std::move(pCopy);
            m_pBuffer = m_pHeapBuffer.get();
            m_nAllocated = other.m_nAllocated;
        }
        m_nUsed = other.m_nUsed;
        m_nOpCode = other.m_nOpCode;
        m_nEncrypt = other.m_nEncrypt;
        m_bWCS = other.m_bWCS;
        m_bCmpMsg = other.m_bCmpMsg;
        m_bCmpUse = other.m_bCmpUse;
        m_nBOOLMax = other.m_nBOOLMax;
        m_nStringMax = other.m_nStringMax;
        m_nStringArrayMax = other.m_nStringArrayMax;
        m_nUINTMax = other.m_nUINTMax;
        m_nUINTArrayMax = other.m_nUINTArrayMax;
        m_bBuildFailed = other.m_bBuildFailed;
    }
    return Analyse(0, nullptr);
}

void CUniTrans::OpCode(int nOpCode)
{
    SetHeaderWord(HDR_OPCODE, static_cast<uint32_t>(nOpCode));
}

unsigned CUniTrans::OpCodeFromHeader() const
{
    return HeaderWord(HDR_OPCODE);
}

void CUniTrans::Encrypt(unsigned nLevel)
{
    m_nEncrypt = nLevel;
    SetHeaderWord(HDR_ENCRYPT, nLevel);
}

// The compressed-body mark is cleared together with the wish. For example, a flag word of
// 0x60000000 with CmpUse(1) becomes 0x40000000, and with CmpUse(0) it becomes 0.
void CUniTrans::CmpUse(unsigned bFlag)
{
    m_bCmpUse = bFlag;
    uint32_t nFlags = HeaderWord(HDR_COMPRESS) & ~(FLAG_CMP_USE | FLAG_CMP_MSG);
    if (bFlag)
        nFlags |= FLAG_CMP_USE;
    SetHeaderWord(HDR_COMPRESS, nFlags);
}

void CUniTrans::WCS(unsigned bFlag)
{
    m_bWCS = bFlag;
    uint32_t nFlags = HeaderWord(HDR_COMPRESS) & ~FLAG_WCS;
    if (bFlag)
        nFlags |= FLAG_WCS;
    SetHeaderWord(HDR_COMPRESS, nFlags);
}

// Refuses any size below the bytes in use, and copies only those bytes. When the allocation fails,
// the old buffer and all its pointers stay valid.
unsigned CUniTrans::StretchBuffer(size_t nSize)
{
    if (nSize < m_nUsed)
        return 0;
    std::unique_ptr<unsigned char[]> pNew(new (std::nothrow) unsigned char[nSize]);
    if (!pNew)
        return 0;
    std::memcpy(pNew.get(), m_pBuffer, m_nUsed);
    m_pHeapBuffer = std::move(pNew);  // releases an older heap block, never the inline one
    m_pBuffer = m_pHeapBuffer.get();
    m_nAllocated = nSize;
    m_pBinaryData = nullptr;  // it pointed into the old block
    return 1;
}

// Once an Add has failed, every later Add is a no-op. Example: with m_nUsed 16 and nCount 5, nFill
// is 3 and nData is 8, so the item ends at 16 + 16 + 8 = 40. Its data is zeroed, so the fill bytes
// travel as zeros.
unsigned char *CUniTrans::AddDataBlock(unsigned nCode, unsigned nType, size_t nCount, size_t nLimit)
{
    if (m_bBuildFailed)
        return nullptr;
    const size_t nFill = FillTo4(nCount);
    // nCount is checked alone first so that the sum below cannot wrap.
    if (nCount > nLimit || m_nUsed + ITEM_HEADER_SIZE + nCount + nFill > nLimit) {
        m_bBuildFailed = 1;
        return nullptr;
    }
    const size_t nData = nCount + nFill;
    // Growth keeps at least STRETCH_SIZE spare: with m_nUsed 7990 and 20 data bytes, 8026 passes
    // 8000, so the buffer grows to 7990 + 16 + 8000 = 16006.
    if (m_nUsed + ITEM_HEADER_SIZE + nData > m_nAllocated &&
        !StretchBuffer(m_nUsed + ITEM_HEADER_SIZE + std::max<size_t>(nData, STRETCH_SIZE))) {
        m_bBuildFailed = 1;
        return nullptr;
    }
    CBufWriter item(m_pBuffer, m_nAllocated, m_nUsed);
    item.PutU32(nCode);
    item.PutU32(nType);
    item.PutU32(0);
    item.PutU32(static_cast<uint32_t>(nData));
    unsigned char *pData = m_pBuffer + item.Offset();
    item.PutZeros(nData);
    m_nUsed = item.Offset();
    return pData;
}

void CUniTrans::AddBOOL(unsigned nCode, unsigned nValue)
{
    if (unsigned char *pData = AddDataBlock(nCode, DT_BOOL, 4, ADD_LIMIT))
        StoreU32LE(pData, nValue);
}

void CUniTrans::AddUINT(unsigned nCode, unsigned nValue)
{
    if (unsigned char *pData = AddDataBlock(nCode, DT_UINT, 4, ADD_LIMIT))
        StoreU32LE(pData, nValue);
}

// One extra byte is asked for the terminator; the zeroed data already holds it, so only nLength
// bytes are copied.
void CUniTrans::AddString(unsigned nCode, const char *szText)
{
    if (!szText)
        szText = "";
    const size_t nLength = std::strlen(szText);
    if (unsigned char *pData = AddDataBlock(nCode, DT_STRING, nLength + 1, ADD_LIMIT))
        std::memcpy(pData, szText, nLength);  // the terminating zero is already there
}

// Example: {"ab", ""} needs 1 + 3 + 2 = 6 bytes, "ab", 0, FF, 0, and then the final zero, which
// the zeroed data already supplies. An entry whose Size is 0 or negative is written as empty.
void CUniTrans::AddStringArray(unsigned nCode, const CTransStringArray &list)
{
    // A non-empty entry is its text and a zero byte, an empty one FF 00; one zero byte ends the list.
    size_t nTotal = 1;
    for (int i = 0; i < list.GetSize(); ++i) {
        const int nSize = list.GetAt(i).Size();
        nTotal += nSize < 1 ? 2 : size_t(nSize) + 1;
    }
    unsigned char *pData = AddDataBlock(nCode, DT_STRING_ARRAY, nTotal, ADD_LIMIT);
    if (!pData)
        return;
    CBufWriter data(pData, nTotal);
    for (int i = 0; i < list.GetSize(); ++i) {
        const CTransString &entry = list.GetAt(i);
        if (entry.Size() < 1) {
            data.PutByte(0xFF);
            data.PutByte(0);
        } else {
            data.PutBytes(entry.Data(), size_t(entry.Size()));
            data.PutByte(0);
        }
    }
}

// A negative list size counts as zero, which gives an item with no data.
void CUniTrans::AddUINTArray(unsigned nCode, const CTransUINTArray &list)
{
    const size_t nCount = list.GetSize() > 0 ? size_t(list.GetSize()) : 0;
    unsigned char *pData = AddDataBlock(nCode, DT_UINT_ARRAY, 4 * nCount, ADD_LIMIT);
    if (!pData)
        return;
    CBufWriter data(pData, 4 * nCount);
    for (size_t i = 0; i < nCount; ++i)
        data.PutU32(list.GetAt(int(i)));
}

// Example: one element more than ADD_LIMIT / 4 is refused here, before 4 * nElements is formed.
unsigned char *CUniTrans::AddUINTArraySpace(unsigned nCode, size_t nElements)
{
    // nElements is checked alone first so that the product cannot wrap.
    if (nElements > ADD_LIMIT / 4) {
        m_bBuildFailed = 1;
        return nullptr;
    }
    return AddDataBlock(nCode, DT_UINT_ARRAY, 4 * nElements, ADD_LIMIT);
}

// A null pData adds an empty binary item whatever nCount says.
void CUniTrans::AddBinaryData(unsigned nCode, const unsigned char *pData, unsigned nCount)
{
    unsigned char *pItem = AddDataBlock(nCode, DT_BINARY, pData ? nCount : 0, ADD_LIMIT);
    if (pItem && pData)
        std::memcpy(pItem, pData, nCount);
}

// The tables come from the last Analyse; a code beyond them reads 0.
unsigned CUniTrans::GetBOOL(unsigned nCode) const
{
    return nCode < m_pBOOLArray.size() ? m_pBOOLArray[nCode] : 0;
}

unsigned CUniTrans::GetUINT(unsigned nCode) const
{
    return nCode < m_pUINTArray.size() ? m_pUINTArray[nCode] : 0;
}

// The bound is m_nStringMax rather than the array's size; the INT_MAX test keeps the cast to int
// for GetAt non-negative. A null text reads as the empty text.
const char *CUniTrans::GetString(unsigned nCode) const
{
    if (nCode >= m_nStringMax || nCode > unsigned(INT_MAX))
        return "";
    const char *szText = m_aStringArray.GetAt(int(nCode)).Data();
    return szText ? szText : "";
}

// The static empty list lives for the whole program, so the reference returned stays valid.
const CTransStringArray &CUniTrans::GetStringArray(unsigned nCode) const
{
    static const CTransStringArray emptyList;
    return nCode < m_nStringArrayLists ? m_paStringArray[nCode] : emptyList;
}

const CTransUINTArray &CUniTrans::GetUINTArray(unsigned nCode) const
{
    static const CTransUINTArray emptyList;
    return nCode < m_nUINTArrayLists ? m_paUINTArray[nCode] : emptyList;
}

// The code is ignored: the result is whatever the last analysis stored for a DT_BINARY item, or
// null once the buffer has been replaced.
const unsigned char *CUniTrans::GetBinary(unsigned) const
{
    return m_pBinaryData;
}

// Codes outside the table read 0.
unsigned CUniTrans::GetStringArrayBase(unsigned nCode) const
{
    return nCode < m_pStringArrayBase.size() ? m_pStringArrayBase[nCode] : 0;
}
