/*
 * Loads and saves two line-based text files of key/value pairs into the fixed-size records
 * CurrentSettings and InitSettings, and splits server host values into a host and a port. Each
 * record has a table of entries that ties a key to its kind, the record field it fills and an
 * optional special rule. Reading first fills every field with its default, then runs each line
 * through ReadLines, which looks up the key and hands the raw value to ApplyCurrent or ApplyInit.
 * Writing builds the whole current-settings text in memory, writes it to a temporary file, syncs
 * it and renames it over the old file.
 */
#include "kavrolib/src/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Common/RMUtils.h"
#include "Common/src/RMFileOs.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "kavrolib/Ntw/src/EncComp.h"

namespace {

// Used as the fgets buffer size, so a line longer than 259 bytes is split and its remainder is
// read as a separate line.
constexpr int kLineBytes = 260;  // one fgets: 259 characters and the terminator
// Room for 259 characters in a SETTINGS_TEXT_CHARS field, which keeps one slot free for the
// terminator.
constexpr size_t kMaxValueChars = SETTINGS_TEXT_CHARS - 1;

constexpr WCHAR kDefaultReportAddress[] =
    u"https://localhost/stat/webform1.aspx?ref=%s&type=%s&ver=%d.%d&build=%d&source=%d&screen=%s&opcode=%d";
constexpr WCHAR kDefaultStatServer[] = u"https://localhost//registerEE.jsp";
constexpr WCHAR kDefaultDownloadAddress[] = u"http://localhost/en/get/index.asp";

// Picks how the value text is parsed: Flag is 1 only for exactly "YES", Integer goes through
// CRMUtils::atoi, and Text is copied into a wide field.
enum class Kind { Flag, Integer, Text };

// What a key does beyond its kind.
enum class Rule {
    // No special handling: a missing value leaves a flag or integer at its default and empties a
    // text field.
    None,
    ZeroIsOne,          // LogfilePeriod
    Encoded,            // ProxyUser, ProxyPwd: Base64 in the file
    Signature,          // UserSignature: a CRMString
    NoValueIsYes,       // ShowAddDeviceWizard
    NoValueIsDefault,   // DownloadMobileApplication
    NoValueOrZeroIs60,  // LifeTimeEngineMinutes
};

// One table row. For Flag and Integer only `number` is set, and for Text only `text` is set. The
// UserSignature row leaves both null because its Signature rule writes to a CRMString member,
// which is not a fixed array.
template <class S>
struct Entry {
    const char* key;
    Kind kind;
    // Pointer to member, applied as `s.*e.number`, so one table can serve any instance of S.
    int32_t S::*number;
    WCHAR (S::*text)[SETTINGS_TEXT_CHARS];
    Rule rule;
};

// Flag, Int and Text fill in the kind and the right pointer member, which keeps every table row
// consistent with its kind.
template <class S>
constexpr Entry<S> Flag(const char* key, int32_t S::*f, Rule r = Rule::None)
{
    return {key, Kind::Flag, f, nullptr, r};
}
template <class S>
constexpr Entry<S> Int(const char* key, int32_t S::*f, Rule r = Rule::None)
{
    return {key, Kind::Integer, f, nullptr, r};
}
template <class S>
constexpr Entry<S> Text(const char* key, WCHAR (S::*f)[SETTINGS_TEXT_CHARS], Rule r = Rule::None)
{
    return {key, Kind::Text, nullptr, f, r};
}

using C = CurrentSettings;
using I = InitSettings;

// Key lookup is by exact, case-sensitive strcmp, and the first matching row wins, so each key must
// appear only once per table. The row order does not have to match the order used by
// WriteCurrentSettings.
const Entry<C> kCurrentKeys[] = {
    Flag<C>("AllowTemporaryFlightMode", &C::AllowTemporaryFlightMode),
    Int<C>("LoggerLevel", &C::LoggerLevel),
    Int<C>("LogfilePeriod", &C::LogfilePeriod, Rule::ZeroIsOne),
    Flag<C>("UseHttpTunneling", &C::UseHttpTunneling),
    Flag<C>("AutoStart", &C::AutoStart),
    Flag<C>("ShowIcon", &C::ShowIcon),
    Int<C>("APN", &C::APN),
    Int<C>("ProxyMode", &C::ProxyMode),
    Text<C>("ProxyServer", &C::ProxyServer),
    Text<C>("ProxyUser", &C::ProxyUser, Rule::Encoded),
    Flag<C>("ProxyNeedUserPsw", &C::ProxyNeedUserPsw),
    Text<C>("ProxyPwd", &C::ProxyPwd, Rule::Encoded),
    Int<C>("ProxyPort", &C::ProxyPort),
    Text<C>("RedirectedTo", &C::RedirectedTo),
    Entry<C>{"UserSignature", Kind::Text, nullptr, nullptr, Rule::Signature},
    Flag<C>("ShowBCCAllert", &C::ShowBCCAllert),
    Flag<C>("ShowUnreadMailNumber", &C::ShowUnreadMailNumber),
    Int<C>("NumberOfPushSmsAccount", &C::NumberOfPushSmsAccount),
};

// AutoStart also appears in kCurrentKeys. ReadCurrentSettings copies this init value only when
// curr_sett.txt does not open.
const Entry<I> kInitKeys[] = {
    Flag<I>("MobileMoveToWastebasket", &I::MobileMoveToWastebasket),
    Text<I>("ServerAddress", &I::ServerAddress),
    Text<I>("CSAddress", &I::CSAddress),
    Text<I>("CSWAddress", &I::CSWAddress),
    Text<I>("CSPOP3Address", &I::CSPOP3Address),
    Text<I>("CSYahooAddress", &I::CSYahooAddress),
    Text<I>("CSMsnAddress", &I::CSMsnAddress),
    Text<I>("CFaceBookAddress", &I::CFaceBookAddress),
    Text<I>("CContentAddress", &I::CContentAddress),
    Text<I>("CAOLAddress", &I::CAOLAddress),
    Int<I>("AllowedAcccountTypes", &I::AllowedAcccountTypes),
    Int<I>("DeviceKeepAlivePeriod", &I::DeviceKeepAlivePeriod),
    Flag<I>("UseExternalRFC822Parser", &I::UseExternalRFC822Parser),
    Text<I>("ReportServerAddress", &I::ReportServerAddress),
    Int<I>("InstallationSource", &I::InstallationSource),
    Flag<I>("Testing", &I::Testing),
    Int<I>("POOMFolderMinQueryPeriodMsec", &I::POOMFolderMinQueryPeriodMsec),
    Int<I>("MailFolderMinQueryPeriodMsec", &I::MailFolderMinQueryPeriodMsec),
    Flag<I>("FileSearchDemo", &I::FileSearchDemo),
    Int<I>("ViewMode", &I::ViewMode),
    Int<I>("FrequencyLogicSteady", &I::FrequencyLogicSteady),
    Int<I>("FrequencyLogicSync", &I::FrequencyLogicSync),
    Int<I>("SteadyStateTimeoutOwa", &I::SteadyStateTimeoutOwa),
    Int<I>("SteadyStateTimeoutPc", &I::SteadyStateTimeoutPc),
    Text<I>("RegistrServer", &I::RegistrServer),
    Text<I>("RegistrServerPOP3", &I::RegistrServerPOP3),
    Text<I>("RegistrServerW", &I::RegistrServerW),
    Text<I>("RegistrServerYahoo", &I::RegistrServerYahoo),
    Text<I>("RegistrServerMsn", &I::RegistrServerMsn),
    Text<I>("RegistrServerFaceBook", &I::RegistrServerFaceBook),
    Text<I>("RegistrServerContent", &I::RegistrServerContent),
    Text<I>("RegistrServerAol", &I::RegistrServerAol),
    Text<I>("StatServer", &I::StatServer),
    Flag<I>("EnableWebMails", &I::EnableWebMails),
    Int<I>("SignatureKey", &I::SignatureKey),
    Flag<I>("EnableOWARec", &I::EnableOWARec),
    Text<I>("O_ServerAttachAddress", &I::O_ServerAttachAddress),
    Text<I>("O_AtrrUsername", &I::O_AtrrUsername),
    Text<I>("O_AttrPassword", &I::O_AttrPassword),
    Int<I>("DefaultEmsvPort", &I::DefaultEmsvPort),
    Int<I>("ControlEmsvPort", &I::ControlEmsvPort),
    Int<I>("LM", &I::LM),
    Text<I>("ServletAddress", &I::ServletAddress),
    Text<I>("ServletAllQueryAddress", &I::ServletAllQueryAddress),
    Text<I>("CustomQueryAddress", &I::CustomQueryAddress),
    Int<I>("AutoDownloadAttachSizeBytes", &I::AutoDownloadAttachSizeBytes),
    Flag<I>("EnableGoogleContacts", &I::EnableGoogleContacts),
    Flag<I>("AutoStart", &I::AutoStart),
    Flag<I>("ShowAddDeviceWizard", &I::ShowAddDeviceWizard, Rule::NoValueIsYes),
    Text<I>("DownloadMobileApplication", &I::DownloadMobileApplication, Rule::NoValueIsDefault),
    Int<I>("LifeTimeEngineMinutes", &I::LifeTimeEngineMinutes, Rule::NoValueOrZeroIs60),
    Text<I>("HelpURL", &I::HelpURL),
    Text<I>("KeyFillCycle", &I::KeyFillCycle),
};

// Zeroing the whole array first means every slot after the copied characters is 0 and the field
// always ends with a terminator. A null value yields an empty field.
void SetText(WCHAR (&field)[SETTINGS_TEXT_CHARS], const WCHAR* value)
{
    std::memset(field, 0, sizeof(field));
    if (!value)
        return;
    // Stops at 259 characters or at the value's terminator, whichever comes first. Longer values
    // are cut silently.
    for (size_t i = 0; i < kMaxValueChars && value[i]; ++i)
        field[i] = value[i];
}

void SetTextAnsi(WCHAR (&field)[SETTINGS_TEXT_CHARS], const char* value)
{
    // A null value becomes "", so an empty text value clears the field instead of keeping its
    // default.
    std::u16string wide = plat::AnsiToWide(value ? value : "");
    SetText(field, wide.c_str());
}

// Joins dir and name with a backslash and lets plat::MapPath turn that wide path into the narrow
// path string that fopen and mkostemp take.
std::string FilePath(const CRMString& dir, const char* name)
{
    std::u16string path(static_cast<const WCHAR*>(dir), static_cast<size_t>(dir.GetLength()));
    path += u'\\';
    path += plat::AnsiToWide(name);
    return plat::MapPath(std::u16string_view(path));
}

FILE* OpenForReading(const CRMString& dir, const char* name)
{
    std::string path = FilePath(dir, name);
    // The "e" mode flag is the glibc extension that opens the file with close-on-exec.
    return std::fopen(path.c_str(), "re");
}

void ApplyCurrent(CurrentSettings& s, const Entry<C>& e, const char* value)
{
    // Checked before the kind, because this row has no `text` member to write through.
    if (e.rule == Rule::Signature) {
        std::u16string wide = plat::AnsiToWide(value ? value : "");
        if (wide.size() > kMaxValueChars)
            wide.resize(kMaxValueChars);
        s.UserSignature = CRMString(wide.c_str(), static_cast<int>(wide.size()));
        return;
    }
    if (e.kind == Kind::Text) {
        // Only a present value is decoded. With no value, the field is emptied through SetTextAnsi
        // like any other text field.
        if (e.rule == Rule::Encoded && value) {
            CRMString plain = DecodePassword(CRMString(value));
            SetText(s.*e.text, static_cast<const WCHAR*>(plain));  // cut to 259 there
        } else {
            SetTextAnsi(s.*e.text, value);
        }
        return;
    }
    // A flag or integer key with no value keeps the default that was filled in before reading.
    if (!value)
        return;
    int32_t v = e.kind == Kind::Flag ? (std::strcmp(value, "YES") == 0 ? 1 : 0) : CRMUtils::atoi(value);
    // For LogfilePeriod, a 0 in the file, or text that atoi turns into 0 such as "abc", is stored
    // as 1.
    if (e.rule == Rule::ZeroIsOne && v == 0)
        v = 1;
    s.*e.number = v;
}

// Same parsing as ApplyCurrent, with the three no-value rules of the init table. Example:
// "LifeTimeEngineMinutes" alone or with "0" gives 60, "ShowAddDeviceWizard" alone gives 1, and a
// bare "HelpURL" empties HelpURL.
void ApplyInit(InitSettings& s, const Entry<I>& e, const char* value)
{
    if (e.kind == Kind::Text) {
        // Only DownloadMobileApplication falls back to its default text. Every other text key with
        // no value is emptied.
        if (!value && e.rule == Rule::NoValueIsDefault)
            SetText(s.*e.text, kDefaultDownloadAddress);
        else
            SetTextAnsi(s.*e.text, value);
        return;
    }
    if (!value) {
        if (e.rule == Rule::NoValueIsYes)
            s.*e.number = 1;
        else if (e.rule == Rule::NoValueOrZeroIs60)
            s.*e.number = 60;
        return;
    }
    int32_t v = e.kind == Kind::Flag ? (std::strcmp(value, "YES") == 0 ? 1 : 0) : CRMUtils::atoi(value);
    if (e.rule == Rule::NoValueOrZeroIs60 && v == 0)
        v = 60;
    s.*e.number = v;
}

// Reads every line of `file` into `settings` through the key table.
template <class S, size_t N, class Apply>
void ReadLines(FILE* file, S& settings, const Entry<S> (&keys)[N], Apply apply)
{
    // A line longer than the buffer is split by fgets. Its tail starts the next pass, where its
    // first word is then looked up as a key.
    char line[kLineBytes];
    while (std::fgets(line, sizeof(line), file)) {
        // Each call keeps its own tokenizer state in `context`, so reads running on separate
        // threads do not share it.
        char* context = nullptr;
        const char* key = CRMUtils::strtok(context, line, " \r\n");
        if (!key)
            continue;  // empty line
        // Continues from the key's end and takes everything up to CR or LF, so blanks inside the
        // value are kept. A null result means the key had no value, and the Apply functions treat
        // that as "no value".
        const char* value = CRMUtils::strtok(context, nullptr, "\r\n");
        // Unknown keys match no row and are skipped. A repeated key is applied again, so the later
        // line overwrites the earlier one.
        for (const Entry<S>& e : keys) {
            if (std::strcmp(e.key, key) == 0) {
                apply(settings, e, value);
                break;
            }
        }
    }
}

bool HasLineBreak(const std::u16string& text)
{
    return text.find_first_of(u"\r\n") != std::u16string::npos;
}

// Counts up to `capacity` characters, so a field with no terminator still gives a bounded string.
std::u16string FieldText(const WCHAR* field, size_t capacity)
{
    size_t n = 0;
    while (n < capacity && field[n])
        ++n;
    return std::u16string(field, n);
}

// Appends "key value\r\n", the value cut so that the line reads back whole in
// one 259-character read.
void AppendLine(std::string& out, const char* key, std::string value)
{
    size_t keyLen = std::strlen(key);
    // The value is cut so that key, blank and value fit into one 259-byte fgets read. Example:
    // "ProxyServer" has 11 characters, so the limit is 259 - 12 = 247. The read then stops before
    // the CR LF, which come in a second read that has no key and is skipped. The cut is in bytes
    // of the ANSI text.
    size_t limit = kMaxValueChars > keyLen + 1 ? kMaxValueChars - keyLen - 1 : 0;
    if (value.size() > limit)
        value.resize(limit);
    out += key;
    out += ' ';
    out += value;
    out += "\r\n";
}

const char* YesNo(int32_t flag) { return flag ? "YES" : "NO"; }

bool WriteAll(int fd, const std::string& data)
{
    return rmfileos::WriteAll(fd, data.data(), data.size());
}

}  // namespace

