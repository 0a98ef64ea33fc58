// The settings files: defaults, reading rules, the written form and round trips.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/CodePage.h"
#include "kavrolib/Ntw/src/EncComp.h"
#include "kavrolib/src/Settings.h"

namespace {

// Copies a NUL-terminated field into a std::u16string so that EXPECT_EQ compares text, not
// pointers. It compiles only because WCHAR is char16_t here.
std::u16string Field(const WCHAR* f)
{
    return std::u16string(f);
}

// Gives each test an empty folder of its own under /tmp and deletes its files afterwards. dir
// holds the same path as a CRMString, the form the settings functions take.
class SettingsDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable. The path
        // is copied out before the array goes out of scope.
        char templ[] = "/tmp/kavro-settings-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        path = templ;
        dir = CRMString(path.c_str());
    }
    void TearDown() override
    {
        // Only the entries found are unlinked, and rmdir then needs the folder empty, so tests may
        // create plain files here but no subfolders.
        for (const std::string& name : Files())
            unlink((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
    void Put(const char* name, const std::string& text)
    {
        // Binary mode writes CR LF pairs exactly as given, so each case controls the line endings
        // the reader sees.
        std::ofstream(path + "/" + name, std::ios::binary) << text;
    }
    std::string Get(const char* name)
    {
        // Reads the file back byte for byte, so expected texts must spell out their CR LF pairs.
        std::ifstream in(path + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Files()
    {
        std::vector<std::string> names;
        // Returns every name except . and .. in readdir order. That order is unspecified, so
        // comparing against a fixed vector only works for a single file.
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    // Writes the text as init_sett.txt and reads it into a fresh structure. EXPECT rather than
    // ASSERT means a bad result marks the test failed but still returns the fields, so later
    // checks report too.
    InitSettings ReadInit(const std::string& text)
    {
        Put("init_sett.txt", text);
        InitSettings s;
        EXPECT_EQ(1, ReadInitSettings(s, dir));
        return s;
    }
    CurrentSettings ReadCurrent(const std::string& text)
    {
        Put("curr_sett.txt", text);
        CurrentSettings s;
        EXPECT_EQ(1, ReadCurrentSettings(s, dir));
        return s;
    }

    std::string path;
    CRMString dir;
};

// With an empty folder, both readers return 0 and leave every field at its default. Each table row
// carries the field name, so a changed default fails with that name in the message.
TEST_F(SettingsDir, WithoutFilesTheDefaultsStandAndTheResultIs0)
{
    InitSettings init;
    EXPECT_EQ(0, ReadInitSettings(init, dir));
    struct IntCase {
        const char* name;
        int32_t value;
        int32_t expected;
    } ints[] = {
        {"MobileMoveToWastebasket", init.MobileMoveToWastebasket, 0},
        {"AllowedAcccountTypes", init.AllowedAcccountTypes, -1},
        {"DeviceKeepAlivePeriod", init.DeviceKeepAlivePeriod, 150000},
        {"UseExternalRFC822Parser", init.UseExternalRFC822Parser, 1},
        {"POOMFolderMinQueryPeriodMsec", init.POOMFolderMinQueryPeriodMsec, 300000},
        {"MailFolderMinQueryPeriodMsec", init.MailFolderMinQueryPeriodMsec, 100000},
        {"ViewMode", init.ViewMode, 1},
        {"FrequencyLogicSteady", init.FrequencyLogicSteady, 2000},
        {"FrequencyLogicSync", init.FrequencyLogicSync, 30},
        {"SteadyStateTimeoutOwa", init.SteadyStateTimeoutOwa, 50000},
        {"SteadyStateTimeoutPc", init.SteadyStateTimeoutPc, 25000},
        {"EnableWebMails", init.EnableWebMails, 1},
        {"EnableOWARec", init.EnableOWARec, 1},
        {"DefaultEmsvPort", init.DefaultEmsvPort, 8432},
        {"ControlEmsvPort", init.ControlEmsvPort, 8433},
        {"AutoDownloadAttachSizeBytes", init.AutoDownloadAttachSizeBytes, 20000},
        {"ShowAddDeviceWizard", init.ShowAddDeviceWizard, 1},
        {"LifeTimeEngineMinutes", init.LifeTimeEngineMinutes, 60},
    };
    // The name is streamed into the failure message, because a failing loop iteration would not
    // otherwise say which entry broke.
    for (const IntCase& c : ints)
        EXPECT_EQ(c.expected, c.value) << c.name;
    struct TextCase {
        const char* name;
        const WCHAR* value;
        const char16_t* expected;
    } texts[] = {
        {"ServerAddress", init.ServerAddress, u"localhost"},
        {"CSAddress", init.CSAddress, u"localhost"},
        {"CAOLAddress", init.CAOLAddress, u"localhost"},
        {"ReportServerAddress", init.ReportServerAddress,
         u"https://localhost/stat/webform1.aspx?ref=%s&type=%s&ver=%d.%d&build=%d&source=%d&screen=%s&opcode=%d"},
        {"RegistrServer", init.RegistrServer, u"https://localhost//registerex.jsp"},
        {"RegistrServerFaceBook", init.RegistrServerFaceBook, u""},
        {"StatServer", init.StatServer, u"https://localhost//registerEE.jsp"},
        {"DownloadMobileApplication", init.DownloadMobileApplication, u"http://localhost/en/get/index.asp"},
        {"HelpURL", init.HelpURL, u""},
        {"KeyFillCycle", init.KeyFillCycle, u"K7v#Rq2m!Xp9@Lz"},
    };
    for (const TextCase& c : texts)
        EXPECT_EQ(std::u16string(c.expected), Field(c.value)) << c.name;

    // A missing curr_sett.txt also gives 0 and the current defaults, with an empty signature.
    CurrentSettings cur;
    EXPECT_EQ(0, ReadCurrentSettings(cur, dir));
    EXPECT_EQ(3, cur.LogfilePeriod);
    EXPECT_EQ(1, cur.ShowIcon);
    EXPECT_EQ(65535, cur.APN);
    EXPECT_EQ(1, cur.ProxyNeedUserPsw);
    EXPECT_EQ(443, cur.ProxyPort);
    EXPECT_EQ(0, cur.AutoStart);
    EXPECT_TRUE(cur.UserSignature.IsEmpty());
}

// Each case writes a new init_sett.txt and reads into a new InitSettings, so defaults are fresh
// per case. A flag is set only by the exact text YES. A missing value keeps the default, except
// for two keys: LifeTimeEngineMinutes, where empty or 0 gives 60 even after an earlier 9, and
// ShowAddDeviceWizard, where an empty value turns NO back into YES. A value that is not a number
// reads as 0.
TEST_F(SettingsDir, InitialSettingsReadingRules)
{
    struct Case {
        const char* name;
        std::string text;
        // A pointer to member lets one table cover different int fields; s.*c.field selects the
        // field from the structure just read.
        int32_t InitSettings::*field;
        int32_t expected;
    } cases[] = {
        {"lower-case yes is false", "Testing yes\r\n", &InitSettings::Testing, 0},
        {"YES is true", "Testing YES\r\n", &InitSettings::Testing, 1},
        {"YES with a trailing blank is false", "Testing YES \r\n", &InitSettings::Testing, 0},
        {"flag without value keeps the default", "EnableWebMails\r\n", &InitSettings::EnableWebMails, 1},
        {"flag with a blank only keeps the default", "EnableWebMails \r\n", &InitSettings::EnableWebMails, 1},
        {"leading blanks of a number are skipped", "ViewMode    7\r\n", &InitSettings::ViewMode, 7},
        {"not a number gives 0", "ViewMode abc\r\n", &InitSettings::ViewMode, 0},
        {"negative number", "AllowedAcccountTypes -5\r\n", &InitSettings::AllowedAcccountTypes, -5},
        {"integer without value keeps the default", "ViewMode\r\n", &InitSettings::ViewMode, 1},
        {"later line wins", "ViewMode 4\r\nViewMode 5\r\n", &InitSettings::ViewMode, 5},
        {"keys are case-sensitive", "viewmode 4\r\n", &InitSettings::ViewMode, 1},
        {"LF-only lines", "ViewMode 4\nTesting YES\n", &InitSettings::ViewMode, 4},
        {"empty lines are ignored", "\r\n\r\nViewMode 6\r\n", &InitSettings::ViewMode, 6},
        {"lifetime 0 gives 60", "LifeTimeEngineMinutes 0\r\n", &InitSettings::LifeTimeEngineMinutes, 60},
        {"lifetime without value gives 60", "LifeTimeEngineMinutes 9\r\nLifeTimeEngineMinutes\r\n",
         &InitSettings::LifeTimeEngineMinutes, 60},
        {"lifetime 9", "LifeTimeEngineMinutes 9\r\n", &InitSettings::LifeTimeEngineMinutes, 9},
        {"wizard without value is YES", "ShowAddDeviceWizard NO\r\nShowAddDeviceWizard\r\n",
         &InitSettings::ShowAddDeviceWizard, 1},
        {"wizard NO", "ShowAddDeviceWizard NO\r\n", &InitSettings::ShowAddDeviceWizard, 0},
        {"keep-alive", "DeviceKeepAlivePeriod 0\r\n", &InitSettings::DeviceKeepAlivePeriod, 0},
    };
    for (const Case& c : cases) {
        InitSettings s = ReadInit(c.text);
        EXPECT_EQ(c.expected, s.*c.field) << c.name;
    }
}

// Text values keep everything after the single blank that follows the key, so "HelpURL  a  b "
// yields " a  b ". Bytes are read as ANSI text, 0xE9 and 0x80 becoming é and €. An empty value
// empties the field, except DownloadMobileApplication, which falls back to its default.
TEST_F(SettingsDir, InitialSettingsTextRules)
{
    // 300 characters overflow a line. The reader keeps 259 characters, and after the 8 of "HelpURL
    // " the value holds 259 - 8 = 251.
    std::string longValue(300, 'h');
    struct Case {
        const char* name;
        std::string text;
        // Text fields are fixed WCHAR arrays of SETTINGS_TEXT_CHARS, so the member pointer's type
        // must name that bound.
        WCHAR (InitSettings::*field)[SETTINGS_TEXT_CHARS];
        std::u16string expected;
    } cases[] = {
        {"host with port", "ServerAddress sync.example:8443\r\n", &InitSettings::ServerAddress, u"sync.example:8443"},
        {"further blanks are kept", "HelpURL  a  b \r\n", &InitSettings::HelpURL, u" a  b "},
        {"no value empties a text", "CSAddress\r\n", &InitSettings::CSAddress, u""},
        {"download address without value takes its default", "DownloadMobileApplication\r\n",
         &InitSettings::DownloadMobileApplication, u"http://localhost/en/get/index.asp"},
        {"ANSI bytes become their characters", "HelpURL caf\xe9\x80\r\n", &InitSettings::HelpURL,
         u"caf\u00e9\u20ac"},
        {"a long line is cut and read on", "HelpURL " + longValue + "\r\n", &InitSettings::HelpURL,
         std::u16string(259 - 8, u'h')},
        {"the fill cycle", "KeyFillCycle ABCDEFGHIJKLMNO\r\n", &InitSettings::KeyFillCycle, u"ABCDEFGHIJKLMNO"},
    };
    for (const Case& c : cases) {
        InitSettings s = ReadInit(c.text);
        EXPECT_EQ(c.expected, Field(s.*c.field)) << c.name;
    }
}

// def_init_sett.txt is used only while init_sett.txt is missing. Once the main file exists, its 9
// replaces the fallback's 8, and both reads report 1.
TEST_F(SettingsDir, TheFallbackFileIsReadOnlyWithoutTheFirst)
{
    Put("def_init_sett.txt", "ViewMode 8\r\n");
    InitSettings s;
    EXPECT_EQ(1, ReadInitSettings(s, dir));
    EXPECT_EQ(8, s.ViewMode);
    Put("init_sett.txt", "ViewMode 9\r\n");
    EXPECT_EQ(1, ReadInitSettings(s, dir));
    EXPECT_EQ(9, s.ViewMode);
}

// LogfilePeriod 0 is raised to 1, and lower-case yes leaves the flag off. A ProxyServer line
// without a value empties the server set by the line before it.
TEST_F(SettingsDir, CurrentSettingsReadingRules)
{
    CurrentSettings s = ReadCurrent("LogfilePeriod 0\r\nUseHttpTunneling yes\r\nProxyServer proxy\r\nProxyServer\r\n"
                                    "APN 12\r\nShowIcon NO\r\n");
    EXPECT_EQ(1, s.LogfilePeriod);
    EXPECT_EQ(0, s.UseHttpTunneling);
    EXPECT_EQ(u"", Field(s.ProxyServer));
    EXPECT_EQ(12, s.APN);
    EXPECT_EQ(0, s.ShowIcon);

    // Credentials are stored in Base64 and decoded on reading. ReadCurrent starts from a new
    // structure, so only these two lines count here.
    s = ReadCurrent("ProxyUser " + std::string("ZG9tYWluXHVzZXI=") + "\r\nProxyPwd cEBzcw==\r\n");
    EXPECT_EQ(u"domain\\user", Field(s.ProxyUser));
    EXPECT_EQ(u"p@ss", Field(s.ProxyPwd));
}

// Without curr_sett.txt the reader still returns 0, but it takes AutoStart from init_sett.txt: 1
// only for YES, and 0 for NO or an empty file.
TEST_F(SettingsDir, WithoutCurrentFileAutoStartFollowsTheInitialSettings)
{
    struct Case {
        const char* init;
        int32_t expected;
    } cases[] = {{"AutoStart YES\r\n", 1}, {"AutoStart NO\r\n", 0}, {"", 0}};
    for (const Case& c : cases) {
        Put("init_sett.txt", c.init);
        CurrentSettings s;
        EXPECT_EQ(0, ReadCurrentSettings(s, dir));
        EXPECT_EQ(c.expected, s.AutoStart) << c.init;
    }
}

// Builds settings that differ from the defaults checked above (ShowIcon 0, APN 4, ProxyPort 8080,
// AutoStart 1). ö and € in the credentials exercise the ANSI conversion behind Base64.
CurrentSettings Sample()
{
    CurrentSettings s;
    FillDefaultCurrentSettings(s);
    s.AllowTemporaryFlightMode = 1;
    s.LoggerLevel = 3;
    s.LogfilePeriod = 7;
    s.UseHttpTunneling = 1;
    s.AutoStart = 1;
    s.ShowIcon = 0;
    s.APN = 4;
    s.ProxyMode = 5;
    std::u16string(u"proxy.local").copy(s.ProxyServer, 11);
    std::u16string(u"DOM\\j\u00f6rg").copy(s.ProxyUser, 10);
    s.ProxyNeedUserPsw = 0;
    std::u16string(u"s3cr=t \u20ac").copy(s.ProxyPwd, 8);
    s.ProxyPort = 8080;
    std::u16string(u"other:4443").copy(s.RedirectedTo, 10);
    s.UserSignature = u"-- sent from my handset";
    s.ShowBCCAllert = 1;
    s.ShowUnreadMailNumber = 1;
    s.NumberOfPushSmsAccount = 2;
    return s;
}

// The file holds exactly eighteen CR LF lines in a fixed key order, which differs from the
// structure's field order. Flags are written as YES or NO and numbers in decimal.
TEST_F(SettingsDir, WriteGivesTheEighteenLinesInOrder)
{
    ASSERT_EQ(1, WriteCurrentSettings(Sample(), dir));
    // ProxyUser: Base64 of the Windows-1252 bytes 44 4F 4D 5C 6A F6 72 67;
    // ProxyPwd: of 73 33 63 72 3D 74 20 80 (both encoded by hand).
    EXPECT_EQ("LoggerLevel 3\r\nAPN 4\r\nLogfilePeriod 7\r\nProxyMode 5\r\nProxyPort 8080\r\n"
              "ProxyServer proxy.local\r\nRedirectedTo other:4443\r\nProxyNeedUserPsw NO\r\n"
              "ProxyUser RE9NXGr2cmc=\r\nProxyPwd czNjcj10IIA=\r\nUseHttpTunneling YES\r\n"
              "AllowTemporaryFlightMode YES\r\nAutoStart YES\r\nShowBCCAllert YES\r\n"
              "ShowUnreadMailNumber YES\r\nUserSignature -- sent from my handset\r\nShowIcon NO\r\n"
              "NumberOfPushSmsAccount 2\r\n",
              Get("curr_sett.txt"));
}

TEST_F(SettingsDir, RoundTripKeepsEveryField)
{
    CurrentSettings defaults;
    FillDefaultCurrentSettings(defaults);
    // Both a customised and an all-default structure must survive a write and a read, so every
    // value the writer emits must parse back into the same field.
    for (const CurrentSettings& in : {Sample(), defaults}) {
        ASSERT_EQ(1, WriteCurrentSettings(in, dir));
        CurrentSettings out;
        ASSERT_EQ(1, ReadCurrentSettings(out, dir));
        EXPECT_EQ(in.AllowTemporaryFlightMode, out.AllowTemporaryFlightMode);
        EXPECT_EQ(in.LoggerLevel, out.LoggerLevel);
        EXPECT_EQ(in.LogfilePeriod, out.LogfilePeriod);
        EXPECT_EQ(in.UseHttpTunneling, out.UseHttpTunneling);
        EXPECT_EQ(in.AutoStart, out.AutoStart);
        EXPECT_EQ(in.ShowIcon, out.ShowIcon);
        EXPECT_EQ(in.APN, out.APN);
        EXPECT_EQ(in.ProxyMode, out.ProxyMode);
        EXPECT_EQ(Field(in.ProxyServer), Field(out.ProxyServer));
        EXPECT_EQ(Field(in.ProxyUser), Field(out.ProxyUser));
        EXPECT_EQ(in.ProxyNeedUserPsw, out.ProxyNeedUserPsw);
        EXPECT_EQ(Field(in.ProxyPwd), Field(out.ProxyPwd));
        EXPECT_EQ(in.ProxyPort, out.ProxyPort);
        EXPECT_EQ(Field(in.RedirectedTo), Field(out.RedirectedTo));
        // UserSignature is a CRMString, so equality is checked through Compare returning 0.
        EXPECT_EQ(0, in.UserSignature.Compare(out.UserSignature));
        EXPECT_EQ(in.ShowBCCAllert, out.ShowBCCAllert);
        EXPECT_EQ(in.ShowUnreadMailNumber, out.ShowUnreadMailNumber);
        EXPECT_EQ(in.NumberOfPushSmsAccount, out.NumberOfPushSmsAccount);
    }
}

// A CR or LF inside a plain text value would let part of it read as a line of its own. The writer
// therefore returns 0 and leaves the previous file byte for byte.
TEST_F(SettingsDir, ValuesWithLineBreaksAreRefusedAndTheFileStays)
{
    ASSERT_EQ(1, WriteCurrentSettings(Sample(), dir));
    const std::string before = Get("curr_sett.txt");
    struct Case {
        const char* name;
        // Plain function pointers work here because none of the lambdas captures anything.
        void (*spoil)(CurrentSettings&);
    } cases[] = {
        {"CR in ProxyServer", [](CurrentSettings& s) { s.ProxyServer[3] = u'\r'; }},
        {"LF in ProxyServer", [](CurrentSettings& s) { s.ProxyServer[0] = u'\n'; }},
        {"LF in RedirectedTo", [](CurrentSettings& s) { s.RedirectedTo[5] = u'\n'; }},
        {"CR LF in UserSignature", [](CurrentSettings& s) { s.UserSignature = u"a\r\nProxyServer evil"; }},
    };
    for (const Case& c : cases) {
        CurrentSettings s = Sample();
        c.spoil(s);
        EXPECT_EQ(0, WriteCurrentSettings(s, dir)) << c.name;
        // Comparing with the bytes saved before the loop shows that no refused case touched the
        // file.
        EXPECT_EQ(before, Get("curr_sett.txt")) << c.name;
    }
    // Line breaks in credentials are harmless: they travel in Base64.
    CurrentSettings s = Sample();
    s.ProxyPwd[1] = u'\n';
    EXPECT_EQ(1, WriteCurrentSettings(s, dir));
    CurrentSettings back;
    ReadCurrentSettings(back, dir);
    EXPECT_EQ(Field(s.ProxyPwd), Field(back.ProxyPwd));
}

// Values are cut to what fits in a 259-character line. The signature is 240 's' followed by
// "ProxyServer evil.example". After cutting to 245 it ends five characters into that key, so
// "ProxyServer evil" never appears in the file.
TEST_F(SettingsDir, LongValuesAreCutSoNoPartReadsAsALineOfItsOwn)
{
    CurrentSettings s = Sample();
    // The tail of a long signature looks like a line of its own.
    std::u16string sig(240, u's');
    sig += u"ProxyServer evil.example";
    // 240 plus 24 is 264, so resize shortens the text to 259 here, and the 'x' fill is never used.
    sig.resize(259, u'x');
    s.UserSignature = CRMString(sig.c_str(), static_cast<int>(sig.size()));
    std::u16string server(259, u'p');
    std::copy(server.begin(), server.end(), s.ProxyServer);
    ASSERT_EQ(1, WriteCurrentSettings(s, dir));
    CurrentSettings back;
    ASSERT_EQ(1, ReadCurrentSettings(back, dir));
    // "UserSignature " and "ProxyServer " leave 245 and 247 characters.
    EXPECT_EQ(sig.substr(0, 245), std::u16string(static_cast<const WCHAR*>(back.UserSignature)));
    EXPECT_EQ(server.substr(0, 247), Field(back.ProxyServer));
    std::string text = Get("curr_sett.txt");
    // The search runs on the raw file, so it also catches the tail being written as a separate
    // line that the reader would skip.
    EXPECT_EQ(std::string::npos, text.find("ProxyServer evil"));
}

// Replacing a 0644 file under umask 0 must still give mode 0600, so the permissions come from the
// writer. Only curr_sett.txt remains afterwards, and it starts with the new content.
TEST_F(SettingsDir, WriteReplacesTheFileOwnerOnlyWithoutLeftovers)
{
    Put("curr_sett.txt", "stale\r\n");
    chmod((path + "/curr_sett.txt").c_str(), 0644);
    // With umask 0 any narrower mode must be set by the writer. The old mask is restored before
    // the asserts, so a failure cannot leave the process running with umask 0.
    mode_t old = umask(0);
    int r = WriteCurrentSettings(Sample(), dir);
    umask(old);
    ASSERT_EQ(1, r);
    struct stat st {};
    ASSERT_EQ(0, stat((path + "/curr_sett.txt").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(std::vector<std::string>{"curr_sett.txt"}, Files());
    EXPECT_EQ(0u, Get("curr_sett.txt").find("LoggerLevel 3\r\n"));

    // A folder that does not exist makes the write return 0.
    CRMString missing((path + "/no/such/folder").c_str());
    EXPECT_EQ(0, WriteCurrentSettings(Sample(), missing));
}

// SplitServerHost accepts host or host:port with ports from 1 to 65535, and a bracketed IPv6
// address, defaulting to port 443. A rejected value must leave host and port as they were, which
// the sentinels "unchanged" and 7 detect. An empty host, trailing text after the bracket, and an
// unbracketed IPv6 address are all refused.
TEST(SettingsServerHost, HostAndPortSplit)
{
    struct Case {
        const char16_t* value;
        bool ok;
        const char16_t* host;
        DWORD port;
    } cases[] = {
        {u"localhost", true, u"localhost", 443},
        {u"localhost:8443", true, u"localhost", 8443},
        {u"127.0.0.1:1", true, u"127.0.0.1", 1},
        {u"h:65535", true, u"h", 65535},
        {u"[::1]:4443", true, u"::1", 4443},
        {u"[::1]", true, u"::1", 443},
        {u"h:0", false, nullptr, 0},
        {u"h:65536", false, nullptr, 0},
        {u"h:", false, nullptr, 0},
        {u"h:12a", false, nullptr, 0},
        {u":443", false, nullptr, 0},
        {u"", false, nullptr, 0},
        {u"::1", false, nullptr, 0},
        {u"[::1", false, nullptr, 0},
        {u"[::1]x", false, nullptr, 0},
        {u"h:-1", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        CRMString host(u"unchanged");
        DWORD port = 7;
        // The value is converted to UTF-8 only to name the failing case in the message.
        EXPECT_EQ(c.ok, SplitServerHost(c.value, host, port)) << plat::WideToUtf8(c.value);
        if (c.ok) {
            EXPECT_EQ(0, host.Compare(c.host)) << plat::WideToUtf8(c.value);
            EXPECT_EQ(c.port, port);
        } else {
            EXPECT_EQ(0, host.Compare(u"unchanged"));
            EXPECT_EQ(7u, port);
        }
    }
    CRMString host;
    DWORD port = 0;
    // A null value is rejected with false.
    EXPECT_FALSE(SplitServerHost(nullptr, host, port));
}

}  // namespace
