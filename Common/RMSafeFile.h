// The safe file: data that must survive a crash or a power cut, stored as two
// alternating copies on disk.
//
// One copy ("safe format", little-endian):
//
//   offset 0      N bytes   the data
//   offset N      16 bytes  time stamp: a SYSTEMTIME, eight u16 (year, month, day of
//                           week, day, hour, minute, second, milliseconds)
//   offset N + 16 4 bytes   CRC-32 of the N data bytes (CCrc32 step, start value 0,
//                           no final inversion)
//
// A copy shorter than 20 bytes, or whose CRC does not match, is not valid. The time
// stamp holds the copy's generation as seconds since 1970 (CRMUtils::TimeT2SystemTime);
// the copy with the higher generation holds the newer data.
//
// CRMFileProxy is one copy, held entirely in memory between opening and flushing.
// CRMSafeFile keeps the two copies "<base>0" and "<base>1" and always overwrites the
// older one, so a save that is cut short never destroys the last good version.
//
// Threads: no locking; an object is used by one thread at a time. Callers that
// share a file guard it with their own lock.
#pragma once

#include <cstddef>

#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

// Open-mode bits of CRMFileProxy and CRMSafeFile. Both classes need the safe-format
// bit and one of read/write; the system loads with 6 and saves with 5.
constexpr LONG RM_FILE_PROXY_WRITE = 1;
constexpr LONG RM_FILE_PROXY_READ = 2;
constexpr LONG RM_FILE_PROXY_SAFE = 4;
constexpr LONG RM_FILE_PROXY_LOAD = RM_FILE_PROXY_READ | RM_FILE_PROXY_SAFE;   // 6
constexpr LONG RM_FILE_PROXY_SAVE = RM_FILE_PROXY_WRITE | RM_FILE_PROXY_SAFE;  // 5

// Where SetPos counts from.
enum ERMFileProxySeek {
    RM_FILE_PROXY_SEEK_BEGIN = 0,
    RM_FILE_PROXY_SEEK_CURRENT = 1,
    RM_FILE_PROXY_SEEK_END = 2,
};

// The trailer that closes every copy on disk.
namespace rmsafe {
constexpr size_t kStampSize = 16;
constexpr size_t kCrcSize = 4;
constexpr size_t kTrailerSize = kStampSize + kCrcSize;  // 20
// Largest data size a copy may hold; larger files are refused when loading and
// Write refuses to grow past it (sizes stay far from 32-bit overflow).
constexpr DWORD kMaxDataSize = 0x40000000;  // 1 GiB
// Highest generation a copy is given. CRMUtils::SystemTime2TimeT reports every stamp
// from 2106-02-07 06:28:15 on (and any damaged, far-future stamp) as 0xFFFFFFFF, so
// that value cannot tell a real generation from a damaged stamp: a copy reading as
// 0xFFFFFFFF or more counts as this highest one.
constexpr DWORD kMaxGeneration = 0xFFFFFFFE;
}  // namespace rmsafe

class CRMFileProxy {
public:
    CRMFileProxy();
    ~CRMFileProxy();
    CRMFileProxy(const CRMFileProxy&) = delete;
    CRMFileProxy& operator=(const CRMFileProxy&) = delete;

    // Opens the copy `name` (a handset or native path, mapped by plat::MapPath).
    // Needs RM_FILE_PROXY_SAFE and READ or WRITE (READ wins when both are set).
    // Reading loads the whole file and checks its CRC: false for a missing, short
    // (< 20 bytes), oversized or damaged copy. Writing starts with empty data and
    // touches no file until Flush. Whatever was open before is closed first.
    bool Open(const CRMString& name, LONG mode);

    // Writing: stores `length` bytes at the position (normally the end) and returns
    // `length`; 0 when not open for writing or when the buffer cannot grow. A failed
    // Write poisons the copy: its Flush then fails instead of saving partial data.
    unsigned Write(const void* data, unsigned length);
    // Reading: copies up to `length` bytes from the position; returns the count
    // (0 when not open for reading).
    unsigned Read(void* data, unsigned length);

    // Writing: stores the copy with `time` as its time stamp and returns true only
    // once the copy is on stable storage (written, flushed and fsync'ed; for a newly
    // created file its directory is fsync'ed too). When the data is the same as the
    // copy already holds (same CRC and length as last written or read, and the file
    // still has the matching size), only the time stamp is rewritten. Any failure
    // forgets the remembered CRC, so the next Flush writes the whole copy.
    // Not open for writing: nothing to do, true.
    bool Flush(const SYSTEMTIME& time);

    // Rewrites only the time stamp of a copy currently open for reading (its data
    // loaded and verified), durably. False when not open for reading or on failure.
    bool RewriteTimeStamp(const SYSTEMTIME& time);

