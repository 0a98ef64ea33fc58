// The registry: typed values, case-insensitive names, path normalisation, buffer
// rules and recursive deletion.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/DeviceRoot.h"
#include "Platform/Registry.h"

namespace {

using namespace plat;

// Exercises the registry API against an empty store under a fresh temporary device root for each
// test. It checks that typed values round-trip with their exact byte counts and that unsupported
// types and wrong DWORD sizes are refused. It also checks that short buffers get the more-data
// result without overrun, that key and value names match case-insensitively with leading
// backslashes ignored, and that deleting a key takes its whole subtree. The fixture sets the
// device root before each test and clears and removes it afterwards. These constants cast the
// error codes to LONG so they compare directly with the functions' results.
constexpr LONG kOk = static_cast<LONG>(ERROR_SUCCESS_CODE);
constexpr LONG kNotFound = static_cast<LONG>(ERROR_FILE_NOT_FOUND_CODE);
constexpr LONG kMoreData = static_cast<LONG>(ERROR_MORE_DATA_CODE);

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavro-reg-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl holds the real directory path
        // afterwards; on failure ASSERT_NE returns from SetUp before the root is set.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // Set after the directory exists, so every registry call in the test stores under this
        // directory.
        SetDeviceRoot(m_root);
    }
    void TearDown() override
    {
        // The root is reset before the directory goes; the error_code overload of remove_all keeps
        // a failed removal from throwing out of TearDown.
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    // Uses EXPECT_EQ because ASSERT cannot be used in a function returning a value; on failure the
    // handle may stay null, so callers that depend on it check it themselves.
    HKEY Create(HKEY root, const char16_t* path)
    {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  kOk);
        return h;
    }
    // Returns the raw code so tests can expect kNotFound as well as kOk.
    LONG Open(HKEY root, const char16_t* path, HKEY* h)
    {
        return RegOpenKeyEx(root, path, 0, KEY_ALL_ACCESS, h);
    }

    std::string m_root;
};

// what serves both as the SCOPED_TRACE label and as the suffix of the value name.
struct ValueCase {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
};

TEST_F(Registry, ValuesRoundTripWithTypeAndExactByteCount)
{
    // sizeof(text) counts the terminating char16_t; dropping 2 bytes leaves the 12 UTF-16 units,
    // 24 bytes, with no terminator.
    const char16_t text[] = u"Signature \u00e9\u20ac";  // written without terminator
    std::vector<BYTE> textBytes(reinterpret_cast<const BYTE*>(text),
                                reinterpret_cast<const BYTE*>(text) + (sizeof(text) - 2));
    const DWORD number = 0xDEADBEEF;
    // The DWORD's 4 bytes in host byte order, the same layout a REG_DWORD read returns.
    std::vector<BYTE> numberBytes(reinterpret_cast<const BYTE*>(&number),
                                  reinterpret_cast<const BYTE*>(&number) + 4);
    const std::vector<ValueCase> cases = {
        {"string without terminator", REG_SZ, textBytes},
        {"empty string", REG_SZ, {}},
        {"dword", REG_DWORD, numberBytes},
        {"binary with zeros", REG_BINARY, {0, 1, 0, 0xFF, 0x80, 0}},
        {"empty binary", REG_BINARY, {}},
        {"large binary", REG_BINARY, std::vector<BYTE>(5000, 0xA5)},
    };
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Kavro\\KavroUI");
    ASSERT_NE(key, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own value by widening the ASCII label, e.g. "dword" becomes
        // u"v_dword".
        std::u16string name = u"v_";
        for (const char* p = c.what; *p; ++p)
            name.push_back(static_cast<char16_t>(*p));
        ASSERT_EQ(RegSetValueEx(key, name.c_str(), 0, c.type, c.bytes.data(),
                                static_cast<DWORD>(c.bytes.size())),
                  kOk);
        // Size query first, then a read into a zero-filled buffer larger than needed.
        DWORD type = 99, size = 0;
        ASSERT_EQ(RegQueryValueEx(key, name.c_str(), nullptr, &type, nullptr, &size), kOk);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.bytes.size());
        // The buffer is 16 bytes longer than the value and zeroed, so the loop below can detect
        // any write past the value's length.
        std::vector<BYTE> buf(c.bytes.size() + 16, 0);
        size = static_cast<DWORD>(buf.size());
        ASSERT_EQ(RegQueryValueEx(key, name.c_str(), nullptr, &type, buf.data(), &size), kOk);
        EXPECT_EQ(size, c.bytes.size());
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buf.begin()));
        for (size_t i = c.bytes.size(); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0) << "byte " << i << " written past the value";
    }
    RegCloseKey(key);
}

TEST_F(Registry, RejectsUnsupportedTypesAndBadDwordSizes)
{
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"Test");
    const BYTE data[8] = {};
    // Each refused write must leave nothing behind, which the query at the end confirms.
    EXPECT_EQ(RegSetValueEx(key, u"a", 0, 7 /*REG_MULTI_SZ*/, data, 8),
              static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE));
    EXPECT_EQ(RegSetValueEx(key, u"a", 0, REG_DWORD, data, 8),
              static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE));
    EXPECT_EQ(RegSetValueEx(key, u"a", 0, REG_DWORD, data, 2),
              static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE));
    // All out-pointers null is accepted as a pure existence check; "a" is absent because all three
    // writes above were refused.
    EXPECT_EQ(RegQueryValueEx(key, u"a", nullptr, nullptr, nullptr, nullptr), kNotFound);
    RegCloseKey(key);
}

