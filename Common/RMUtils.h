// CRMUtils: static facade over the runtime library and the handset platform.
//
// Memory, narrow and wide (UTF-16, WCHAR) string functions, characters and numbers,
// formatting with the handset's printf rules, files (handset or native paths, see
// plat::MapPath), ANSI code-page conversion, byte order, time conversions, RFC 822
// dates, MIME lookup and a few system queries.
//
// Every wide function has a second name with a `_ucs`/`_u` prefix that forwards to it.
// Memory returned by strdup/_wcsdup/toLPSTR-style functions is released with
// CRMUtils::free. Strings given as `const char*`/`const WCHAR*` must be
// NUL-terminated unless a count says otherwise.
//
// Threads: every function is safe to call from any thread, except the two-argument
// strtok (the C library's, shared state) which is not re-entrant; the two-argument
// wcstok keeps its position per thread. The functions `time` and `localtime` exist
// only as CRMUtils members (localtime returns a per-thread record), so the C
// library's own are never interposed.
#pragma once

#include <arpa/inet.h>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

// glibc may define the byte-order functions as macros when optimising; the members
// below carry the same names, so the real functions are used instead.
#undef htonl
#undef htons
#undef ntohl
#undef ntohs

// The version record of GetVersionExW.
struct RM_OSVERSIONINFO {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};

// The system record of GetSystemInfo.
struct RM_SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

class CRMUtils {
public:
    // Values reported by GetVersionExW / GetSystemInfo.
    static constexpr DWORD kPlatformIdCE = 3;
    static constexpr DWORD kOsMajorVersion = 5;
    static constexpr DWORD kOsMinorVersion = 2;
    static constexpr WORD kProcessorArchitectureArm = 5;
    // Largest value Rand returns.
    static constexpr int kRandMax = 0x7FFF;
    // Returned by SystemTime2TimeT for dates past the 32-bit range.
    static constexpr DWORD kTimeTOverflow = 0xFFFFFFFFu;
    // Characters GetDate writes at most, terminator included.
    static constexpr int kDateChars = 40;
    // Longest MIME table line read at once (bytes).
    static constexpr int kMimeLineBytes = 260;

    // ----- memory -----
    static void* malloc(size_t size);
    static void* calloc(size_t count, size_t size);
    static void* realloc(void* block, size_t size);
    static void free(void* block);
    static size_t msize(void* block);  // usable size, may exceed the requested size
    static void* memcpy(void* dest, const void* src, size_t count);
    static void* memmove(void* dest, const void* src, size_t count);
    static void* memset(void* dest, int value, size_t count);
    static int memcmp(const void* a, const void* b, size_t count);
    // Never shrinks: true at once when size >= newSize. Otherwise allocates newSize
    // bytes (false, buffer and size untouched on failure), copies the old `size`
    // bytes when keepContents, frees the old buffer, stores buffer and size.
    static bool ReallocBuffer(BYTE*& buffer, DWORD& size, DWORD newSize, bool keepContents);
    // Frees the buffer; buffer becomes null and size 0.
    static void FreeBuffer(BYTE*& buffer, DWORD& size);

    // ----- narrow strings -----
    static size_t strlen(const char* s);
    static char* strcpy(char* dest, const char* src);
    static char* strncpy(char* dest, const char* src, size_t count);
    static char* strcat(char* dest, const char* src);
    static char* strncat(char* dest, const char* src, size_t count);
    static int strcmp(const char* a, const char* b);
    static int strncmp(const char* a, const char* b, size_t count);
    static int stricmp(const char* a, const char* b);
    static int strnicmp(const char* a, const char* b, size_t count);
    static char* strchr(const char* s, int ch);
    static char* strrchr(const char* s, int ch);
    static char* strstr(const char* text, const char* sub);
    static char* stristr(const char* text, const char* sub);  // null when absent
    static char* strpbrk(const char* s, const char* set);
    static size_t strspn(const char* s, const char* set);
    static size_t strcspn(const char* s, const char* set);
    static char* strlwr(char* s);
    static char* strupr(char* s);
    static char* strdup(const char* s);  // null for null or out of memory
    static char* strnset(char* s, int ch, size_t count);
    static char* strinc(const char* s);  // the next character
    // The C library's strtok (not re-entrant).
    static char* strtok(char* text, const char* delimiters);
    // Re-entrant: non-null text starts a scan, null continues from `context`.
    static char* strtok(char*& context, char* text, const char* delimiters);

