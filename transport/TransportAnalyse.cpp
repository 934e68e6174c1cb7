// Analysis of a received message: check every item, then store the values.
#include "transport/UniversalTransport.h"

#include "common/Log.h"
#include "transport/Buffer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

namespace
{
const char ANALYSIS_TITLE[] = "Error Pre-analyzing Received Message";
// Longest text of one recorded value.
constexpr size_t VALUE_TEXT_MAX = 4095;

bool ReadItemHeader(CBufReader &body, CUniTrans::ItemHeader &item)
{
    return body.GetU32(item.nItemCode) && body.GetU32(item.eDataType) && body.GetU32(item.nFlags) &&
           body.GetU32(item.nLength);
}

// A number item carries 4 bytes; a shorter one is read as far as it goes, the missing high bytes 0.
uint32_t ReadNumberItem(CBufReader &data)
{
    unsigned char bytes[4] = {0, 0, 0, 0};
    data.GetBytes(bytes, std::min<size_t>(data.Remaining(), sizeof bytes));
    return LoadU32LE(bytes);
}

// Texts stored into the holders must end in a zero byte; one cut off by the end of its item is
// copied out first.
class CItemText
{
public:
    CItemText(std::string_view text, bool bTerminated)
    {
        if (bTerminated) {
            m_szText = text.data();
        } else {
            m_copy.assign(text);
            m_szText = m_copy.c_str();
        }
    }
    const char *Get() const { return m_szText; }

private:
    std::string m_copy;
    const char *m_szText;
};

// The entries of a string list item: each up to its zero byte (an entry starting with FF reads as
// the empty text), up to the zero byte that ends the list or the end of the item, whichever comes
// first. Calls fn(entry) for each and returns the count.
template <typename Fn> int ForEachListEntry(CBufReader data, Fn fn)
{
    int nCount = 0;
    std::string_view entry;
    bool bTerminated = false;
    while (data.GetText(entry, bTerminated) && !entry.empty()) {
        if (static_cast<unsigned char>(entry[0]) == 0xFF)
            fn(CItemText("", true));
        else
            fn(CItemText(entry, bTerminated));
        ++nCount;
    }
    return nCount;
}
} // namespace

uint64_t CUniTrans::CodeLimit(unsigned nType) const
{
    switch (nType) {
    case DT_BOOL: return m_nBOOLMax;
    case DT_STRING: return m_nStringMax;
    case DT_STRING_ARRAY: return m_nStringArrayMax;
    case DT_UINT: return m_nUINTMax;
    case DT_UINT_ARRAY: return m_nUINTArrayMax;
    default: return uint64_t(UINT32_MAX) + 1;  // DT_BINARY and DT_NONE: no code is at or above it
    }
}

void CUniTrans::PrepareTables()
{
    m_pBOOLArray.assign(m_nBOOLMax, 0);
    m_pUINTArray.assign(m_nUINTMax, 0);
    m_aStringArray.SetSize(int(m_nStringMax));
    m_aStringArray.Clean();
    if (m_nUINTArrayMax) {
        m_paUINTArray = std::make_unique<CTransUINTArray[]>(m_nUINTArrayMax);
        m_nUINTArrayLists = m_nUINTArrayMax;
    }
    if (m_nStringArrayMax) {
        // The lists are made once and reused; only their counts go back to 0.
        if (m_nStringArrayLists != m_nStringArrayMax) {
            m_paStringArray = std::make_unique<CTransStringArray[]>(m_nStringArrayMax);
            m_nStringArrayLists = m_nStringArrayMax;
        }
        for (unsigned i = 0; i < m_nStringArrayLists; ++i)
            m_paStringArray[i].SetSize(0);
        m_pStringArrayBase.assign(m_nStringArrayMax, 0);
    }
    m_pBinaryData = nullptr;
}

