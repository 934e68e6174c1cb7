/*
 * Defines the console protocol's field titles and the binary-field codec that both message classes
 * share. At static initialisation the row table is copied into theTitles, which FieldTitle then
 * searches by a key that packs the data type and the item code. A binary field is written as a
 * count word followed by bytes in order. It is read back in the peer's form: a big-endian count
 * and each group of four bytes reversed. ReadBinaryField checks the count against the bytes
 * actually carried before handing out a buffer. Reply resets the message before adding Status and
 * Error, so nothing from the request goes out with the reply.
 */
#include "transport/ServerTransport.h"

#include "common/Log.h"
#include "transport/Buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct TitleRow {
    unsigned nDataType;
    unsigned nItemCode;
    const char *lpszTitle;
};

// The titles consoles and log readers know the fields by.
constexpr TitleRow aTitles[] = {
    {CUniTrans::DT_STRING, SVR_IC_STRING_ADDRESS, "Address"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_CATEGORY, "Category"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_COMPUTER, "Computer"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_EVENT_LOG, "Event log"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_TEXT, "Text"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_USERNAME, "Username"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_SVRTITLE, "Server title"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_ERROR, "Error"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_DOS_FILE_ERRORS, "DOS file errors"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_DOS_FILE_INPUT, "DOS file input"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_DOS_FILE_OUTPUT, "DOS file output"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_SCRIPT_FILE_ERRORS, "Script file errors"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_SCRIPT_FILE_INPUT, "Script file input"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_SCRIPT_FILE_OUTPUT, "Script file output"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_LOCALTIME, "Local time"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_SYSTEMTIME, "System time"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_TIMEZONE, "Time zone"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_TITLE, "Title"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_AUTHSVR, "Authorization Server"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_SIGNATURE, "Signature"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_ACTION, "Action"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_SOURCE, "Source"},

    {CUniTrans::DT_UINT, SVR_IC_UINT_BINARY_DATA_SIZE, "Binary data size"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_BUFFER_TYPE, "Buffer type"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_CONNECTION, "Connection"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_COUNT1, "Count 1"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_COUNT2, "Count 2"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_COUNT3, "Count 3"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_ENTRIES_READ, "Entries read"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_MESSAGE, "Message"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_MILLITM, "Milliseconds"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_MORE_DATA, "More data"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_NUM_PROCESSORS, "Number of processors"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_PORT, "Port"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_REPLY_SENDER, "Reply to sender"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_RESUME_HANDLE, "Resume handle"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_STATUS, "Status"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_TIME, "Time (seconds)"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_TYPE, "Type"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_TOTAL_ENTRIES, "total entries"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_WINDOW, "Window"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_INSTANCE, "Instance"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_DOMAIN_ID, "Domain ID"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_OFFSET, "Offset"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_LENGTH, "Length"},

    {CUniTrans::DT_BOOL, SVR_IC_BOOL_USE_DOMAIN, "Use Domain"},
    {CUniTrans::DT_BOOL, SVR_IC_BOOL_TO_PROXY, "Connect To Proxy"},

    {CUniTrans::DT_BINARY, SVR_IC_BINARY_DATA, "Binary data"},

    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_COMMENTS, "Comments"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_DOS_ERRORS, "DOS errors"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_DOS_INPUT, "DOS input"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_DOS_OUTPUT, "DOS output"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_DRIVE_NAMES, "Drive names"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_DRIVE_TYPES, "Drive types"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_MEMBERS, "Members"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_NAMES, "Names"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_SCRIPT_ERRORS, "Script errors"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_SCRIPT_INPUT, "Script input"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_SCRIPT_OUTPUT, "Script output"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_SYSTEM_INFO, "System info"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_SEARCH_INFO, "Search info"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_FINGERPRINTS, "Fingerprints"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_SUBJECT_NAMES, "Subject names"},

    {CUniTrans::DT_UINT_ARRAY, SVR_IC_UINT_ARRAY_DRIVE_FREE, "Drive free"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_UINT_ARRAY_DRIVE_SIZE, "Drive size"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_UINT_ARRAY_IDENTIFIERS, "Identifiers"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_UINT_ARRAY_TYPES, "Types"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_UINT_ARRAY_DRIVE_USED, "Drive used"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_BINARY_CHALLENGE, "Challenge"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_BINARY_KEY, "Key"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_BINARY_RESPONSE, "Response"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_BINARY_SECTION, "Section data"},
};

