#include "common/TransString.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

static_assert(sizeof(unsigned) == 4, "CTransUINTArray holds unsigned 32-bit numbers");

const CTransString g_strEmpty;

// ---------------------------------------------------------------------------------------------
// CTransString

CTransString::CTransString(const CTransString &other) : CTransString()
{
    Copy(other);
}

void CTransString::Copy(const char *szText)
{
    if (szText == nullptr) {
        Empty();
        return;
    }
    const size_t nLength = strlen(szText);
    if (nLength >= static_cast<size_t>(INT_MAX)) {
        // The length is kept in a signed 32-bit field; such a text cannot be held.
        Empty();
        return;
    }
    const int nNeeded = static_cast<int>(nLength) + 1;
    if (nNeeded > m_nAlloc) {
        // The new storage is filled before the old one is freed: the text may lie inside it.
        auto pData = std::make_unique<char[]>(nNeeded);
        memcpy(pData.get(), szText, nNeeded);
        m_pData = std::move(pData);
        m_nAlloc = nNeeded;
    } else {
        // The text may be this holder's own, or a tail of it.
        memmove(m_pData.get(), szText, nNeeded);
    }
    m_nSize = nNeeded - 1;
}

void CTransString::Copy(const CTransString &other)
{
    Copy(other.Data());
}

CTransString &CTransString::operator=(const char *szText)
{
    Copy(szText);
    return *this;
}

CTransString &CTransString::operator=(const CTransString &other)
{
    Copy(other.Data());
    return *this;
}

void CTransString::Empty()
{
    m_nSize = 0;
    if (m_pData)
        m_pData[0] = '\0';
}

// ---------------------------------------------------------------------------------------------
// CTransStringArray

std::unique_ptr<CTransString[]> CTransStringArray::Grown(int n) const
{
    auto pStrings = std::make_unique<CTransString[]>(n);
    // Each copy gets storage of its own text's size; an element without data stays without.
    for (int i = 0; i < m_nAlloc; i++)
        pStrings[i] = m_pStrings[i];
    return pStrings;
}

void CTransStringArray::Realloc(int n)
{
    if (m_nAlloc >= n)
        return;
    m_pStrings = Grown(n);
    m_nAlloc = n;
}

void CTransStringArray::SetSize(int n)
{
    Realloc(n);
    m_nSize = n;
}

void CTransStringArray::SetAt(int i, const char *szText)
{
    if (i < 0)
        return;
    if (i >= m_nAlloc) {
        const long long nDoubled = 2LL * m_nAlloc;
        const int n = nDoubled > i + 1LL && nDoubled <= INT_MAX ? static_cast<int>(nDoubled) : i + 1;
        // The text may lie in the old storage, so it is copied before that storage goes.
        auto pStrings = Grown(n);
        pStrings[i] = szText;
        m_pStrings = std::move(pStrings);
        m_nAlloc = n;
    } else {
        m_pStrings[i] = szText;
    }
    if (i >= m_nSize)
        m_nSize = i + 1;
}

const CTransString &CTransStringArray::GetAt(int i) const
{
    if (i < 0 || i >= m_nSize)
        return g_strEmpty;
    return m_pStrings[i];
}

void CTransStringArray::Clean()
{
    for (int i = 0; i < m_nAlloc; i++)
        m_pStrings[i].Empty();
}

void CTransStringArray::Reset()
{
    m_pStrings.reset();
    m_nSize = 0;
    m_nAlloc = 0;
}

// ---------------------------------------------------------------------------------------------
// CTransUINTArray

void CTransUINTArray::SetSize(int n)
{
    if (m_nAlloc < n) {
        auto pUINTs = std::make_unique<unsigned[]>(n);  // value-initialised: new elements are 0
        if (m_nAlloc > 0)
            memcpy(pUINTs.get(), m_pUINTs.get(), sizeof(unsigned) * m_nAlloc);
        m_pUINTs = std::move(pUINTs);
        m_nAlloc = n;
    }
    m_nSize = n;
}

void CTransUINTArray::SetWords(const unsigned char *pWords, int n)
{
    if (n <= 0) {
        SetSize(n);
        return;
    }
    if (m_nAlloc < n) {
        // Every element is written below: no zeros first, and nothing of the old storage to keep
        // but what lies past the new count, which there is none of.
        m_pUINTs.reset(new unsigned[n]);
        m_nAlloc = n;
    }
    m_nSize = n;
    for (int i = 0; i < n; ++i) {
        const unsigned char *p = pWords + 4 * size_t(i);
        m_pUINTs[i] = unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
    }
}

void CTransUINTArray::Clean(unsigned v)
{
    for (int i = 0; i < m_nAlloc; i++)
        m_pUINTs[i] = v;
}

// ---------------------------------------------------------------------------------------------
// COwnStringArray

void COwnStringArray::AddStg(const char *pFormat, ...)
{
    char szText[4096];
    va_list args;
    va_start(args, pFormat);
    vsnprintf(szText, sizeof szText, pFormat, args);
    va_end(args);
    SetAt(GetSize(), szText);
}

void COwnStringArray::Copy(const COwnStringArray &other)
{
    const int nCount = other.GetSize();
    for (int i = 0; i < nCount; i++)
        SetAt(i, other.GetAt(i).Data());
}
