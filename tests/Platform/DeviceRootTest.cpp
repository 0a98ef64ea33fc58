// The device root from the environment and the mapping of handset paths onto it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Platform/DeviceRoot.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;

class EnvScope {
public:
    explicit EnvScope(const char* name) : m_name(name)
    {
        if (const char* v = std::getenv(name))
            m_old = v;
    }
    ~EnvScope()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    void Set(const char* value) { setenv(m_name.c_str(), value, 1); }
    void Unset() { unsetenv(m_name.c_str()); }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

TEST(DeviceRootEnv, EnvironmentRules)
{
    EnvScope root("KAVRO_DEVICE_ROOT"), xdg("XDG_DATA_HOME"), home("HOME");
    SetDeviceRoot("");

    root.Set("/srv/device//");
    xdg.Set("/data");
    home.Set("/home/u");
    EXPECT_EQ(DeviceRoot(), "/srv/device");

    root.Unset();
    EXPECT_EQ(DeviceRoot(), "/data/kavro/device");
    root.Set("");  // empty counts as unset
    EXPECT_EQ(DeviceRoot(), "/data/kavro/device");

    xdg.Set("relative/dir");  // not absolute: ignored
    EXPECT_EQ(DeviceRoot(), "/home/u/.local/share/kavro/device");
    xdg.Unset();
    EXPECT_EQ(DeviceRoot(), "/home/u/.local/share/kavro/device");

    SetDeviceRoot("/tmp/override/");
    EXPECT_EQ(DeviceRoot(), "/tmp/override");
    SetDeviceRoot("");
    EXPECT_EQ(DeviceRoot(), "/home/u/.local/share/kavro/device");
}

class MapPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/kavro-maptest-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_root = templ;
        fs::create_directories(m_root + "/Windows/Start Menu");
        std::ofstream(m_root + "/Windows/Notify.wav") << "x";
        std::ofstream(m_root + "/Windows/\xC3\xA4nderung.txt") << "x";  // "änderung.txt"
        fs::create_directories(m_root + "/Data");
        fs::create_directories(m_root + "/DATA");
        SetDeviceRoot(m_root);
    }
    void TearDown() override
    {
        SetDeviceRoot("");
        fs::remove_all(m_root);
    }
    std::string m_root;
};

TEST_F(MapPathTest, HandsetPaths)
{
    struct Case {
        const char* path;
        const char* expected;  // under the root
    };
    const Case cases[] = {
        {"\\Windows\\Notify.wav", "/Windows/Notify.wav"},
        {"\\windows\\notify.WAV", "/Windows/Notify.wav"},            // existing case reused
        {"\\WINDOWS/start menu\\x.lnk", "/Windows/Start Menu/x.lnk"},  // mixed separators
        {"\\\\Windows\\\\\\Notify.wav", "/Windows/Notify.wav"},      // repeats collapse
        {"\\Windows//\\/Notify.wav", "/Windows/Notify.wav"},
        {"\\Windows\\New.txt", "/Windows/New.txt"},                  // new file as written
        {"\\NewDir\\windows\\A.b", "/NewDir/windows/A.b"},           // below a new dir: as written
        {"\\Windows\\", "/Windows/"},                                // trailing separator kept
        {"\\", ""},                                                  // the root itself
        {"\\Windows\\\xC3\x84NDERUNG.TXT", "/Windows/\xC3\xA4nderung.txt"},  // non-ASCII case
        // "." is dropped; ".." never climbs above the root.
        {"\\.\\Windows\\.\\notify.wav", "/Windows/Notify.wav"},
        {"\\..\\..\\etc\\passwd", "/etc/passwd"},
        {"\\Windows\\..\\..\\..\\x", "/x"},
        {"\\Windows\\Start Menu\\..\\notify.wav", "/Windows/Notify.wav"},
        {"\\NewDir\\..\\windows", "/Windows"},                       // lookup resumes after ".."
        {"\\..", ""},
        // Several case variants: the exact one, else the smallest name.
        {"\\Data\\f", "/Data/f"},
        {"\\DATA\\f", "/DATA/f"},
        {"\\data\\f", "/DATA/f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapPath(std::string_view(c.path)), m_root + c.expected) << c.path;
}

TEST_F(MapPathTest, WidePathsMapLikeUtf8)
{
    EXPECT_EQ(MapPath(std::u16string_view(u"\\WINDOWS\\NOTIFY.WAV")), m_root + "/Windows/Notify.wav");
    EXPECT_EQ(MapPath(std::u16string_view(u"\\windows\\\u00C4nderung.txt")),
              m_root + "/Windows/\xC3\xA4nderung.txt");
    EXPECT_EQ(MapPath(std::u16string_view(u"\\Neu\\\u20AC")), m_root + "/Neu/\xE2\x82\xAC");
}

TEST_F(MapPathTest, NativeAndRelativePaths)
{
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/usr//share\\zoneinfo", "/usr/share/zoneinfo"},  // native, separators unified
        {"/", "/"},
        {"/a/../b/", "/a/../b/"},                          // native keeps its own dots
        {"rel\\dir//f.txt", "rel/dir/f.txt"},              // relative stays relative
        {"socket_log_flag.txt", "socket_log_flag.txt"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapPath(std::string_view(c.path)), c.expected) << c.path;
    // A native path into the root is not rewritten by case.
    EXPECT_EQ(MapPath(std::string_view(m_root + "/windows")), m_root + "/windows");
}

}  // namespace