// Gives every field of the record a value, including the fixed text arrays, which are fully zeroed
// through SetText(nullptr).
void FillDefaultCurrentSettings(CurrentSettings& s)
{
    s.AllowTemporaryFlightMode = 0;
    s.LoggerLevel = 0;
    s.LogfilePeriod = 3;
    s.UseHttpTunneling = 0;
    s.AutoStart = 0;
    s.ShowIcon = 1;
    s.APN = 65535;
    s.ProxyMode = 0;
    SetText(s.ProxyServer, nullptr);
    SetText(s.ProxyUser, nullptr);
    s.ProxyNeedUserPsw = 1;
    SetText(s.ProxyPwd, nullptr);
    s.ProxyPort = 443;
    SetText(s.RedirectedTo, nullptr);
    s.UserSignature.Empty();
    s.ShowBCCAllert = 0;
    s.ShowUnreadMailNumber = 0;
    s.NumberOfPushSmsAccount = 0;
}

// ReadInitSettings calls this before reading, so any key missing from the file keeps the value set
// here.
void FillDefaultInitSettings(InitSettings& s)
{
    s.MobileMoveToWastebasket = 0;
    SetText(s.ServerAddress, kDefaultServerHost);
    SetText(s.CSAddress, kDefaultConnectionServerHost);
    SetText(s.CSWAddress, kDefaultGatewayHost);
    SetText(s.CSPOP3Address, kDefaultGatewayHost);
    SetText(s.CSYahooAddress, kDefaultGatewayHost);
    SetText(s.CSMsnAddress, kDefaultGatewayHost);
    SetText(s.CFaceBookAddress, kDefaultGatewayHost);
    SetText(s.CContentAddress, kDefaultGatewayHost);
    SetText(s.CAOLAddress, kDefaultGatewayHost);
    s.AllowedAcccountTypes = -1;
    s.DeviceKeepAlivePeriod = 150000;
    s.UseExternalRFC822Parser = 1;
    SetText(s.ReportServerAddress, kDefaultReportAddress);
    s.InstallationSource = 0;
    s.Testing = 0;
    s.POOMFolderMinQueryPeriodMsec = 300000;
    s.MailFolderMinQueryPeriodMsec = 100000;
    s.FileSearchDemo = 0;
    s.ViewMode = 1;
    s.FrequencyLogicSteady = 2000;
    s.FrequencyLogicSync = 30;
    s.SteadyStateTimeoutOwa = 50000;
    s.SteadyStateTimeoutPc = 25000;
    SetText(s.RegistrServer, kDefaultRegistrationAddress);
    SetText(s.RegistrServerPOP3, kDefaultRegistrationAddress);
    SetText(s.RegistrServerW, kDefaultRegistrationAddress);
    SetText(s.RegistrServerYahoo, kDefaultRegistrationAddress);
    SetText(s.RegistrServerMsn, kDefaultRegistrationAddress);
    SetText(s.RegistrServerFaceBook, nullptr);
    SetText(s.RegistrServerContent, nullptr);
    SetText(s.RegistrServerAol, kDefaultRegistrationAddress);
    SetText(s.StatServer, kDefaultStatServer);
    s.EnableWebMails = 1;
    s.SignatureKey = 0;
    s.EnableOWARec = 1;
    SetText(s.O_ServerAttachAddress, nullptr);
    SetText(s.O_AtrrUsername, nullptr);
    SetText(s.O_AttrPassword, nullptr);
    s.DefaultEmsvPort = 8432;
    s.ControlEmsvPort = 8433;
    s.LM = 0;
    SetText(s.ServletAddress, nullptr);
    SetText(s.ServletAllQueryAddress, nullptr);
    SetText(s.CustomQueryAddress, nullptr);
    s.AutoDownloadAttachSizeBytes = 20000;
    s.EnableGoogleContacts = 0;
    s.AutoStart = 0;
    s.ShowAddDeviceWizard = 1;
    SetText(s.DownloadMobileApplication, kDefaultDownloadAddress);
    s.LifeTimeEngineMinutes = 60;
    SetText(s.HelpURL, nullptr);
    // The key fill cycle default is a narrow string, so it goes through the ANSI conversion
    // instead of SetText.
    SetTextAnsi(s.KeyFillCycle, enccomp::kDefaultKeyFillCycle);
}