unsigned CUniTrans::Analyse(unsigned bDump, const CUniConn *pConn)
{
    if (bDump)
        ClearValues();
    PrepareTables();
    const BufferHeader header = Header();
    m_nOpCode = header.nOpCode;

    COwnStringArray problems;
    bool bFailed = false;
    if (m_nUsed < header.nSize) {
        problems.AddStg("Invalid msg size ....: %d, received %d", int(header.nSize), int(m_nSizeRecv));
        bFailed = true;
    }
    if (header.nCompress & FLAGS_MUST_BE_ZERO) {
        problems.AddStg("Invalid compression .: %d", int(header.nCompress));
        bFailed = true;
    }
    if (header.nEncrypt > TRANS_ENC_MSK) {
        problems.AddStg("Invalid encryption ..: %d", int(header.nEncrypt));
        bFailed = true;
    }
    m_bCmpMsg = (header.nCompress & FLAG_CMP_MSG) ? 1 : 0;
    m_bCmpUse = (header.nCompress & FLAG_CMP_USE) ? 1 : 0;
    m_bWCS = (header.nCompress & FLAG_WCS) ? 1 : 0;

    // Pass 0 checks every item, pass 1 stores: a message yields all its values or none.
    unsigned nFieldsRead = 0;
    for (int nPass = 0; nPass < 2 && !bFailed; ++nPass)
        bFailed = !WalkItems(nPass, bDump, problems, nFieldsRead);
    if (bFailed) {
        ReportAnalysisFailure(problems, nFieldsRead, pConn);
        return 0;
    }
    return 1;
}

unsigned CUniTrans::WalkItems(int nPass, unsigned bDump, COwnStringArray &problems, unsigned &nFieldsRead)
{
    // Items are read only from the bytes that really arrived.
    const size_t nReceived = std::min(m_nUsed, size_t(m_nSizeRecv));
    CBufReader body(m_pBuffer, nReceived);
    body.Skip(HEADER_SIZE);
    uint64_t nOffset = HEADER_SIZE;  // 64 bits: a huge item length cannot wrap it backwards
    bool bOk = true;
    while (bOk && nOffset < m_nUsed) {
        ++nFieldsRead;
        ItemHeader item{};
        if (!ReadItemHeader(body, item)) {
            // The end of the message cuts the item header off: it ends beyond what arrived.
            nOffset += ITEM_HEADER_SIZE;
            problems.AddStg("Buffer offset .......: %" PRIu64, nOffset);
            problems.AddStg("Invalid offset, max .: %u", m_nSizeRecv);
            bOk = false;
            break;
        }
        if (item.eDataType > DT_NONE) {
            problems.AddStg("Buffer offset .......: %" PRIu64, nOffset);
            problems.AddStg("Invalid field type ..: %u", item.eDataType);
            bOk = false;
        } else if (item.nItemCode >= CodeLimit(item.eDataType)) {
            bOk = false;
        }
        const uint64_t nDataOffset = nOffset + ITEM_HEADER_SIZE;
        nOffset = nDataOffset + item.nLength;
        CBufReader data;
        if (!body.Take(item.nLength, data)) {
            problems.AddStg("Buffer offset .......: %" PRIu64, nOffset);
            problems.AddStg("Invalid offset, max .: %u", m_nSizeRecv);
            bOk = false;
        }
        if (bOk && nPass == 1)
            StoreItem(item, data, size_t(nDataOffset), bDump);
    }
    if (nOffset != m_nUsed) {
        problems.AddStg("Buffer offset .......: %" PRIu64, nOffset);
        problems.AddStg("Invalid offset, end .: %u", m_nSizeRecv);
        bOk = false;
    }
    return bOk ? 1 : 0;
}

void CUniTrans::StoreItem(const ItemHeader &item, CBufReader &data, size_t nDataOffset, unsigned bDump)
{
    const unsigned nCode = item.nItemCode;
    switch (item.eDataType) {
    case DT_BOOL:
    case DT_UINT: {
        const uint32_t nValue = ReadNumberItem(data);
        (item.eDataType == DT_BOOL ? m_pBOOLArray : m_pUINTArray)[nCode] = nValue;
        if (bDump)
            AddValue(item.eDataType, nCode, "%d", int(nValue));
        break;
    }
    case DT_STRING: {
        std::string_view text;
        bool bTerminated = true;
        data.GetText(text, bTerminated);  // an item without data holds the empty text
        const CItemText value(text, bTerminated);
        m_aStringArray.SetAt(int(nCode), value.Get());
        if (bDump)
            AddValue(item.eDataType, nCode, "%s", value.Get());
        break;
    }
    case DT_STRING_ARRAY: {
        CTransStringArray &list = m_paStringArray[nCode];
        const int nCount = ForEachListEntry(data, [](const CItemText &) {});
        list.SetSize(nCount);
        int i = 0;
        ForEachListEntry(data, [&](const CItemText &entry) { list.SetAt(i++, entry.Get()); });
        list.SetSize(nCount);
        m_pStringArrayBase[nCode] = unsigned(nDataOffset);
        if (bDump)
            AddValue(item.eDataType, nCode, "%u entries", unsigned(nCount));
        break;
    }
    case DT_UINT_ARRAY: {
        CTransUINTArray &list = m_paUINTArray[nCode];
        const size_t nCount = item.nLength / 4;  // a remainder of 1 to 3 bytes is ignored
        // The item's data was taken whole from the message (Take), so every word is there.
        list.SetWords(data.Current(), int(nCount));
        if (bDump)
            AddValue(item.eDataType, nCode, "%d entries", int(nCount));
        break;
    }
    case DT_BINARY:
        m_pBinaryData = m_pBuffer + nDataOffset;
        if (bDump)
            AddValue(item.eDataType, nCode, "%d bytes", int(item.nLength));
        break;
    default:  // DT_NONE: padding
        break;
    }
}