    // ----- wide strings -----
    static size_t wcslen(const WCHAR* s);
    static WCHAR* wcscpy(WCHAR* dest, const WCHAR* src);
    static WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t count);  // pads with NULs
    static WCHAR* wcscat(WCHAR* dest, const WCHAR* src);
    static WCHAR* wcsncat(WCHAR* dest, const WCHAR* src, size_t count);
    static int wcscmp(const WCHAR* a, const WCHAR* b);
    static int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count);
    static int _wcsicmp(const WCHAR* a, const WCHAR* b);
    static int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count);
    static WCHAR* wcschr(const WCHAR* s, WCHAR ch);
    static WCHAR* wcsrchr(const WCHAR* s, WCHAR ch);
    static WCHAR* wcsstr(const WCHAR* text, const WCHAR* sub);
    static WCHAR* wcsistr(const WCHAR* text, const WCHAR* sub);
    static WCHAR* wcspbrk(const WCHAR* s, const WCHAR* set);
    static size_t wcsspn(const WCHAR* s, const WCHAR* set);
    static size_t wcscspn(const WCHAR* s, const WCHAR* set);
    static WCHAR* _wcslwr(WCHAR* s);
    static WCHAR* _wcsupr(WCHAR* s);
    static WCHAR* _wcsdup(const WCHAR* s);
    static WCHAR* _wcsnset(WCHAR* s, WCHAR ch, size_t count);
    static WCHAR* _wcsrev(WCHAR* s);
    static WCHAR* wcsinc(const WCHAR* s);
    // Not re-entrant within a thread (the position is kept per thread).
    static WCHAR* wcstok(WCHAR* text, const WCHAR* delimiters);
    static WCHAR* wcstok(WCHAR*& context, WCHAR* text, const WCHAR* delimiters);

    static size_t _ucslen(const WCHAR* s) { return wcslen(s); }
    static WCHAR* _ucscpy(WCHAR* d, const WCHAR* s) { return wcscpy(d, s); }
    static WCHAR* _ucsncpy(WCHAR* d, const WCHAR* s, size_t n) { return wcsncpy(d, s, n); }
    static WCHAR* _ucscat(WCHAR* d, const WCHAR* s) { return wcscat(d, s); }
    static WCHAR* _ucsncat(WCHAR* d, const WCHAR* s, size_t n) { return wcsncat(d, s, n); }
    static int _ucscmp(const WCHAR* a, const WCHAR* b) { return wcscmp(a, b); }
    static int _ucsncmp(const WCHAR* a, const WCHAR* b, size_t n) { return wcsncmp(a, b, n); }
    static int _ucsicmp(const WCHAR* a, const WCHAR* b) { return _wcsicmp(a, b); }
    static int _ucsnicmp(const WCHAR* a, const WCHAR* b, size_t n) { return _wcsnicmp(a, b, n); }
    static WCHAR* _ucschr(const WCHAR* s, WCHAR c) { return wcschr(s, c); }
    static WCHAR* _ucsrchr(const WCHAR* s, WCHAR c) { return wcsrchr(s, c); }
    static WCHAR* _ucsstr(const WCHAR* t, const WCHAR* s) { return wcsstr(t, s); }
    static WCHAR* _ucsistr(const WCHAR* t, const WCHAR* s) { return wcsistr(t, s); }
    static WCHAR* _ucspbrk(const WCHAR* s, const WCHAR* set) { return wcspbrk(s, set); }
    static size_t _ucsspn(const WCHAR* s, const WCHAR* set) { return wcsspn(s, set); }
    static size_t _ucscspn(const WCHAR* s, const WCHAR* set) { return wcscspn(s, set); }
    static WCHAR* _ucslwr(WCHAR* s) { return _wcslwr(s); }
    static WCHAR* _ucsupr(WCHAR* s) { return _wcsupr(s); }
    static WCHAR* _ucsdup(const WCHAR* s) { return _wcsdup(s); }
    static WCHAR* _ucsnset(WCHAR* s, WCHAR c, size_t n) { return _wcsnset(s, c, n); }
    static WCHAR* _ucsrev(WCHAR* s) { return _wcsrev(s); }
    static WCHAR* _ucsinc(const WCHAR* s) { return wcsinc(s); }
    static WCHAR* _ucstok(WCHAR* t, const WCHAR* d) { return wcstok(t, d); }
    static WCHAR* _ucstok(WCHAR*& c, WCHAR* t, const WCHAR* d) { return wcstok(c, t, d); }

    // ----- characters and numbers -----
    static bool rm_isspace(int ch);     // byte of the ANSI code page
    static bool rm_iswspace(WCHAR ch);  // plat::IsSpace
    static bool rm_isdigit(int ch);
    static bool rm_iswdigit(WCHAR ch);
    static bool _isuspace(WCHAR ch) { return rm_iswspace(ch); }
    static bool _isudigit(WCHAR ch) { return rm_iswdigit(ch); }
    // Leading white space, optional sign, decimal digits; 0 for null or no digits.
    // Values beyond the type saturate at its limits.
    static int atoi(const char* s);
    static int wtoi(const WCHAR* s);
    static int _utoi(const WCHAR* s) { return wtoi(s); }
    static LONGLONG atoi64(const char* s);
    static LONGLONG wtoi64(const WCHAR* s);
    static LONGLONG _utoi64(const WCHAR* s) { return wtoi64(s); }
    static double atof(const char* s);
    // Radix 2..36 (else "" is written); a negative value has a '-' only in radix 10,
    // other radixes show the 32-bit pattern. `buffer` holds at least 34 characters.
    static char* itoa(int value, char* buffer, int radix);
    static WCHAR* itow(int value, WCHAR* buffer, int radix);
    static WCHAR* _itou(int value, WCHAR* buffer, int radix) { return itow(value, buffer, radix); }
    static double pow(double x, double y);

    // ----- formatting (the handset's printf rules, plat::Format*) -----
    // Without a count the caller guarantees room; the result's length is returned.
    static int sprintf(char* buffer, const char* format, ...);
    static int vsprintf(char* buffer, const char* format, va_list args);
    static int swprintf(WCHAR* buffer, const WCHAR* format, ...);
    static int vswprintf(WCHAR* buffer, const WCHAR* format, va_list args);
    // With a count (characters, terminator included): returns the length when the
    // result fits; otherwise writes count - 1 characters and a terminator and returns
    // -1. count 0 writes nothing and returns -1 (0 for an empty result).
    static int snprintf(char* buffer, size_t count, const char* format, ...);
    static int vsnprintf(char* buffer, size_t count, const char* format, va_list args);
    static int snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
    static int vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
    static int _usprintf(WCHAR* buffer, const WCHAR* format, ...);
    static int _usnprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
    static int _uvsprintf(WCHAR* buffer, const WCHAR* format, va_list args) { return vswprintf(buffer, format, args); }
    static int _uvsnprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args)
    {
        return vsnwprintf(buffer, count, format, args);
    }

    // ----- files -----
    // Paths are handset paths ("\Windows\x") or native ones, mapped by plat::MapPath;
    // narrow paths are UTF-8. Every stream is opened close-on-exec.
    static FILE* fopen(const char* path, const char* mode);
    static FILE* wfopen(const WCHAR* path, const WCHAR* mode);
    static FILE* _ufopen(const WCHAR* path, const WCHAR* mode) { return wfopen(path, mode); }
    static int fclose(FILE* file);
    static char* fgets(char* buffer, int count, FILE* file);
    // Wide lines are read and written as ANSI code-page text (the handset's text
    // mode): one byte per character.
    static WCHAR* fgetws(WCHAR* buffer, int count, FILE* file);
    static WCHAR* _fgetus(WCHAR* buffer, int count, FILE* file) { return fgetws(buffer, count, file); }
    static int fputs(const char* text, FILE* file);
    static int fputws(const WCHAR* text, FILE* file);
    static int _fputus(const WCHAR* text, FILE* file) { return fputws(text, file); }
    static int remove(const char* path);  // 0 on success, -1 on failure
    static int wremove(const WCHAR* path);
    static int _uremove(const WCHAR* path) { return wremove(path); }
    static int rename(const char* oldPath, const char* newPath);
    static int wrename(const WCHAR* oldPath, const WCHAR* newPath);
    static int _urename(const WCHAR* oldPath, const WCHAR* newPath) { return wrename(oldPath, newPath); }
    static bool DeleteFileW(const WCHAR* path);
    static bool RenameFile(const WCHAR* oldPath, const WCHAR* newPath);
    // Writes the handset path "\Temp\" (its folder is created under the device root)
    // and returns its length; when `bufferChars` is too small, returns the size
    // needed (terminator included) and writes nothing.
    static DWORD GetTempPathW(DWORD bufferChars, WCHAR* buffer);
    // Writes <path>\<first 3 characters of prefix><hex number>.TMP into `result`
    // (room for 260 characters). unique != 0: that number, nothing is created.
    // unique == 0: a number whose file did not exist is chosen and the file is
    // created empty. Returns the number used, 0 on failure.
    static UINT GetTempFileNameW(const WCHAR* path, const WCHAR* prefix, UINT unique, WCHAR* result);

    // ----- code pages (ANSI = plat code page) -----
    // Zero-fills destChars characters of dest, converts srcBytes bytes (-1: up to
    // and including the NUL). Returns the converter's count (the terminator counted
    // when srcBytes is -1), 0 on failure.
    static int CharToUnicode(WCHAR* dest, const char* src, int destChars, int srcBytes);
    // Zero-fills destBytes bytes of dest and converts back; same counting.
    static int UnicodeToChar(char* dest, const WCHAR* src, int destBytes, int srcChars);

    // ----- byte order and sockets -----
    static DWORD htonl(DWORD value);
    static WORD htons(WORD value);
    static DWORD ntohl(DWORD value);
    static WORD ntohs(WORD value);
    // Dotted IPv4 address in network byte order; 0xFFFFFFFF when invalid.
    static DWORD inet_addr(const char* address);

    // ----- time -----
    static DWORD GetSystemTime();  // milliseconds since the device started (tick)
    static void Sleep(DWORD ms);
    // UTC / local time; the milliseconds are the multimedia timer's modulo 1000.
    static void GetSystemTime(SYSTEMTIME* st);
    static void GetLocalTime(SYSTEMTIME* st);
    static void GetUniversalTime(SYSTEMTIME* st);  // local time converted to UTC
    // Through file times, with the offset in force at the converted instant.
    // `local` and `utc` may be the same record. False for an invalid date.
    static bool LocalTimeToUTC(const SYSTEMTIME& local, SYSTEMTIME& utc);
    static bool UTCTimeToLocalTime(const SYSTEMTIME& utc, SYSTEMTIME& local);
    static bool SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
    static bool FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
    // `st` taken as UTC: seconds since 1970-01-01 00:00:00 UTC for every instant
    // through 2106-02-07 06:28:15; 0xFFFFFFFF beyond; 0 for instants before 1970
    // (and for years before 1900 or invalid fields).
    static DWORD SystemTime2TimeT(const SYSTEMTIME& st);
    // t seconds since 1970 as UTC; true on success.
    static bool TimeT2SystemTime(DWORD t, SYSTEMTIME& st);
    // A file time as seconds since 1970 (through SystemTime2TimeT); 0 when invalid.
    static DWORD TimeTFromFt(DWORD low, DWORD high);
    // Any of year, month, day of week, day, hour, minute, second non-zero.
    static bool IsTimeDefined(const SYSTEMTIME& st);
    // 1, -1 or 0 by year, month, day, hour, minute, second, milliseconds.
    static int Compare(const SYSTEMTIME* a, const SYSTEMTIME* b);
    // "Date: " and the current UTC time in RFC 822 form. `out` holds kDateChars + 6.
    static void GetDate(WCHAR* out);
    // "Ddd, D Mon YYYY HH:MM:SS GMT" (time unconverted). A year outside 1926..2099
    // writes an empty text. `out` holds kDateChars characters.
    static void GetDate(const SYSTEMTIME& st, WCHAR* out);
    // Seconds since 1970 from the (possibly virtual) wall clock; stored in *out too.
    static time_t time(time_t* out = nullptr);
    // Broken-down local time of *t in a per-thread record; null when t is null or
    // the conversion fails.
    static struct tm* localtime(const time_t* t);

    // ----- misc -----
    // MIME type of a file name's extension from a table file of "<ext> <type>" lines;
    // "application/octet-stream" when unknown, without extension or table.
    static CRMString FindMimeByExtension(const WCHAR* fileName, const WCHAR* tablePath);
    static void SRand();  // seeds Rand with the tick count
    static void SRand(DWORD seed);
    static int Rand();    // 0..kRandMax
    static LONG InterLockedInc(LONG* value);  // returns the new value
    static LONG InterLockedDec(LONG* value);
    static DWORD GetLastError();
    static bool GetVersionExW(RM_OSVERSIONINFO* info);
    static void GetSystemInfo(RM_SYSTEM_INFO* info);
    // Free bytes available to the caller on the path's file system, low 32 bits.
    static DWORD GetDiskFreeSpace(const WCHAR* path);
};