int ReadInitSettings(InitSettings& settings, const CRMString& dir)
{
    // Defaults are set first, so a return of 0 still leaves a complete record.
    FillDefaultInitSettings(settings);
    FILE* file = OpenForReading(dir, "init_sett.txt");
    // The second file name is tried only when the first fails to open, not when it opens but holds
    // no keys.
    if (!file)
        file = OpenForReading(dir, "def_init_sett.txt");
    if (!file)
        return 0;
    ReadLines(file, settings, kInitKeys, ApplyInit);
    std::fclose(file);
    return 1;
}

int ReadCurrentSettings(CurrentSettings& settings, const CRMString& dir)
{
    FillDefaultCurrentSettings(settings);
    FILE* file = OpenForReading(dir, "curr_sett.txt");
    // With no current file, the only value taken from the init settings is AutoStart. All other
    // fields keep their current defaults. The init read's own result is not checked, so if neither
    // init file opens, AutoStart is the init default of 0.
    if (!file) {
        InitSettings init;
        ReadInitSettings(init, dir);
        settings.AutoStart = init.AutoStart;
        return 0;
    }
    ReadLines(file, settings, kCurrentKeys, ApplyCurrent);
    std::fclose(file);
    return 1;
}

int WriteCurrentSettings(const CurrentSettings& s, const CRMString& dir)
{
    const std::u16string proxyServer = FieldText(s.ProxyServer, SETTINGS_TEXT_CHARS);
    const std::u16string redirectedTo = FieldText(s.RedirectedTo, SETTINGS_TEXT_CHARS);
    // The signature is a CRMString, so its length comes from GetLength instead of a terminator
    // scan.
    const std::u16string signature(static_cast<const WCHAR*>(s.UserSignature),
                                   static_cast<size_t>(s.UserSignature.GetLength()));
    // A line break inside a value would end the line early and turn the rest
    // into a line (and key) of its own.
    if (HasLineBreak(proxyServer) || HasLineBreak(redirectedTo) || HasLineBreak(signature))
        return 0;
    // User and password are encoded before the ANSI conversion, and their plain text is never put
    // into `out`.
    const std::u16string user = FieldText(s.ProxyUser, SETTINGS_TEXT_CHARS);
    const std::u16string pwd = FieldText(s.ProxyPwd, SETTINGS_TEXT_CHARS);
    CRMString encodedUser = EncodePassword(CRMString(user.c_str(), static_cast<int>(user.size())));
    CRMString encodedPwd = EncodePassword(CRMString(pwd.c_str(), static_cast<int>(pwd.size())));

    // Converts through an explicit length, so a CRMString that holds embedded zeros is still
    // converted up to GetLength.
    auto ansi = [](const CRMString& t) {
        return plat::WideToAnsi(std::u16string_view(static_cast<const WCHAR*>(t), static_cast<size_t>(t.GetLength())));
    };
    auto number = [](int32_t v) { return std::to_string(v); };

    std::string out;
    AppendLine(out, "LoggerLevel", number(s.LoggerLevel));
    AppendLine(out, "APN", number(s.APN));
    AppendLine(out, "LogfilePeriod", number(s.LogfilePeriod));
    AppendLine(out, "ProxyMode", number(s.ProxyMode));
    AppendLine(out, "ProxyPort", number(s.ProxyPort));
    AppendLine(out, "ProxyServer", plat::WideToAnsi(proxyServer));
    AppendLine(out, "RedirectedTo", plat::WideToAnsi(redirectedTo));
    AppendLine(out, "ProxyNeedUserPsw", YesNo(s.ProxyNeedUserPsw));
    AppendLine(out, "ProxyUser", ansi(encodedUser));
    AppendLine(out, "ProxyPwd", ansi(encodedPwd));
    AppendLine(out, "UseHttpTunneling", YesNo(s.UseHttpTunneling));
    AppendLine(out, "AllowTemporaryFlightMode", YesNo(s.AllowTemporaryFlightMode));
    AppendLine(out, "AutoStart", YesNo(s.AutoStart));
    AppendLine(out, "ShowBCCAllert", YesNo(s.ShowBCCAllert));
    AppendLine(out, "ShowUnreadMailNumber", YesNo(s.ShowUnreadMailNumber));
    AppendLine(out, "UserSignature", plat::WideToAnsi(signature));
    AppendLine(out, "ShowIcon", YesNo(s.ShowIcon));
    AppendLine(out, "NumberOfPushSmsAccount", number(s.NumberOfPushSmsAccount));

    const std::string path = FilePath(dir, "curr_sett.txt");
    // The temporary file sits next to the target, so the later rename stays inside one directory.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0)
        return 0;
    // Each step runs only if the one before it succeeded. Sync makes sure the data is on disk
    // before the rename can make it visible.
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, out) && rmfileos::Sync(fd);
    // The fd is closed even if an earlier step failed. A close error also counts as a failure.
    ok = ::close(fd) == 0 && ok;
    std::fill(out.begin(), out.end(), '\0');  // the encoded credentials
    // On any failure the temporary file is removed and curr_sett.txt is left as it was.
    if (!ok || !rmfileos::Rename(temp, path)) {
        ::unlink(temp.c_str());
        return 0;
    }
    // Makes the rename itself durable; best effort: the new file is in place
    // already, so a failure here cannot be reported as "old file untouched".
    rmfileos::SyncParentDirectory(path);
    return 1;
}

