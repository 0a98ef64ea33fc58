// CRMUtils::GetVersionExW reports the OS version the device profile states, and
// 5.2 (build 0) when the profile is missing or malformed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Common/RMUtils.h"
#include "Platform/DeviceProfile.h"
#include "Platform/DeviceRoot.h"

namespace {

class DeviceVersion : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder name includes the process id and test name, so parallel runs and separate
        // tests never share a profile. remove_all clears anything left from an earlier run.
        m_root = std::filesystem::temp_directory_path() /
                 ("kavro-version-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        plat::SetDeviceRoot(m_root.string());
    }
    void TearDown() override
    {
        plat::SetDeviceRoot("");
        std::filesystem::remove_all(m_root);
    }
    void WriteProfile(const std::string& text)
    {
        // Each call truncates the profile, so each row of a table test starts from a fresh file.
        std::ofstream(m_root / plat::kProfileFileName, std::ios::binary) << text;
    }
    static RM_OSVERSIONINFO Version()
    {
        RM_OSVERSIONINFO v{};
        v.dwOSVersionInfoSize = sizeof v;
        EXPECT_TRUE(CRMUtils::GetVersionExW(&v));
        return v;
    }
    std::filesystem::path m_root;
};

TEST_F(DeviceVersion, ProfileStatesVersionAndBuild)
{
    struct Row {
        const char* profile;
        // A profile that parses but leaves keys out takes the profile's defaults. Any malformed
        // line — a version without a minor part, a non-numeric part, a negative build or a line
        // with no '=' — makes the whole file be ignored, which gives 5.2 build 0.
        DWORD major, minor, build;
    } rows[] = {
        {"OSVersion=5.1\nOSBuild=14847\n", 5, 1, 14847},
        {"OSVersion=6.5\nOSBuild=21234\n", 6, 5, 21234},
        // Keys left out take the profile's defaults.
        {"OSBuild=100\n", 5, 2, 100},
        {"# only a comment\n", 5, 2, 20757},
        // Malformed: the whole profile is ignored.
        {"OSVersion=5\nOSBuild=1\n", 5, 2, 0},
        {"OSVersion=5.x\n", 5, 2, 0},
        {"OSVersion=5.1\nOSBuild=-3\n", 5, 2, 0},
        {"no equals sign\n", 5, 2, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        WriteProfile(r.profile);
        const RM_OSVERSIONINFO v = Version();
        EXPECT_EQ(v.dwMajorVersion, r.major);
        EXPECT_EQ(v.dwMinorVersion, r.minor);
        EXPECT_EQ(v.dwBuildNumber, r.build);
        // The platform id is kPlatformIdCE for every row, valid or not.
        EXPECT_EQ(v.dwPlatformId, CRMUtils::kPlatformIdCE);
    }
}

TEST_F(DeviceVersion, MissingProfileIs52)
{
    const RM_OSVERSIONINFO v = Version();
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 2u);
    EXPECT_EQ(v.dwBuildNumber, 0u);
}

TEST_F(DeviceVersion, ProfileWrittenBySaveReadsBack)
{
    plat::DeviceProfile p;
    p.osMajor = 5;
    p.osMinor = 1;
    p.osBuild = 42;
    // plat::SaveProfile writes to the same path that GetVersionExW reads, so the values given here
    // come back unchanged.
    ASSERT_TRUE(plat::SaveProfile(p, plat::DeviceProfilePath()));
    const RM_OSVERSIONINFO v = Version();
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    EXPECT_EQ(v.dwBuildNumber, 42u);
}

}  // namespace
