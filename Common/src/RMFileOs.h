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

// fsync(2) / fdatasync(2); false (errno set) on failure.
bool Sync(int fd);
bool DataSync(int fd);
// rename(2), replacing `to`; false (errno set) on failure.
bool Rename(const std::string& from, const std::string& to);

// ----- fault seam, for tests -----
// Every write, fsync/fdatasync and rename of the file layer (the safe file, the
// renames of this library, the logger's files and the settings files) goes
// through the functions above or asks InjectedFault first. (Nothing in it calls
// ftruncate: a copy is truncated by opening it with O_TRUNC.) A test arms a fault:
// the next `skip` calls of that kind succeed as usual, the `times` after them fail
// with `error` without touching the file, and the fault is then spent. Nothing in
// the product arms a fault; unarmed, a call costs one relaxed atomic load. One
// fault per kind at a time; arming replaces the earlier one.
enum class FileOp { Write, Sync, Rename };
void ArmFault(FileOp op, unsigned skip, int error, unsigned times = 1);
void DisarmFaults();
// Calls of `op` that went through the seam since the process started.
unsigned long CallCount(FileOp op);
// Counts one call of `op`; true (errno set) when an armed fault fires on it.
bool InjectedFault(FileOp op);

}  // namespace rmfileos
