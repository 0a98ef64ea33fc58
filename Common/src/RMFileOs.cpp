#include "Common/src/RMFileOs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/LastError.h"

namespace rmfileos {

int OpenFile(const std::string& path, int flags, bool* created)
{
    if (created) *created = false;
    if (flags & O_CREAT) {
        // Try to create it first, so that we know whether the file is new (its mode
        // is then set, and a caller may need to sync the directory).
        int fd = ::open(path.c_str(), (flags | O_EXCL | O_CLOEXEC) & ~O_TRUNC, 0600);
        if (fd >= 0) {
            if (::fchmod(fd, 0600) != 0) {
                int err = errno;
                ::close(fd);
                ::unlink(path.c_str());
                errno = err;
                return -1;
            }
            if (created) *created = true;
            return fd;
        }
        if (errno != EEXIST || (flags & O_EXCL)) return -1;
        flags &= ~O_CREAT;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool PWriteAll(int fd, const void* data, size_t len, long long offset)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool SyncParentDirectory(const std::string& path)
{
    std::string dir;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) dir = ".";
    else if (slash == 0) dir = "/";
    else dir = path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a directory
    ::close(fd);
    return ok;
}

bool MakeDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0) return false;
    if (::chmod(path.c_str(), 0700) != 0) {
        int err = errno;
        ::rmdir(path.c_str());
        errno = err;
        return false;
    }
    return true;
}

void SetLastErrorFromErrno()
{
    plat::SetLastError(plat::ErrnoToError(errno));
}

}  // namespace rmfileos
