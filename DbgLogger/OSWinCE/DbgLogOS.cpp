/*
 * Connects the logger to the operating system. LogFile opens mapped paths through the rmfileos
 * file layer and writes each text as UTF-16LE in 2048-byte chunks. The debugger output converts
 * text to UTF-8 and writes it to standard error. The thread identifier is fetched once per thread.
 * Renames map both paths before moving.
 */
#include "DbgLogger/OSWinCE/DbgLogOS.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Common/src/RMFileOs.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"

namespace dbglogos {

namespace {

// open(2) close-on-exec; a file it creates is set to 0600 whatever the umask.
int OpenLog(const std::string& path, int flags)
{
    // O_CREAT is added here, so both open paths create a missing file.
    return rmfileos::OpenFile(path, flags | O_CREAT);
}

// The debugger output (standard error): not a file of the file layer.
bool WriteAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            // An interrupted write is retried. A partial write advances p and loops until every
            // byte is out.
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool LogFile::OpenForAppend(std::u16string_view name)
{
    Close();
    m_fd = OpenLog(plat::MapPath(name), O_RDWR);
    if (m_fd < 0) return false;
    // The end is sought once, after opening. A failed seek closes the file, so IsOpen then reports
    // false.
    if (::lseek(m_fd, 0, SEEK_END) < 0) {
        Close();
        return false;
    }
    return true;
}

bool LogFile::CreateEmpty(std::u16string_view name)
{
    Close();
    m_fd = OpenLog(plat::MapPath(name), O_WRONLY | O_TRUNC);
    return m_fd >= 0;
}

void LogFile::Close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool LogFile::Write(const WCHAR* text, size_t chars)
{
    // Zero characters writes nothing and reports only whether the file is open.
    if (m_fd < 0 || chars == 0) return m_fd >= 0;
    // Little-endian whatever the host order.
    unsigned char buf[2048];
    size_t used = 0;
    for (size_t i = 0; i < chars; ++i) {
        // Low byte first: U+00E9 becomes E9 00.
        buf[used++] = static_cast<unsigned char>(text[i] & 0xFF);
        buf[used++] = static_cast<unsigned char>(text[i] >> 8);
        // The buffer holds 1024 characters. The remainder goes out after the loop.
        if (used == sizeof buf) {
            if (!rmfileos::WriteAll(m_fd, buf, used)) return false;
            used = 0;
        }
    }
    return rmfileos::WriteAll(m_fd, buf, used);
}

bool DebugOutputRequested()
{
    const char* v = std::getenv("KAVRO_DEBUG_OUTPUT");
    return v && std::strcmp(v, "1") == 0;
}

void DebugOutput(const WCHAR* text, size_t chars)
{
    std::string utf8 = plat::WideToUtf8(std::u16string_view(text, chars));
    WriteAll(STDERR_FILENO, utf8.data(), utf8.size());
}

DWORD CurrentThreadId()
{
    // Initialised on each thread's first call, so the syscall runs once per thread.
    thread_local DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

bool ReplaceFile(std::u16string_view from, std::u16string_view to)
{
    return rmfileos::Rename(plat::MapPath(from), plat::MapPath(to));
}

}  // namespace dbglogos