// The row count is stated here so that adding or dropping a row without updating it fails to
// compile; 22 STRING, 23 UINT, 2 BOOL, 1 BINARY, 15 STRING_ARRAY and 9 UINT_ARRAY rows make 72.
constexpr unsigned kTitleRows = 72;
static_assert(sizeof(aTitles) / sizeof(aTitles[0]) == kTitleRows, "one title per field but BOOL 0");

// The data type goes in the high 16 bits. For example, type 2 with code 5 gives 0x00020005, and
// keys stay distinct only while item codes are below 65536.
unsigned TitleKey(unsigned nDataType, unsigned nItemCode)
{
    return (nDataType << 16) | nItemCode;
}

// Reverses the four bytes of a word, so 0x00000005 becomes 0x05000000 and back again.
unsigned ByteSwap(unsigned n)
{
    return (n >> 24) | ((n >> 8) & 0xFF00u) | ((n << 8) & 0xFF0000u) | (n << 24);
}

}  // namespace

const CSvrTransTitles theTitles;

CSvrTransTitles::CSvrTransTitles()
{
    // Each title is copied into a buffer the object owns, and rows fill slots in table order. A
    // later row with a duplicate key is stored but never found, because the lookup returns the
    // first match.
    for (const TitleRow &row : aTitles) {
        const size_t length = std::strlen(row.lpszTitle);
        m_anTitles[m_nTitleMax] = TitleKey(row.nDataType, row.nItemCode);
        m_szTitles[m_nTitleMax] = std::make_unique<char[]>(length + 1);
        std::memcpy(m_szTitles[m_nTitleMax].get(), row.lpszTitle, length + 1);
        ++m_nTitleMax;
    }
}

const char *CSvrTransTitles::GetTitle(unsigned nKey) const
{
    // The lookup is a linear scan of the filled slots only, so a key of zero-initialised unused
    // slots never matches.
    for (unsigned i = 0; i < m_nTitleMax; ++i)
        if (m_anTitles[i] == nKey)
            return m_szTitles[i].get();
    return szUnknownTitle;
}

const char *CSvrTransTitles::GetTitle(unsigned nDataType, unsigned nItemCode) const
{
    return GetTitle(TitleKey(nDataType, nItemCode));
}

void AddBinaryField(CUniTrans &msg, unsigned nCode, const unsigned char *pData, int nBytes)
{
    // A negative size, a zero size or null data all collapse to count 0, which still writes one
    // element, the count word.
    const unsigned count = (nBytes > 0 && pData != nullptr) ? static_cast<unsigned>(nBytes) : 0;
    // Element 0 is the count, then the bytes in their order: as little-endian words that is the
    // bytes themselves, and the item's zero fill completes the last group.
    if (unsigned char *pItem = msg.AddUINTArraySpace(nCode, size_t(count + 3) / 4 + 1)) {
        StoreU32LE(pItem, count);
        if (count > 0)
            std::memcpy(pItem + 4, pData, count);
    }
}

unsigned BinaryFieldCarried(const CUniTrans &msg, unsigned nCode)
{
    const int size = msg.GetUINTArray(nCode).GetSize();
    // Element 0 is the count and every later element carries four bytes, so three elements carry 8
    // bytes. An absent item or a count-only item carries 0.
    return size > 1 ? 4u * static_cast<unsigned>(size - 1) : 0;
}

void CopyBinaryFieldBytes(const CUniTrans &msg, unsigned nCode, size_t nFrom, unsigned char *pDest, size_t nCount)
{
    const CTransUINTArray &values = msg.GetUINTArray(nCode);
    const size_t nCarried = BinaryFieldCarried(msg, nCode);
    // A start at or past the end copies nothing; a start equal to the carried size falls through
    // with an empty range.
    if (nFrom > nCarried)
        return;
    const size_t nEnd = nFrom + std::min(nCount, nCarried - nFrom);
    // Byte i of the data is byte i % 4 of element i / 4 + 1, most significant first.
    for (size_t i = nFrom; i < nEnd;) {
        // For i = 5 this reads element 2 and takes its byte 1, shifted down by 16 bits. The inner
        // loop then finishes that word before the next element is fetched.
        const unsigned word = values.GetAt(static_cast<int>(i / 4 + 1));
        for (size_t nByte = i % 4; nByte < 4 && i < nEnd; ++nByte, ++i)
            pDest[i - nFrom] = static_cast<unsigned char>(word >> (24 - 8 * nByte));
    }
}

