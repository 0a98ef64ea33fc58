// kavro-device: creates a device root (profile, registry with the values the handset
// platform owns, empty stores, \Windows with a few sounds) and shows what one holds.
//
//   kavro-device create [--root DIR] [--owner NAME] [--screen WxH] [--platform TYPE]
//                       [--tz-index N] [--force]
//   kavro-device show [--root DIR]
//   kavro-device add-account NAME [--root DIR] [--address ADDR] [--type IMAP4|Kavro]
//   kavro-device remove-account GUID [--root DIR]
//
// Without --root the device root of the environment is used (KAVRO_DEVICE_ROOT, ...).
// create refuses a root that already has a profile unless --force is given (then the
// profile is rewritten and the platform's values are written again; other data stays).
// add-account provisions a mail account (a message store with the standard folders)
// through the same EMAIL2 document the account set-up writes, and prints its GUID;
// remove-account removes it with all its content. The type defaults to IMAP4 ("Kavro"
// is accepted only once the transport's service key is registered).
// Exit codes: 0 done, 1 failed, 2 bad command line.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/DeviceProfile.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/Provisioning.h"
#include "Platform/Registry.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Relative to HKEY_LOCAL_MACHINE; it holds both the AppInfo record and the TZIndex DWORD that
// SeedRegistry writes and ShowRegistry reads back.
constexpr const WCHAR* kClockKey = u"Software\\Microsoft\\Clock";
// Opened under HKEY_CURRENT_USER; its Owner value is written as REG_BINARY UTF-16 text with a
// terminator, or removed when the profile has no owner name.
constexpr const WCHAR* kOwnerKey = u"\\ControlPanel\\Owner";
// Under HKEY_LOCAL_MACHINE; it receives the Read and ClassObj strings defined just below.
constexpr const WCHAR* kMeetingRequestKey = u"System\\Inbox\\Templates\\IPM\\Schedule\\Meeting\\Request";
// Never written here; show only tests whether this key opens, to report the transport as installed
// or absent.
constexpr const WCHAR* kKavroServiceKey = u"\\Software\\Microsoft\\Inbox\\Svc\\Kavro";
// The messaging application's handler of meeting requests, as its templates name it.
constexpr const WCHAR* kMeetingReadHandler = u"{2EE8E2D0-8B61-4E5B-9C0A-5A3D1E7C1F01}";
// Written as the ClassObj value beside the Read handler under kMeetingRequestKey.
constexpr const WCHAR* kMeetingClassObj = u"{2EE8E2D0-8B61-4E5B-9C0A-5A3D1E7C1F02}";
// GMT Standard Time in the handset's zone table.
constexpr DWORD kDefaultTzIndex = 85;
// The size of the clock's "AppInfo" record and where its zone index sits.
constexpr size_t kAppInfoSize = 36;
// Where the little-endian 4-byte zone index goes inside the zero-filled record; with index 85,
// bytes 24..27 become 55 00 00 00 (hex) and every other byte stays zero.
constexpr size_t kAppInfoIndexOffset = 24;

// One tone file seeded into \Windows: its file name, pitch in hertz and length in seconds, which
// MakeWav turns into WAV bytes.
struct Sound {
    const char* name;
    double frequency;
    double seconds;
};
// Each entry becomes a file under \Windows on create; for example Notify.wav is 0.25 s at 880 Hz,
// which is 5512 samples.
constexpr Sound kSounds[] = {
    {"Notify.wav", 880.0, 0.25},
    {"Alarm1.wav", 660.0, 0.5},
    {"Default.wav", 440.0, 0.2},
};

// Pairs a command word with its help text; the text carries its own newlines and indentation, so
// it is printed as is.
struct CommandUsage {
    const char* command;
    const char* text;
};
// Looked up by exact command word in PrintUsage and BadLine; the order here is the order of the
// full help.
constexpr CommandUsage kUsage[] = {
    {"create",
     "kavro-device create [--root DIR] [--owner NAME] [--screen WxH]\n"
     "                    [--platform TYPE] [--tz-index N] [--force]\n"
     "    makes DIR a device root (profile, registry, empty stores, sounds)\n"},
    {"show", "kavro-device show [--root DIR]\n    what a device root holds\n"},
    {"add-account",
     "kavro-device add-account NAME [--root DIR] [--address ADDR] [--type IMAP4|Kavro]\n"
     "    a mail account with its store; prints its GUID\n"},
    {"remove-account",
     "kavro-device remove-account GUID [--root DIR]\n    removes an account and its mail\n"},
};

