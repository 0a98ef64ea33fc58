// The file family of the foundation library.
//
// CRMFile: a plain file over a buffered stream of the runtime library, with static
// functions for directories, renaming and enumeration. The safe file (two copies with
// a time stamp and a CRC) is CRMSafeFile in Common/RMSafeFile.h, included here.
//
// Names are handset paths ("\My Documents\x.txt", mapped under the device root) or
// native paths ("/tmp/x"); plat::MapPath turns them into UTF-8 file-system paths.
// Files this class creates are owner-only (0600) and directories 0700, whatever the
// umask; every descriptor is close-on-exec.
//
// Errors: CRMFile records RMSetLastError(2, 7, code) with one of the RM_FILE_ERR_*
// codes; the static functions set the platform's last error (plat::SetLastError).
//
// Threads: one object is used by one thread at a time. The static functions and
// distinct enumeration handles may be used from any thread.
#pragma once

#include "Common/RMObject.h"
#include "Common/RMSafeFile.h"
#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

#include <cstdio>

// Create flags: the first set bit of 1, 2, 4, 8, 16 (in this order) chooses the
// stream mode "r", "w", "a", "r+", "w+"; 0x80 asks for binary and 0x40 for text
// (the same on this platform: no line-end translation).
constexpr int RM_FILE_READ = 0x01;         // "r"
constexpr int RM_FILE_WRITE = 0x02;        // "w": create or truncate
constexpr int RM_FILE_APPEND = 0x04;       // "a": create, write at the end
constexpr int RM_FILE_UPDATE = 0x08;       // "r+": existing file, read and write
constexpr int RM_FILE_CREATE_RW = 0x10;    // "w+": create or truncate, read and write
constexpr int RM_FILE_TEXT = 0x40;
constexpr int RM_FILE_BINARY = 0x80;

// Codes of RMSetLastError(RM_FILE_ERROR_AREA, RM_FILE_ERROR_COMPONENT, code).
constexpr LONG RM_FILE_ERROR_AREA = 2;
constexpr DWORD RM_FILE_ERROR_COMPONENT = 7;
constexpr WORD RM_FILE_ERR_MODE = 2;        // flags without a valid mode bit
constexpr WORD RM_FILE_ERR_NOT_OPEN = 200;
constexpr WORD RM_FILE_ERR_OPEN = 203;
constexpr WORD RM_FILE_ERR_SEEK = 204;
constexpr WORD RM_FILE_ERR_SHORT_READ = 205;
constexpr WORD RM_FILE_ERR_WRITE = 206;
constexpr WORD RM_FILE_ERR_CLOSE = 207;

// One directory entry found by CRMFile::FindFirst / FindNext.
struct SFileInformation {
    bool bDirectory = false;
    ULONGLONG size = 0;             // bytes (0 for a directory)
    SYSTEMTIME lastWriteTime{};     // local time
    CRMString name;                 // the entry's name, without its directory
};

// An enumeration in progress; opaque, released by CRMFile::FindClose.
struct FindFileHandleS;

class CRMFile : public CRMObject {
public:
    CRMFile();
    ~CRMFile() override;  // closes the stream
    CRMFile(const CRMFile&) = delete;
    CRMFile& operator=(const CRMFile&) = delete;

    // Opens `name` with the mode chosen by `flags` (see RM_FILE_*); closes whatever
    // was open. False with RM_FILE_ERR_MODE for flags without a mode bit, with
    // RM_FILE_ERR_OPEN when the file cannot be opened.
    bool Create(const CRMString& name, int flags);

    // Byte counts. Read returns what it got: fewer than `count` at the end of the
    // file (recorded as RM_FILE_ERR_SHORT_READ, the bytes are still delivered), -1
    // when not open or on a stream error. Write returns `count`, or -1 on failure
    // (RM_FILE_ERR_WRITE). The text form writes the whole string when count is 0.
    int Read(void* buffer, int count);
    int Write(const void* buffer, int count);
    int Write(const char* text, int count);

    bool Close();   // false (RM_FILE_ERR_CLOSE) when the stream reports an error
    bool Flush();   // buffered data to the operating system
    // origin: SEEK_SET, SEEK_CUR, SEEK_END. 0 on success, -1 on failure.
    int Seek(int offset, int origin);
    int GetPosition();  // 0 when not open or on failure
    int GetLength();    // file size, position restored; 0 when not open or on failure
    bool IsEOF();
    bool IsOpen() const { return m_pFile != nullptr; }
    const CRMString& GetName() const { return m_name; }

    // Deletes a file.
    static bool Remove(const CRMString& name);
    // Renames a file or directory; fails when `newName` exists.
    static bool MoveFileW(const CRMString& oldName, const CRMString& newName);
    // Creates one directory (0700); fails when it exists or its parent is missing.
    static bool CreateDirectoryW(const CRMString& name);

    // Enumerates the entries of a directory whose names match the last component of
    // `pattern` ("\Folder\*.txt"): '*' matches any run of characters, '?' exactly
    // one, letters without regard to case, and a trailing ".*" also matches names
    // without an extension. "." and ".." are never returned. FindFirst fills the
    // first match and hands out a handle (free it with FindClose); false (and no
    // handle) when the directory cannot be read or nothing matches. FindNext fills
    // the next match; false at the end.
    static bool FindFirst(const CRMString& pattern, FindFileHandleS** handle,
                          SFileInformation* info);
    static bool FindNext(FindFileHandleS* handle, SFileInformation* info);
    static bool FindClose(FindFileHandleS* handle);

    // True when `name` matches the handset pattern (the matching rule of FindFirst).
    static bool MatchPattern(const WCHAR* pattern, const WCHAR* name);

private:
    void Fail(WORD code) { RMSetLastError(RM_FILE_ERROR_AREA, RM_FILE_ERROR_COMPONENT, code); }

    CRMString m_name;
    FILE* m_pFile = nullptr;
};