namespace
{
// The bytes the field carries in the peer's order, whatever the count word says, in a buffer of 4
// bytes per element of the item (the last 4 zero); an absent field gives a buffer of 0 bytes.
std::unique_ptr<unsigned char[]> BinaryFieldBytes(const CUniTrans &msg, unsigned nCode)
{
    const int size = msg.GetUINTArray(nCode).GetSize();
    // Absent: no data, but a buffer all the same.
    auto pData = std::make_unique<unsigned char[]>(size > 0 ? 4 * static_cast<size_t>(size) : 0);
    CopyBinaryFieldBytes(msg, nCode, 0, pData.get(), BinaryFieldCarried(msg, nCode));
    return pData;
}
}  // namespace

std::unique_ptr<unsigned char[]> ReadBinaryField(const CUniTrans &msg, unsigned nCode,
                                                 unsigned &nCount)
{
    nCount = 0;
    const CTransUINTArray &values = msg.GetUINTArray(nCode);
    // With no elements nCount stays 0 and the caller still gets a 0-byte buffer rather than null.
    if (values.GetSize() >= 1) {
        // The peer writes the count most significant byte first; the analysis read
        // it least significant first. A count past the carried bytes (a negative
        // one among them) is refused rather than trusted.
        const unsigned count = ByteSwap(values.GetAt(0));
        // For example, a count word read as 0xFFFFFFFF swaps to a value larger than any item
        // carries, so the result is null with nCount 0.
        if (count > BinaryFieldCarried(msg, nCode))
            return nullptr;
        nCount = count;
    }
    return BinaryFieldBytes(msg, nCode);
}

CSvrTrans::CSvrTrans() : CUniTrans(0)
{
    // These limits set how many item codes of each type this message accepts; each is the matching
    // *_MAX from the header.
    BOOLMax(SVR_IC_BOOL_MAX);
    StringMax(SVR_IC_STRING_MAX);
    StringArrayMax(SVR_IC_STRING_ARRAY_MAX);
    UINTMax(SVR_IC_UINT_MAX);
    UINTArrayMax(SVR_IC_UINT_ARRAY_MAX);
}

void CSvrTrans::Reply(CUniConn &socket, unsigned bStatus, const CTransString &strError)
{
    // The reset has to come first, or fields of the request just received would be sent back
    // inside the reply.
    Reset();
    AddStatus(bStatus);
    // A holder that never received a text has no data; that is an empty text.
    AddError(strError.Data() != nullptr ? strError.Data() : "");
    Send(socket);
}

void CSvrTrans::ReplyOK(CUniConn &socket)
{
    Reply(socket, 1, CTransString());
}

void CSvrTrans::BinaryData(const unsigned char *pData, unsigned nSize)
{
    // The size is also carried as its own UINT field, and GetBinary's pointer alone gives the
    // receiver no length.
    AddBinaryData(SVR_IC_BINARY_DATA, pData, nSize);
    AddBinaryDataSize(nSize);
}

void CSvrTrans::CommsError(const char *pFormat, ...)
{
    // Formatting and logging may change errno: report the one of the failure.
    const int nError = errno;
    char szMessage[4096];
    va_list args;
    va_start(args, pFormat);
    // A message longer than the buffer is cut at 4095 characters, and the text stays
    // zero-terminated.
    vsnprintf(szMessage, sizeof(szMessage), pFormat, args);
    va_end(args);

    Print("JOM Agent for Windows");
    Print("  %s", szMessage);
    Print("  Error code ...: %u", static_cast<unsigned>(nError));
    // strerror(0) reads "Success", which no failure is.
    Print("  Error text ...: %s", nError != 0 ? std::strerror(nError) : "<none>");
    // An empty line ends the block, separating reports in the log.
    Print("%s", "");
    errno = nError;
}

const char *CSvrTrans::FieldTitle(unsigned nKey)
{
    return theTitles.GetTitle(nKey);
}

const char *CSvrTrans::FieldTitle(unsigned nDataType, unsigned nFieldIndex)
{
    return theTitles.GetTitle(nDataType, nFieldIndex);
}

void CSvrTrans::AddBinary(unsigned nCode, const unsigned char *pData, int nBytes)
{
    AddBinaryField(*this, nCode, pData, nBytes);
}

std::unique_ptr<unsigned char[]> CSvrTrans::ReadBinary(unsigned nCode, int &nDataSize)
{
    unsigned nCount = 0;
    std::unique_ptr<unsigned char[]> pData = ReadBinaryField(*this, nCode, nCount);
    // Handed back as the analysis stored it: the callers reverse it.
    nDataSize = static_cast<int>(ByteSwap(nCount));
    return pData;
}