// The usage of one command, or of all ("" or an unknown command).
void PrintUsage(FILE* to, const std::string& command)
{
    std::fprintf(to, "usage:\n");
    // Set when the command matches an entry, so that only that entry prints; otherwise every entry
    // and the root hint follow.
    bool one = false;
    for (const auto& u : kUsage)
        if (command == u.command) {
            std::fprintf(to, "  %s", u.text);
            one = true;
        }
    if (!one)
        for (const auto& u : kUsage)
            std::fprintf(to, "  %s", u.text);
    // The default-root hint appears only in the full listing, never with a single command's usage.
    if (!one)
        std::fprintf(to, "Without --root: $KAVRO_DEVICE_ROOT, else ~/.local/share/kavro/device.\n");
}

// Prints the full usage on stderr and returns exit code 2; main uses it when no command word is
// given at all.
int Usage()
{
    PrintUsage(stderr, "");
    return 2;
}

// A bad command line: says what is wrong, the usage of that command only, and where
// the rest of the help is.
int BadLine(const std::string& what, const std::string& command)
{
    std::fprintf(stderr, "kavro-device: %s\n", what.c_str());
    // An empty command matches no entry, so only the one-line summary below prints in that case.
    for (const auto& u : kUsage)
        if (command == u.command)
            std::fprintf(stderr, "usage: %s", u.text);
    if (command.empty())
        std::fprintf(stderr, "usage: kavro-device create|show|add-account|remove-account ...\n");
    // With a command the hint reads "kavro-device create --help"; without one it reads
    // "kavro-device --help".
    std::fprintf(stderr, "(see kavro-device %s--help)\n", command.empty() ? "" : (command + " ").c_str());
    return 2;
}

// Appends the low `bytes` bytes of v, least significant first; for example v=0x1234 with bytes=2
// appends 0x34 and then 0x12. Higher bytes are dropped.
void PutLE(std::string& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 16-bit mono PCM tone with short fades, 22050 samples per second.
std::string MakeWav(double frequency, double seconds)
{
    constexpr uint32_t rate = 22050;
    // Truncated toward zero: 0.2 s gives 4410 samples, and 0.25 s gives 5512.
    const uint32_t samples = static_cast<uint32_t>(rate * seconds);
    // Two bytes per 16-bit mono sample, so 0.2 s gives 8820 data bytes.
    const uint32_t dataBytes = samples * 2;
    std::string w = "RIFF";
    // The RIFF size counts everything after this field: the 4-byte WAVE tag, the 24-byte fmt chunk
    // and the 8-byte data header make 36, and the sample bytes are added to that.
    PutLE(w, 36 + dataBytes, 4);
    w += "WAVEfmt ";
    PutLE(w, 16, 4);       // fmt chunk size
    PutLE(w, 1, 2);        // PCM
    PutLE(w, 1, 2);        // mono
    PutLE(w, rate, 4);
    PutLE(w, rate * 2, 4); // bytes per second
    PutLE(w, 2, 2);        // block align
    PutLE(w, 16, 2);       // bits per sample
    w += "data";
    PutLE(w, dataBytes, 4);
    // 220 samples, about 10 ms, of linear ramp at the start and at the end, so the wave rises from
    // zero and falls back to it instead of jumping.
    const uint32_t fade = rate / 100;
    for (uint32_t i = 0; i < samples; ++i) {
        // Half of full scale at most, so the peak sample stays near ±16383.
        double gain = 0.5;
        // Fade-in: sample 110 of 220 gets gain 0.25. The fade-out mirrors this, with samples - i
        // counting down to 1 on the last sample.
        if (i < fade)
            gain *= static_cast<double>(i) / fade;
        else if (samples - i < fade)
            gain *= static_cast<double>(samples - i) / fade;
        const double s = std::sin(2.0 * M_PI * frequency * i / rate) * gain;
        // The double is truncated to int16_t, and its two's-complement bits are masked to 16, so a
        // sample of -16383 is written as 0xC001.
        PutLE(w, static_cast<uint32_t>(static_cast<int16_t>(s * 32767.0)) & 0xFFFF, 2);
    }
    return w;
}

// Creates or truncates the file; success is the stream state after flush, so both an open failure
// and a failed write give false.
bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f.flush());
}

