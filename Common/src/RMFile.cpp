/*
 * Wraps a stdio stream over a descriptor opened by rmfileos::OpenFile on a path mapped by
 * plat::MapPath. Every operation first checks that a stream is open and records failures through
 * Fail. Create closes any stream already open before opening a new one.
 */
#include "Common/RMFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Common/src/RMFileOs.h"
#include "Platform/DeviceRoot.h"

namespace {

// Pairs each mode flag with open(2) flags and the fdopen mode string, so the stream agrees with
// the descriptor.
struct StreamMode {
    int flag;
    int openFlags;
    const char* fdopenMode;
};

// Checked in this order: the first set bit chooses the mode.
constexpr StreamMode kStreamModes[] = {
    {RM_FILE_READ, O_RDONLY, "rb"},
    {RM_FILE_WRITE, O_WRONLY | O_CREAT | O_TRUNC, "wb"},
    {RM_FILE_APPEND, O_WRONLY | O_CREAT | O_APPEND, "ab"},
    {RM_FILE_UPDATE, O_RDWR, "r+b"},
    {RM_FILE_CREATE_RW, O_RDWR | O_CREAT | O_TRUNC, "w+b"},
};

}  // namespace

CRMFile::CRMFile() = default;

CRMFile::~CRMFile()
{
    if (m_pFile) std::fclose(m_pFile);
}

bool CRMFile::Create(const CRMString& name, int flags)
{
    if (m_pFile) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    const StreamMode* mode = nullptr;
    for (const StreamMode& m : kStreamModes) {
        // For example, RM_FILE_READ together with RM_FILE_WRITE opens for reading only, because
        // read comes first.
        if (flags & m.flag) {
            mode = &m;
            break;
        }
    }
    if (!mode) {
        Fail(RM_FILE_ERR_MODE);
        return false;
    }
    // Binary and text mode are the same here: the handset's runtime did no
    // line-end translation either.
    const WCHAR* text = name;
    const std::string path =
        plat::MapPath(std::u16string_view(text, static_cast<size_t>(name.GetLength())));
    int fd = rmfileos::OpenFile(path, mode->openFlags);
    if (fd < 0) {
        Fail(RM_FILE_ERR_OPEN);
        return false;
    }
    m_pFile = ::fdopen(fd, mode->fdopenMode);
    if (!m_pFile) {
        ::close(fd);
        Fail(RM_FILE_ERR_OPEN);
        return false;
    }
    m_name = name;
    return true;
}

int CRMFile::Read(void* buffer, int count)
{
    if (!m_pFile) {
        Fail(RM_FILE_ERR_NOT_OPEN);
        return -1;
    }
    if (count <= 0 || !buffer) return 0;
    size_t n = std::fread(buffer, 1, static_cast<size_t>(count), m_pFile);
    // A short read is recorded, but the partial count is still returned unless the stream reports
    // an error. Hitting end of file therefore returns 0 or more, never -1.
    if (n < static_cast<size_t>(count)) {
        Fail(RM_FILE_ERR_SHORT_READ);
        if (std::ferror(m_pFile)) return -1;
    }
    return static_cast<int>(n);
}

int CRMFile::Write(const void* buffer, int count)
{
    if (!m_pFile) {
        Fail(RM_FILE_ERR_NOT_OPEN);
        return -1;
    }
    if (count <= 0 || !buffer) return 0;
    if (std::fwrite(buffer, 1, static_cast<size_t>(count), m_pFile) != static_cast<size_t>(count)) {
        Fail(RM_FILE_ERR_WRITE);
        return -1;
    }
    return count;
}

int CRMFile::Write(const char* text, int count)
{
    // A null text goes through the checks of the other overload: it returns -1 if no stream is
    // open, 0 otherwise.
    if (!text) return Write(static_cast<const void*>(nullptr), 0);
    // A count of 0 means the whole string, capped at INT_MAX. A negative count reaches the other
    // overload and returns 0.
    if (count == 0) {
        size_t len = std::strlen(text);
        count = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    }
    return Write(static_cast<const void*>(text), count);
}

bool CRMFile::Close()
{
    if (!m_pFile) {
        Fail(RM_FILE_ERR_NOT_OPEN);
        return false;
    }
    int rc = std::fclose(m_pFile);
    // The stream is forgotten before rc is checked, so even a failed close leaves the object
    // closed.
    m_pFile = nullptr;
    if (rc != 0) {
        Fail(RM_FILE_ERR_CLOSE);
        return false;
    }
    return true;
}

bool CRMFile::Flush()
{
    if (!m_pFile) {
        Fail(RM_FILE_ERR_NOT_OPEN);
        return false;
    }
    if (std::fflush(m_pFile) != 0) {
        Fail(RM_FILE_ERR_WRITE);
        return false;
    }
    return true;
}

int CRMFile::Seek(int offset, int origin)
{
    if (!m_pFile) {
        Fail(RM_FILE_ERR_NOT_OPEN);
        return -1;
    }
    // Returns 0 on success and -1 on failure, not the new position.
    if (std::fseek(m_pFile, offset, origin) != 0) {
        Fail(RM_FILE_ERR_SEEK);
        return -1;
    }
    return 0;
}

int CRMFile::GetPosition()
{
    if (!m_pFile) {
        Fail(RM_FILE_ERR_NOT_OPEN);
        return 0;
    }
    off_t pos = ::ftello(m_pFile);
    if (pos < 0 || pos > INT_MAX) {
        Fail(RM_FILE_ERR_SEEK);
        return 0;
    }
    return static_cast<int>(pos);
}

// Seeks to the end and back to the saved position. It returns 0 on any failure, for lengths above
// INT_MAX, and for an empty file.
int CRMFile::GetLength()
{
    if (!m_pFile) {
        Fail(RM_FILE_ERR_NOT_OPEN);
        return 0;
    }
    off_t pos = ::ftello(m_pFile);
    if (pos < 0 || ::fseeko(m_pFile, 0, SEEK_END) != 0) {
        Fail(RM_FILE_ERR_SEEK);
        return 0;
    }
    off_t end = ::ftello(m_pFile);
    if (::fseeko(m_pFile, pos, SEEK_SET) != 0 || end < 0 || end > INT_MAX) {
        Fail(RM_FILE_ERR_SEEK);
        return 0;
    }
    return static_cast<int>(end);
}

bool CRMFile::IsEOF()
{
    if (!m_pFile) {
        Fail(RM_FILE_ERR_NOT_OPEN);
        return true;
    }
    // Set only after a read has run into the end, not merely because the position is there.
    return std::feof(m_pFile) != 0;
}
