// CRMString: the system's text type.
//
// A CRMString is exactly one pointer: the address of the first character of a
// NUL-terminated UTF-16 buffer. In front of the characters lies an RMStringData
// header. Copies share the buffer (the reference count changes only through atomic
// operations, so copies may live on different threads); every change first makes the
// buffer private (copy-on-write). All empty strings point at one static empty buffer
// that is never reference-counted or freed.
//
// Growth is exact: appending to a buffer without room allocates exactly
// length + appended characters; nothing is reserved ahead.
//
// Positions and counts are in UTF-16 code units. Out-of-range positions are clamped
// as documented per function; GetAt/operator[]/SetAt are unchecked.
//
// Narrow (char) arguments and results use the ANSI code page (plat::AnsiByteToWide).
//
// Threads: a single CRMString object is not safe for concurrent use; distinct objects
// sharing one buffer are.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "Platform/PlatformTypes.h"

// Header in front of every string buffer; `capacity + 1` characters follow it.
struct RMStringData {
    LONG refCount;  // strings sharing the buffer; negative: never shared (copied instead)
    LONG length;    // characters in use, terminator not counted
    LONG capacity;  // characters allocated, terminator not counted

    WCHAR* data() { return reinterpret_cast<WCHAR*>(this + 1); }
    const WCHAR* data() const { return reinterpret_cast<const WCHAR*>(this + 1); }
};
static_assert(sizeof(RMStringData) == 12, "string header is three 32-bit fields");

class CRMString {
public:
    // ----- construction -----
    CRMString();
    CRMString(const CRMString& other);            // shares the buffer
    CRMString(CRMString&& other) noexcept;        // takes the buffer; `other` becomes empty
    CRMString(const WCHAR* text);                 // null gives empty
    // At most `count` characters of `text`; the length is then the distance to the
    // first NUL within them. Null text or count <= 0 gives empty.
    CRMString(const WCHAR* text, int count);
    CRMString(const char* text);                  // ANSI code page; null gives empty
    CRMString(const char* text, int bytes);       // `bytes` bytes (-1: up to the NUL)
    CRMString(const unsigned char* text);         // as narrow text
    CRMString(WCHAR ch, int repeat = 1);          // repeat <= 0 gives empty
    ~CRMString();

    // ----- assignment -----
    // Assigning a null narrow or wide pointer leaves the string unchanged.
    CRMString& operator=(const CRMString& other);  // shares unless a side is unshareable
    CRMString& operator=(CRMString&& other) noexcept;
    CRMString& operator=(const WCHAR* text);
    CRMString& operator=(const char* text);
    CRMString& operator=(const unsigned char* text);
    CRMString& operator=(WCHAR ch);
    CRMString& operator=(char ch);  // the byte's code value (0..255), like operator+=(char)

    // ----- access -----
    int GetLength() const { return Data()->length; }
    int GetAllocLength() const { return Data()->capacity; }
    bool IsEmpty() const { return Data()->length == 0; }
    WCHAR GetAt(int index) const { return m_pchData[index]; }
    WCHAR operator[](int index) const { return m_pchData[index]; }
    void SetAt(int index, WCHAR ch);  // makes the buffer private first
    // Never null: an empty string yields a pointer to an empty text.
    operator const WCHAR*() const { return m_pchData; }

    // The shared empty string.
    static const CRMString& GetEmptyString();
    // True when this string uses the static empty buffer.
    bool UsesEmptyBuffer() const;
    // True when both strings use the same buffer (for callers that test sharing).
    bool SharesBufferWith(const CRMString& other) const { return m_pchData == other.m_pchData; }

    // ----- concatenation -----
    CRMString& operator+=(const CRMString& text);
    CRMString& operator+=(const WCHAR* text);  // null appends nothing
    CRMString& operator+=(WCHAR ch);
    CRMString& operator+=(char ch);  // appended as its code value (0..255)

    friend CRMString operator+(const CRMString& a, const CRMString& b);
    friend CRMString operator+(const CRMString& a, const WCHAR* b);
    friend CRMString operator+(const WCHAR* a, const CRMString& b);
    friend CRMString operator+(const CRMString& a, WCHAR b);
    friend CRMString operator+(WCHAR a, const CRMString& b);
    friend CRMString operator+(const CRMString& a, char b);
    friend CRMString operator+(char a, const CRMString& b);

    // ----- comparison -----
    // Ordinal (code-unit) comparison; a null text compares like an empty one.
    int Compare(const WCHAR* text) const;
    // Case-insensitive: code units folded with plat::ToLower, then ordinal.
    int CompareNoCase(const WCHAR* text) const;
    // Narrow text is converted with the ANSI code page first. A null or empty
    // argument gives 0 when this string is empty and -1 otherwise.
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;
    // Equality test ignoring trailing white space on both sides: 0 equal, 1 different.
    int CompareWithoutTrailNewLine(const WCHAR* text) const;