// Creates the key or opens it if it exists, writes one value, and closes the key whatever the
// write returned. It gives false when the key can't be created or the write fails.
bool SetValue(HKEY root, const WCHAR* key, const WCHAR* name, DWORD type, const void* data,
              size_t size)
{
    HKEY k = nullptr;
    if (RegCreateKeyEx(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS_CODE)
        return false;
    const LONG rc = RegSetValueEx(k, name, 0, type, static_cast<const BYTE*>(data),
                                  static_cast<DWORD>(size));
    RegCloseKey(k);
    return rc == ERROR_SUCCESS_CODE;
}

// Takes the text by value, so the terminator is appended to a local copy. The size is passed in
// bytes: "ab" becomes 3 units, which is 6 bytes.
bool SetText(HKEY root, const WCHAR* key, const WCHAR* name, DWORD type, std::u16string text)
{
    text.push_back(u'\0');  // the platform writes its strings with the terminator
    return SetValue(root, key, name, type, text.data(), text.size() * sizeof(WCHAR));
}

// Writes AppInfo, TZIndex and the two meeting-request strings, then the owner. The && chain stops
// at the first failed write and leaves the earlier values in place.
bool SeedRegistry(const DeviceProfile& profile, DWORD tzIndex)
{
    std::string appInfo(kAppInfoSize, '\0');
    // The zone index is written little-endian at kAppInfoIndexOffset; all other bytes of the
    // record stay zero.
    for (int i = 0; i < 4; ++i)
        appInfo[kAppInfoIndexOffset + i] = static_cast<char>((tzIndex >> (8 * i)) & 0xFF);
    bool ok = SetValue(HKEY_LOCAL_MACHINE, kClockKey, u"AppInfo", REG_BINARY, appInfo.data(),
                       appInfo.size()) &&
              SetValue(HKEY_LOCAL_MACHINE, kClockKey, u"TZIndex", REG_DWORD, &tzIndex,
                       sizeof(tzIndex)) &&
              SetText(HKEY_LOCAL_MACHINE, kMeetingRequestKey, u"Read", REG_SZ, kMeetingReadHandler) &&
              SetText(HKEY_LOCAL_MACHINE, kMeetingRequestKey, u"ClassObj", REG_SZ, kMeetingClassObj);
    if (!ok)
        return false;
    // An empty owner name removes any previous Owner value, which matters when --force re-creates
    // a root that had an owner.
    if (profile.ownerName.empty()) {
        // The key exists, the name does not: the handset without an owner.
        HKEY k = nullptr;
        if (RegCreateKeyEx(HKEY_CURRENT_USER, kOwnerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &k, nullptr) != ERROR_SUCCESS_CODE)
            return false;
        // Its result is not checked: a missing Owner value is the state wanted here.
        RegDeleteValue(k, u"Owner");
        RegCloseKey(k);
        return true;
    }
    // Stored as REG_BINARY holding UTF-16 text with its terminator, the form TextOf decodes in
    // show.
    return SetText(HKEY_CURRENT_USER, kOwnerKey, u"Owner", REG_BINARY,
                   Utf8ToWide(profile.ownerName));
}

// Opens (and so creates) the message store database.
bool CreateStores()
{
    // Initialize, log on, release, uninitialize, in that order. Logging on opens the store
    // database, and opening it is what creates it. Uninitialize runs even when logon fails.
    if (FAILED(MAPIInitialize(nullptr)))
        return false;
    IMAPISession* session = nullptr;
    // The session is not used further; only whether logon succeeded is returned.
    const bool ok = SUCCEEDED(MAPILogonEx(0, nullptr, nullptr, 0x62, &session));
    if (session)
        session->Release();
    MAPIUninitialize();
    return ok;
}

// The steps run in order and stop at the first failure with exit code 1: directory, profile check,
// profile, registry, stores, sounds. Anything written before a failure stays.
int Create(const std::string& root, DeviceProfile profile, DWORD tzIndex, bool force)
{
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        std::fprintf(stderr, "kavro-device: cannot create %s: %s\n", root.c_str(),
                     ec.message().c_str());
        return 1;
    }
    const std::string profilePath = root + "/" + kProfileFileName;
    // Without --force, an existing profile aborts the command before anything is written. With
    // --force, every step below writes again over the existing root.
    if (fs::exists(profilePath) && !force) {
        std::fprintf(stderr, "kavro-device: %s already holds a device (use --force)\n",
                     root.c_str());
        return 1;
    }
    if (!SaveProfile(profile, profilePath)) {
        std::fprintf(stderr, "kavro-device: cannot write the profile\n");
        return 1;
    }
    if (!SeedRegistry(profile, tzIndex)) {
        std::fprintf(stderr, "kavro-device: cannot write the registry\n");
        return 1;
    }
    if (!CreateStores()) {
        std::fprintf(stderr, "kavro-device: cannot create the message store\n");
        return 1;
    }
    // The error code is not checked here; if the directory is missing, the first sound write below
    // fails and reports it.
    fs::create_directories(MapPath(std::u16string_view(u"\\Windows")), ec);
    for (const Sound& s : kSounds) {
        const std::string path = MapPath(u"\\Windows\\" + Utf8ToWide(s.name));
        if (!WriteFile(path, MakeWav(s.frequency, s.seconds))) {
            std::fprintf(stderr, "kavro-device: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    std::printf("created device at %s\n", root.c_str());
    return 0;
}

// ------------------------------------------------------------ show

bool Query(HKEY root, const WCHAR* key, const WCHAR* name, DWORD* type, std::string* data)
{
    // A two-call read: the first call asks only for the size, and the second reads into a buffer
    // of that size, which is then trimmed to the size returned. A missing key or value gives
    // false.
    HKEY k = nullptr;
    if (RegOpenKeyEx(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS_CODE)
        return false;
    DWORD size = 0;
    LONG rc = RegQueryValueEx(k, name, nullptr, type, nullptr, &size);
    if (rc == ERROR_SUCCESS_CODE) {
        data->assign(size, '\0');
        rc = RegQueryValueEx(k, name, nullptr, type, reinterpret_cast<BYTE*>(data->data()), &size);
        data->resize(size);
    }
    RegCloseKey(k);
    return rc == ERROR_SUCCESS_CODE;
}

// UTF-16LE bytes up to the first terminator, as UTF-8.
std::string TextOf(const std::string& bytes)
{
    std::u16string w;
    // Reads byte pairs low byte first. A trailing odd byte is ignored, and reading stops at the
    // first zero unit, so a stored terminator is never printed.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (!c)
            break;
        w.push_back(c);
    }
    return WideToUtf8(w);
}

uint32_t WordAt(const std::string& bytes, size_t offset)
{
    // A little-endian 32-bit read in which bytes past the end count as zero, so a short buffer
    // yields a smaller value and nothing is read out of range.
    uint32_t v = 0;
    for (int i = 0; i < 4 && offset + i < bytes.size(); ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return v;
}

// Each value is printed only when it can be read; only the owner line has a fallback text.
void ShowRegistry()
{
    DWORD type = 0;
    std::string data;
    std::printf("registry:\n");
    // The size check of 12 keeps offset 8 readable. Offset 24 in a shorter record just reads as
    // zero through WordAt.
    if (Query(HKEY_LOCAL_MACHINE, kClockKey, u"AppInfo", &type, &data) && data.size() >= 12) {
        // A zero first word, as in the record SeedRegistry writes, means the index is read at
        // offset 24; any other first word means it is read at offset 8.
        const size_t at = WordAt(data, 0) == 0 ? kAppInfoIndexOffset : 8;
        std::printf("  clock.appinfo.tzindex: %u\n", WordAt(data, at));
    }
    // Only a value of exactly 4 bytes is taken as the DWORD.
    if (Query(HKEY_LOCAL_MACHINE, kClockKey, u"TZIndex", &type, &data) && data.size() == 4)
        std::printf("  clock.tzindex: %u\n", WordAt(data, 0));
    if (Query(HKEY_CURRENT_USER, kOwnerKey, u"Owner", &type, &data))
        std::printf("  registry.owner: %s\n", TextOf(data).c_str());
    else
        std::printf("  registry.owner: (none)\n");
    if (Query(HKEY_LOCAL_MACHINE, kMeetingRequestKey, u"Read", &type, &data))
        std::printf("  meeting.request.read: %s\n", TextOf(data).c_str());
    if (Query(HKEY_LOCAL_MACHINE, kMeetingRequestKey, u"ClassObj", &type, &data))
        std::printf("  meeting.request.classobj: %s\n", TextOf(data).c_str());
    HKEY k = nullptr;
    // The key's presence alone decides "installed"; none of its values are read.
    const bool transport =
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKavroServiceKey, 0, KEY_READ, &k) == ERROR_SUCCESS_CODE;
    if (transport)
        RegCloseKey(k);
    std::printf("  kavro.transport: %s\n", transport ? "installed" : "absent");
}

// Logs on, fetches every row of the store table with three columns, and prints them. The table and
// session are then released and MAPI uninitialized whichever step failed.
bool ShowStores()
{
    if (FAILED(MAPIInitialize(nullptr)))
        return false;
    IMAPISession* session = nullptr;
    IMAPITable* table = nullptr;
    LPSRowSet rows = nullptr;
    bool ok = SUCCEEDED(MAPILogonEx(0, nullptr, nullptr, 0x62, &session)) &&
              SUCCEEDED(session->GetMsgStoresTable(MAPI_UNICODE, &table));
    if (ok) {
        // The columns are requested in this order, and the loop reads them by position as p[0],
        // p[1] and p[2].
        SizedSPropTagArray(3, cols) = {3, {PR_DISPLAY_NAME, PR_CE_ACCOUNT_GUID, PR_EMAIL_ADDRESS}};
        ok = SUCCEEDED(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                      nullptr, 0, &rows));
    }
    if (ok) {
        std::printf("stores: %u\n", rows->cRows);
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const LPSPropValue p = rows->aRow[i].lpProps;
            // A column the row lacks comes back with a type other than the one requested, so each
            // column checks its type first: an empty name, and "-" for the GUID or address.
            const std::string name =
                PROP_TYPE(p[0].ulPropTag) == PT_UNICODE ? WideToUtf8(p[0].Value.lpszW) : "";
            const std::string guid = PROP_TYPE(p[1].ulPropTag) == PT_CLSID
                                         ? WideToUtf8(FormatBracedGuid(*p[1].Value.lpguid))
                                         : "-";
            const std::string address =
                PROP_TYPE(p[2].ulPropTag) == PT_UNICODE ? WideToUtf8(p[2].Value.lpszW) : "-";
            std::printf("  store: %s | %s | %s\n", name.c_str(), guid.c_str(), address.c_str());
        }
        FreeProws(rows);
    }
    if (table)
        table->Release();
    if (session)
        session->Release();
    MAPIUninitialize();
    return ok;
}

int Show(const std::string& root)
{
    // Loading the profile is the test that a device exists. Later, only the store read can fail
    // the command; unreadable registry values and sounds are simply left out.
    const std::string profilePath = root + "/" + kProfileFileName;
    DeviceProfile p;
    if (!LoadProfile(profilePath, &p)) {
        std::fprintf(stderr,
                     "kavro-device: no device in %s (run create first: `kavro-device create"
                     " --root %s`)\n",
                     root.c_str(), root.c_str());
        return 1;
    }
    std::printf("root: %s\n", root.c_str());
    std::printf("profile:\n");
    std::printf("  os.version: %d.%d\n", p.osMajor, p.osMinor);
    std::printf("  os.build: %d\n", p.osBuild);
    std::printf("  platform: %s\n", p.platformType.c_str());
    std::printf("  screen: %dx%d\n", p.screenWidth, p.screenHeight);
    std::printf("  lights: %zu\n", p.lights.size());
    for (size_t i = 0; i < p.lights.size(); ++i)
        std::printf("  light.%zu: %s\n", i, p.lights[i] == -1 ? "vibrate" : "led");
    std::printf("  networks: %zu\n", p.destinationNetworks.size());
    for (size_t i = 0; i < p.destinationNetworks.size(); ++i)
        std::printf("  network.%zu: %s\n", i, p.destinationNetworks[i].c_str());
    std::printf("  owner: %s\n", p.ownerName.c_str());
    ShowRegistry();
    if (!ShowStores()) {
        std::fprintf(stderr, "kavro-device: cannot read the message store\n");
        return 1;
    }
    std::vector<std::string> sounds;
    std::error_code ec;
    // An error opening the directory goes into ec and leaves the loop empty, so a root without
    // \Windows prints 0 sounds.
    for (const auto& e : fs::directory_iterator(MapPath(std::u16string_view(u"\\Windows")), ec)) {
        std::string name = e.path().filename().string();
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A case-blind ".wav" suffix with at least one character before it; a file named just
        // ".wav" is skipped.
        if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".wav") == 0)
            sounds.push_back(name + " (" + std::to_string(e.file_size(ec)) + " bytes)");
    }
    // Sorted by the printed text, so the output does not depend on directory order.
    std::sort(sounds.begin(), sounds.end());
    std::printf("sounds: %zu\n", sounds.size());
    for (const auto& s : sounds)
        std::printf("  sound: \\Windows\\%s\n", s.c_str());
    return 0;
}

