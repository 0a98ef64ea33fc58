// kavro-device: a created device root holds the profile, the registry values the
// platform owns, an empty message store and \Windows sounds; show reports them; the
// command line is checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/Provisioning.h"
#include "Platform/Registry.h"
#include "tool_runner.h"

#ifdef KAVRO_TOOL_KAVRO_DEVICE

namespace {

using namespace plat;
using tooltest::Field;
using tooltest::RunTool;

// The tool's path is supplied by the build as a macro, and the whole file compiles only when that
// macro is defined, so without it no test is registered.
const std::string kTool = KAVRO_TOOL_KAVRO_DEVICE;

// Each test gets a device root inside its own new temporary directory. The root itself
// (".../device") is not created here, so the tool must create it, and a test can check that it is
// still absent after refused commands.
class DeviceToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six trailing X's in place, so it needs a writable array; it could
        // not modify a string literal.
        char tmpl[] = "/tmp/kavro-devtool-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The root sits one level below the temporary directory, so BadCommandLinesAreRefused can
        // assert that refused commands never made it.
        m_root = std::string(tmpl) + "/device";
    }
    void TearDown() override
    {
        // Clearing this process's device root before deleting the files keeps the next test from
        // reading this test's registry or stores.
        SetDeviceRoot("");
        std::error_code ec;
        // The temporary parent is removed, not just the root. The error_code overload keeps this
        // from throwing when the root was never created.
        std::filesystem::remove_all(std::filesystem::path(m_root).parent_path(), ec);
    }

    // The file is read as raw bytes. A missing file yields an empty string, which the size checks
    // that follow then reject.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    // Reads 1 to 4 bytes starting at `at` as a little-endian unsigned value. Each byte goes
    // through unsigned char, so bytes above 0x7F do not sign-extend. Example: the bytes 23 00 00
    // 00 give 35. The caller must keep at + bytes within the string.
    static uint32_t Le(const std::string& b, size_t at, int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
        return v;
    }

    // Opens the key through the platform registry and queries one value into `data` as raw bytes.
    // It returns false if the key cannot be opened, or if the query fails (the value is absent or
    // larger than the 1024-byte buffer). The key is closed before the result is checked, so
    // neither path leaks it.
    static bool Value(HKEY root, const char16_t* key, const char16_t* name, DWORD* type,
                      std::string* data)
    {
        HKEY k = nullptr;
        if (RegOpenKeyEx(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS_CODE)
            return false;
        BYTE buf[1024];
        DWORD size = sizeof(buf);
        const LONG rc = RegQueryValueEx(k, name, nullptr, type, buf, &size);
        RegCloseKey(k);
        if (rc != ERROR_SUCCESS_CODE)
            return false;
        // The query has set size to the value's real byte count, so data holds exactly the value,
        // including a string's terminating NUL.
        data->assign(reinterpret_cast<char*>(buf), size);
        return true;
    }

    std::string m_root;
};