TEST_F(Registry, SmallBufferGivesMoreDataAndNeverOverruns)
{
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Kavro\\KavroUI");
    // Bytes are i+1 truncated to a byte, so they run 1..255 and then wrap to 0..44; the value
    // includes a zero.
    std::vector<BYTE> value(300);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<BYTE>(i + 1);
    ASSERT_EQ(RegSetValueEx(key, u"Access Point Name", 0, REG_SZ, value.data(), 300), kOk);
    // Every offered size is at least one byte short of the 300 stored, from nothing at all to one
    // short.
    for (DWORD given : {0u, 1u, 254u, 299u}) {
        SCOPED_TRACE(given);
        std::vector<BYTE> buf(given + 8, 0xEE);  // guard bytes after the offered size
        DWORD size = given;
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueEx(key, u"Access Point Name", nullptr, &type, buf.data(), &size),
                  kMoreData);
        // On more-data the size reports the full 300 bytes so the caller can allocate and retry.
        EXPECT_EQ(size, 300u);
        for (size_t i = given; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "overrun at " << i;
    }
    // Exactly the stored size is enough and yields kOk.
    DWORD size = 300;
    std::vector<BYTE> exact(300);
    EXPECT_EQ(RegQueryValueEx(key, u"Access Point Name", nullptr, nullptr, exact.data(), &size),
              kOk);
    EXPECT_EQ(exact, value);
    RegCloseKey(key);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndLeadingBackslashesIgnored)
{
    struct Case {
        const char16_t* created;
        const char16_t* opened;
        const char16_t* valueWritten;
        const char16_t* valueRead;
    };
    // The third case has doubled and trailing backslashes that the test expects to collapse to the
    // plain path; the fourth folds non-ASCII letters (é/É, Ä/ä, ü/Ü) while ß is the same in both
    // spellings.
    const Case cases[] = {
        {u"\\Software\\Microsoft\\Inbox\\Svc\\Kavro", u"software\\MICROSOFT\\inbox\\svc\\kavro",
         u"DLL", u"dll"},
        {u"ControlPanel\\Owner", u"\\controlpanel\\owner", u"Owner", u"OWNER"},
        {u"\\\\Software\\\\KavroUI_TMP\\", u"Software\\KavroUI_TMP", u"OEM", u"oem"},
        {u"Caf\u00e9\\\u00c4pfel", u"CAF\u00c9\\\u00e4PFEL", u"Gr\u00fc\u00dfe", u"GR\u00dc\u00dfE"},
    };
    for (const auto& c : cases) {
        HKEY created = Create(HKEY_LOCAL_MACHINE, c.created);
        const DWORD v = 42;
        ASSERT_EQ(RegSetValueEx(created, c.valueWritten, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&v), 4),
                  kOk);
        RegCloseKey(created);
        HKEY opened = nullptr;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, c.opened, &opened), kOk);
        DWORD got = 0, size = 4;
        EXPECT_EQ(RegQueryValueEx(opened, c.valueRead, nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&got), &size),
                  kOk);
        EXPECT_EQ(got, 42u);
        // Writing through the other spelling replaces the same value.
        const DWORD w = 7;
        // Written through the read spelling and read back through the written one: 7 replacing 42
        // shows both spellings name a single value.
        ASSERT_EQ(RegSetValueEx(opened, c.valueRead, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&w), 4),
                  kOk);
        size = 4;
        EXPECT_EQ(RegQueryValueEx(opened, c.valueWritten, nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&got), &size),
                  kOk);
        EXPECT_EQ(got, 7u);
        RegCloseKey(opened);
    }
    // The roots are separate trees.
    HKEY other = nullptr;
    // The same path under the other root is not found.
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"ControlPanel\\Owner", &other), kNotFound);
}

