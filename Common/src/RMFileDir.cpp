// The static directory functions of CRMFile: delete, rename, create a directory and
// enumerate with the handset's wildcard patterns.
#include "Common/RMFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/src/RMFileOs.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/LastError.h"
#include "Platform/Time.h"
#include "Platform/WideChar.h"

// Owned by the caller between FindFirst and FindClose, which closes dir and deletes the handle.
struct FindFileHandleS {
    DIR* dir = nullptr;
    std::u16string pattern;  // the name part of the pattern
};

namespace {

std::u16string_view View(const CRMString& s)
{
    const WCHAR* p = s;
    // Uses GetLength rather than a terminator to find the end of the string.
    return std::u16string_view(p, static_cast<size_t>(s.GetLength()));
}

std::string NativePath(const CRMString& name)
{
    return plat::MapPath(View(name));
}

// Iterative wildcard match with one backtrack point per '*' (linear in practice,
// never exponential).
bool Match(std::u16string_view pat, std::u16string_view name)
{
    // '*' matches any run, '?' matches one character, and other characters compare through
    // plat::ToUpper. On a mismatch the last '*' absorbs one more name character. For "a*c" against
    // "abbc", the star takes "bb" and the match succeeds.
    size_t p = 0, n = 0;
    size_t starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pat.size() &&
                   (pat[p] == u'?' || plat::ToUpper(pat[p]) == plat::ToUpper(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == u'*') ++p;
    return p == pat.size();
}

bool FillInfo(DIR* dir, const char* entry, SFileInformation* info)
{
    struct stat st;
    // The stat is relative to the open directory and follows symbolic links, so a link to a
    // directory reports as a directory.
    if (::fstatat(::dirfd(dir), entry, &st, 0) != 0) return false;  // vanished meanwhile
    info->bDirectory = S_ISDIR(st.st_mode);
    info->size = info->bDirectory ? 0 : static_cast<ULONGLONG>(st.st_size);
    ULONGLONG ft = kFileTimeUnixEpoch;
    // A time at or before 1970 leaves the epoch value. Nanoseconds divided by 100 give the 100-ns
    // ticks.
    if (st.st_mtim.tv_sec > 0)
        ft += static_cast<ULONGLONG>(st.st_mtim.tv_sec) * kFileTimeTicksPerSecond +
              static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100;
    FILETIME utc = U64ToFileTime(ft), local;
    SYSTEMTIME when{};
    // If the local conversion fails, the time stays zeroed.
    if (plat::FileTimeToLocalFileTime(&utc, &local)) plat::FileTimeToSystemTime(&local, &when);
    info->lastWriteTime = when;
    std::u16string wide = plat::Utf8ToWide(entry);
    info->name = CRMString(wide.c_str(), static_cast<int>(wide.size()));
    return true;
}

bool NextMatch(FindFileHandleS* h, SFileInformation* info)
{
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(h->dir);
        if (!e) return false;
        // "." and ".." are never reported, whatever the pattern.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::u16string name = plat::Utf8ToWide(e->d_name);
        if (!CRMFile::MatchPattern(h->pattern.c_str(), name.c_str())) continue;
        SFileInformation found;
        // info is written only for a complete match and may be null.
        if (!FillInfo(h->dir, e->d_name, &found)) continue;
        if (info) *info = found;
        return true;
    }
}

}  // namespace

bool CRMFile::MatchPattern(const WCHAR* pattern, const WCHAR* name)
{
    if (!pattern || !name) return false;
    std::u16string_view pat(pattern), nm(name);
    // For example, "readme.*" matches "readme" through the second try without ".*".
    if (Match(pat, nm)) return true;
    // As on the handset, "name.*" also matches a name without any extension.
    if (pat.size() >= 2 && pat.substr(pat.size() - 2) == u".*")
        return Match(pat.substr(0, pat.size() - 2), nm);
    return false;
}

bool CRMFile::Remove(const CRMString& name)
{
    if (::unlink(NativePath(name).c_str()) != 0) {
        rmfileos::SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool CRMFile::MoveFileW(const CRMString& oldName, const CRMString& newName)
{
    const std::string from = NativePath(oldName), to = NativePath(newName);
    if (rmfileos::InjectedFault(rmfileos::FileOp::Rename)) {
        rmfileos::SetLastErrorFromErrno();
        return false;
    }
    // RENAME_NOREPLACE makes an existing target fail the rename instead of being overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace rename: check, then rename.
        struct stat st;
        // lstat counts even a dangling symbolic link as an existing target.
        if (::lstat(to.c_str(), &st) == 0) {
            plat::SetLastError(plat::ERROR_ALREADY_EXISTS_CODE);
            return false;
        }
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
    }
    rmfileos::SetLastErrorFromErrno();
    return false;
}

bool CRMFile::CreateDirectoryW(const CRMString& name)
{
    if (!rmfileos::MakeDirectory(NativePath(name))) {
        rmfileos::SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool CRMFile::FindFirst(const CRMString& pattern, FindFileHandleS** handle, SFileInformation* info)
{
    if (!handle) return false;
    *handle = nullptr;
    std::u16string_view pat = View(pattern);
    // Both separators split the pattern. For example, "\\data\\*.txt" maps "\\data\\" as the
    // directory and matches names against "*.txt".
    size_t sep = pat.find_last_of(u"\\/");
    // A pattern without a directory enumerates the working directory.
    const bool hasDir = sep != std::u16string_view::npos;
    std::u16string namePart(hasDir ? pat.substr(sep + 1) : pat);
    const std::string dir = hasDir ? plat::MapPath(pat.substr(0, sep + 1)) : std::string(".");
    int fd = rmfileos::OpenFile(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        rmfileos::SetLastErrorFromErrno();
        return false;
    }
    // On success the DIR owns fd and closedir will close it; on failure fd is closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        rmfileos::SetLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    auto* h = new FindFileHandleS;
    h->dir = d;
    h->pattern = std::move(namePart);
    // Without a first match the handle is freed and *handle stays null. The error code is set
    // after FindClose so nothing inside it can overwrite it.
    if (!NextMatch(h, info)) {
        FindClose(h);
        plat::SetLastError(plat::ERROR_FILE_NOT_FOUND_CODE);
        return false;
    }
    *handle = h;
    return true;
}

bool CRMFile::FindNext(FindFileHandleS* handle, SFileInformation* info)
{
    if (!handle || !handle->dir) return false;
    return NextMatch(handle, info);
}

bool CRMFile::FindClose(FindFileHandleS* handle)
{
    if (!handle) return false;
    if (handle->dir) ::closedir(handle->dir);
    // The handle is invalid after this call; a null handle returns false.
    delete handle;
    return true;
}