    // Releases the data; the name, the time stamp and the remembered CRC stay.
    void Close();

    unsigned GetSize() const { return m_size; }  // data bytes
    unsigned GetPos() const { return m_pos; }
    // New position: `offset` bytes after the start, after the current position, or
    // before the end. Fails (position unchanged) when the result would lie outside
    // 0..data size.
    bool SetPos(unsigned offset, ERMFileProxySeek from);

    // The time stamp as seconds since 1970 (CRMUtils::SystemTime2TimeT).
    DWORD GetTimeT() const;
    const SYSTEMTIME& GetTimeStamp() const { return m_stamp; }
    const CRMString& GetName() const { return m_name; }
    LONG GetMode() const { return m_mode; }
    bool IsOpen() const { return m_mode != 0; }
    // Whether the last successful Flush rewrote only the time stamp (the data on
    // disk was already the same), sparing the flash a full rewrite.
    bool WasStampOnlyFlush() const { return m_bStampOnly; }
    // Loaded size of a copy read from disk (data + 20), 0 otherwise.
    unsigned GetLoadedSize() const { return m_loadedSize; }

private:
    bool Load();
    bool Reserve(size_t needed);
    void ForgetCrc() { m_bCrcKnown = false; }
    bool WriteWholeCopy(const char* path, DWORD crc);
    bool WriteStampOnly(const char* path);

    CRMString m_name;
    LONG m_mode = 0;           // 0 when closed
    BYTE* m_pData = nullptr;
    size_t m_capacity = 0;
    unsigned m_size = 0;       // data bytes
    unsigned m_pos = 0;
    unsigned m_loadedSize = 0;
    bool m_bWriteFailed = false;
    bool m_bStampOnly = false;
    // CRC and length of the data as last read from or written to the file.
    bool m_bCrcKnown = false;
    DWORD m_crc = 0xFFFFFFFF;
    unsigned m_crcSize = 0;
    SYSTEMTIME m_stamp{};
};

class CRMSafeFile {
public:
    CRMSafeFile();
    ~CRMSafeFile();
    CRMSafeFile(const CRMSafeFile&) = delete;
    CRMSafeFile& operator=(const CRMSafeFile&) = delete;

    // Load with mode 6, save with mode 5.
    //
    // A new base path (compared without regard to case) is scanned first: both
    // copies are read, the newer valid one becomes the read copy and the other one
    // the write copy. Mode 6 then returns whether a valid copy exists and leaves it
    // loaded; when the read copy no longer loads on a later Open of the same path,
    // both copies are scanned again. Mode 5 starts collecting data for the write
    // copy. Other modes with the read bit open the read copy with that mode, other
    // modes with the write bit the write copy; anything else fails.
    bool Open(const CRMString& path, LONG mode);

    unsigned Write(const void* data, unsigned length);  // 0 in reading state
    unsigned Read(void* data, unsigned length);         // 0 in writing state

    // Saves the collected data into the write copy with the next generation and
    // returns true only once it is durable; then the copies swap roles, so the next
    // save overwrites the older one. Generations never wrap: when the next one would
    // pass rmsafe::kMaxGeneration (a damaged stamp can claim the highest), the new
    // copy gets generation 2 and the other copy is restamped to 1.
    bool Flush();
    // Closes the current copy (the read copy in reading state, else the write copy).
    void Close();

    unsigned GetSize() const;
    unsigned GetPos() const;
    bool SetPos(unsigned offset, ERMFileProxySeek from);

    // State, for callers and tests.
    int GetReadIndex() const { return m_readIndex; }
    int GetWriteIndex() const { return m_writeIndex; }
    DWORD GetGeneration(int copy) const { return m_generation[copy & 1]; }
    DWORD GetHighestGeneration() const { return m_highest; }
    const CRMFileProxy& GetCopy(int copy) const { return m_copies[copy & 1]; }
    DWORD GetLowestGeneration() const { return m_lowest; }
    bool IsReading() const { return m_bReading; }

private:
    void Scan();
    bool FlushRestart();
    CRMFileProxy& Current() { return m_copies[m_bReading ? m_readIndex : m_writeIndex]; }
    const CRMFileProxy& Current() const
    {
        return m_copies[m_bReading ? m_readIndex : m_writeIndex];
    }

    CRMString m_basePath;
    bool m_bScanned = false;
    CRMFileProxy m_copies[2];
    DWORD m_generation[2] = {0, 0};  // 0: missing or invalid
    int m_readIndex = 0;
    int m_writeIndex = 1;
    DWORD m_highest = 0;
    DWORD m_lowest = 0;
    bool m_bReading = false;
};