// The owner contains '&' and angle brackets, which must reach the profile and the registry
// unchanged. Everything after create is inspected in-process through the platform layer, not
// through the tool.
TEST_F(DeviceToolTest, CreateMakesAWholeDevice)
{
    auto r = RunTool(kTool, {"create", "--root", m_root, "--owner", "Pat & <Owner>", "--screen",
                             "480x640", "--tz-index", "35"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // The profile.
    const std::string profile = ReadFile(m_root + "/device.profile");
    // Each expected text ends with its newline, so a longer value such as "ScreenWidth=4800"
    // cannot satisfy "ScreenWidth=480\n".
    struct Line {
        const char* text;
    } lines[] = {{"OSVersion=5.2\n"},        {"PlatformType=PocketPC\n"},
                 {"ScreenWidth=480\n"},       {"ScreenHeight=640\n"},
                 {"Lights=2\n"},              {"Light1CycleAdjust=-1\n"},
                 {"DestinationNetworks=2\n"}, {"OwnerName=Pat & <Owner>\n"}};
    for (const auto& l : lines)
        EXPECT_NE(profile.find(l.text), std::string::npos) << l.text;

    // The registry values the platform owns.
    SetDeviceRoot(m_root);
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(Value(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Clock", u"AppInfo", &type, &data));
    EXPECT_EQ(type, REG_BINARY);
    // AppInfo must be exactly 36 bytes. Its first DWORD is 0, and the DWORD at offset 24 holds the
    // --tz-index given to create (35), the same number stored as TZIndex.
    ASSERT_EQ(data.size(), 36u);
    EXPECT_EQ(Le(data, 0, 4), 0u);
    EXPECT_EQ(Le(data, 24, 4), 35u);
    ASSERT_TRUE(Value(HKEY_LOCAL_MACHINE, u"\\software\\microsoft\\clock", u"TZIndex", &type, &data));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(Le(data, 0, 4), 35u);
    ASSERT_TRUE(Value(HKEY_CURRENT_USER, u"\\ControlPanel\\Owner", u"Owner", &type, &data));
    EXPECT_EQ(type, REG_BINARY);
    const std::u16string owner = u"Pat & <Owner>";
    // The owner is stored as UTF-16 with its terminator: 13 units give (13 + 1) * 2 = 28 bytes.
    // memcmp over all 28 bytes also checks the terminator, because c_str() ends in NUL.
    ASSERT_EQ(data.size(), (owner.size() + 1) * 2);
    EXPECT_EQ(0, std::memcmp(data.data(), owner.c_str(), data.size()));
    // Both template values must be REG_SZ and non-empty. More than 2 bytes means more than a lone
    // terminator, and at most 102 bytes means at most 51 UTF-16 units including the terminator.
    for (const char16_t* name : {u"Read", u"ClassObj"}) {
        ASSERT_TRUE(Value(HKEY_LOCAL_MACHINE,
                          u"System\\Inbox\\Templates\\IPM\\Schedule\\Meeting\\Request", name,
                          &type, &data));
        EXPECT_EQ(type, REG_SZ);
        EXPECT_GT(data.size(), 2u);
        EXPECT_LE(data.size(), 51u * 2);
    }
    // The transport is the installer's to register, not the platform's.
    HKEY k = nullptr;
    // Create must not make this key, so opening it has to fail.
    EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Inbox\\Svc\\Kavro", 0,
                           KEY_READ, &k),
              ERROR_SUCCESS_CODE);

    // An empty message store.
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    // MAPI is initialised before logon and uninitialised only after the table and the session are
    // released. A fresh device must list no stores.
    IMAPISession* session = nullptr;
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &session), S_OK);
    IMAPITable* t = nullptr;
    ASSERT_EQ(session->GetMsgStoresTable(MAPI_UNICODE, &t), S_OK);
    // count starts at 99, so a call that succeeded without writing count cannot pass as 0.
    ULONG count = 99;
    EXPECT_EQ(t->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 0u);
    t->Release();
    session->Release();
    MAPIUninitialize();

    // Sounds: valid PCM WAV files whose chunk sizes match the file.
    for (const char16_t* name : {u"\\Windows\\Notify.wav", u"\\windows\\alarm1.wav",
                                 u"\\WINDOWS\\Default.wav"}) {
        // MapPath turns the device path into a host path under the current device root. The three
        // names differ in case, so lookups under \Windows must ignore case.
        const std::string wav = ReadFile(MapPath(std::u16string_view(name)));
        ASSERT_GE(wav.size(), 44u) << WideToUtf8(name);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        // The RIFF size is the file size minus the 8-byte RIFF header. The checks assume the fixed
        // 44-byte header: format tag at 20, bits per sample at 34, the data chunk id at 36 and its
        // size at 40.
        EXPECT_EQ(Le(wav, 4, 4), wav.size() - 8);
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(Le(wav, 20, 2), 1u);   // PCM
        EXPECT_EQ(Le(wav, 34, 2), 16u);  // bits
        EXPECT_EQ(wav.substr(36, 4), "data");
        EXPECT_EQ(Le(wav, 40, 4), wav.size() - 44);
        // A data chunk of zero length fails even when all the sizes agree.
        EXPECT_GT(Le(wav, 40, 4), 0u);
    }
}

