/*
 * Implements a reference-counted wide-character string. Each non-empty value lives in one heap
 * block: an RMStringData header, then the characters, then a terminating zero. Copies share that
 * block and bump its count, and every empty value points at one static buffer, so an empty string
 * never allocates. Before changing text, the mutating members here either make the block private
 * (CopyBeforeWrite, or a count check) or build a fresh string and swap or move it in, so other
 * copies never see the change. A negative count marks a buffer locked by LockBuffer; locked
 * buffers are copied rather than shared until UnlockBuffer sets the count back to 1.
 */
#include "Common/RMString.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "Common/RMUtils.h"
#include "Platform/CodePage.h"
#include "Platform/Format.h"
#include "Platform/WideChar.h"

namespace {

// The one empty buffer every empty string points at. Its count is negative so that
// nothing ever treats it as a private, writable buffer; no code changes it.
struct EmptyBuffer {
    RMStringData header;
    // Two zero units, so the shared empty text reads as a terminated string of length 0.
    WCHAR text[2];
};
EmptyBuffer g_empty = {{-1, 0, 0}, {0, 0}};

WCHAR* EmptyText()
{
    return g_empty.text;
}

// Compares addresses, not lengths. A private block whose length has dropped to 0, for example
// after Delete, is not the empty buffer and still owns its memory.
bool IsEmptyBuffer(const WCHAR* p)
{
    return p == g_empty.text;
}

// Stops at count or at the first zero unit, whichever comes first; for "ab\0cd" with count 5 it
// returns 2.
int BoundedLength(const WCHAR* text, int count)
{
    int n = 0;
    while (n < count && text[n])
        ++n;
    return n;
}

// A null pointer counts as length 0, and the result is clamped to INT_MAX so every length fits the
// int fields used throughout.
int TextLength(const WCHAR* text)
{
    if (!text)
        return 0;
    size_t n = plat::WideLength(text);
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// Returns the new value, not the old one; Release relies on that to decide when the block is
// freed.
LONG AtomicInc(LONG* v)
{
    return __atomic_add_fetch(v, 1, __ATOMIC_ACQ_REL);
}

LONG AtomicDec(LONG* v)
{
    return __atomic_sub_fetch(v, 1, __ATOMIC_ACQ_REL);
}

LONG RefCount(const RMStringData* d)
{
    return __atomic_load_n(&d->refCount, __ATOMIC_ACQUIRE);
}

// Null on either side reads as the empty string. Units are compared as plain WCHAR values and the
// result is only -1, 0 or 1; for "ab" against "abc" the third step compares 0 with 'c' and returns
// -1.
int CompareOrdinal(const WCHAR* a, const WCHAR* b)
{
    if (!a)
        a = u"";
    if (!b)
        b = u"";
    for (;; ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (*a == 0)
            return 0;
    }
}

// Same walk as CompareOrdinal, but each unit is passed through plat::ToLower first, so the order
// is that of the lowered units.
int CompareFolded(const WCHAR* a, const WCHAR* b)
{
    if (!a)
        a = u"";
    if (!b)
        b = u"";
    for (;; ++a, ++b) {
        const WCHAR x = plat::ToLower(*a);
        const WCHAR y = plat::ToLower(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

// Linear scan up to the set's terminator, so a NUL character is never reported as a member.
bool InSet(const WCHAR* set, WCHAR ch)
{
    for (; *set; ++set)
        if (*set == ch)
            return true;
    return false;
}

}  // namespace

// ----- buffer management -----

void CRMString::Init()
{
    // Only repoints; it never releases. Callers must drop the old block first or call it on a
    // fresh object.
    m_pchData = EmptyText();
}

// Allocates the header plus chars+1 units in one zeroed block, so the terminator is already in
// place; with 2-byte WCHAR, chars 3 needs sizeof(RMStringData)+8 bytes. Length and capacity both
// start at chars. The previous block is not released. On failure, or when chars is 0 or less, the
// object is left on the empty buffer; only the failure returns false.
bool CRMString::AllocBuffer(int chars)
{
    if (chars <= 0) {
        Init();
        return true;
    }
    const size_t bytes = sizeof(RMStringData) + (static_cast<size_t>(chars) + 1) * sizeof(WCHAR);
    RMStringData* d = static_cast<RMStringData*>(CRMUtils::calloc(1, bytes));
    if (!d) {
        Init();
        return false;
    }
    d->refCount = 1;
    d->length = chars;
    d->capacity = chars;
    m_pchData = d->data();
    return true;
}

// Never touches the static empty buffer. Otherwise the count is decremented and the block freed
// once it reaches 0 or below; a locked block (count -1) goes to -2 and is freed, since it has a
// single owner. m_pchData is left as is.
void CRMString::Release(RMStringData* data)
{
    if (IsEmptyBuffer(data->data()))
        return;
    if (AtomicDec(&data->refCount) <= 0)
        CRMUtils::free(data);
}

void CRMString::Release()
{
    // Dropping the block and pointing back at the empty text keeps the object usable afterwards.
    Release(Data());
    Init();
}

void CRMString::CopyBeforeWrite()
{
    // A private block (count 1) or a locked one (negative) is written in place, as is the empty
    // buffer.
    if (IsEmptyBuffer(m_pchData) || RefCount(Data()) <= 1)
        return;
    RMStringData* old = Data();
    // AllocBuffer overwrites m_pchData, so the new block's capacity is exactly the old length and
    // any slack is not carried over.
    if (!AllocBuffer(old->length)) {
        m_pchData = old->data();  // keep the shared text rather than lose it
        return;
    }
    // Only the characters are copied; the terminator comes from the zeroed allocation.
    // Release(old) then only lowers the count the other owners still hold.
    std::memcpy(m_pchData, old->data(), static_cast<size_t>(old->length) * sizeof(WCHAR));
    Release(old);
}

void CRMString::AllocBeforeWrite(int chars)
{
    if (IsEmptyBuffer(m_pchData) || RefCount(Data()) > 1 || chars > Data()->capacity) {
        Release();
        AllocBuffer(chars);
    }
}

// With chars 0 or less, or a null source, the string becomes empty. When the block is private and
// large enough, text is copied in place with memmove, because src may point into this very buffer,
// for example a pointer taken from it. Otherwise the copy goes into a fresh block that is swapped
// in. If that allocation fails, the string keeps its old value.
void CRMString::AssignCopy(int chars, const WCHAR* src)
{
    if (chars <= 0 || !src) {
        Empty();
        return;
    }
    RMStringData* d = Data();
    if (!IsEmptyBuffer(m_pchData) && RefCount(d) <= 1 && chars <= d->capacity) {
        std::memmove(m_pchData, src, static_cast<size_t>(chars) * sizeof(WCHAR));
        d->length = chars;
        m_pchData[chars] = 0;
        return;
    }
    // New buffer first: `src` may lie in the old one.
    CRMString fresh;
    if (!fresh.AllocBuffer(chars))
        return;
    std::memcpy(fresh.m_pchData, src, static_cast<size_t>(chars) * sizeof(WCHAR));
    // After the swap, fresh holds the old block and its destructor releases it, only after src has
    // been read.
    std::swap(m_pchData, fresh.m_pchData);
}

// Builds the joined text in a new block. The lengths are summed in long long, so an overflowing
// total leaves the string unchanged; for lengths 3 and 2 the block holds 5 units. A zero total or
// a failed allocation swaps in an empty string. The old block is released only when fresh goes out
// of scope, so either source may lie in it.
void CRMString::ConcatCopy(int chars1, const WCHAR* src1, int chars2, const WCHAR* src2)
{
    const long long total = static_cast<long long>(chars1) + chars2;
    if (total > INT_MAX)
        return;
    CRMString fresh;
    if (total > 0 && fresh.AllocBuffer(static_cast<int>(total))) {
        if (chars1 > 0)
            std::memcpy(fresh.m_pchData, src1, static_cast<size_t>(chars1) * sizeof(WCHAR));
        if (chars2 > 0)
            std::memcpy(fresh.m_pchData + chars1, src2, static_cast<size_t>(chars2) * sizeof(WCHAR));
    }
    std::swap(m_pchData, fresh.m_pchData);
}

// Appends in place only when the block is private and has slack, for example length 4, capacity
// 10, appending 3 gives length 7 with no allocation. Otherwise it falls back to ConcatCopy with
// its own text as the first part. The INT_MAX check keeps length + chars from overflowing.
void CRMString::ConcatInPlace(int chars, const WCHAR* src)
{
    if (chars <= 0 || !src)
        return;
    RMStringData* d = Data();
    const int length = d->length;
    if (chars > INT_MAX - length)
        return;
    if (!IsEmptyBuffer(m_pchData) && RefCount(d) <= 1 && length + chars <= d->capacity) {
        std::memmove(m_pchData + length, src, static_cast<size_t>(chars) * sizeof(WCHAR));
        d->length = length + chars;
        m_pchData[d->length] = 0;
        return;
    }
    ConcatCopy(length, m_pchData, chars, src);
}

// Meant for constructors: Init runs first and nothing is released. Copies up to count units or to
// the first zero, whichever is shorter.
void CRMString::SetFromWide(const WCHAR* text, int count)
{
    Init();
    if (!text || count <= 0)
        return;
    const int n = BoundedLength(text, count);
    if (n > 0 && AllocBuffer(n))
        std::memcpy(m_pchData, text, static_cast<size_t>(n) * sizeof(WCHAR));
}

// A null text leaves the string unchanged, and bytes -1 means measure with strlen. One wide unit
// is reserved per input byte, and that count is also the destination size handed to
// MultiByteToWide. The result is built in a separate object and moved in, so a failed allocation
// keeps the current value.
void CRMString::AssignNarrow(const char* text, int bytes)
{
    if (!text)
        return;
    if (bytes < 0)
        bytes = static_cast<int>(std::strlen(text) > static_cast<size_t>(INT_MAX) ? INT_MAX : std::strlen(text));
    if (bytes == 0) {
        Empty();
        return;
    }
    CRMString fresh;
    if (!fresh.AllocBuffer(bytes))
        return;
    const int got = plat::MultiByteToWide(text, bytes, fresh.m_pchData, bytes);
    // A conversion result outside 1..bytes is treated as nothing converted, giving length 0, which
    // the IsEmpty check below turns into the shared empty value.
    fresh.ReleaseBuffer(got > 0 && got <= bytes ? got : 0);
    fresh.ReleaseBuffer(-1);  // narrow text stops at its first NUL as well
    if (fresh.IsEmpty())
        Empty();
    else
        *this = std::move(fresh);
}

// ----- construction -----

CRMString::CRMString()
{
    Init();
}

// Shares the block when its count is 0 or above. A locked block (negative count) is copied, so the
// lock holder keeps sole access to its buffer.
CRMString::CRMString(const CRMString& other)
{
    if (IsEmptyBuffer(other.m_pchData)) {
        Init();
    } else if (RefCount(other.Data()) >= 0) {
        m_pchData = other.m_pchData;
        AtomicInc(&Data()->refCount);
    } else {
        Init();
        AssignCopy(other.GetLength(), other.m_pchData);
    }
}

// Steals the pointer without touching the count and leaves the source on the empty buffer.
CRMString::CRMString(CRMString&& other) noexcept
{
    m_pchData = other.m_pchData;
    other.Init();
}

CRMString::CRMString(const WCHAR* text)
{
    SetFromWide(text, TextLength(text));
}

CRMString::CRMString(const WCHAR* text, int count)
{
    SetFromWide(text, count);
}

CRMString::CRMString(const char* text)
{
    Init();
    AssignNarrow(text, -1);
}

CRMString::CRMString(const char* text, int bytes)
{
    Init();
    // -1 means the text is NUL-terminated; any smaller count yields an empty string.
    if (bytes >= -1)
        AssignNarrow(text, bytes);
}

CRMString::CRMString(const unsigned char* text)
{
    Init();
    AssignNarrow(reinterpret_cast<const char*>(text), -1);
}

CRMString::CRMString(WCHAR ch, int repeat)
{
    Init();
    // A repeat of 0 or less gives an empty string; ('x', 3) gives "xxx", with the terminator from
    // the zeroed block.
    if (repeat > 0 && AllocBuffer(repeat))
        for (int i = 0; i < repeat; ++i)
            m_pchData[i] = ch;
}

CRMString::~CRMString()
{
    Release(Data());
}

const CRMString& CRMString::GetEmptyString()
{
    // Built once, on the first call.
    static const CRMString empty;
    return empty;
}

bool CRMString::UsesEmptyBuffer() const
{
    return IsEmptyBuffer(m_pchData);
}

// ----- assignment -----

CRMString& CRMString::operator=(const CRMString& other)
{
    // Covers self-assignment and two strings already sharing a block. Without it, Release below
    // could free the block before its count is raised again.
    if (m_pchData == other.m_pchData)
        return *this;
    const bool mineLocked = !IsEmptyBuffer(m_pchData) && RefCount(Data()) < 0;
    const bool otherLocked = !IsEmptyBuffer(other.m_pchData) && RefCount(other.Data()) < 0;
    // If either side is locked, the characters are copied instead of shared, so this buffer keeps
    // its lock and the other side's locked block never gets a second owner.
    if (mineLocked || otherLocked) {
        AssignCopy(other.GetLength(), other.m_pchData);
        return *this;
    }
    Release();
    if (!IsEmptyBuffer(other.m_pchData)) {
        m_pchData = other.m_pchData;
        AtomicInc(&Data()->refCount);
    }
    return *this;
}

CRMString& CRMString::operator=(CRMString&& other) noexcept
{
    if (this == &other)
        return *this;
    // A locked target takes a copy and keeps its own block. In that path the source keeps its
    // value.
    if (!IsEmptyBuffer(m_pchData) && RefCount(Data()) < 0) {
        AssignCopy(other.GetLength(), other.m_pchData);
        return *this;
    }
    Release(Data());
    m_pchData = other.m_pchData;
    other.Init();
    return *this;
}

CRMString& CRMString::operator=(const WCHAR* text)
{
    // A null pointer leaves the string as it was rather than emptying it.
    if (text)
        AssignCopy(TextLength(text), text);
    return *this;
}

CRMString& CRMString::operator=(const char* text)
{
    if (text)
        AssignNarrow(text, -1);
    return *this;
}

CRMString& CRMString::operator=(const unsigned char* text)
{
    return *this = reinterpret_cast<const char*>(text);
}

CRMString& CRMString::operator=(WCHAR ch)
{
    AssignCopy(1, &ch);
    return *this;
}

CRMString& CRMString::operator=(char ch)
{
    // Going through unsigned char maps bytes 0x80 to 0xFF to units 0x0080 to 0x00FF instead of
    // sign-extending them.
    return *this = static_cast<WCHAR>(static_cast<unsigned char>(ch));
}

// ----- access -----

void CRMString::SetAt(int index, WCHAR ch)
{
    CopyBeforeWrite();
    // The index is not checked; callers must keep it within 0..GetLength()-1.
    m_pchData[index] = ch;
}

// ----- concatenation -----

CRMString& CRMString::operator+=(const CRMString& text)
{
    // Appending to an empty string shares the other block instead of copying it. Appending a
    // string to itself works because ConcatInPlace reads the source before it changes the length.
    if (IsEmpty() && !text.IsEmpty()) {
        *this = text;  // shares, like an assignment
        return *this;
    }
    ConcatInPlace(text.GetLength(), text.m_pchData);
    return *this;
}

CRMString& CRMString::operator+=(const WCHAR* text)
{
    // A null text has length 0 and leaves the string unchanged.
    ConcatInPlace(TextLength(text), text);
    return *this;
}

CRMString& CRMString::operator+=(WCHAR ch)
{
    ConcatInPlace(1, &ch);
    return *this;
}

CRMString& CRMString::operator+=(char ch)
{
    const WCHAR w = static_cast<WCHAR>(static_cast<unsigned char>(ch));
    ConcatInPlace(1, &w);
    return *this;
}

CRMString operator+(const CRMString& a, const CRMString& b)
{
    // Always builds a new block; the result is empty when both parts are empty or their combined
    // length exceeds INT_MAX.
    CRMString r;
    r.ConcatCopy(a.GetLength(), a.m_pchData, b.GetLength(), b.m_pchData);
    return r;
}

CRMString operator+(const CRMString& a, const WCHAR* b)
{
    CRMString r;
    r.ConcatCopy(a.GetLength(), a.m_pchData, TextLength(b), b);
    return r;
}

CRMString operator+(const WCHAR* a, const CRMString& b)
{
    CRMString r;
    r.ConcatCopy(TextLength(a), a, b.GetLength(), b.m_pchData);
    return r;
}

CRMString operator+(const CRMString& a, WCHAR b)
{
    CRMString r;
    r.ConcatCopy(a.GetLength(), a.m_pchData, 1, &b);
    return r;
}

CRMString operator+(WCHAR a, const CRMString& b)
{
    CRMString r;
    r.ConcatCopy(1, &a, b.GetLength(), b.m_pchData);
    return r;
}

CRMString operator+(const CRMString& a, char b)
{
    return a + static_cast<WCHAR>(static_cast<unsigned char>(b));
}

CRMString operator+(char a, const CRMString& b)
{
    return static_cast<WCHAR>(static_cast<unsigned char>(a)) + b;
}

// ----- comparison -----

int CRMString::Compare(const WCHAR* text) const
{
    return CompareOrdinal(m_pchData, text);
}

int CRMString::CompareNoCase(const WCHAR* text) const
{
    return CompareFolded(m_pchData, text);
}

int CRMString::Compare(const char* text) const
{
    // A null or empty narrow text gives 0 only when this string is empty, and -1 otherwise. Any
    // other text is widened through a temporary CRMString before the ordinal comparison.
    if (!text || !*text)
        return IsEmpty() ? 0 : -1;
    return Compare(static_cast<const WCHAR*>(CRMString(text)));
}

int CRMString::CompareNoCase(const char* text) const
{
    if (!text || !*text)
        return IsEmpty() ? 0 : -1;
    return CompareNoCase(static_cast<const WCHAR*>(CRMString(text)));
}

int CRMString::CompareWithoutTrailNewLine(const WCHAR* text) const
{
    // Both sides are read as C strings (up to the first NUL), so a text with an embedded
    // NUL compares equal to itself.
    CRMString mine(m_pchData);
    CRMString theirs(text);
    // TrimRight removes every trailing unit that plat::IsSpace accepts, so "abc\r\n" against "abc"
    // gives 0. The result is only ever 0 or 1, never an order.
    mine.TrimRight();
    theirs.TrimRight();
    return mine.Compare(static_cast<const WCHAR*>(theirs)) == 0 ? 0 : 1;
}

bool operator==(const CRMString& a, const CRMString& b) { return a.Compare(static_cast<const WCHAR*>(b)) == 0; }
bool operator==(const CRMString& a, const WCHAR* b) { return a.Compare(b) == 0; }
bool operator==(const WCHAR* a, const CRMString& b) { return b.Compare(a) == 0; }
bool operator!=(const CRMString& a, const CRMString& b) { return a.Compare(static_cast<const WCHAR*>(b)) != 0; }
bool operator!=(const CRMString& a, const WCHAR* b) { return a.Compare(b) != 0; }
bool operator!=(const WCHAR* a, const CRMString& b) { return b.Compare(a) != 0; }
bool operator<(const CRMString& a, const CRMString& b) { return a.Compare(static_cast<const WCHAR*>(b)) < 0; }
bool operator<(const CRMString& a, const WCHAR* b) { return a.Compare(b) < 0; }
// With the pointer on the left the comparison runs from the string's side, so the sign is flipped:
// a < b holds when b.Compare(a) > 0.
bool operator<(const WCHAR* a, const CRMString& b) { return b.Compare(a) > 0; }
bool operator>(const CRMString& a, const CRMString& b) { return a.Compare(static_cast<const WCHAR*>(b)) > 0; }
bool operator>(const CRMString& a, const WCHAR* b) { return a.Compare(b) > 0; }
bool operator>(const WCHAR* a, const CRMString& b) { return b.Compare(a) < 0; }
bool operator<=(const CRMString& a, const CRMString& b) { return a.Compare(static_cast<const WCHAR*>(b)) <= 0; }
bool operator<=(const CRMString& a, const WCHAR* b) { return a.Compare(b) <= 0; }
bool operator<=(const WCHAR* a, const CRMString& b) { return b.Compare(a) >= 0; }
bool operator>=(const CRMString& a, const CRMString& b) { return a.Compare(static_cast<const WCHAR*>(b)) >= 0; }
bool operator>=(const CRMString& a, const WCHAR* b) { return a.Compare(b) >= 0; }
bool operator>=(const WCHAR* a, const CRMString& b) { return b.Compare(a) <= 0; }

// ----- extraction -----

CRMString CRMString::Mid(int first) const
{
    // A negative first is treated as 0 before the remaining count is worked out.
    return Mid(first, GetLength() - (first < 0 ? 0 : first));
}

// first and count are clamped into range: on length 5, Mid(3, 10) trims count to 2 and returns
// units 3 and 4. Taking the whole string returns a copy that shares the block. The
// pointer-and-count constructor stops at an embedded NUL.
CRMString CRMString::Mid(int first, int count) const
{
    const int length = GetLength();
    if (first < 0)
        first = 0;
    if (count < 0)
        count = 0;
    if (first >= length)
        return CRMString();
    if (count > length - first)
        count = length - first;
    if (first == 0 && count == length)
        return *this;
    return CRMString(m_pchData + first, count);
}

CRMString CRMString::Left(int count) const
{
    if (count <= 0)
        return CRMString();
    if (count >= GetLength())
        return *this;
    return CRMString(m_pchData, count);
}

CRMString CRMString::Right(int count) const
{
    const int length = GetLength();
    if (count <= 0)
        return CRMString();
    if (count >= length)
        return *this;
    // On length 5, Right(2) starts at index 3.
    return CRMString(m_pchData + length - count, count);
}

// ----- search -----

int CRMString::Find(WCHAR ch) const
{
    return Find(ch, 0);
}

int CRMString::Find(WCHAR ch, int start) const
{
    const int length = GetLength();
    if (start < 0)
        start = 0;
    for (int i = start; i < length; ++i)
        if (m_pchData[i] == ch)
            return i;
    return -1;
}

int CRMString::Find(const WCHAR* text) const
{
    return Find(text, 0);
}

// A null text or a start past the end gives -1, and a negative start counts as 0. An empty text
// matches at once, so Find(u"", 2) on "abcd" returns 2. Matches are tested with memcmp over whole
// units.
int CRMString::Find(const WCHAR* text, int start) const
{
    const int length = GetLength();
    if (!text)
        return -1;
    if (start < 0)
        start = 0;
    if (start > length)
        return -1;
    const int n = TextLength(text);
    for (int i = start; i + n <= length; ++i)
        if (std::memcmp(m_pchData + i, text, static_cast<size_t>(n) * sizeof(WCHAR)) == 0)
            return i;
    return -1;
}

int CRMString::Find(const CRMString& text, int start) const
{
    return Find(static_cast<const WCHAR*>(text), start);
}

int CRMString::ReverseFind(WCHAR ch) const
{
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_pchData[i] == ch)
            return i;
    return -1;
}

// A null or empty set finds nothing.
int CRMString::FindOneOf(const WCHAR* set) const
{
    if (!set || !*set)
        return -1;
    const int length = GetLength();
    for (int i = 0; i < length; ++i)
        if (InSet(set, m_pchData[i]))
            return i;
    return -1;
}

// ----- editing -----

void CRMString::MakeUpper()
{
    // Skipping empty strings also avoids writing into the shared empty text. CopyBeforeWrite must
    // come before the loop so other copies keep the original case.
    if (IsEmpty())
        return;
    CopyBeforeWrite();
    for (int i = 0; i < GetLength(); ++i)
        m_pchData[i] = plat::ToUpper(m_pchData[i]);
}

void CRMString::MakeLower()
{
    if (IsEmpty())
        return;
    CopyBeforeWrite();
    for (int i = 0; i < GetLength(); ++i)
        m_pchData[i] = plat::ToLower(m_pchData[i]);
}

void CRMString::MakeReverse()
{
    if (GetLength() < 2)
        return;
    CopyBeforeWrite();
    for (int i = 0, j = GetLength() - 1; i < j; ++i, --j)
        std::swap(m_pchData[i], m_pchData[j]);
}

namespace {

template <class Pred>
int LeadingCount(const WCHAR* p, int length, Pred strip)
{
    int n = 0;
    while (n < length && strip(p[n]))
        ++n;
    return n;
}

template <class Pred>
int KeptLength(const WCHAR* p, int length, Pred strip)
{
    int n = length;
    while (n > 0 && strip(p[n - 1]))
        --n;
    return n;
}

}  // namespace

void CRMString::TrimLeft()
{
    // With nothing to strip, Delete gets a count of 0 and does nothing, so a shared block is not
    // copied.
    Delete(0, LeadingCount(m_pchData, GetLength(), [](WCHAR c) { return plat::IsSpace(c); }));
}

void CRMString::TrimLeft(WCHAR ch)
{
    Delete(0, LeadingCount(m_pchData, GetLength(), [ch](WCHAR c) { return c == ch; }));
}

void CRMString::TrimLeft(const WCHAR* set)
{
    if (!set || !*set)
        return;
    Delete(0, LeadingCount(m_pchData, GetLength(), [set](WCHAR c) { return InSet(set, c); }));
}

void CRMString::TrimRight()
{
    const int keep = KeptLength(m_pchData, GetLength(), [](WCHAR c) { return plat::IsSpace(c); });
    // The tail from keep to the end is removed; when nothing matches, the count is 0 and nothing
    // changes.
    Delete(keep, GetLength() - keep);
}

void CRMString::TrimRight(WCHAR ch)
{
    const int keep = KeptLength(m_pchData, GetLength(), [ch](WCHAR c) { return c == ch; });
    Delete(keep, GetLength() - keep);
}

void CRMString::TrimRight(const WCHAR* set)
{
    if (!set || !*set)
        return;
    const int keep = KeptLength(m_pchData, GetLength(), [set](WCHAR c) { return InSet(set, c); });
    Delete(keep, GetLength() - keep);
}

// Matches are counted first, so a shared block is only copied when something will change. The
// return value is the number of units replaced, 0 when old and new are equal.
int CRMString::Replace(WCHAR chOld, WCHAR chNew)
{
    if (chOld == chNew)
        return 0;
    int count = 0;
    for (int i = 0; i < GetLength(); ++i)
        if (m_pchData[i] == chOld)
            ++count;
    if (count == 0)
        return 0;
    CopyBeforeWrite();
    for (int i = 0; i < GetLength(); ++i)
        if (m_pchData[i] == chOld)
            m_pchData[i] = chNew;
    return count;
}

// Both passes scan left to right and skip past each match, so the count and the rewrite agree.
// "aaa" holds one "aa" match at 0, so replacing it with "b" gives "ba". A null or empty newText
// deletes the matches. The new length is worked out in long long: length 10 with 3 matches of 2
// units replaced by 5 gives 19. An overflowing total or a failed allocation returns 0 and leaves
// the string unchanged.
int CRMString::Replace(const WCHAR* oldText, const WCHAR* newText)
{
    const int oldLen = TextLength(oldText);
    if (oldLen == 0)
        return 0;
    const int newLen = TextLength(newText);
    const int length = GetLength();
    const size_t oldBytes = static_cast<size_t>(oldLen) * sizeof(WCHAR);

    int count = 0;
    for (int i = 0; i + oldLen <= length;) {
        if (std::memcmp(m_pchData + i, oldText, oldBytes) == 0) {
            ++count;
            i += oldLen;
        } else {
            ++i;
        }
    }
    if (count == 0)
        return 0;

    const long long total = static_cast<long long>(length) + static_cast<long long>(count) * (newLen - oldLen);
    if (total > INT_MAX)
        return 0;
    CRMString fresh;
    if (total > 0 && !fresh.AllocBuffer(static_cast<int>(total)))
        return 0;
    // A total of 0 only happens when every unit is part of a match and the replacement is empty,
    // so nothing is written through out.
    WCHAR* out = total > 0 ? fresh.m_pchData : nullptr;
    for (int i = 0; i < length;) {
        if (i + oldLen <= length && std::memcmp(m_pchData + i, oldText, oldBytes) == 0) {
            if (newLen > 0)
                std::memcpy(out, newText, static_cast<size_t>(newLen) * sizeof(WCHAR));
            out += newLen;
            i += oldLen;
        } else {
            *out++ = m_pchData[i++];
        }
    }
    *this = std::move(fresh);
    return count;
}

int CRMString::Remove(WCHAR ch)
{
    const int length = GetLength();
    int count = 0;
    for (int i = 0; i < length; ++i)
        if (m_pchData[i] == ch)
            ++count;
    if (count == 0)
        return 0;
    // Compaction runs in place: out never passes i, so a unit is never overwritten before it has
    // been read.
    CopyBeforeWrite();
    int out = 0;
    for (int i = 0; i < length; ++i)
        if (m_pchData[i] != ch)
            m_pchData[out++] = m_pchData[i];
    m_pchData[out] = 0;
    Data()->length = out;
    return count;
}

int CRMString::Insert(int pos, WCHAR ch)
{
    const WCHAR text[2] = {ch, 0};
    // Splices the zero unit between a head and a tail, with pos clamped into 0..GetLength(). The
    // return value is the new length.
    if (ch == 0) {
        // A NUL is inserted as a character, not taken as an empty text.
        CRMString tail = Mid(pos < 0 ? 0 : pos);
        const int keep = pos < 0 ? 0 : (pos > GetLength() ? GetLength() : pos);
        CRMString head = Left(keep);
        CRMString joined;
        joined.ConcatCopy(head.GetLength(), head.m_pchData, 1, text);
        joined.ConcatInPlace(tail.GetLength(), tail.m_pchData);
        *this = std::move(joined);
        return GetLength();
    }
    return Insert(pos, text);
}

// pos is clamped into 0..length, and the return value is the new length, or the old one when
// nothing was inserted. "abc" with "XY" at 1 gives "aXYbc" and returns 5.
int CRMString::Insert(int pos, const WCHAR* text)
{
    const int length = GetLength();
    const int n = TextLength(text);
    if (n == 0)
        return length;
    if (n > INT_MAX - length)
        return length;
    if (pos < 0)
        pos = 0;
    if (pos > length)
        pos = length;
    const int total = length + n;
    RMStringData* d = Data();
    // A text inside this block would be shifted by the memmove before it is copied, so that case
    // takes the fresh-buffer route. std::less gives a total order even for unrelated pointers.
    const bool inside = !IsEmptyBuffer(m_pchData) &&
                        !std::less<const WCHAR*>()(text, m_pchData) &&
                        std::less<const WCHAR*>()(text, m_pchData + d->capacity + 1);
    if (!inside && !IsEmptyBuffer(m_pchData) && RefCount(d) <= 1 && total <= d->capacity) {
        std::memmove(m_pchData + pos + n, m_pchData + pos, static_cast<size_t>(length - pos) * sizeof(WCHAR));
        std::memcpy(m_pchData + pos, text, static_cast<size_t>(n) * sizeof(WCHAR));
        d->length = total;
        m_pchData[total] = 0;
        return total;
    }
    CRMString fresh;
    if (!fresh.AllocBuffer(total))
        return length;
    std::memcpy(fresh.m_pchData, m_pchData, static_cast<size_t>(pos) * sizeof(WCHAR));
    std::memcpy(fresh.m_pchData + pos, text, static_cast<size_t>(n) * sizeof(WCHAR));
    std::memcpy(fresh.m_pchData + pos + n, m_pchData + pos, static_cast<size_t>(length - pos) * sizeof(WCHAR));
    *this = std::move(fresh);
    return total;
}

// Returns the length before the deletion. The move includes the terminator: "abcdef" with
// Delete(1, 2) moves "def" and its zero to index 1, leaving "adef", and returns 6. A count running
// past the end is cut to the remaining units.
int CRMString::Delete(int pos, int count)
{
    const int length = GetLength();
    if (pos < 0)
        pos = 0;
    if (count > 0 && pos < length) {
        if (count > length - pos)
            count = length - pos;
        CopyBeforeWrite();
        std::memmove(m_pchData + pos, m_pchData + pos + count,
                     static_cast<size_t>(length - pos - count + 1) * sizeof(WCHAR));
        Data()->length = length - count;
    }
    return length;
}

void CRMString::Empty()
{
    // Nothing to release when already on the empty buffer.
    if (IsEmptyBuffer(m_pchData))
        return;
    Release();
}

// ----- formatting -----

void CRMString::Format(const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CRMString::FormatV(const WCHAR* format, va_list args)
{
    // A null format empties the string. A result longer than INT_MAX leaves the string unchanged,
    // and an empty result empties it through AssignCopy.
    if (!format) {
        Empty();
        return;
    }
    const std::u16string text = plat::FormatWideV(format, args);
    if (text.size() > static_cast<size_t>(INT_MAX))
        return;
    AssignCopy(static_cast<int>(text.size()), text.data());
}

// ----- raw buffer -----

WCHAR* CRMString::GetBuffer(int minChars)
{
    RMStringData* d = Data();
    const int length = d->length;
    if (minChars < length)
        minChars = length;
    if (minChars <= 0)
        return m_pchData;
    if (IsEmptyBuffer(m_pchData) || RefCount(d) > 1 || minChars > d->capacity) {
        CRMString fresh;
        if (!fresh.AllocBuffer(minChars))
            return m_pchData;
        std::memcpy(fresh.m_pchData, m_pchData, static_cast<size_t>(length) * sizeof(WCHAR));
        // AllocBuffer sets the length to the full capacity, so it is put back to the real text
        // length.
        fresh.Data()->length = length;
        std::swap(m_pchData, fresh.m_pchData);
    }
    return m_pchData;
}

// -1 means scan for the first zero within the capacity. Any length is clamped to the capacity
// before the terminator is written; with capacity 10 and "hi" followed by a zero written by the
// caller, the length becomes 2.
void CRMString::ReleaseBuffer(int newLength)
{
    if (IsEmptyBuffer(m_pchData))
        return;
    CopyBeforeWrite();
    RMStringData* d = Data();
    if (newLength < 0) {
        int n = 0;
        while (n < d->capacity && m_pchData[n])
            ++n;
        newLength = n;
    }
    if (newLength > d->capacity)
        newLength = d->capacity;
    d->length = newLength;
    m_pchData[newLength] = 0;
}

// A negative length counts as 0. The length is set only when GetBuffer produced a block big
// enough; on a failed allocation the old length stays.
WCHAR* CRMString::GetBufferSetLength(int newLength)
{
    if (newLength < 0)
        newLength = 0;
    GetBuffer(newLength);
    if (!IsEmptyBuffer(m_pchData) && newLength <= Data()->capacity) {
        Data()->length = newLength;
        m_pchData[newLength] = 0;
    }
    return m_pchData;
}

// Shrinks the block to exactly its length. Length 0 drops back to the empty buffer. The lock state
// is carried to the new block by setting its count to -1, and the old block is released by fresh's
// destructor.
void CRMString::FreeExtra()
{
    if (IsEmptyBuffer(m_pchData))
        return;
    RMStringData* d = Data();
    if (d->capacity <= d->length)
        return;
    if (d->length == 0) {
        Release();
        return;
    }
    CRMString fresh;
    if (!fresh.AllocBuffer(d->length))
        return;
    std::memcpy(fresh.m_pchData, m_pchData, static_cast<size_t>(d->length) * sizeof(WCHAR));
    const bool locked = RefCount(d) < 0;
    std::swap(m_pchData, fresh.m_pchData);
    if (locked)
        Data()->refCount = -1;
}

// Makes the block private, then sets its count to -1 so copies and assignments copy rather than
// share. An empty string is returned unlocked as the shared empty text.
WCHAR* CRMString::LockBuffer()
{
    WCHAR* p = GetBuffer(0);
    if (!IsEmptyBuffer(m_pchData)) {
        CopyBeforeWrite();
        p = m_pchData;
        Data()->refCount = -1;
    }
    return p;
}

void CRMString::UnlockBuffer()
{
    // Restores count 1 so the block can be shared again; unlocked strings are left alone.
    if (!IsEmptyBuffer(m_pchData) && RefCount(Data()) < 0)
        Data()->refCount = 1;
}

// ----- narrow copy -----

char* CRMString::toLPSTR() const
{
    const int length = GetLength();
    char* out = static_cast<char*>(CRMUtils::malloc(static_cast<size_t>(length) + 1));
    if (!out)
        return nullptr;
    for (int i = 0; i < length; ++i)
        out[i] = static_cast<char>(plat::WideToAnsiByte(m_pchData[i]));
    out[length] = 0;
    return out;
}
