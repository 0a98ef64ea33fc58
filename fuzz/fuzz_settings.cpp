// The settings files on random content.
//
// Input: byte 0 picks the file (even: "init_sett.txt", odd: "curr_sett.txt");
// the rest is its content. Reading must never crash or read out of bounds. For
// the current settings, what was read must be written and read again, and one
// more write and read must then give the very same settings: a write may cut a
// value once, but never changes what it wrote itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz/ScratchDir.h"
#include "kavrolib/src/Settings.h"

namespace {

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
    const std::string dir = fuzz::ScratchDir("settings");
    const CRMString wideDir(dir.c_str());
    unlink((dir + "/init_sett.txt").c_str());
    unlink((dir + "/curr_sett.txt").c_str());

    if ((data[0] & 1) == 0) {
        fuzz::WriteWholeFile(dir + "/init_sett.txt", data + 1, size - 1);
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

    fuzz::WriteWholeFile(dir + "/curr_sett.txt", data + 1, size - 1);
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
