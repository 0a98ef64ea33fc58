/*
 * Wraps the POSIX calls the file layer uses. It opens with close-on-exec and a fixed 0600 mode on
 * creation, retries EINTR and short writes until every byte is written, and offers
 * fsync/fdatasync, rename, parent-directory sync and 0700 directory creation. Writes, syncs and
 * renames first pass through InjectedFault, which counts each call in the g_faults slot for its
 * kind. When a test has armed that slot, it lets `skip` calls through and then fails the next
 * `times` calls with the stored errno. The armed flag is read without the lock as a fast path and
 * checked again under the slot mutex before skip, times or error change.
 */
#include "Common/src/RMFileOs.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/LastError.h"

namespace rmfileos {

namespace {

// Must equal the number of FileOp kinds, because an op cast to int indexes g_faults directly.
constexpr int kOps = 3;

// One slot per FileOp kind; calls counts every call through the seam, armed or not.
struct Fault {
    std::atomic<bool> armed{false};
    std::atomic<unsigned long> calls{0};
    std::mutex lock;  // guards the fields below while armed
    unsigned skip = 0;
    unsigned times = 0;
    int error = 0;
};

Fault g_faults[kOps];

}  // namespace

void ArmFault(FileOp op, unsigned skip, int error, unsigned times)
{
    Fault& f = g_faults[static_cast<int>(op)];
    std::lock_guard<std::mutex> guard(f.lock);
    f.skip = skip;
    f.times = times;
    f.error = error;
    // A times of 0 leaves the slot unarmed, so arming with 0 cancels an earlier fault.
    f.armed.store(times > 0);
}

void DisarmFaults()
{
    // Only the armed flag is cleared; the call counters keep running, and leftover skip/times are
    // ignored until the next ArmFault.
    for (Fault& f : g_faults) {
        std::lock_guard<std::mutex> guard(f.lock);
        f.armed.store(false);
    }
}

unsigned long CallCount(FileOp op)
{
    return g_faults[static_cast<int>(op)].calls.load();
}

bool InjectedFault(FileOp op)
{
    Fault& f = g_faults[static_cast<int>(op)];
    // Counted before the armed check, so CallCount includes calls that fail by injection.
    f.calls.fetch_add(1, std::memory_order_relaxed);
    if (!f.armed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(f.lock);
    // Checked again under the lock, since another thread may have spent the fault between the
    // relaxed load and taking the lock.
    if (!f.armed.load()) return false;
    // Example: ArmFault(Write, 2, ENOSPC, 1) lets calls one and two through, decrementing skip;
    // call three drops times to 0, disarms, and returns true with errno ENOSPC.
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (--f.times == 0) f.armed.store(false);
    errno = f.error;
    return true;
}

bool Sync(int fd)
{
    if (InjectedFault(FileOp::Sync)) return false;
    return ::fsync(fd) == 0;
}

bool DataSync(int fd)
{
    // Shares the Sync slot with Sync, so one armed Sync fault hits whichever of fsync or fdatasync
    // comes next.
    if (InjectedFault(FileOp::Sync)) return false;
    return ::fdatasync(fd) == 0;
}

bool Rename(const std::string& from, const std::string& to)
{
    if (InjectedFault(FileOp::Rename)) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}


int OpenFile(const std::string& path, int flags, bool* created)
{
    if (created) *created = false;
    if (flags & O_CREAT) {
        // Try to create it first, so that we know whether the file is new (its mode
        // is then set, and a caller may need to sync the directory).
        int fd = ::open(path.c_str(), (flags | O_EXCL | O_CLOEXEC) & ~O_TRUNC, 0600);
        // The exclusive attempt drops O_TRUNC, which a brand-new file does not need. fchmod then
        // forces 0600 whatever the umask, and if it fails the new file is removed and fchmod's
        // errno restored.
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
        // EEXIST with the caller's own O_EXCL is a real failure; otherwise the file exists, and it
        // is reopened without O_CREAT, keeping any O_TRUNC the caller asked for.
        if (errno != EEXIST || (flags & O_EXCL)) return -1;
        flags &= ~O_CREAT;
    }
    int fd;
    // Only this plain open retries EINTR; the exclusive create above does not.
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, const void* data, size_t len)
{
    if (InjectedFault(FileOp::Write)) return false;
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that moves no bytes would loop forever, so it counts as failure.
        if (n == 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool PWriteAll(int fd, const void* data, size_t len, long long offset)
{
    if (InjectedFault(FileOp::Write)) return false;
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
        // The offset advances with the pointer, so after a short write the next pwrite continues
        // where the last one stopped.
        offset += n;
    }
    return true;
}

bool SyncParentDirectory(const std::string& path)
{
    std::string dir;
    // Example: "a/b/c" syncs "a/b", "/c" syncs "/", and "c" syncs ".".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) dir = ".";
    else if (slash == 0) dir = "/";
    else dir = path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Goes through Sync, so an armed Sync fault also fails this directory sync.
    bool ok = Sync(fd) || errno == EINVAL;  // some file systems cannot sync a directory
    ::close(fd);
    return ok;
}

bool MakeDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0) return false;
    // chmod after mkdir sets 0700 whatever the umask; on failure the new directory is removed and
    // chmod's errno restored.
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