// Runs one EMAIL2 document; false (with the reason in words on stderr) when it is
// refused. `what` names the account as the user gave it.
bool RunProvisioning(const std::u16string& document, const std::string& what)
{
    LPWSTR out = nullptr;
    // The reply buffer is freed unread; only the HRESULT decides the outcome.
    const HRESULT hr = DMProcessConfigXML(document.c_str(), CFGFLAG_PROCESS, &out);
    delete[] out;
    if (hr == S_OK)
        return true;
    std::string why;
    switch (hr) {
    case CONFIG_E_OBJECTBUSY:
        why = "an account named " + what + " already exists (or its GUID is taken)";
        break;
    case CONFIG_E_ENTRYNOTFOUND:
        why = "there is no account " + what + " (see kavro-device show)";
        break;
    case CONFIG_E_BAD_XML:
        why = "the account settings for " + what + " were not accepted (malformed or unknown)";
        break;
    case CONFIG_E_CSPEXCEPTION:
        why = "the device refused the account " + what +
              " (is its type registered? IMAP4 always is)";
        break;
    default: {
        char code[16];
        // The code is always printed as eight hex digits, so 0x1234 prints as 0x00001234. The 16
        // bytes hold those 10 characters and the terminator.
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
        why = "the account " + what + " could not be set up (error " + code + ")";
    }
    }
    std::fprintf(stderr, "kavro-device: %s\n", why.c_str());
    return false;
}