TEST_F(Registry, CreateReportsDispositionAndOpenFailsForMissingKeys)
{
    HKEY h = nullptr;
    DWORD disp = 0;
    // Desired access 0 is accepted.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Calendar\\DefMailTransport",
                             0, nullptr, 0, 0, nullptr, &h, &disp),
              kOk);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    RegCloseKey(h);
    // The same path in lower case reaches the key just created, reported as opened rather than
    // created.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software\\microsoft\\calendar\\defmailtransport",
                             0, nullptr, 0, 0, nullptr, &h, &disp),
              kOk);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    RegCloseKey(h);
    // h still holds the closed handle's value here, so the null check proves a failed open
    // overwrites the output.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Clock", &h), kNotFound);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Registry, DeleteKeyRemovesTheWholeSubtree)
{
    // Builds a Kavro subtree with a value in its deepest key, a sibling whose name begins with the
    // same letters, and a value on the parent that must survive.
    HKEY ui = Create(HKEY_CURRENT_USER, u"Software\\Kavro\\KavroUI\\Deep\\Deeper");
    const BYTE b[2] = {1, 2};
    ASSERT_EQ(RegSetValueEx(ui, u"x", 0, REG_BINARY, b, 2), kOk);
    RegCloseKey(ui);
    HKEY sibling = Create(HKEY_CURRENT_USER, u"Software\\KavroUI_TMP");
    RegCloseKey(sibling);
    HKEY kept = Create(HKEY_CURRENT_USER, u"Software");
    ASSERT_EQ(RegSetValueEx(kept, u"keep", 0, REG_BINARY, b, 2), kOk);

    // The path is spelled with a leading backslash and in other case; the deletion must still
    // match only the Kavro key, not KavroUI_TMP.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"\\SOFTWARE\\kavro"), kOk);
    HKEY h = nullptr;
    for (const char16_t* gone : {u"Software\\Kavro", u"Software\\Kavro\\KavroUI",
                                 u"Software\\Kavro\\KavroUI\\Deep\\Deeper"}) {
        EXPECT_EQ(Open(HKEY_CURRENT_USER, gone, &h), kNotFound);
    }
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\KavroUI_TMP", &h), kOk);
    RegCloseKey(h);
    DWORD size = 0;
    // The handle to the parent, opened before the deletion, still reads its value.
    EXPECT_EQ(RegQueryValueEx(kept, u"keep", nullptr, nullptr, nullptr, &size), kOk);
    EXPECT_EQ(size, 2u);
    // Deleting again, or nothing, fails.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"Software\\Kavro"), kNotFound);
    // A lone backslash normalises to an empty path, so deleting the root itself is refused as an
    // invalid parameter.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"\\"),
              static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE));
    RegCloseKey(kept);
}

TEST_F(Registry, HandleOfADeletedKeyReportsItAndRecreationIsEmpty)
{
    HKEY h = Create(HKEY_CURRENT_USER, u"Software\\Kavro");
    const BYTE b[1] = {9};
    ASSERT_EQ(RegSetValueEx(h, u"v", 0, REG_BINARY, b, 1), kOk);
    ASSERT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"Software\\Kavro"), kOk);
    DWORD size = 0;
    // A handle opened before its key was deleted reports the key as deleted rather than the value
    // as missing.
    EXPECT_EQ(RegQueryValueEx(h, u"v", nullptr, nullptr, nullptr, &size),
              static_cast<LONG>(ERROR_KEY_DELETED_CODE));
    RegCloseKey(h);
    h = Create(HKEY_CURRENT_USER, u"Software\\Kavro");
    // Recreating the key gives an empty key; the old value did not come back.
    EXPECT_EQ(RegQueryValueEx(h, u"v", nullptr, nullptr, nullptr, &size), kNotFound);
    RegCloseKey(h);
}

TEST_F(Registry, RootValuesAndDeleteValue)
{
    const DWORD one = 1;
    // A value set directly on a root handle; setting, querying and deleting it all match the name
    // case-insensitively.
    ASSERT_EQ(RegSetValueEx(HKEY_CURRENT_USER, u"KAVRO_UPDATING", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&one), 4),
              kOk);
    DWORD got = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueEx(HKEY_CURRENT_USER, u"kavro_updating", nullptr, &type,
                              reinterpret_cast<BYTE*>(&got), &size),
              kOk);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(RegDeleteValue(HKEY_CURRENT_USER, u"Kavro_Updating"), kOk);
    EXPECT_EQ(RegQueryValueEx(HKEY_CURRENT_USER, u"KAVRO_UPDATING", nullptr, nullptr, nullptr,
                              &size),
              kNotFound);
    // A second delete of the same value finds nothing.
    EXPECT_EQ(RegDeleteValue(HKEY_CURRENT_USER, u"KAVRO_UPDATING"), kNotFound);
}

TEST_F(Registry, ValuesAreSharedWithAnotherProcess)
{
    // A forked child writes through its own connection; the parent reads it back.
    HKEY h = Create(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc");
    RegCloseKey(h);
    // The child uses _exit so it skips the gtest process's exit handlers and destructors; it
    // reports only through its exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HKEY k = nullptr;
        // The parent created the Svc key before forking; the child adds a subkey beneath it.
        LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc\\Kavro", 0,
                                 nullptr, 0, 0, nullptr, &k, nullptr);
        const char16_t name[] = u"Kavro";
        if (rc == 0)
            rc = RegSetValueEx(k, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                               sizeof(name));
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exit status 0 means both the create and the set returned 0 (success).
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Inbox\\Svc\\Kavro", &h), kOk);
    // Zero-filled, so converting it to u16string stops at the stored terminator.
    char16_t buf[16] = {};
    DWORD size = sizeof(buf);
    EXPECT_EQ(RegQueryValueEx(h, u"name", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              kOk);
    EXPECT_EQ(size, sizeof(u"Kavro"));
    EXPECT_EQ(std::u16string(buf), u"Kavro");
    RegCloseKey(h);
}

}  // namespace