// Example: "[::1]:8080" gives host "::1" and port 8080, "mail.example" gives defaultPort, and
// "a:b:c", "[]:80", ":80" and "h:0" return false. host and port are assigned only at the end, so a
// false return leaves both unchanged.
bool SplitServerHost(const WCHAR* value, CRMString& host, DWORD& port, DWORD defaultPort)
{
    if (!value)
        return false;
    std::u16string text(value);
    std::u16string name;
    std::u16string portText;
    bool hasPort = false;
    if (!text.empty() && text[0] == u'[') {
        size_t close = text.find(u']');
        if (close == std::u16string::npos)
            return false;
        // The text between the brackets is taken as is. A "[]" leaves an empty name, which is
        // rejected below.
        name = text.substr(1, close - 1);
        std::u16string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != u':')
                return false;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        size_t colon = text.find(u':');
        if (colon != std::u16string::npos) {
            if (text.find(u':', colon + 1) != std::u16string::npos)
                return false;  // a bare IPv6 literal needs brackets
            hasPort = true;
            portText = text.substr(colon + 1);
        }
        // With no colon, `colon` is npos and substr takes the whole text.
        name = text.substr(0, colon);
    }
    if (name.empty())
        return false;
    DWORD p = defaultPort;
    if (hasPort) {
        // Allowing at most five digits means the running value stays at most 99999, so it cannot
        // overflow before the range check.
        if (portText.empty() || portText.size() > 5)
            return false;
        p = 0;
        for (WCHAR c : portText) {
            if (c < u'0' || c > u'9')
                return false;
            p = p * 10 + static_cast<DWORD>(c - u'0');
        }
        if (p == 0 || p > 65535)
            return false;
    }
    host = CRMString(name.c_str(), static_cast<int>(name.size()));
    port = p;
    return true;
}
