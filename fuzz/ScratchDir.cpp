/*
 * Makes one private scratch directory per process on its first call and registers an exit handler
 * that deletes its whole tree; WriteWholeFile fills files inside it.
 */
#include "fuzz/ScratchDir.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// A plain array, so the exit handler never meets a destroyed string.
char g_dir[96];

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

void RemoveDir()
{
    // FTW_DEPTH visits entries before their directory, so remove finds each directory empty;
    // FTW_PHYS removes links without following them.
    nftw(g_dir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const char* ScratchDir(const char* tag)
{
    if (!g_dir[0]) {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        // The 32-character cap on tag keeps the longest name, 59 characters under /dev/shm, within
        // g_dir.
        std::snprintf(g_dir, sizeof g_dir, "%s/kavro-fuzz-%.32s-XXXXXX", base, tag);
        if (!mkdtemp(g_dir))
            abort();
        std::atexit(RemoveDir);
    }
    return g_dir;
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace fuzz
