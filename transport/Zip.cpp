#include "transport/Zip.h"

#include "transport/Buffer.h"

#include <memory>
#include <new>
#include <zlib.h>

namespace
{
// Shared with consoles and the Authorization Server: block header size, magic and checksum seed.
constexpr unsigned ZIP_HEADER_SIZE = 12;
constexpr unsigned char ZIP_MAGIC[4] = {'*', 'Z', 'i', 'p'};
constexpr unsigned ZIP_CHECKSUM_SEED = 1957;
// Bodies shorter than this never pay for the block header and the zlib overhead.
constexpr unsigned ZIP_MIN_INPUT = 256;

using ByteBuffer = std::unique_ptr<unsigned char[]>;

ByteBuffer NewBytes(size_t n)
{
    return ByteBuffer(new (std::nothrow) unsigned char[n > 0 ? n : 1]);
}

// A zlib stream that is ended on every path. End() gives zlib's result for callers that must see
// it; the destructor ends a stream nobody ended.
class CZStream
{
public:
    explicit CZStream(bool bDeflate) : m_bDeflate(bDeflate) {}
    ~CZStream() { End(); }
    CZStream(const CZStream &) = delete;
    CZStream &operator=(const CZStream &) = delete;

    bool Init(int nLevel)
    {
        m_bStarted = (m_bDeflate ? deflateInit(&m_stream, nLevel) : inflateInit(&m_stream)) == Z_OK;
        return m_bStarted;
    }
    int End()
    {
        if (!m_bStarted)
            return Z_OK;
        m_bStarted = false;
        return m_bDeflate ? deflateEnd(&m_stream) : inflateEnd(&m_stream);
    }
    z_stream *operator->() { return &m_stream; }
    z_stream *Get() { return &m_stream; }

private:
    z_stream m_stream{};
    bool m_bDeflate;
    bool m_bStarted = false;
};
} // namespace

unsigned CRC_CalculateBlock(const void *pData, unsigned nCount, unsigned nSeed)
{
    const auto *p = static_cast<const unsigned char *>(pData);
    unsigned nSum = nSeed;
    for (unsigned i = 0; i < nCount; ++i)
        nSum += p[i];
    return nSum;
}

unsigned ZipDeflateIntoSameBuffer(unsigned char *pBuffer, unsigned &nLength, int nLevel)
{
    if (!pBuffer || nLength < ZIP_MIN_INPUT)
        return 0;
    ByteBuffer pWork = NewBytes(nLength);
    if (!pWork)
        return 0;

    CZStream stream(true);
    if (!stream.Init(nLevel))
        return 0;
    stream->next_in = pBuffer;
    stream->avail_in = nLength;
    stream->next_out = pWork.get() + ZIP_HEADER_SIZE;
    stream->avail_out = nLength - ZIP_HEADER_SIZE;
    // One call: a stream that does not fit in the room is not worth keeping.
    if (deflate(stream.Get(), Z_FINISH) != Z_STREAM_END || stream->avail_in != 0)
        return 0;
    const unsigned nCompressed = static_cast<unsigned>(stream->total_out);
    if (stream.End() != Z_OK)
        return 0;
    if (nCompressed + ZIP_HEADER_SIZE >= nLength)
        return 0;

    CBufWriter header(pWork.get(), ZIP_HEADER_SIZE);
    header.PutU32(nLength);
    header.PutBytes(ZIP_MAGIC, sizeof ZIP_MAGIC);
    header.PutU32(CRC_CalculateBlock(pWork.get() + ZIP_HEADER_SIZE, nCompressed, ZIP_CHECKSUM_SEED));
    nLength = nCompressed + ZIP_HEADER_SIZE;
    std::memcpy(pBuffer, pWork.get(), nLength);
    return 1;
}

unsigned ZipIsCompressed(const unsigned char *pBuffer, unsigned nLength)
{
    CBufReader block(pBuffer, nLength);
    uint32_t nUncompressed = 0;
    unsigned char magic[sizeof ZIP_MAGIC];
    uint32_t nChecksum = 0;
    if (!block.GetU32(nUncompressed) || !block.GetBytes(magic, sizeof magic) || !block.GetU32(nChecksum))
        return 0;
    if (std::memcmp(magic, ZIP_MAGIC, sizeof magic) != 0)
        return 0;
    const unsigned nData = static_cast<unsigned>(block.Remaining());
    return nChecksum == CRC_CalculateBlock(block.Current(), nData, ZIP_CHECKSUM_SEED) ? 1 : 0;
}

unsigned ZipInflate(const unsigned char *pBuffer, const unsigned &nLength, unsigned char *&pOut,
                    unsigned &nOutLength, size_t nMaxLength)
{
    pOut = nullptr;
    nOutLength = 0;
    if (!ZipIsCompressed(pBuffer, nLength))
        return 0;
    CBufReader block(pBuffer, nLength);
    uint32_t nUncompressed = 0;
    block.GetU32(nUncompressed);
    block.Skip(ZIP_HEADER_SIZE - 4);
    if (nUncompressed > nMaxLength)
        return 0;
    ByteBuffer pNew = NewBytes(nUncompressed);
    if (!pNew)
        return 0;

    CZStream stream(false);
    if (!stream.Init(0))
        return 0;
    stream->next_in = const_cast<unsigned char *>(block.Current());
    stream->avail_in = static_cast<uInt>(block.Remaining());
    stream->next_out = pNew.get();
    stream->avail_out = nUncompressed;
    if (inflate(stream.Get(), Z_FINISH) != Z_STREAM_END)
        return 0;
    const unsigned nProduced = static_cast<unsigned>(stream->total_out);
    if (stream.End() != Z_OK)
        return 0;
    pOut = pNew.release();
    nOutLength = nProduced;
    return 1;
}

void ZipFreeBuffer(unsigned char *pBuffer)
{
    // Takes back the ownership that ZipInflate handed out.
    ByteBuffer(pBuffer).reset();
}
