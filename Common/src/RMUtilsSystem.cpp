// CRMUtils: files, MIME lookup, random numbers, interlocked counters and system
// queries.
#include "Common/RMUtils.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Common/src/RMFileOs.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceProfile.h"
#include "Platform/DeviceRoot.h"
#include "Platform/LastError.h"
#include "Platform/WideChar.h"

namespace {

// C modes ("r", "w+b", "rt", ...) with 't' dropped and close-on-exec added.
std::string NativeMode(const char* mode)
{
    std::string out;
    if (!mode || !*mode)
        return out;
    // The access letter stays first and 'e' follows it; any 't' or 'e' in the rest is dropped.
    // Example: "w+bt" becomes "we+b".
    out += mode[0];
    out += 'e';
    for (const char* p = mode + 1; *p; ++p)
        if (*p != 't' && *p != 'e')
            out += *p;
    return out;
}

void RecordErrno()
{
    plat::SetLastError(plat::ErrnoToError(errno));
}

// Opens a C stream with open(2) flags derived from the C mode, so that a file it
// creates is owner-only (0600, whatever the umask) and the descriptor is
// close-on-exec. An existing file keeps its mode. Null (errno set) on failure.
FILE* OpenStream(const std::string& native, const char* mode)
{
    const std::string fmode = NativeMode(mode);  // "r", "w" or "a", 'e', then the rest
    const bool update = fmode.find('+') != std::string::npos;
    int flags;
    // An empty mode leaves fmode empty; fmode[0] is then the terminating '\0', which the default
    // case rejects with EINVAL.
    switch (fmode[0]) {
    case 'r':
        flags = update ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    // 'x' adds O_EXCL, so with 'w' or 'a' opening fails when the file already exists.
    if (fmode.find('x') != std::string::npos)
        flags |= O_EXCL;
    const int fd = rmfileos::OpenFile(native, flags);
    if (fd < 0)
        return nullptr;
    std::string streamMode;  // fdopen's mode: the descriptor is already close-on-exec
    for (char c : fmode)
        if (c != 'e' && c != 'x')
            streamMode += c;
    // Example: "we+b" is handed to fdopen as "w+b".
    FILE* f = ::fdopen(fd, streamMode.c_str());
    if (!f) {
        // errno is saved around close so the caller records fdopen's error, not one from close.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

// Renames without replacing an existing target (the handset's rename refuses).
int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (rmfileos::InjectedFault(rmfileos::FileOp::Rename)) {
        RecordErrno();
        return -1;
    }
#ifdef RENAME_NOREPLACE
    // With RENAME_NOREPLACE an existing target fails with EEXIST; EINVAL or ENOSYS mean the flag
    // or call is unsupported and fall through to the manual path, while any other error is final.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) {
        RecordErrno();
        return -1;
    }
#endif
    // File systems without the flag: link + unlink refuses an existing target too
    // (files only); directories fall back to a checked rename.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    // EEXIST from link means the target already exists.
    if (errno == EEXIST) {
        RecordErrno();
        return -1;
    }
    // Other link failures, for example a directory source, check for the target and then use a
    // plain rename; an existing target is reported as EEXIST.
    if (::access(to.c_str(), F_OK) == 0) {
        errno = EEXIST;
        RecordErrno();
        return -1;
    }
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    RecordErrno();
    return -1;
}

std::u16string_view View(const WCHAR* s)
{
    return s ? std::u16string_view(s, plat::WideLength(s)) : std::u16string_view();
}

}  // namespace

// ----- files -----

FILE* CRMUtils::fopen(const char* path, const char* mode)
{
    // Null arguments or an empty mode return null without touching the last error; open failures
    // store errno as the last error.
    if (!path || !mode || !*mode)
        return nullptr;
    const std::string native = plat::MapPath(std::string_view(path));
    FILE* f = OpenStream(native, mode);
    if (!f)
        RecordErrno();
    return f;
}

FILE* CRMUtils::wfopen(const WCHAR* path, const WCHAR* mode)
{
    if (!path || !mode || !*mode)
        return nullptr;
    const std::string native = plat::MapPath(View(path));
    const std::string narrowMode = plat::WideToAnsi(View(mode));
    FILE* f = OpenStream(native, narrowMode.c_str());
    if (!f)
        RecordErrno();
    return f;
}

int CRMUtils::fclose(FILE* file)
{
    return file ? ::fclose(file) : EOF;
}

char* CRMUtils::fgets(char* buffer, int count, FILE* file)
{
    if (!buffer || !file || count <= 0)
        return nullptr;
    return ::fgets(buffer, count, file);
}

WCHAR* CRMUtils::fgetws(WCHAR* buffer, int count, FILE* file)
{
    if (!buffer || !file || count <= 0)
        return nullptr;
    // Reads single bytes and widens each with AnsiByteToWide, one character per byte. It stops
    // after count - 1 characters, after a kept newline, or at end of file; e.g. count 4 on
    // "abcdef" gives "abc" and leaves "def" unread.
    int n = 0;
    while (n < count - 1) {
        const int c = ::fgetc(file);
        if (c == EOF)
            break;
        buffer[n++] = plat::AnsiByteToWide(static_cast<unsigned char>(c));
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    // Nothing read gives null, except with count 1, where the result is just the terminator.
    return n > 0 || count == 1 ? buffer : nullptr;
}

int CRMUtils::fputs(const char* text, FILE* file)
{
    if (!text || !file)
        return EOF;
    return ::fputs(text, file);
}

int CRMUtils::fputws(const WCHAR* text, FILE* file)
{
    if (!text || !file)
        return EOF;
    const std::string narrow = plat::WideToAnsi(View(text));
    // An empty conversion writes nothing and counts as success.
    if (narrow.empty())
        return 0;
    // 0 when every byte was written, otherwise EOF.
    return ::fwrite(narrow.data(), 1, narrow.size(), file) == narrow.size() ? 0 : EOF;
}

int CRMUtils::remove(const char* path)
{
    if (!path)
        return -1;
    if (::remove(plat::MapPath(std::string_view(path)).c_str()) == 0)
        return 0;
    RecordErrno();
    return -1;
}

int CRMUtils::wremove(const WCHAR* path)
{
    if (!path)
        return -1;
    if (::remove(plat::MapPath(View(path)).c_str()) == 0)
        return 0;
    RecordErrno();
    return -1;
}

int CRMUtils::rename(const char* oldPath, const char* newPath)
{
    if (!oldPath || !newPath)
        return -1;
    // Unlike the C rename, an existing target makes this fail.
    return RenameNoReplace(plat::MapPath(std::string_view(oldPath)), plat::MapPath(std::string_view(newPath)));
}

int CRMUtils::wrename(const WCHAR* oldPath, const WCHAR* newPath)
{
    if (!oldPath || !newPath)
        return -1;
    return RenameNoReplace(plat::MapPath(View(oldPath)), plat::MapPath(View(newPath)));
}

bool CRMUtils::DeleteFileW(const WCHAR* path)
{
    if (!path)
        return false;
    // unlink removes files only; a directory path fails.
    if (::unlink(plat::MapPath(View(path)).c_str()) == 0)
        return true;
    RecordErrno();
    return false;
}

bool CRMUtils::RenameFile(const WCHAR* oldPath, const WCHAR* newPath)
{
    return wrename(oldPath, newPath) == 0;
}

DWORD CRMUtils::GetTempPathW(DWORD bufferChars, WCHAR* buffer)
{
    static const WCHAR kTemp[] = u"\\Temp\\";
    const DWORD length = sizeof(kTemp) / sizeof(WCHAR) - 1;
    std::error_code ec;
    // The native directory is created first, errors ignored, even when the caller only asks for
    // the size.
    std::filesystem::create_directories(plat::MapPath(std::u16string_view(u"\\Temp")), ec);
    // A null or too short buffer gets the needed size with terminator, 7; otherwise the 6
    // characters and terminator are copied and 6 is returned.
    if (!buffer || bufferChars <= length)
        return length + 1;
    for (DWORD i = 0; i <= length; ++i)
        buffer[i] = kTemp[i];
    return length;
}

UINT CRMUtils::GetTempFileNameW(const WCHAR* path, const WCHAR* prefix, UINT unique, WCHAR* result)
{
    constexpr size_t kMaxPath = 260;
    if (!path || !result)
        return 0;
    // The name is path, a backslash if it ends in neither slash, at most three prefix characters,
    // the number in uppercase hex and ".TMP". Example: path "\Temp", prefix "abcd" and number
    // 0x1A2B give "\Temp\abc1A2B.TMP".
    std::u16string base(View(path));
    if (base.empty() || (base.back() != u'\\' && base.back() != u'/'))
        base += u'\\';
    base.append(View(prefix).substr(0, 3));

    auto nameFor = [&base](UINT number) {
        std::u16string name = base;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", number);
        for (const char* p = hex; *p; ++p)
            name += static_cast<WCHAR>(*p);
        name += u".TMP";
        return name;
    };
    auto store = [result](const std::u16string& name) {
        // 260 includes the terminator, so 259 characters is the longest name stored; result must
        // have room for the name and its terminator.
        if (name.size() >= kMaxPath)
            return false;
        std::memcpy(result, name.data(), name.size() * sizeof(WCHAR));
        result[name.size()] = 0;
        return true;
    };

    // A caller's number is only formatted and no file is created; it is cut to 16 bits and 0
    // becomes 1, e.g. 0x10000 gives 1.
    if (unique != 0) {
        unique &= 0xFFFFu;
        if (unique == 0)
            unique = 1;
        return store(nameFor(unique)) ? unique : 0;
    }
    // Otherwise numbers from the tick count are tried, wrapping from 0xFFFF to 1 with a start at 0
    // moving to 1; the first exclusive create that succeeds wins, EEXIST tries the next number and
    // any other error ends with 0.
    UINT number = (plat::TickCount() & 0xFFFFu);
    for (UINT tries = 0; tries < 0xFFFFu; ++tries, number = (number % 0xFFFFu) + 1) {
        if (number == 0)
            continue;
        const std::u16string name = nameFor(number);
        if (name.size() >= kMaxPath)
            return 0;
        // Owner-only and close-on-exec, like every file this library creates.
        const int fd = rmfileos::OpenFile(plat::MapPath(std::u16string_view(name)), O_CREAT | O_EXCL | O_WRONLY);
        if (fd >= 0) {
            ::close(fd);
            return store(name) ? number : 0;
        }
        if (errno != EEXIST) {
            RecordErrno();
            return 0;
        }
    }
    return 0;
}

// ----- MIME lookup -----

CRMString CRMUtils::FindMimeByExtension(const WCHAR* fileName, const WCHAR* tablePath)
{
    const CRMString fallback(u"application/octet-stream");
    if (!fileName)
        return fallback;
    CRMString name(fileName);
    // Everything from the first "&&<" on is cut off before the extension is looked for.
    const int cut = name.Find(u"&&<");
    if (cut >= 0)
        name = name.Left(cut);
    // The extension runs from the last dot anywhere in the name and keeps the dot; lowercased,
    // "Photo.JPG" gives ".jpg".
    const int dot = name.ReverseFind(u'.');
    if (dot < 0)
        return fallback;
    CRMString extension = name.Mid(dot);
    extension.MakeLower();

    FILE* table = tablePath ? wfopen(tablePath, u"r") : nullptr;
    if (!table)
        return fallback;

    CRMString found = fallback;
    char line[kMimeLineBytes + 1];
    while (::fgets(line, sizeof line, table)) {
        size_t length = std::strlen(line);
        // A line longer than kMimeLineBytes is read to its end and dropped past the buffer, so its
        // tail is never parsed as a line of its own.
        if (length > 0 && line[length - 1] != '\n' && !::feof(table)) {
            // Longer than a table line: its rest is no line of its own.
            int c;
            while ((c = ::fgetc(table)) != EOF && c != '\n') {
            }
        }
        size_t tokenEnd = 0;
        // Only a space, CR or LF ends the token; a tab stays part of it.
        while (tokenEnd < length && line[tokenEnd] != ' ' && line[tokenEnd] != '\r' && line[tokenEnd] != '\n')
            ++tokenEnd;
        if (tokenEnd == 0)
            continue;
        const CRMString token(line, static_cast<int>(tokenEnd));
        // Exact comparison with the lowercased extension, so table tokens must be lowercase and
        // include the dot, as in ".jpg image/jpeg".
        if (token.Compare(static_cast<const WCHAR*>(extension)) != 0)
            continue;
        size_t typeStart = tokenEnd;
        while (typeStart < length && line[typeStart] == ' ')
            ++typeStart;
        size_t typeEnd = typeStart;
        while (typeEnd < length && line[typeEnd] != '\r' && line[typeEnd] != '\n')
            ++typeEnd;
        while (typeEnd > typeStart && plat::IsSpaceA(line[typeEnd - 1]))
            --typeEnd;
        if (typeEnd == typeStart)
            continue;  // a line without a type names nothing
        // The first line with a matching token and a nonempty type wins; without one the fallback
        // type is returned.
        found = CRMString(line + typeStart, static_cast<int>(typeEnd - typeStart));
        break;
    }
    ::fclose(table);
    return found;
}

// ----- misc -----

namespace {

// Starts at 1, so without SRand every process gets the same sequence.
std::atomic<DWORD> g_randState{1};

}  // namespace

void CRMUtils::SRand()
{
    SRand(plat::TickCount());
}

void CRMUtils::SRand(DWORD seed)
{
    g_randState.store(seed, std::memory_order_relaxed);
}

int CRMUtils::Rand()
{
    // The classic linear congruential step of the handset's runtime, made atomic.
    DWORD state = g_randState.load(std::memory_order_relaxed);
    DWORD next;
    do {
        // The step wraps modulo 2^32, and the compare-exchange retries when another thread moved
        // the state, so each call advances it exactly once. Example: from state 1 the next state
        // is 2745024, whose bits from 16 up give 41 before the kRandMax mask.
        next = state * 214013u + 2531011u;
    } while (!g_randState.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return static_cast<int>((next >> 16) & static_cast<DWORD>(kRandMax));
}

LONG CRMUtils::InterLockedInc(LONG* value)
{
    // Returns the new value, not the old one.
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG CRMUtils::InterLockedDec(LONG* value)
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

DWORD CRMUtils::GetLastError()
{
    return plat::GetLastError();
}

// The OS version is the device profile's ("device.profile" of the device root:
// OSVersion and OSBuild); 5.2 build 0 when the profile is missing or malformed.
bool CRMUtils::GetVersionExW(RM_OSVERSIONINFO* info)
{
    if (!info)
        return false;
    const DWORD size = info->dwOSVersionInfoSize;
    // Everything but the caller's size field is zeroed before the profile values are filled in.
    std::memset(info, 0, sizeof *info);
    info->dwOSVersionInfoSize = size;
    int major = 0, minor = 0, build = 0;
    plat::ReadDeviceOsVersion(&major, &minor, &build);
    info->dwMajorVersion = static_cast<DWORD>(major);
    info->dwMinorVersion = static_cast<DWORD>(minor);
    info->dwBuildNumber = static_cast<DWORD>(build);
    info->dwPlatformId = kPlatformIdCE;
    return true;
}

void CRMUtils::GetSystemInfo(RM_SYSTEM_INFO* info)
{
    if (!info)
        return;
    std::memset(info, 0, sizeof *info);
    info->wProcessorArchitecture = kProcessorArchitectureArm;
    const long page = ::sysconf(_SC_PAGESIZE);
    // Fallbacks of 4096 bytes and one processor cover a failed sysconf; the allocation granularity
    // is a fixed 64 KiB.
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096u;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1u;
    info->dwAllocationGranularity = 65536u;
}

DWORD CRMUtils::GetDiskFreeSpace(const WCHAR* path)
{
    // A null or empty path queries the device root.
    const std::string native = path && *path ? plat::MapPath(View(path)) : plat::DeviceRoot();
    struct statvfs fs {};
    if (::statvfs(native.c_str(), &fs) != 0) {
        RecordErrno();
        return 0;
    }
    // Space available to unprivileged users: f_bavail blocks of f_frsize bytes each.
    const unsigned long long bytes =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    // Only the low 32 bits are returned: 5 GiB (0x140000000 bytes) reports 0x40000000.
    return static_cast<DWORD>(bytes & 0xFFFFFFFFull);
}