// Create runs without --screen or --tz-index, so show must report the defaults: 240x320, and 85 in
// both the AppInfo blob and TZIndex.
TEST_F(DeviceToolTest, ShowReportsTheDeviceAndItsStores)
{
    ASSERT_EQ(RunTool(kTool, {"create", "--root", m_root, "--owner", "Pat"}).exitCode, 0);
    // An account added afterwards appears among the stores.
    SetDeviceRoot(m_root);
    // The account is added in-process through provisioning XML, not through the tool, so show must
    // see stores written by another component.
    Email2Account a;
    a.guid = u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}";
    a.serviceName = u"Kavro Mail";
    a.serviceType = u"IMAP4";
    a.replyAddress = u"pat@example.org";
    ASSERT_EQ(DMProcessConfigXML(BuildEmail2AddDocument(a).c_str(), CFGFLAG_PROCESS, nullptr),
              S_OK);

    auto r = RunTool(kTool, {"show", "--root", m_root});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"os.version", "5.2"},
        {"platform", "PocketPC"},
        {"screen", "240x320"},
        {"lights", "2"},
        {"light.1", "vibrate"},
        {"networks", "2"},
        {"owner", "Pat"},
        {"registry.owner", "Pat"},
        {"clock.appinfo.tzindex", "85"},
        {"clock.tzindex", "85"},
        {"kavro.transport", "absent"},
        {"stores", "1"},
        {"store", "Kavro Mail | {1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809} | <pat@example.org>"},
        {"sounds", "3"},
    };
    // Field returns "" for a missing key, so an absent line fails here and the whole output is
    // printed.
    for (const auto& c : cases)
        EXPECT_EQ(Field(r.out, c.key), c.value) << c.key << "\n" << r.out;
}

TEST_F(DeviceToolTest, AccountsAreAddedAndRemovedThroughProvisioning)
{
    // No device yet: nothing is provisioned and no root is made.
    auto early = RunTool(kTool, {"add-account", "Early", "--root", m_root});
    // Exit code 1 means the command line was well formed but the action failed. The message has to
    // tell the user to create the device first.
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_NE(early.err.find("run create first"), std::string::npos) << early.err;
    EXPECT_FALSE(std::filesystem::exists(m_root + "/device.profile"));

    ASSERT_EQ(RunTool(kTool, {"create", "--root", m_root}).exitCode, 0);
    auto added = RunTool(kTool, {"add-account", "Work & <Play>", "--root", m_root, "--address",
                                 "Pat@Example.ORG"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    // add-account prints the new account's GUID as its first output line. The GUID must parse in
    // braced form and must then appear in show's store line.
    const std::string guid = added.out.substr(0, added.out.find('\n'));
    GUID parsed{};
    ASSERT_TRUE(ParseBracedGuid(Utf8ToWide(guid), &parsed)) << added.out;
    // The address given in mixed case is shown in lower case, while the display name keeps its
    // case and its '&' and angle brackets.
    EXPECT_EQ(Field(RunTool(kTool, {"show", "--root", m_root}).out, "store"),
              "Work & <Play> | " + guid + " | <pat@example.org>");

    // Exit code 1 is for well-formed commands whose action fails. Examples are a name already in
    // use (compared without regard to case) and a type the device refuses. Exit code 2 is for
    // malformed command lines, such as an unparsable GUID or a missing name or GUID.
    struct Refused {
        std::vector<std::string> args;
        int exitCode;
    } refused[] = {
        {{"add-account", "work & <PLAY>", "--root", m_root}, 1},              // the name is taken
        {{"add-account", "Other", "--root", m_root, "--type", "Kavro"}, 1},   // transport absent
        {{"add-account", "Other", "--root", m_root, "--type", "POP3"}, 1},
        {{"remove-account", "{not-a-guid}", "--root", m_root}, 2},
        {{"remove-account", "--root", m_root}, 2},
        {{"add-account", "--root", m_root}, 2},
    };
    for (const auto& c : refused) {
        auto r = RunTool(kTool, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << testing::PrintToString(c.args) << r.err;
    }
    // None of the refused commands may have added a store.
    EXPECT_EQ(Field(RunTool(kTool, {"show", "--root", m_root}).out, "stores"), "1");

    auto removed = RunTool(kTool, {"remove-account", guid, "--root", m_root});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(Field(RunTool(kTool, {"show", "--root", m_root}).out, "stores"), "0");
    // Removing it again names an account that is gone.
    EXPECT_EQ(RunTool(kTool, {"remove-account", guid, "--root", m_root}).exitCode, 1);
}

TEST_F(DeviceToolTest, CreateWithoutOwnerLeavesTheOwnerValueOut)
{
    ASSERT_EQ(RunTool(kTool, {"create", "--root", m_root}).exitCode, 0);
    SetDeviceRoot(m_root);
    DWORD type = 0;
    std::string data;
    EXPECT_FALSE(Value(HKEY_CURRENT_USER, u"\\ControlPanel\\Owner", u"Owner", &type, &data));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"\\ControlPanel\\Owner", 0, KEY_READ, &k),
              ERROR_SUCCESS_CODE);
    RegCloseKey(k);
    const std::string shown = RunTool(kTool, {"show", "--root", m_root}).out;
    EXPECT_EQ(Field(shown, "owner"), "");
    // Show tells an empty profile owner ("") apart from a missing registry value, which it reports
    // as "(none)".
    EXPECT_EQ(Field(shown, "registry.owner"), "(none)");
}

TEST_F(DeviceToolTest, AnExistingDeviceIsKeptUnlessForced)
{
    ASSERT_EQ(RunTool(kTool, {"create", "--root", m_root, "--owner", "First"}).exitCode, 0);
    auto again = RunTool(kTool, {"create", "--root", m_root, "--owner", "Second"});
    // A second create on an existing root fails with 1 and leaves the first owner in place. Only
    // --force replaces the device.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(Field(RunTool(kTool, {"show", "--root", m_root}).out, "owner"), "First");
    ASSERT_EQ(RunTool(kTool, {"create", "--root", m_root, "--owner", "Second", "--force"}).exitCode,
              0);
    EXPECT_EQ(Field(RunTool(kTool, {"show", "--root", m_root}).out, "owner"), "Second");
}

TEST_F(DeviceToolTest, TheEnvironmentNamesTheRootWhenNoOptionDoes)
{
    // The child inherits this process's environment through environ in RunTool. The variable is
    // removed before any assertion, so a failed assertion cannot leave it set for later tests.
    setenv("KAVRO_DEVICE_ROOT", m_root.c_str(), 1);
    auto r = RunTool(kTool, {"create"});
    unsetenv("KAVRO_DEVICE_ROOT");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(m_root + "/device.profile"));
}