GUID NewGuid()
{
    // Fills every field from std::random_device, then fixes the version and variant bits, as RFC
    // 4122 random UUIDs have them.
    std::random_device rd;
    GUID g{};
    g.Data1 = rd();
    g.Data2 = static_cast<WORD>(rd());
    // Keeps 12 random bits and sets the version nibble to 4; for example rd() = 0xABCD gives
    // 0x4BCD.
    g.Data3 = static_cast<WORD>((rd() & 0x0FFFu) | 0x4000u);   // version 4
    for (BYTE& b : g.Data4)
        b = static_cast<BYTE>(rd());
    // The top two bits become 10; for example 0xFF becomes 0xBF.
    g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3Fu) | 0x80u);   // RFC 4122 variant
    return g;
}

int AddAccount(const std::string& name, const std::string& address, const std::string& type)
{
    Email2Account account;
    // A fresh GUID on every call, so a clash can only show up as the busy error from provisioning.
    account.guid = FormatBracedGuid(NewGuid());
    account.serviceName = Utf8ToWide(name);
    account.serviceType = Utf8ToWide(type);
    std::string lower = address;
    // The address is lower-cased before it becomes the reply address; an absent --address passes
    // through as empty text.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    account.replyAddress = Utf8ToWide(lower);
    if (!RunProvisioning(BuildEmail2AddDocument(account), name))
        return 1;
    // The GUID reaches stdout only after the document is accepted.
    std::printf("%s\n", WideToUtf8(account.guid).c_str());
    return 0;
}