    // ----- extraction -----
    // Negative `first`/`count` count as 0; `count` is cut to the end; `first` beyond
    // the end gives empty. A result covering the whole string shares the buffer.
    CRMString Mid(int first) const;
    CRMString Mid(int first, int count) const;
    CRMString Left(int count) const;   // negative: empty; >= length: whole string
    CRMString Right(int count) const;  // the last `count` characters, same rules

    // ----- search (absolute positions, -1 when absent) -----
    int Find(WCHAR ch) const;
    int Find(WCHAR ch, int start) const;           // -1 when start >= length
    int Find(const WCHAR* text) const;
    int Find(const WCHAR* text, int start) const;  // -1 when start > length
    int Find(const CRMString& text, int start) const;
    int ReverseFind(WCHAR ch) const;
    int FindOneOf(const WCHAR* set) const;

    // ----- editing -----
    void MakeUpper();
    void MakeLower();
    void MakeReverse();
    void TrimLeft();                  // white space (plat::IsSpace)
    void TrimLeft(WCHAR ch);
    void TrimLeft(const WCHAR* set);  // null or empty set: nothing
    void TrimRight();
    void TrimRight(WCHAR ch);
    void TrimRight(const WCHAR* set);
    // Returns the number of characters replaced (0 at once when both are equal).
    int Replace(WCHAR chOld, WCHAR chNew);
    // Replaces every non-overlapping occurrence scanning left to right; returns
    // their number. A null or empty `oldText` replaces nothing; a null `newText`
    // counts as empty.
    int Replace(const WCHAR* oldText, const WCHAR* newText);
    int Remove(WCHAR ch);  // returns how many were removed
    // `pos` is clamped into 0..length; returns the new length.
    int Insert(int pos, WCHAR ch);
    int Insert(int pos, const WCHAR* text);  // null or empty text changes nothing
    // Negative `pos` counts as 0; nothing happens unless count > 0 and pos < length;
    // `count` is cut to the end. Returns the length before the deletion.
    int Delete(int pos, int count = 1);
    void Empty();

    // ----- formatting -----
    // The handset's wide printf rules (plat::FormatWideV): %s wide, %S narrow, I64.
    // The result is never cut short.
    void Format(const WCHAR* format, ...);
    void FormatV(const WCHAR* format, va_list args);

    // ----- raw buffer -----
    // A private buffer of capacity >= max(minChars, length) holding the text.
    WCHAR* GetBuffer(int minChars);
    // newLength -1: the length becomes the distance to the first NUL; otherwise
    // `newLength` (clamped into 0..capacity) with a terminator written there.
    void ReleaseBuffer(int newLength = -1);
    // GetBuffer(n), then length n (terminated).
    WCHAR* GetBufferSetLength(int newLength);
    // Reallocates to exactly the length when the capacity exceeds it.
    void FreeExtra();
    // Marks the buffer unshareable (copies take their own buffer) until UnlockBuffer.
    WCHAR* LockBuffer();
    void UnlockBuffer();

    // ----- narrow copy -----
    // A new ANSI copy, freed by the caller with CRMUtils::free; null when out of memory.
    char* toLPSTR() const;

private:
    RMStringData* Data() const { return reinterpret_cast<RMStringData*>(m_pchData) - 1; }
    void Init();
    bool AllocBuffer(int chars);   // new private buffer, length = chars, zero-filled
    void Release();                // drops this string's reference, becomes empty
    static void Release(RMStringData* data);
    void CopyBeforeWrite();
    void AllocBeforeWrite(int chars);
    void AssignCopy(int chars, const WCHAR* src);
    void ConcatInPlace(int chars, const WCHAR* src);
    void ConcatCopy(int chars1, const WCHAR* src1, int chars2, const WCHAR* src2);
    void AssignNarrow(const char* text, int bytes);
    void SetFromWide(const WCHAR* text, int count);

    WCHAR* m_pchData;
};

static_assert(sizeof(CRMString) == sizeof(void*), "CRMString is one pointer wide");

// Ordinal comparisons (on Compare).
bool operator==(const CRMString& a, const CRMString& b);
bool operator==(const CRMString& a, const WCHAR* b);
bool operator==(const WCHAR* a, const CRMString& b);
bool operator!=(const CRMString& a, const CRMString& b);
bool operator!=(const CRMString& a, const WCHAR* b);
bool operator!=(const WCHAR* a, const CRMString& b);
bool operator<(const CRMString& a, const CRMString& b);
bool operator<(const CRMString& a, const WCHAR* b);
bool operator<(const WCHAR* a, const CRMString& b);
bool operator>(const CRMString& a, const CRMString& b);
bool operator>(const CRMString& a, const WCHAR* b);
bool operator>(const WCHAR* a, const CRMString& b);
bool operator<=(const CRMString& a, const CRMString& b);
bool operator<=(const CRMString& a, const WCHAR* b);
bool operator<=(const WCHAR* a, const CRMString& b);
bool operator>=(const CRMString& a, const CRMString& b);
bool operator>=(const CRMString& a, const WCHAR* b);
bool operator>=(const WCHAR* a, const CRMString& b);