void CUniTrans::ReportAnalysisFailure(const COwnStringArray &problems, unsigned nFieldsRead, const CUniConn *pConn)
{
    const BufferHeader header = Header();
    COwnStringArray lines;
    lines.Copy(problems);
    // The address is only a tag to tell messages apart in the log: its low 32 bits suffice.
    lines.AddStg("Buffer address ..: %08X", unsigned(reinterpret_cast<uintptr_t>(m_pBuffer)));
    lines.AddStg("Buffer used .....: %u", unsigned(m_nUsed));
    lines.AddStg("Fields read .....: %u", nFieldsRead);
    if (pConn)
        lines.AddStg("Socket ..........: %u", unsigned(pConn->Socket()));
    lines.AddStg("Header size .....: %u", header.nSize);
    lines.AddStg("Header encrypt ..: %u", header.nEncrypt);
    lines.AddStg("Header compress .: %u", header.nCompress);
    lines.AddStg("Header op code ..: %u", header.nOpCode);

    Trace(4, "%s", ANALYSIS_TITLE);
    for (int i = 0; i < lines.GetSize(); ++i)
        Trace(4, "  %s", lines.GetAt(i).Data());
    Trace(4, "%s", "");
    Print("%s", ANALYSIS_TITLE);
    if (pConn)
        Print("  Closing connection %u", unsigned(pConn->Socket()));
    else
        Print("  Closing connection");
    Print("%s", "");
}

void CUniTrans::AddValue(unsigned nType, unsigned nCode, const char *pFormat, ...)
{
    if (m_nValueMax >= VALUE_RECORD_MAX)
        return;  // the record keeps the first 256 values
    char szText[VALUE_TEXT_MAX + 1];
    va_list args;
    va_start(args, pFormat);
    vsnprintf(szText, sizeof szText, pFormat, args);
    va_end(args);
    m_anValues[m_nValueMax] = nType << 16 | nCode;
    m_szValues[m_nValueMax] = szText;
    ++m_nValueMax;
}

void CUniTrans::ClearValues()
{
    for (unsigned i = 0; i < m_nValueMax; ++i) {
        m_anValues[i] = 0;
        m_szValues[i].clear();
    }
    m_nValueMax = 0;
}

void CUniTrans::AnalyseFields(CTransStringArray &lines)
{
    Analyse(1, nullptr);
    lines.SetSize(100);
    size_t nTitleMax = 0;
    size_t nValueMax = 0;
    for (unsigned i = 0; i < m_nValueMax; ++i) {
        const char *szTitle = FieldTitle(m_anValues[i]);
        nTitleMax = std::max(nTitleMax, szTitle ? std::strlen(szTitle) : 0);
        nValueMax = std::max(nValueMax, m_szValues[i].size());
    }
    std::string line;
    line.reserve(nTitleMax + nValueMax + 11);
    for (unsigned i = 0; i < m_nValueMax; ++i) {
        const char *szTitle = FieldTitle(m_anValues[i]);
        if (!szTitle)
            szTitle = "";
        // Title, a blank and dots fill nTitleMax + 4 columns, so the colons line up.
        line.assign(szTitle);
        line += ' ';
        line.append(nTitleMax + 4 - line.size(), '.');
        line += ": ";
        line += m_szValues[i];
        lines.SetAt(int(i), line.c_str());
    }
    lines.SetSize(int(m_nValueMax));
}
