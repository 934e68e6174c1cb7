// Growth and copy rules of the holder classes.
#include "common/TransString.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// CTransString: texts copied in one after another.

struct StringCase {
    // Printed by PrintTo and used as the generated test name, so it must be unique and contain
    // only letters and digits.
    const char *szName;
    std::vector<const char *> texts;  // nullptr copies a null text
    bool bEmptyAfter;                 // Empty() after the copies
    // Expected Alloc(), which counts the terminating zero: "" needs 1 byte, "abc" 4 and "abcdef"
    // 7.
    int nAlloc;
    int nSize;
    const char *szData;  // nullptr: no data
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const StringCase &c, std::ostream *os) { *os << c.szName; }

class TransStringGrowth : public testing::TestWithParam<StringCase> {};

// Every text is copied into the same object, so each copy meets the storage left by the one before
// it.
TEST_P(TransStringGrowth, StorageAndText)
{
    const StringCase &c = GetParam();
    CTransString str;
    for (const char *szText : c.texts)
        str = szText;
    // Empty() runs only after all the copies. EmptyKeepsStorage shows that it keeps the 4 bytes
    // "abc" took and leaves a readable "".
    if (c.bEmptyAfter)
        str.Empty();
    EXPECT_EQ(str.Alloc(), c.nAlloc);
    EXPECT_EQ(str.Size(), c.nSize);
    // A null Data() is expected only where nothing was ever allocated: New, EmptyWithoutData and
    // NullOnNew.
    if (c.szData == nullptr)
        EXPECT_EQ(str.Data(), nullptr);
    else
        EXPECT_STREQ(str.Data(), c.szData);
}

// ShorterKeepsStorage: "abcdef" allocates 7, then "xy" fits, so Alloc stays 7 with Size 2.
// LongerGrowsExactly: "xy" allocates 3, then "abcdef" grows it to exactly 7, not to a rounded or
// doubled size. NullEmpties: a null text after "abc" empties the string but keeps its 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Rules, TransStringGrowth,
    testing::Values(StringCase{"New", {}, false, 0, 0, nullptr},
                    StringCase{"EmptyText", {""}, false, 1, 0, ""},
                    StringCase{"EmptyKeepsStorage", {"abc"}, true, 4, 0, ""},
                    StringCase{"EmptyWithoutData", {}, true, 0, 0, nullptr},
                    StringCase{"ShorterKeepsStorage", {"abcdef", "xy"}, false, 7, 2, "xy"},
                    StringCase{"LongerGrowsExactly", {"xy", "abcdef"}, false, 7, 6, "abcdef"},
                    StringCase{"NullEmpties", {"abc", nullptr}, false, 4, 0, ""},
                    StringCase{"NullOnNew", {nullptr}, false, 0, 0, nullptr}),
    [](const testing::TestParamInfo<StringCase> &info) { return info.param.szName; });

TEST(TransString, CopyFromItselfOrItsOwnText)
{
    CTransString str;
    str = "abcdef";
    const CTransString &same = str;
    str = same;
    EXPECT_STREQ(str.Data(), "abcdef");
    // The source points two bytes into the string's own storage. The text moves left within the
    // same 7 bytes, with no reallocation, and must still read "cdef".
    str = str.Data() + 2;  // overlapping tail of its own storage
    EXPECT_STREQ(str.Data(), "cdef");
    EXPECT_EQ(str.Size(), 4);
    EXPECT_EQ(str.Alloc(), 7);
}