TEST_F(DeviceToolTest, HelpAndRefusalsInWords)
{
    auto help = RunTool(kTool, {"add-account", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("add-account NAME"), std::string::npos) << help.out;
    // Help for one command shows only that command's usage, not the others.
    EXPECT_EQ(help.out.find("remove-account"), std::string::npos) << help.out;
    EXPECT_EQ(RunTool(kTool, {"--help"}).exitCode, 0);
    auto bad = RunTool(kTool, {"show", "--colour"});
    EXPECT_EQ(bad.exitCode, 2);
    // An unknown option exits 2 and names the option, without listing other commands' usage.
    EXPECT_NE(bad.err.find("unknown option --colour"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("add-account"), std::string::npos) << bad.err;

    ASSERT_EQ(RunTool(kTool, {"create", "--root", m_root}).exitCode, 0);
    ASSERT_EQ(RunTool(kTool, {"add-account", "Twice", "--root", m_root}).exitCode, 0);
    auto again = RunTool(kTool, {"add-account", "Twice", "--root", m_root});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("an account named Twice already exists"), std::string::npos)
        << again.err;
    // The refusal is worded for people, so no raw failure code starting "0x8" may appear.
    EXPECT_EQ(again.err.find("0x8"), std::string::npos) << again.err;
}

TEST_F(DeviceToolTest, BadCommandLinesAreRefused)
{
    // Each case is malformed in form: no command, an unknown command, --root without a value, a
    // screen without a height, a zero width, a non-digit height, a negative time zone index, an
    // unknown option, and an option that show does not take. Every one must exit 2 with usage
    // text.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"destroy"},
        {"create", "--root"},
        {"create", "--root", m_root, "--screen", "240"},
        {"create", "--root", m_root, "--screen", "0x320"},
        {"create", "--root", m_root, "--screen", "240x32a"},
        {"create", "--root", m_root, "--tz-index", "-1"},
        {"create", "--root", m_root, "--colour", "red"},
        {"show", "--root", m_root, "--owner", "x"},
    };
    for (const auto& args : cases) {
        auto r = RunTool(kTool, args);
        EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    // No refused command may have created the root.
    EXPECT_FALSE(std::filesystem::exists(m_root));
    // An owner name that would break the profile's lines is refused as well.
    EXPECT_EQ(RunTool(kTool, {"create", "--root", m_root, "--owner", "a\nOSVersion=9.9"}).exitCode,
              1);
    // The owner containing a newline is refused with 1 rather than 2, and show on that root then
    // exits 1 as well.
    EXPECT_EQ(RunTool(kTool, {"show", "--root", m_root}).exitCode, 1);
}

}  // namespace

#endif
