// The two settings files of the application directory and their records.
//
// "init_sett.txt" (fallback "def_init_sett.txt"): the service's fixed values,
// written at installation and only read. "curr_sett.txt": the user's and the
// engine's run-time choices, read and rewritten.
//
// File syntax: ANSI single-byte text, one "Key value" a line, each line read
// with a limit of 259 characters (a longer line is read on as a further line).
// The key ends at the first blank, CR or LF; the value runs from the character
// after it to the next CR or LF. Unknown keys and empty lines are ignored; a
// later line wins. Flags: exactly "YES" is true; integers: decimal with leading
// blanks skipped (not a number: 0); text: cut to 259 characters, no value
// empties it. A flag or integer without a value keeps its default.
//
// Writing: WriteCurrentSettings replaces the file atomically (temporary file in
// the same folder, fsync, rename), owner-only (0600, it holds the proxy
// credentials). It refuses (returns 0, file untouched) a text value holding a
// CR or LF, and cuts every value so that its line reads back whole (at most
// 259 characters, fewer after a long key). ProxyUser and ProxyPwd are stored in
// their Base64 form (EncodePassword). Nothing here logs a value.
//
// Threads: every function may run on any thread; each read keeps its own
// tokenizer state and each write replaces the file as a whole, so readers see
// the old or the new file, never a mix. No lock guards concurrent writers: the
// last rename wins.
#pragma once

#include <cstdint>

#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

constexpr int SETTINGS_TEXT_CHARS = 260;   // text fields: 259 characters and the terminator
constexpr DWORD SETTINGS_DEFAULT_SERVER_PORT = 443;

struct CurrentSettings {
    int32_t AllowTemporaryFlightMode;
    int32_t LoggerLevel;
    int32_t LogfilePeriod;      // 0 in the file is stored as 1
    int32_t UseHttpTunneling;
    int32_t AutoStart;
    int32_t ShowIcon;
    int32_t APN;
    int32_t ProxyMode;          // 0 none, 1..5 the proxy kinds of the transport
    WCHAR ProxyServer[SETTINGS_TEXT_CHARS];
    WCHAR ProxyUser[SETTINGS_TEXT_CHARS];   // plain here, Base64 in the file
    int32_t ProxyNeedUserPsw;
    WCHAR ProxyPwd[SETTINGS_TEXT_CHARS];    // plain here, Base64 in the file
    int32_t ProxyPort;
    WCHAR RedirectedTo[SETTINGS_TEXT_CHARS];  // host[:port] of the last redirect, or empty
    CRMString UserSignature;
    int32_t ShowBCCAllert;
    int32_t ShowUnreadMailNumber;
    int32_t NumberOfPushSmsAccount;
};

