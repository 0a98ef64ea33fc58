#include "Common/RMSafeFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/Crc32.h"
#include "Common/RMUtils.h"
#include "Common/src/RMFileOs.h"
#include "Platform/DeviceRoot.h"

namespace {

constexpr size_t kGrowStep = 1024;

void PutU16(BYTE* p, WORD v)
{
    p[0] = static_cast<BYTE>(v & 0xFF);
    p[1] = static_cast<BYTE>(v >> 8);
}

WORD GetU16(const BYTE* p)
{
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

void PutU32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

DWORD GetU32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

void EncodeStamp(const SYSTEMTIME& st, BYTE* out)
{
    const WORD fields[8] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                            st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
    for (int i = 0; i < 8; ++i) PutU16(out + 2 * i, fields[i]);
}

SYSTEMTIME DecodeStamp(const BYTE* in)
{
    SYSTEMTIME st;
    st.wYear = GetU16(in);
    st.wMonth = GetU16(in + 2);
    st.wDayOfWeek = GetU16(in + 4);
    st.wDay = GetU16(in + 6);
    st.wHour = GetU16(in + 8);
    st.wMinute = GetU16(in + 10);
    st.wSecond = GetU16(in + 12);
    st.wMilliseconds = GetU16(in + 14);
    return st;
}

std::string NativePath(const CRMString& name)
{
    const WCHAR* p = name;
    return plat::MapPath(std::u16string_view(p, static_cast<size_t>(name.GetLength())));
}

SYSTEMTIME StampForGeneration(DWORD generation)
{
    SYSTEMTIME st{};
    CRMUtils::TimeT2SystemTime(generation, st);
    return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// CRMFileProxy

CRMFileProxy::CRMFileProxy() = default;

CRMFileProxy::~CRMFileProxy()
{
    Close();
}

void CRMFileProxy::Close()
{
    std::free(m_pData);
    m_pData = nullptr;
    m_capacity = 0;
    m_size = 0;
    m_pos = 0;
    m_loadedSize = 0;
    m_bWriteFailed = false;
    m_mode = 0;
}

bool CRMFileProxy::Reserve(size_t needed)
{
    // Keep at least kGrowStep bytes free; grow to twice the need when less remain.
    if (m_capacity >= needed + kGrowStep && m_pData) return true;
    size_t newCapacity = needed < kGrowStep ? kGrowStep : needed * 2;
    BYTE* p = static_cast<BYTE*>(std::realloc(m_pData, newCapacity));
    if (!p) return false;
    m_pData = p;
    m_capacity = newCapacity;
    return true;
}

bool CRMFileProxy::Open(const CRMString& name, LONG mode)
{
    if (!(mode & RM_FILE_PROXY_SAFE) || !(mode & (RM_FILE_PROXY_READ | RM_FILE_PROXY_WRITE)))
        return false;
    Close();
    if (m_name.Compare(static_cast<const WCHAR*>(name)) != 0) ForgetCrc();  // another file
    m_name = name;
    m_mode = mode;
    if (mode & RM_FILE_PROXY_READ) {
        if (!Load()) {
            ForgetCrc();  // what is on disk now is not what we remember
            Close();
            return false;
        }
        return true;
    }
    return true;  // writing: empty data, no file touched until Flush
}

bool CRMFileProxy::Load()
{
    const std::string path = NativePath(m_name);
    int fd = rmfileos::OpenFile(path, O_RDONLY);
    if (fd < 0) return false;
    // Read until the end of the file rather than trusting its size: the loaded
    // length is what was really there.
    constexpr size_t kMaxFile = static_cast<size_t>(rmsafe::kMaxDataSize) + rmsafe::kTrailerSize;
    size_t total = 0;
    bool ok = true;
    for (;;) {
        if (!Reserve(total)) {
            ok = false;
            break;
        }
        size_t room = m_capacity - total;
        ssize_t n = ::read(fd, m_pData + total, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (total > kMaxFile) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok || total < rmsafe::kTrailerSize) return false;

    const size_t dataSize = total - rmsafe::kTrailerSize;
    const DWORD stored = GetU32(m_pData + dataSize + rmsafe::kStampSize);
    const DWORD crc = CCrc32::Update(0, m_pData, dataSize);
    if (crc != stored) return false;

    m_stamp = DecodeStamp(m_pData + dataSize);
    m_size = static_cast<unsigned>(dataSize);
    m_loadedSize = static_cast<unsigned>(total);
    m_pos = 0;
    m_crc = crc;
    m_crcSize = m_size;
    m_bCrcKnown = true;
    return true;
}

unsigned CRMFileProxy::Write(const void* data, unsigned length)
{
    if (!(m_mode & RM_FILE_PROXY_WRITE) || (m_mode & RM_FILE_PROXY_READ) || m_bWriteFailed)
        return 0;
    if (length == 0) return 0;
    if (!data) return 0;
    const size_t end = static_cast<size_t>(m_pos) + length;
    if (end > rmsafe::kMaxDataSize || !Reserve(end)) {
        // The data collected so far is incomplete now: never let Flush store it.
        m_bWriteFailed = true;
        return 0;
    }
    std::memcpy(m_pData + m_pos, data, length);
    m_pos = static_cast<unsigned>(end);
    if (m_pos > m_size) m_size = m_pos;
    return length;
}

unsigned CRMFileProxy::Read(void* data, unsigned length)
{
    if (!(m_mode & RM_FILE_PROXY_READ) || !data) return 0;
    unsigned left = m_size - m_pos;
    unsigned n = length < left ? length : left;
    if (n == 0) return 0;
    std::memcpy(data, m_pData + m_pos, n);
    m_pos += n;
    return n;
}

bool CRMFileProxy::SetPos(unsigned offset, ERMFileProxySeek from)
{
    unsigned long long target;
    switch (from) {
    case RM_FILE_PROXY_SEEK_BEGIN:
        target = offset;
        break;
    case RM_FILE_PROXY_SEEK_CURRENT:
        target = static_cast<unsigned long long>(m_pos) + offset;
        break;
    case RM_FILE_PROXY_SEEK_END:
        if (offset > m_size) return false;
        target = m_size - offset;
        break;
    default:
        return false;
    }
    if (target > m_size) return false;
    m_pos = static_cast<unsigned>(target);
    return true;
}

DWORD CRMFileProxy::GetTimeT() const
{
    return CRMUtils::SystemTime2TimeT(m_stamp);
}

bool CRMFileProxy::WriteStampOnly(const char* path)
{
    int fd = rmfileos::OpenFile(path, O_RDWR);
    if (fd < 0) return false;  // the caller writes the whole copy instead
    // Only restamp the copy we remember: same size, and its data and stored CRC
    // still check out. Anything else (a copy damaged or replaced since) is written
    // whole by the caller.
    bool same = false;
    struct stat st;
    if (::fstat(fd, &st) == 0 &&
        static_cast<unsigned long long>(st.st_size) ==
            static_cast<unsigned long long>(m_crcSize) + rmsafe::kTrailerSize) {
        BYTE chunk[64 * 1024];
        DWORD crc = 0;
        size_t left = m_crcSize;
        bool readOk = true;
        while (left > 0 && readOk) {
            size_t want = left < sizeof chunk ? left : sizeof chunk;
            ssize_t n = ::read(fd, chunk, want);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                readOk = false;
                break;
            }
            crc = CCrc32::Update(crc, chunk, static_cast<size_t>(n));
            left -= static_cast<size_t>(n);
        }
        BYTE stored[rmsafe::kCrcSize];
        if (readOk &&
            ::pread(fd, stored, sizeof stored, static_cast<off_t>(m_crcSize) + rmsafe::kStampSize) ==
                static_cast<ssize_t>(sizeof stored))
            same = crc == m_crc && GetU32(stored) == m_crc;
    }
    if (!same) {
        ::close(fd);
        return false;
    }
    BYTE stamp[rmsafe::kStampSize];
    EncodeStamp(m_stamp, stamp);
    bool ok = rmfileos::PWriteAll(fd, stamp, sizeof stamp, m_crcSize) && rmfileos::DataSync(fd);
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool CRMFileProxy::WriteWholeCopy(const char* path, DWORD crc)
{
    bool created = false;
    int fd = rmfileos::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, &created);
    if (fd < 0) return false;
    BYTE trailer[rmsafe::kTrailerSize];
    EncodeStamp(m_stamp, trailer);
    PutU32(trailer + rmsafe::kStampSize, crc);
    bool ok = rmfileos::WriteAll(fd, m_pData, m_size) &&
              rmfileos::WriteAll(fd, trailer, sizeof trailer) && rmfileos::Sync(fd);
    if (::close(fd) != 0) ok = false;
    if (ok && created) ok = rmfileos::SyncParentDirectory(path);
    return ok;
}

bool CRMFileProxy::Flush(const SYSTEMTIME& time)
{
    if (!(m_mode & RM_FILE_PROXY_WRITE) || (m_mode & RM_FILE_PROXY_READ)) return true;
    if (m_bWriteFailed) return false;
    m_bStampOnly = false;
    m_stamp = time;
    const DWORD crc = CCrc32::Update(0, m_pData, m_size);
    const std::string path = NativePath(m_name);

    if (m_bCrcKnown && crc == m_crc && m_size == m_crcSize) {
        // Same data as on disk: only the time stamp changes. The CRC does not cover
        // the stamp, so a torn stamp write still leaves a valid copy of this data.
        if (WriteStampOnly(path.c_str())) {
            m_bStampOnly = true;
            return true;
        }
    }
    // From here the file on disk is being replaced: until the new copy is complete
    // and synced, nothing is known about its content.
    ForgetCrc();
    if (!WriteWholeCopy(path.c_str(), crc)) return false;
    m_crc = crc;
    m_crcSize = m_size;
    m_bCrcKnown = true;
    return true;
}

bool CRMFileProxy::RewriteTimeStamp(const SYSTEMTIME& time)
{
    if (!(m_mode & RM_FILE_PROXY_READ) || !m_bCrcKnown) return false;
    const SYSTEMTIME old = m_stamp;
    m_stamp = time;
    const std::string path = NativePath(m_name);
    if (!WriteStampOnly(path.c_str())) {
        m_stamp = old;
        ForgetCrc();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// CRMSafeFile

CRMSafeFile::CRMSafeFile() = default;

CRMSafeFile::~CRMSafeFile() = default;

void CRMSafeFile::Scan()
{
    for (int i = 0; i < 2; ++i) {
        CRMString name = m_basePath + (i == 0 ? WCHAR(u'0') : WCHAR(u'1'));
        if (m_copies[i].Open(name, RM_FILE_PROXY_LOAD)) {
            DWORD g = m_copies[i].GetTimeT();
            // A stamp at or past the overflow value (2106, or damaged) counts as the
            // highest generation; the next save then restarts the numbering.
            if (g > rmsafe::kMaxGeneration) g = rmsafe::kMaxGeneration;
            m_generation[i] = g;
        } else {
            m_generation[i] = 0;  // the proxy keeps the name: it is the one to write
        }
    }
    // The newer copy is read (the first on a tie); the other one is always the next
    // to be overwritten, so a save never replaces the copy just loaded.
    m_readIndex = m_generation[1] > m_generation[0] ? 1 : 0;
    m_writeIndex = 1 - m_readIndex;
    m_highest = m_generation[m_readIndex];
    m_lowest = m_generation[m_writeIndex];
    m_bScanned = true;
}

bool CRMSafeFile::Open(const CRMString& path, LONG mode)
{
    if (!(mode & RM_FILE_PROXY_SAFE) || !(mode & (RM_FILE_PROXY_READ | RM_FILE_PROXY_WRITE)))
        return false;
    bool scanned = false;
    if (!m_bScanned || m_basePath.CompareNoCase(static_cast<const WCHAR*>(path)) != 0) {
        m_copies[0].Close();
        m_copies[1].Close();
        m_basePath = path;
        Scan();
        scanned = true;
    }

    if (mode == RM_FILE_PROXY_LOAD) {
        m_bReading = true;
        if (scanned) {
            m_copies[m_writeIndex].Close();
            return m_generation[m_readIndex] > 0;
        }
        m_copies[m_writeIndex].Close();
        if (m_copies[m_readIndex].Open(m_copies[m_readIndex].GetName(), mode)) return true;
        // The copy we read last time no longer loads (damaged or removed since):
        // look at both copies again rather than fail while the other may be good.
        m_copies[0].Close();
        m_copies[1].Close();
        Scan();
        m_copies[m_writeIndex].Close();
        return m_generation[m_readIndex] > 0;
    }

    m_copies[0].Close();
    m_copies[1].Close();
    if (mode & RM_FILE_PROXY_READ) {
        m_bReading = true;
        return m_copies[m_readIndex].Open(m_copies[m_readIndex].GetName(), mode);
    }
    m_bReading = false;
    return m_copies[m_writeIndex].Open(m_copies[m_writeIndex].GetName(), mode);
}

unsigned CRMSafeFile::Write(const void* data, unsigned length)
{
    if (m_bReading) return 0;
    return m_copies[m_writeIndex].Write(data, length);
}

unsigned CRMSafeFile::Read(void* data, unsigned length)
{
    if (!m_bReading) return 0;
    return m_copies[m_readIndex].Read(data, length);
}

bool CRMSafeFile::Flush()
{
    if (m_bReading) return true;  // nothing collected to save
    CRMFileProxy& copy = m_copies[m_writeIndex];
    if (!copy.IsOpen()) return false;
    if (m_highest >= rmsafe::kMaxGeneration) return FlushRestart();

    const DWORD generation = ++m_highest;
    if (!copy.Flush(StampForGeneration(generation))) return false;
    m_generation[m_writeIndex] = generation;
    m_lowest = m_generation[m_readIndex];
    m_readIndex = m_writeIndex;
    m_writeIndex = 1 - m_writeIndex;
    return true;
}

// The numbering has reached its end (in practice only through a damaged stamp).
// The new data goes into the write copy as generation 2, then the other copy is
// restamped as generation 1. Until that restamp is durable the old copy still reads
// as the newer one, which is what a failed save must look like.
bool CRMSafeFile::FlushRestart()
{
    CRMFileProxy& copy = m_copies[m_writeIndex];
    if (!copy.Flush(StampForGeneration(2))) return false;
    m_generation[m_writeIndex] = 2;

    const int other = 1 - m_writeIndex;
    if (m_generation[other] > 0) {
        CRMFileProxy old;
        if (old.Open(m_copies[other].GetName(), RM_FILE_PROXY_LOAD) &&
            !old.RewriteTimeStamp(StampForGeneration(1)))
            return false;
        // A copy that no longer loads counts as missing: nothing outranks ours.
    }
    m_generation[other] = 1;
    m_highest = 2;
    m_lowest = 1;
    m_readIndex = m_writeIndex;
    m_writeIndex = other;
    return true;
}

void CRMSafeFile::Close()
{
    Current().Close();
}

unsigned CRMSafeFile::GetSize() const
{
    return Current().GetSize();
}

unsigned CRMSafeFile::GetPos() const
{
    return Current().GetPos();
}

bool CRMSafeFile::SetPos(unsigned offset, ERMFileProxySeek from)
{
    return Current().SetPos(offset, from);
}