// Reassigning the original must not change the copy, and the two must not share a buffer.
TEST(TransString, CopyConstructorIsDeep)
{
    CTransString original;
    original = "first";
    CTransString copy(original);
    original = "other";
    EXPECT_STREQ(copy.Data(), "first");
    EXPECT_NE(copy.Data(), original.Data());

    // Copying an object without data gives another object without data instead of an empty
    // allocated text.
    const CTransString noData;
    const CTransString copyOfNoData(noData);
    EXPECT_EQ(copyOfNoData.Data(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// CTransStringArray: a sequence of SetSize / SetAt steps, then the storage, the count and what
// GetAt reads at each index of the storage and just outside it.

struct ArrayStep {
    // APPEND repeats SetAt at the current GetSize() n times. CLEAN and SET_SIZE ignore szText.
    enum { SET_SIZE, SET_AT, APPEND, CLEAN } op;
    int n;
    const char *szText;
};

struct ArrayCase {
    const char *szName;
    std::vector<ArrayStep> steps;
    int nAlloc;
    int nSize;
    // GetAt(i) for i = -1, 0, 1, ...: kShared means g_strEmpty itself; kNoData an element
    // without data (not g_strEmpty); otherwise its text.
    std::vector<std::optional<std::string>> reads;
};

// A sentinel compared by value with each entry of reads. It selects an address check against
// g_strEmpty, not a text comparison.
const std::optional<std::string> kShared{"<g_strEmpty>"};
const std::optional<std::string> kNoData{};

void PrintTo(const ArrayCase &c, std::ostream *os) { *os << c.szName; }

class TransStringArrayGrowth : public testing::TestWithParam<ArrayCase> {};

// Runs the steps on one array, then checks the storage, the count and one read per entry of reads.
TEST_P(TransStringArrayGrowth, StorageCountAndReads)
{
    const ArrayCase &c = GetParam();
    CTransStringArray arr;
    for (const ArrayStep &step : c.steps) {
        switch (step.op) {
        case ArrayStep::SET_SIZE: arr.SetSize(step.n); break;
        case ArrayStep::SET_AT: arr.SetAt(step.n, step.szText); break;
        case ArrayStep::APPEND:
            for (int i = 0; i < step.n; i++)
                arr.SetAt(arr.GetSize(), step.szText);
            break;
        case ArrayStep::CLEAN: arr.Clean(); break;
        }
    }
    EXPECT_EQ(arr.GetAlloc(), c.nAlloc);
    EXPECT_EQ(arr.GetSize(), c.nSize);
    // Entry k reads index k - 1, so the first entry always probes GetAt(-1).
    for (size_t k = 0; k < c.reads.size(); k++) {
        const int i = static_cast<int>(k) - 1;
        const CTransString &element = arr.GetAt(i);
        SCOPED_TRACE("index " + std::to_string(i));
        // Out-of-range reads must return the shared g_strEmpty object itself, so this compares
        // addresses.
        if (c.reads[k] == kShared) {
            EXPECT_EQ(&element, &g_strEmpty);
        } else if (!c.reads[k]) {
            EXPECT_NE(&element, &g_strEmpty);
            EXPECT_EQ(element.Data(), nullptr);
        } else {
            EXPECT_STREQ(element.Data(), c.reads[k]->c_str());
        }
    }
}

// SetAtFarIndex: SetAt(5) on an empty array gives storage and count 6, and elements 0 to 4 have no
// data. AppendOne allocates 1, and ten appends end at 16, which fits repeated doubling.
// SetSizeGrowsExactly: SetSize(3) allocates 3, then SetAt(3) grows to 6. Slots 4 and 5 lie inside
// the storage but past the count, so they read as g_strEmpty. In the shrink cases SetSize(1) keeps
// all 3 slots and their texts, which show again after growing back. Clean empties them to "".
INSTANTIATE_TEST_SUITE_P(
    Rules, TransStringArrayGrowth,
    testing::Values(
        ArrayCase{"SetAtFarIndex",
                  {{ArrayStep::SET_AT, 5, "five"}},
                  6, 6,
                  {kShared, kNoData, kNoData, kNoData, kNoData, kNoData, "five", kShared}},
        ArrayCase{"AppendDoubles", {{ArrayStep::APPEND, 10, "x"}}, 16, 10, {kShared, "x"}},
        ArrayCase{"AppendOne", {{ArrayStep::APPEND, 1, "x"}}, 1, 1, {kShared, "x", kShared}},
        ArrayCase{"ShrinkKeepsTexts",
                  {{ArrayStep::SET_SIZE, 3, nullptr}, {ArrayStep::SET_AT, 0, "t"}, {ArrayStep::SET_AT, 1, "t"},
                   {ArrayStep::SET_AT, 2, "t"}, {ArrayStep::SET_SIZE, 1, nullptr}},
                  3, 1,
                  {kShared, "t", kShared, kShared, kShared}},
        ArrayCase{"ShrinkThenGrowShowsKeptText",
                  {{ArrayStep::SET_SIZE, 3, nullptr}, {ArrayStep::SET_AT, 0, "t"}, {ArrayStep::SET_AT, 1, "t"},
                   {ArrayStep::SET_AT, 2, "t"}, {ArrayStep::SET_SIZE, 1, nullptr},
                   {ArrayStep::SET_SIZE, 3, nullptr}},
                  3, 3,
                  {kShared, "t", "t", "t", kShared}},
        ArrayCase{"CleanEmptiesAllStorage",
                  {{ArrayStep::SET_SIZE, 3, nullptr}, {ArrayStep::SET_AT, 0, "t"}, {ArrayStep::SET_AT, 1, "t"},
                   {ArrayStep::SET_AT, 2, "t"}, {ArrayStep::SET_SIZE, 1, nullptr},
                   {ArrayStep::CLEAN, 0, nullptr}, {ArrayStep::SET_SIZE, 3, nullptr}},
                  3, 3,
                  {kShared, "", "", "", kShared}},
        ArrayCase{"SetSizeGrowsExactly",
                  {{ArrayStep::SET_SIZE, 3, nullptr}, {ArrayStep::SET_AT, 3, "d"}},
                  6, 4,
                  {kShared, kNoData, kNoData, kNoData, "d", kShared, kShared, kShared}},
        ArrayCase{"SetAtInsideStorageRaisesCount",
                  {{ArrayStep::SET_SIZE, 4, nullptr}, {ArrayStep::SET_SIZE, 0, nullptr},
                   {ArrayStep::SET_AT, 2, "c"}},
                  4, 3,
                  {kShared, kNoData, kNoData, "c", kShared, kShared}},
        ArrayCase{"NegativeIndexIgnored", {{ArrayStep::SET_AT, -1, "x"}}, 0, 0, {kShared, kShared}}),
    [](const testing::TestParamInfo<ArrayCase> &info) { return info.param.szName; });

// SetAt(0) allocates 1 slot, and the next SetAt grows to 2. The third SetAt grows to 4 while its
// source text lives in element 1 of the storage being replaced, so the text must be copied without
// reading freed memory.
TEST(TransStringArray, SetAtWithTextFromItsOwnStorageWhileGrowing)
{
    // Element 0's text is copied into a new element while the storage moves.
    CTransStringArray arr;
    arr.SetAt(0, "keep me");
    arr.SetAt(arr.GetSize(), arr.GetAt(0).Data());
    arr.SetAt(arr.GetSize(), arr.GetAt(1).Data());
    EXPECT_EQ(arr.GetAlloc(), 4);
    EXPECT_STREQ(arr.GetAt(2).Data(), "keep me");
}

// Unlike Clean or shrinking, Reset drops the storage itself. After it every read yields
// g_strEmpty, and the array can still be filled again.
TEST(TransStringArray, ResetFreesEverything)
{
    CTransStringArray arr;
    arr.SetAt(3, "x");
    arr.Reset();
    EXPECT_EQ(arr.GetSize(), 0);
    EXPECT_EQ(arr.GetAlloc(), 0);
    EXPECT_EQ(&arr.GetAt(0), &g_strEmpty);
    arr.SetAt(0, "again");
    EXPECT_STREQ(arr.GetAt(0).Data(), "again");
}

// ---------------------------------------------------------------------------------------------
// CTransUINTArray

struct UIntCase {
    const char *szName;
    // A negative second value means SetSize(first). Any other value is stored with SetAt(first,
    // second).
    std::vector<std::pair<int, int>> setSizes;  // SetSize(first) when second < 0, else SetAt(first, second)
    int nAlloc;
    int nSize;
    // Lists every slot up to GetAlloc(), including slots past the count.
    std::vector<unsigned> storage;  // GetAt(0 .. nAlloc - 1)
};

void PrintTo(const UIntCase &c, std::ostream *os) { *os << c.szName; }

class TransUINTArrayGrowth : public testing::TestWithParam<UIntCase> {};

TEST_P(TransUINTArrayGrowth, StorageCountAndValues)
{
    const UIntCase &c = GetParam();
    CTransUINTArray arr;
    for (const auto &[n, v] : c.setSizes) {
        if (v < 0)
            arr.SetSize(n);
        else
            arr.SetAt(n, static_cast<unsigned>(v));
    }
    EXPECT_EQ(arr.GetAlloc(), c.nAlloc);
    EXPECT_EQ(arr.GetSize(), c.nSize);
    std::vector<unsigned> storage;
    // Reads up to the storage size, not the count, so values beyond GetSize() are checked too.
    for (int i = 0; i < arr.GetAlloc(); i++)
        storage.push_back(arr.GetAt(i));
    EXPECT_EQ(storage, c.storage);
}

// SetAtInsideStorageKeepsCount: SetSize(5) then SetSize(2) leave 5 slots. SetAt(3, 7) stores the
// value but leaves the count at 2, unlike CTransStringArray, whose SetAt raises it.
// SetAtBeyondStorageGrows: SetAt(9) with 5 slots grows storage and count to exactly 10 and keeps
// the 7. SetSizeKeepsFrontZeroesNew: the values 4 and 5 stay, and slots 2 and 3 read 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, TransUINTArrayGrowth,
    testing::Values(
        UIntCase{"SetAtInsideStorageKeepsCount", {{5, -1}, {2, -1}, {3, 7}}, 5, 2, {0, 0, 0, 7, 0}},
        UIntCase{"SetAtBeyondStorageGrows",
                 {{5, -1}, {2, -1}, {3, 7}, {9, 1}},
                 10, 10,
                 {0, 0, 0, 7, 0, 0, 0, 0, 0, 1}},
        UIntCase{"SetSizeKeepsFrontZeroesNew", {{0, 4}, {1, 5}, {4, -1}}, 4, 4, {4, 5, 0, 0}},
        UIntCase{"NegativeIndexIgnored", {{-1, 3}}, 0, 0, {}}),
    [](const testing::TestParamInfo<UIntCase> &info) { return info.param.szName; });

// Storage is 4 slots and the count is 1. Clean(9) writes every slot, so slot 3, past the count,
// reads 9.
TEST(TransUINTArray, CleanSetsAllStorageAndKeepsCount)
{
    CTransUINTArray arr;
    arr.SetSize(4);
    arr.SetSize(1);
    arr.Clean(9);
    EXPECT_EQ(arr.GetSize(), 1);
    EXPECT_EQ(arr.GetAt(3), 9u);
}

// ---------------------------------------------------------------------------------------------
// COwnStringArray

TEST(OwnStringArray, AddStgAppendsFormattedLinesCutAt4095)
{
    // AddStg formats like printf, and the result is cut at 4095 characters: the 5000-character
    // text comes back 4095 long.
    COwnStringArray arr;
    arr.AddStg("%s %d", "line", 1);
    arr.AddStg("%s", std::string(5000, 'z').c_str());
    ASSERT_EQ(arr.GetSize(), 2);
    EXPECT_STREQ(arr.GetAt(0).Data(), "line 1");
    EXPECT_EQ(arr.GetAt(1).Size(), 4095);
}

// Copy overwrites only the first source.GetSize() elements. Target elements beyond that stay, and
// a longer source raises the count.
TEST(OwnStringArray, CopyOverwritesBelowOtherCountAndKeepsTheRest)
{
    COwnStringArray target;
    target.AddStg("t0");
    target.AddStg("t1");
    target.AddStg("t2");
    COwnStringArray source;
    source.AddStg("s0");
    target.Copy(source);
    EXPECT_EQ(target.GetSize(), 3);
    EXPECT_STREQ(target.GetAt(0).Data(), "s0");
    EXPECT_STREQ(target.GetAt(2).Data(), "t2");

    source.Copy(target);  // a longer source raises the count
    EXPECT_EQ(source.GetSize(), 3);
    EXPECT_STREQ(source.GetAt(1).Data(), "t1");

    source.Copy(source);  // onto itself
    EXPECT_STREQ(source.GetAt(2).Data(), "t2");
}

}  // namespace