struct InitSettings {
    int32_t MobileMoveToWastebasket;
    // Server hosts; each may carry a port, "host:port" (see SplitServerHost).
    WCHAR ServerAddress[SETTINGS_TEXT_CHARS];
    WCHAR CSAddress[SETTINGS_TEXT_CHARS];
    WCHAR CSWAddress[SETTINGS_TEXT_CHARS];
    WCHAR CSPOP3Address[SETTINGS_TEXT_CHARS];
    WCHAR CSYahooAddress[SETTINGS_TEXT_CHARS];
    WCHAR CSMsnAddress[SETTINGS_TEXT_CHARS];
    WCHAR CFaceBookAddress[SETTINGS_TEXT_CHARS];
    WCHAR CContentAddress[SETTINGS_TEXT_CHARS];
    WCHAR CAOLAddress[SETTINGS_TEXT_CHARS];
    int32_t AllowedAcccountTypes;
    int32_t DeviceKeepAlivePeriod;
    int32_t UseExternalRFC822Parser;
    WCHAR ReportServerAddress[SETTINGS_TEXT_CHARS];
    int32_t InstallationSource;
    int32_t Testing;
    int32_t POOMFolderMinQueryPeriodMsec;
    int32_t MailFolderMinQueryPeriodMsec;
    int32_t FileSearchDemo;
    int32_t ViewMode;
    int32_t FrequencyLogicSteady;
    int32_t FrequencyLogicSync;
    int32_t SteadyStateTimeoutOwa;
    int32_t SteadyStateTimeoutPc;
    WCHAR RegistrServer[SETTINGS_TEXT_CHARS];
    WCHAR RegistrServerPOP3[SETTINGS_TEXT_CHARS];
    WCHAR RegistrServerW[SETTINGS_TEXT_CHARS];
    WCHAR RegistrServerYahoo[SETTINGS_TEXT_CHARS];
    WCHAR RegistrServerMsn[SETTINGS_TEXT_CHARS];
    WCHAR RegistrServerFaceBook[SETTINGS_TEXT_CHARS];
    WCHAR RegistrServerContent[SETTINGS_TEXT_CHARS];
    WCHAR RegistrServerAol[SETTINGS_TEXT_CHARS];
    WCHAR StatServer[SETTINGS_TEXT_CHARS];
    int32_t EnableWebMails;
    int32_t SignatureKey;
    int32_t EnableOWARec;
    WCHAR O_ServerAttachAddress[SETTINGS_TEXT_CHARS];
    WCHAR O_AtrrUsername[SETTINGS_TEXT_CHARS];
    WCHAR O_AttrPassword[SETTINGS_TEXT_CHARS];
    int32_t DefaultEmsvPort;
    int32_t ControlEmsvPort;
    int32_t LM;
    WCHAR ServletAddress[SETTINGS_TEXT_CHARS];
    WCHAR ServletAllQueryAddress[SETTINGS_TEXT_CHARS];
    WCHAR CustomQueryAddress[SETTINGS_TEXT_CHARS];
    int32_t AutoDownloadAttachSizeBytes;
    int32_t EnableGoogleContacts;
    int32_t AutoStart;
    int32_t ShowAddDeviceWizard;                       // also YES for a key without a value
    WCHAR DownloadMobileApplication[SETTINGS_TEXT_CHARS];  // default also for a key without a value
    int32_t LifeTimeEngineMinutes;                     // 60 also for no value or 0
    WCHAR HelpURL[SETTINGS_TEXT_CHARS];
    // The key's fill cycle (see kavrolib/Ntw/src/EncComp.h); readers that do not
    // know the key ignore it. Validate with IsValidKeyFillCycle before use.
    WCHAR KeyFillCycle[SETTINGS_TEXT_CHARS];
};

// Deployment values: the hosts the defaults name.
constexpr const WCHAR kDefaultServerHost[] = u"localhost";        // default synchronisation server
constexpr const WCHAR kDefaultConnectionServerHost[] = u"localhost";  // type-2 connection server
constexpr const WCHAR kDefaultGatewayHost[] = u"localhost";       // types 3, 4, 5, 6, 7, 9, 10
constexpr const WCHAR kDefaultRegistrationAddress[] = u"https://localhost//registerex.jsp";

// Every field to its default.
void FillDefaultInitSettings(InitSettings& settings);
// Defaults, then "init_sett.txt" or, when it does not open, "def_init_sett.txt"
// of dir. 1 when a file was read, 0 when neither opens (defaults kept).
int ReadInitSettings(InitSettings& settings, const CRMString& dir);
void FillDefaultCurrentSettings(CurrentSettings& settings);
// Defaults, then "curr_sett.txt" of dir: 1. When it does not open: the initial
// settings' AutoStart is copied and the result is 0.
int ReadCurrentSettings(CurrentSettings& settings, const CRMString& dir);
// Replaces "curr_sett.txt" of dir with the 18 lines of `settings`. 1 on
// success; 0 when a value holds CR or LF or the file cannot be written (the
// old file is then untouched).
int WriteCurrentSettings(const CurrentSettings& settings, const CRMString& dir);

// Splits a server host value "host" or "host:port" ("[v6]:port" for an IPv6
// literal). false, with host and port untouched, for an empty host or a port
// that is not a decimal number from 1 to 65535. Without a port: defaultPort.
bool SplitServerHost(const WCHAR* value, CRMString& host, DWORD& port,
                     DWORD defaultPort = SETTINGS_DEFAULT_SERVER_PORT);
