// The current settings file is replaced atomically: a failed write, fsync or
// rename of the new file fails WriteCurrentSettings, leaves the old file exactly
// as it was and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/src/RMFileOs.h"
#include "kavrolib/src/Settings.h"

namespace {

using rmfileos::FileOp;

// One fault to inject: the file step that fails and the errno it reports. name also becomes the
// test instance's title.
struct SettingsFault {
    const char* name;
    FileOp op;
    int error;
};

class SettingsFaultTest : public ::testing::TestWithParam<SettingsFault> {
protected:
    // Each case gets a fresh temporary folder, passed to the settings code as a CRMString in the
    // test body.
    void SetUp() override
    {
        char templ[] = "/tmp/kavro-settings-fault-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(templ));
        path = templ;
    }
    void TearDown() override
    {
        // Faults are disarmed first, so one that never fired cannot carry over into the next test.
        rmfileos::DisarmFaults();
        for (const std::string& name : Files())
            ::unlink((path + "/" + name).c_str());
        ::rmdir(path.c_str());
    }
    std::string Current() const
    {
        std::ifstream in(path + "/curr_sett.txt", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }

    std::string path;
};

// A first successful write with LoggerLevel 2 creates the old file. The armed fault must then make
// the second write return 0 while keeping the old bytes, leaving no temporary file, and still
// reading back as 2.
TEST_P(SettingsFaultTest, FailedStepKeepsTheOldFileAndReportsFailure)
{
    const CRMString dir(path.c_str());
    CurrentSettings settings;
    FillDefaultCurrentSettings(settings);
    settings.LoggerLevel = 2;
    ASSERT_EQ(WriteCurrentSettings(settings, dir), 1);
    const std::string before = Current();

    settings.LoggerLevel = 3;
    settings.ProxyPort = 8080;
    rmfileos::ArmFault(GetParam().op, 0, GetParam().error);
    EXPECT_EQ(WriteCurrentSettings(settings, dir), 0);
    EXPECT_EQ(Current(), before);
    // A single entry proves the temporary file was removed after the failed step.
    EXPECT_EQ(Files(), std::vector<std::string>{"curr_sett.txt"});

    CurrentSettings back;
    ASSERT_EQ(ReadCurrentSettings(back, dir), 1);
    EXPECT_EQ(back.LoggerLevel, 2);

    // Once the fault is spent the same call succeeds.
    EXPECT_EQ(WriteCurrentSettings(settings, dir), 1);
    ASSERT_EQ(ReadCurrentSettings(back, dir), 1);
    EXPECT_EQ(back.LoggerLevel, 3);
    EXPECT_EQ(back.ProxyPort, 8080);
}

// The lambda names the instances after the step (Write, Fsync, Rename). ENOSPC is reported for the
// data write and EIO for the sync and the rename.
INSTANTIATE_TEST_SUITE_P(Steps, SettingsFaultTest,
                         ::testing::Values(SettingsFault{"Write", FileOp::Write, ENOSPC},
                                           SettingsFault{"Fsync", FileOp::Sync, EIO},
                                           SettingsFault{"Rename", FileOp::Rename, EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
