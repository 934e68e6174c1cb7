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

// A zlib stream kept for the whole life of its thread and reset before each block, instead of set
// up and torn down for every message: that costs several times what compressing a console's
// request does (a deflate stream owns a quarter of a megabyte, which the allocator hands back to
// the system and takes again each time). The agent compresses on one thread; a thread of its own
// for each stream keeps two messages on two threads (a console and an agent in the same test)
// apart. The stream is ended when its thread ends.
class CZStream
{
public:
    explicit CZStream(bool bDeflate) : m_bDeflate(bDeflate) {}
    ~CZStream()
    {
        if (m_bStarted && m_bDeflate)
            deflateEnd(&m_stream);
        else if (m_bStarted)
            inflateEnd(&m_stream);
    }
    CZStream(const CZStream &) = delete;
    CZStream &operator=(const CZStream &) = delete;

    // The stream, fresh for a new block (of nLevel, for deflate); null when zlib cannot make one.
    z_stream *Fresh(int nLevel = Z_DEFAULT_COMPRESSION)
    {
        if (m_bStarted && m_bDeflate && nLevel != m_nLevel) {
            deflateEnd(&m_stream);
            m_bStarted = false;
        }
        if (m_bStarted) {
            if ((m_bDeflate ? deflateReset(&m_stream) : inflateReset(&m_stream)) != Z_OK)
                return nullptr;
        } else {
            m_stream = z_stream{};
            m_bStarted = (m_bDeflate ? deflateInit(&m_stream, nLevel) : inflateInit(&m_stream)) == Z_OK;
            m_nLevel = nLevel;
            if (!m_bStarted)
                return nullptr;
        }
        return &m_stream;
    }

private:
    z_stream m_stream{};
    bool m_bDeflate;
    bool m_bStarted = false;
    int m_nLevel = Z_DEFAULT_COMPRESSION;
};

thread_local CZStream t_deflater(true);
thread_local CZStream t_inflater(false);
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

    z_stream *pStream = t_deflater.Fresh(nLevel);
    if (!pStream)
        return 0;
    pStream->next_in = pBuffer;
    pStream->avail_in = nLength;
    pStream->next_out = pWork.get() + ZIP_HEADER_SIZE;
    pStream->avail_out = nLength - ZIP_HEADER_SIZE;
    // One call: a stream that does not fit in the room is not worth keeping.
    if (deflate(pStream, Z_FINISH) != Z_STREAM_END || pStream->avail_in != 0)
        return 0;
    const unsigned nCompressed = static_cast<unsigned>(pStream->total_out);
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

    z_stream *pStream = t_inflater.Fresh();
    if (!pStream)
        return 0;
    pStream->next_in = const_cast<unsigned char *>(block.Current());
    pStream->avail_in = static_cast<uInt>(block.Remaining());
    pStream->next_out = pNew.get();
    pStream->avail_out = nUncompressed;
    if (inflate(pStream, Z_FINISH) != Z_STREAM_END)
        return 0;
    const unsigned nProduced = static_cast<unsigned>(pStream->total_out);
    pOut = pNew.release();
    nOutLength = nProduced;
    return 1;
}

void ZipFreeBuffer(unsigned char *pBuffer)
{
    // Takes back the ownership that ZipInflate handed out.
    ByteBuffer(pBuffer).reset();
}
