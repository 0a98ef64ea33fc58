// Low-level file helpers shared by the file classes of the foundation library.
//
// Every descriptor is opened close-on-exec. Files created here get mode 0600 and
// directories 0700, set explicitly after creation so that the umask cannot widen or
// narrow them.
#pragma once

#include <cstddef>
#include <string>

namespace rmfileos {

// open(2) with O_CLOEXEC. With O_CREAT in `flags`, a file that did not exist is
// created with mode 0600 and *created (if given) is set to true. -1 on failure
// (errno set).
int OpenFile(const std::string& path, int flags, bool* created = nullptr);

// Writes all `len` bytes at the current offset, retrying after EINTR and short
// writes. False on any error.
bool WriteAll(int fd, const void* data, size_t len);
// The same at an absolute offset.
bool PWriteAll(int fd, const void* data, size_t len, long long offset);

// fsync of the directory that holds `path` (so a new entry survives a power cut).
bool SyncParentDirectory(const std::string& path);

// mkdir with mode 0700 (chmod'ed after creation). False when it exists.
bool MakeDirectory(const std::string& path);

// Sets plat::SetLastError from errno.
void SetLastErrorFromErrno();

}  // namespace rmfileos