int RemoveAccount(const std::string& guidText)
{
    GUID guid{};
    // The remove document gets the GUID as FormatBracedGuid writes it, not as typed; the typed
    // text is still the one used in messages.
    if (!ParseBracedGuid(Utf8ToWide(guidText), &guid)) {
        std::fprintf(stderr, "kavro-device: not a braced GUID: %s\n", guidText.c_str());
        // Exit code 2 marks a command-line error, unlike the 1 for a refused removal.
        return 2;
    }
    return RunProvisioning(BuildEmail2RemoveDocument(FormatBracedGuid(guid), false), guidText) ? 0 : 1;
}

// Decimal only. It fails on empty text, trailing characters, overflow reported through errno, or a
// value outside lo..hi, and leaves *out untouched when it fails. "12x" fails on *end.
bool ParseInt(const char* s, long lo, long hi, long* out)
{
    char* end = nullptr;
    // strtol sets errno only on overflow, so a value left over from earlier must be cleared or it
    // would fail a good number.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno || !*s || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

}  // namespace

// Help anywhere on the line wins over everything else. Then the command word is checked, the
// options are parsed for that command, the root is settled, and the command runs.
int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "help") {
            // "help" as the first word shows every command; after a command word it shows that
            // command's usage, or every command if the word is unknown.
            PrintUsage(stdout, i > 1 ? command : "");
            return 0;
        }
    }
    const bool accountCommand = command == "add-account" || command == "remove-account";
    if (command != "create" && command != "show" && !accountCommand)
        return BadLine("unknown command " + command, "");
    std::string root;
    std::string operand;   // the account's name or GUID
    std::string address;
    std::string type = "IMAP4";
    DeviceProfile profile;
    DWORD tzIndex = kDefaultTzIndex;
    bool force = false;
    // An option that needs a value is matched only when one follows. Given last, it falls through
    // to the option-error branch below, which reports the missing value.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--root" && hasValue) {
            root = argv[++i];
        } else if (command == "create" && a == "--owner" && hasValue) {
            profile.ownerName = argv[++i];
        } else if (command == "create" && a == "--platform" && hasValue) {
            profile.platformType = argv[++i];
        } else if (command == "create" && a == "--screen" && hasValue) {
            const std::string v = argv[++i];
            // For example 480x640 gives width 480 and height 640. Each side must be only digits in
            // 1..10000, so 480x640x1 fails on the height.
            const size_t x = v.find('x');
            long w = 0, h = 0;
            if (x == std::string::npos || !ParseInt(v.substr(0, x).c_str(), 1, 10000, &w) ||
                !ParseInt(v.substr(x + 1).c_str(), 1, 10000, &h))
                return BadLine("--screen takes WIDTHxHEIGHT (1..10000 each), not " + v, command);
            profile.screenWidth = static_cast<int>(w);
            profile.screenHeight = static_cast<int>(h);
        } else if (command == "create" && a == "--tz-index" && hasValue) {
            long v = 0;
            // 0..0x7FFFFFFF always fits a long, and the value is never negative when it becomes a
            // DWORD.
            if (!ParseInt(argv[++i], 0, 0x7FFFFFFF, &v))
                return BadLine("--tz-index takes a number, not " + std::string(argv[i]), command);
            tzIndex = static_cast<DWORD>(v);
        } else if (command == "create" && a == "--force") {
            force = true;
        } else if (command == "add-account" && a == "--address" && hasValue) {
            address = argv[++i];
        } else if (command == "add-account" && a == "--type" && hasValue) {
            type = argv[++i];
        } else if (accountCommand && operand.empty() && !a.empty() && a[0] != '-') {
            operand = a;
        } else if (!a.empty() && a[0] == '-') {
            // An option that takes a value but ends the line is reported as needing a value. One
            // this command doesn't accept, such as "--owner x" given to show, is reported as
            // unknown.
            const bool takesValue = a == "--root" || a == "--owner" || a == "--platform" ||
                                    a == "--screen" || a == "--tz-index" || a == "--address" ||
                                    a == "--type";
            return BadLine(takesValue && !hasValue ? "option " + a + " needs a value"
                                                   : "unknown option " + a + " for " + command,
                           command);
        } else {
            return BadLine("unexpected argument " + a, command);
        }
    }
    // A relative --root is made absolute and normalized, so "a/../dev" becomes the current
    // directory plus "/dev". If that fails, the text is used as given.
    if (!root.empty()) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(root, ec);
        SetDeviceRoot(ec ? root : absolute.lexically_normal().string());
    }
    // Read back so that root also holds the environment default when --root was not given.
    root = DeviceRoot();
    if (accountCommand && operand.empty())
        return BadLine(command == "add-account" ? "add-account needs the account's NAME"
                                                : "remove-account needs the account's GUID",
                       command);
    // Account commands require an existing profile here; create makes one, and show checks for it
    // itself.
    if (accountCommand) {
        DeviceProfile existing;
        if (!LoadProfile(root + "/" + kProfileFileName, &existing)) {
            std::fprintf(stderr,
                         "kavro-device: no device in %s (run create first: `kavro-device create"
                         " --root %s`)\n",
                         root.c_str(), root.c_str());
            return 1;
        }
    }
    if (command == "add-account")
        return AddAccount(operand, address, type);
    if (command == "remove-account")
        return RemoveAccount(operand);
    return command == "create" ? Create(root, profile, tzIndex, force) : Show(root);
}
