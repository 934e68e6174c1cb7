// Holder classes that carry text and numbers through the agent: one owned, growable string
// (CTransString), growable arrays of strings (CTransStringArray) and of unsigned 32-bit numbers
// (CTransUINTArray), and a string array that appends printf-formatted lines (COwnStringArray).
//
// Rules callers rely on:
//  - A holder that was never given a text has no data: Data() is null. Copying a null text, or a
//    holder without data, empties the holder (its storage is kept).
//  - Storage only grows. A string's storage is exactly as large as the longest text it has held
//    (text + NUL), so reusing a holder allocates only when a longer text arrives.
//  - A string may be copied from itself or from a text inside its own storage.
//  - CTransStringArray::SetAt grows the storage to the larger of twice its size and index + 1 and
//    raises the count to index + 1; GetAt outside the count returns the shared empty g_strEmpty.
//  - CTransUINTArray::SetAt raises the count only when it had to grow the storage; elements that
//    SetSize adds start at 0.
//  - The arrays are never copied as a whole (their copy operations are deleted);
//    COwnStringArray::Copy copies element by element.
//  - None of the operations reports a failure. A negative index to SetAt is ignored.
#pragma once

#include <memory>

class CTransString {
public:
    // constexpr so that a global holder (g_strEmpty) is constant-initialised and usable from
    // other globals' constructors whatever the order of initialisation.
    constexpr CTransString() noexcept : m_nAlloc(0), m_nSize(0), m_pData() {}
    CTransString(const CTransString &other);
    ~CTransString() = default;

    void Copy(const char *szText);
    void Copy(const CTransString &other);
    CTransString &operator=(const char *szText);
    CTransString &operator=(const CTransString &other);

    // Length 0; the storage, when there is any, is kept and holds an empty text.
    void Empty();

    int Size() const { return m_nSize; }
    // The text, or null for a holder that never received one.
    const char *Data() const { return m_pData.get(); }
    // Bytes of storage held (0 when none).
    int Alloc() const { return m_nAlloc; }

private:
    int m_nAlloc;                     // bytes of storage held
    int m_nSize;                      // length of the text, without the NUL
    std::unique_ptr<char[]> m_pData;  // null until the first text arrives
};

// The one shared holder without data that CTransStringArray::GetAt returns outside the count.
extern const CTransString g_strEmpty;

class CTransStringArray {
public:
    constexpr CTransStringArray() noexcept : m_nSize(0), m_nAlloc(0), m_pStrings() {}
    ~CTransStringArray() = default;
    CTransStringArray(const CTransStringArray &) = delete;
    CTransStringArray &operator=(const CTransStringArray &) = delete;

    // Grows the storage to exactly n elements when it holds fewer, then sets the count to n.
    // Elements beyond a smaller count keep their texts.
    void SetSize(int n);
    // Stores a copy of the text in element i (null stores an empty holder). The text may lie in
    // this array's own storage.
    void SetAt(int i, const char *szText);
    // Element i for reading; g_strEmpty when i is negative or not below the count.
    const CTransString &GetAt(int i) const;
    int GetSize() const { return m_nSize; }
    // Number of elements in storage.
    int GetAlloc() const { return m_nAlloc; }
    // Empties every element of the storage (not only those below the count).
    void Clean();
    // Destroys every element and frees the storage; count and storage become 0.
    void Reset();

private:
    // New storage of n elements holding copies of the current ones.
    std::unique_ptr<CTransString[]> Grown(int n) const;
    void Realloc(int n);

    int m_nSize;   // element count seen by readers
    int m_nAlloc;  // elements in storage
    std::unique_ptr<CTransString[]> m_pStrings;
};

class CTransUINTArray {
public:
    constexpr CTransUINTArray() noexcept : m_nSize(0), m_nAlloc(0), m_pUINTs() {}
    ~CTransUINTArray() = default;
    CTransUINTArray(const CTransUINTArray &) = delete;
    CTransUINTArray &operator=(const CTransUINTArray &) = delete;

    // When the storage holds fewer than n elements: new storage of exactly n, the old elements
    // copied to the front and the new ones 0. Then the count becomes n.
    void SetSize(int n);
    // SetSize(n), then element i becomes the little-endian 32-bit word at pWords + 4 * i, for every i
    // below n; storage made for them is not filled with zeros first.
    void SetWords(const unsigned char *pWords, int n);
    // Grows to i + 1 (count included) when i is not below the storage; the count is not raised
    // when i lies inside the storage.
    void SetAt(int i, unsigned v)
    {
        if (i < 0)
            return;
        if (i >= m_nAlloc)
            SetSize(i + 1);
        m_pUINTs[i] = v;
    }
    // Element i; callers pass an index below GetSize(). An index outside the storage reads 0.
    unsigned GetAt(int i) const { return i < 0 || i >= m_nAlloc ? 0 : m_pUINTs[i]; }
    int GetSize() const { return m_nSize; }
    int GetAlloc() const { return m_nAlloc; }
    // Sets every element of the storage to v; the count is unchanged.
    void Clean(unsigned v);

private:
    int m_nSize;
    int m_nAlloc;
    std::unique_ptr<unsigned[]> m_pUINTs;
};

class COwnStringArray : public CTransStringArray {
public:
    COwnStringArray() = default;

    // Appends one printf-formatted line of at most 4095 characters (longer output is cut).
    void AddStg(const char *pFormat, ...) __attribute__((format(printf, 2, 3)));
    // Copies every element below the other's count into the same index; elements of this array
    // at and above the other's count stay; the count becomes the larger of the two.
    void Copy(const COwnStringArray &other);
};
