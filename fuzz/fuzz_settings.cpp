// The settings files on random content.
//
// Input: byte 0 picks the file (even: "init_sett.txt", odd: "curr_sett.txt");
// the rest is its content. Reading must never crash or read out of bounds. For
// the current settings, what was read must be written and read again, and one
// more write and read must then give the very same settings: a write may cut a
// value once, but never changes what it wrote itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kavrolib/src/Settings.h"

namespace {

char g_workDir[64];

void RemoveWorkDir()
{
    const std::string d = g_workDir;
    for (const char* name : {"/init_sett.txt", "/def_init_sett.txt", "/curr_sett.txt"})
        unlink((d + name).c_str());
    rmdir(d.c_str());
}

const char* WorkDir()
{
    if (!g_workDir[0]) {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(g_workDir, sizeof g_workDir, "%s/kavro-fuzz-settings-XXXXXX", base);
        if (!mkdtemp(g_workDir)) abort();
        std::atexit(RemoveWorkDir);
    }
    return g_workDir;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

bool SameText(const WCHAR* a, const WCHAR* b)
{
    size_t i = 0;
    for (; i < SETTINGS_TEXT_CHARS && a[i] == b[i]; ++i)
        if (a[i] == 0) return true;
    return false;
}

bool Same(const CurrentSettings& a, const CurrentSettings& b)
{
    return a.AllowTemporaryFlightMode == b.AllowTemporaryFlightMode && a.LoggerLevel == b.LoggerLevel &&
           a.LogfilePeriod == b.LogfilePeriod && a.UseHttpTunneling == b.UseHttpTunneling &&
           a.AutoStart == b.AutoStart && a.ShowIcon == b.ShowIcon && a.APN == b.APN && a.ProxyMode == b.ProxyMode &&
           SameText(a.ProxyServer, b.ProxyServer) && SameText(a.ProxyUser, b.ProxyUser) &&
           a.ProxyNeedUserPsw == b.ProxyNeedUserPsw && SameText(a.ProxyPwd, b.ProxyPwd) &&
           a.ProxyPort == b.ProxyPort && SameText(a.RedirectedTo, b.RedirectedTo) &&
           a.UserSignature.Compare(static_cast<const WCHAR*>(b.UserSignature)) == 0 &&
           a.ShowBCCAllert == b.ShowBCCAllert && a.ShowUnreadMailNumber == b.ShowUnreadMailNumber &&
           a.NumberOfPushSmsAccount == b.NumberOfPushSmsAccount;
}

// Every text field ends within its array.
void CheckTerminated(const WCHAR* text)
{
    for (int i = 0; i < SETTINGS_TEXT_CHARS; ++i)
        if (text[i] == 0) return;
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    const std::string dir = WorkDir();
    const CRMString wideDir(dir.c_str());
    unlink((dir + "/init_sett.txt").c_str());
    unlink((dir + "/curr_sett.txt").c_str());

    if ((data[0] & 1) == 0) {
        WriteFile(dir + "/init_sett.txt", data + 1, size - 1);
        InitSettings init;
        if (ReadInitSettings(init, wideDir) != 1) abort();
        for (const WCHAR* text : {init.ServerAddress, init.CSAddress, init.RegistrServer, init.StatServer,
                                  init.O_AttrPassword, init.ServletAddress, init.HelpURL, init.KeyFillCycle,
                                  init.DownloadMobileApplication})
            CheckTerminated(text);
        CRMString host;
        DWORD port = 0;
        SplitServerHost(init.ServerAddress, host, port);
        return 0;
    }

    WriteFile(dir + "/curr_sett.txt", data + 1, size - 1);
    CurrentSettings first;
    if (ReadCurrentSettings(first, wideDir) != 1) abort();
    for (const WCHAR* text : {first.ProxyServer, first.ProxyUser, first.ProxyPwd, first.RedirectedTo})
        CheckTerminated(text);
    // A value read from a line holds no line break, so the write cannot refuse.
    if (WriteCurrentSettings(first, wideDir) != 1) abort();
    CurrentSettings second;
    if (ReadCurrentSettings(second, wideDir) != 1) abort();
    if (WriteCurrentSettings(second, wideDir) != 1) abort();
    CurrentSettings third;
    if (ReadCurrentSettings(third, wideDir) != 1) abort();
    if (!Same(second, third)) abort();
    return 0;
}
