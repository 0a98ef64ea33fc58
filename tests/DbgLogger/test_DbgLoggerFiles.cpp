// The logger's files: the ".old" copy, daily rotation, the second and third files,
// file modes, the debugger output and the callback.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/src/RMFileOs.h"
#include "DbgLogger/DbgLogger.h"
#include "LoggerTestSupport.h"
#include "Platform/DeviceRoot.h"

namespace {

using logtest::LoggerFixture;
using logtest::Narrow;
using logtest::ReadLog;
using logtest::SplitLines;

// Each new log file begins with four banner lines (a star row, the program line, the "Started:"
// line and another star row), so message lines start at index kBannerLines of what Messages
// returns.
constexpr size_t kBannerLines = 4;

// Writes each UTF-16 code unit low byte first, with no byte-order mark, so the logger meets a file
// laid out the way it writes its own; the truncation drops any earlier content.
void WriteUtf16(const std::string& path, const std::u16string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (char16_t c : text) {
        out.put(static_cast<char>(c & 0xFF));
        out.put(static_cast<char>(c >> 8));
    }
}

// Any stat failure counts as absent, not only a missing file.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The text of every line after the prefix ("HH:MM:SS:mmm file(n) ").
std::vector<std::string> Messages(const std::string& path)
{
    std::vector<std::string> out;
    for (const auto& l : SplitLines(ReadLog(path))) {
        std::string line = Narrow(l);
        // A line with fewer than two blanks is kept whole; otherwise the text after the second
        // blank is kept, so "13:07:09:045 m.cpp(1) new run" gives "new run".
        size_t first = line.find(' ');
        size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        out.push_back(second == std::string::npos ? line : line.substr(second + 1));
    }
    return out;
}

using LoggerFilesTest = LoggerFixture;

TEST_F(LoggerFilesTest, ExistingMainFileBecomesTheOldCopy)
{
    WriteUtf16(Native("log.txt"), u"previous run\r\n");
    WriteUtf16(Native("log.txt.old"), u"run before that\r\n");
    {
        DbgLogger log(2);
        log.SetFiles(Wide("log.txt").c_str(), nullptr, nullptr);
        log.Start(2, "m.cpp", 1) << "new run" << "\r\n";
    }
    // The logger was destroyed at the closing brace above, so its files are closed before they are
    // read; the previous main file has replaced the earlier ".old" copy.
    EXPECT_EQ(ReadLog(Native("log.txt.old")), u"previous run\r\n");
    auto messages = Messages(Native("log.txt"));
    // The "Started:" line comes from the fixture's fixed clock, so the expected banner is exact.
    EXPECT_EQ(messages, (std::vector<std::string>{"*******************************",
                                                  "Kavro(R) version 2.0 revision 36",
                                                  "Started: 05/3/2024",
                                                  "*******************************", "new run"}));
}

TEST_F(LoggerFilesTest, SecondFileStartsEmptyAndGetsEveryLine)
{
    // Left in place, this content would show up as extra lines.
    WriteUtf16(Native("second.txt"), u"stale content\r\n");
    DbgLogger log(3);
    log.SetFiles(Wide("main.txt").c_str(), Wide("second.txt").c_str(), nullptr);
    log.Start(0, "s.cpp", 1) << "both files" << "\r\n";
    // The logger is still alive here, so this check needs each line to reach both files by the end
    // of its Start chain; the banner is the same in both files too.
    EXPECT_EQ(ReadLog(Native("second.txt")), ReadLog(Native("main.txt")));
    auto messages = Messages(Native("second.txt"));
    ASSERT_EQ(messages.size(), kBannerLines + 1);
    EXPECT_EQ(messages.back(), "both files");
}

TEST_F(LoggerFilesTest, ThirdFileGetsTimeAndMessagePartUnlessSwitchedOff)
{
    DbgLogger log(3);
    // Only the third file is given, so the lines below reach no other file.
    log.SetFiles(nullptr, nullptr, Wide("third.txt").c_str());
    // The banner is written when the file is opened; it is measured first, so only what the cases
    // add is compared.
    const size_t bannerChars = ReadLog(Native("third.txt")).size();
    struct Case {
        const char* text;      // message after the prefix, line end included
        const char16_t* third; // what the third file gets
    } cases[] = {
        // The third blank of "13:07:09:045 t.cpp(1) hello world" is the one in the message.
        {"hello world\r\n", u"13:07:09:045 world\r\n"},
        {"one two three\r\n", u"13:07:09:045 two three\r\n"},
        {"skip >this line\r\n", u""},
        {"short\r\n", u"13:07:09:045 t.cpp(1) short\r\n"},  // fewer than three blanks
    };
    // Each case adds its own part to the expected text, in the order the cases are logged.
    std::u16string expected;
    for (const auto& c : cases) {
        log.Start(1, "t.cpp", 1) << c.text;
        expected += c.third;
    }
    // While switched off, the line logged next leaves no trace in the third file; switching back
    // on takes effect from the next line.
    log.MarketingMessage(false);
    log.Start(1, "t.cpp", 1) << "not written anywhere\r\n";
    log.MarketingMessage(true);
    log.Start(1, "t.cpp", 1) << "back again\r\n";
    expected += u"13:07:09:045 again\r\n";
    // Both sides are narrowed so that a failure prints readable text.
    EXPECT_EQ(Narrow(ReadLog(Native("third.txt")).substr(bannerChars)), Narrow(expected));
}

TEST_F(LoggerFilesTest, DailyModeRotatesAtMidnightInTheFourArgumentStart)
{
    // The wall clock starts 1.5 seconds before midnight.
    clock->SetWall(logtest::FileTimeOf(2024, 3, 5, 23, 59, 58, 500));
    {
        DbgLogger log(3);
        log.SetLoggerMode(DBG_LOG_MODE_DAILY);
        log.SetFiles(Wide("log.txt").c_str(), Wide("second.txt").c_str(), nullptr);
        log.Start(2, "r.cpp", 1, "Run") << "before midnight" << "\r\n";
        clock->Advance(2000);  // 2024-03-06 00:00:00.500
        // The three-argument Start never rotates.
        log.Start(2, "r.cpp", 2) << "plain start" << "\r\n";
        // The first four-argument Start on the new day renames the main file to its name plus
        // "_YYYY.MM.DD.bck" for the finished day, then opens a new main file with a fresh banner.
        log.Start(2, "r.cpp", 3, "Run") << "after midnight" << "\r\n";
        // A minute later it is still the same day, so this Start does not rotate again.
        clock->Advance(60 * 1000);
        log.Start(2, "r.cpp", 4, "Run") << "same day" << "\r\n";
    }
    const std::string backup = Native("log.txt_2024.03.05.bck");
    ASSERT_TRUE(Exists(backup));
    auto old = Messages(backup);
    // The backup holds the banner and the two lines logged before the rotation; the four-argument
    // form writes its tag as "Run: ".
    ASSERT_EQ(old.size(), kBannerLines + 2);
    EXPECT_EQ(old[2], "Started: 05/3/2024");
    EXPECT_EQ(old[4], "Run: before midnight");
    EXPECT_EQ(old[5], "plain start");

    auto now = Messages(Native("log.txt"));
    ASSERT_EQ(now.size(), kBannerLines + 2);
    EXPECT_EQ(now[2], "Started: 06/3/2024");
    EXPECT_EQ(now[4], "Run: after midnight");
    EXPECT_EQ(now[5], "Run: same day");
    auto raw = SplitLines(ReadLog(Native("log.txt")));
    // This prefix is the advanced clock: 500 ms past midnight plus 60000 ms gives 00:01:00.500.
    EXPECT_EQ(Narrow(raw.back()), "00:01:00.500 r.cpp(4) Run: same day");
    // The rotated file was moved, not copied to ".old"; the second file restarted.
    EXPECT_FALSE(Exists(Native("log.txt.old")));
    // The rotation restarted the second file as well, so it carries the same banner and lines as
    // the new main file.
    EXPECT_EQ(Messages(Native("second.txt")), now);
}

// When the day's file cannot be renamed to its ".bck" name, reopening it the
// usual way would move it over the ".old" copy of an earlier start. Both files
// must survive: the rotation is skipped, said in the log, and tried next day.
struct RotationBlock {
    // The suffix of the test name, taken by the name generator of the instantiation.
    const char* name;
    bool backupExists;  // the ".bck" name is taken (the rename refuses to replace)
    bool renameFails;   // the rename itself fails
};

class LoggerRotationTest : public LoggerFixture, public ::testing::WithParamInterface<RotationBlock> {
protected:
    // Faults are disarmed here too, so an armed fault does not outlive a test that an assertion
    // ended early.
    void TearDown() override
    {
        rmfileos::DisarmFaults();
        LoggerFixture::TearDown();
    }
};

TEST_P(LoggerRotationTest, FailedRenameSkipsTheRotationAndKeepsTheOldCopy)
{
    // This earlier ".old" copy must come through the failed rotation unchanged.
    WriteUtf16(Native("log.txt.old"), u"start before that\r\n");
    const std::string backup = Native("log.txt_2024.03.05.bck");
    if (GetParam().backupExists) WriteUtf16(backup, u"an earlier rotation\r\n");
    clock->SetWall(logtest::FileTimeOf(2024, 3, 5, 23, 59, 58, 500));
    {
        DbgLogger log(3);
        log.SetLoggerMode(DBG_LOG_MODE_DAILY);
        log.SetFiles(Wide("log.txt").c_str(), nullptr, nullptr);
        log.Start(2, "r.cpp", 1, "Run") << "before midnight" << "\r\n";
        clock->Advance(2000);
        // Arms an EIO failure on renames, just before the Start that would rotate.
        if (GetParam().renameFails) rmfileos::ArmFault(rmfileos::FileOp::Rename, 0, EIO);
        log.Start(2, "r.cpp", 2, "Run") << "after midnight" << "\r\n";
        // Disarmed at once, so only the rename of that rotation fails.
        rmfileos::DisarmFaults();
        clock->Advance(60 * 1000);
        log.Start(2, "r.cpp", 3, "Run") << "same day" << "\r\n";
    }
    EXPECT_EQ(ReadLog(Native("log.txt.old")), u"start before that\r\n");
    if (GetParam().backupExists)
        EXPECT_EQ(ReadLog(backup), u"an earlier rotation\r\n");
    else
        EXPECT_FALSE(Exists(backup));
    auto messages = Messages(Native("log.txt"));
    // With no rotation, the one file holds a single banner, the line from before midnight, the
    // skip notice and the two later lines.
    ASSERT_EQ(messages.size(), kBannerLines + 4);
    EXPECT_EQ(messages[kBannerLines], "Run: before midnight");
    EXPECT_EQ(messages[kBannerLines + 1],
              "Run: daily rotation skipped: the log could not be renamed to " + backup);
    EXPECT_EQ(messages[kBannerLines + 2], "Run: after midnight");
    EXPECT_EQ(messages[kBannerLines + 3], "Run: same day");
}

// The lambda names each instance after RotationBlock::name, so a failure reports BackupNameTaken
// or RenameFails.
INSTANTIATE_TEST_SUITE_P(Causes, LoggerRotationTest,
                         ::testing::Values(RotationBlock{"BackupNameTaken", true, false},
                                           RotationBlock{"RenameFails", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerFilesTest, FailedWriteLosesOnlyThatLineOfThatFile)
{
    {
        DbgLogger log(2);
        log.SetFiles(Wide("log.txt").c_str(), Wide("second.txt").c_str(), nullptr);
        // The next write is the main file's part of this line.
        rmfileos::ArmFault(rmfileos::FileOp::Write, 0, ENOSPC);
        log.Start(2, "w.cpp", 1) << "lost in the main file" << "\r\n";
        // Disarmed before the second line, so it reaches both files.
        rmfileos::DisarmFaults();
        log.Start(2, "w.cpp", 2) << "written" << "\r\n";
    }
    auto main = Messages(Native("log.txt"));
    // The main file lacks only the failed line; its banner and the later line are intact, and the
    // second file has both lines.
    ASSERT_EQ(main.size(), kBannerLines + 1);
    EXPECT_EQ(main.back(), "written");
    auto second = Messages(Native("second.txt"));
    ASSERT_EQ(second.size(), kBannerLines + 2);
    EXPECT_EQ(second[kBannerLines], "lost in the main file");
    EXPECT_EQ(second[kBannerLines + 1], "written");
}

TEST_F(LoggerFilesTest, PlainModeNeverRotates)
{
    // Five seconds after this moment falls on the next day and the next year, yet the default mode
    // keeps one file.
    clock->SetWall(logtest::FileTimeOf(2024, 12, 31, 23, 59, 59, 0));
    {
        DbgLogger log(3);
        log.SetFiles(Wide("log.txt").c_str(), nullptr, nullptr);
        clock->Advance(5000);
        log.Start(2, "r.cpp", 1, "Run") << "new year" << "\r\n";
    }
    EXPECT_FALSE(Exists(Native("log.txt_2024.12.31.bck")));
    EXPECT_EQ(Messages(Native("log.txt")).back(), "Run: new year");
}

TEST_F(LoggerFilesTest, LogFilesAreOwnerOnlyWhateverTheUmask)
{
    // With a zero umask, the file modes come from the logger alone; the earlier umask is returned
    // and is restored before any assertion.
    mode_t old = ::umask(0);
    {
        DbgLogger log(1);
        // No line is logged, so SetFiles by itself must create all three files.
        log.SetFiles(Wide("a.txt").c_str(), Wide("b.txt").c_str(), Wide("c.txt").c_str());
    }
    ::umask(old);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        struct stat st;
        ASSERT_EQ(::stat(Native(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(LoggerFilesTest, HandsetNamesMapUnderTheDeviceRoot)
{
    // The test directory becomes the device root, so the handset name "\\log.txt" maps to
    // Native("log.txt").
    plat::SetDeviceRoot(Native(""));
    {
        DbgLogger log(2);
        log.SetFiles(u"\\log.txt", nullptr, nullptr);
        log.Start(2, "h.cpp", 1) << "on the device" << "\r\n";
    }
    // Reset so that later tests run with no device root.
    plat::SetDeviceRoot("");
    EXPECT_EQ(Messages(Native("log.txt")).back(), "on the device");
}

TEST_F(LoggerFilesTest, UnopenableFilesAreSkipped)
{
    DbgLogger log(3);
    // The main file's directory does not exist, so that file cannot be opened; the logger goes on
    // with the second one.
    log.SetFiles(Wide("missing-dir/log.txt").c_str(), Wide("second.txt").c_str(), nullptr);
    log.Start(2, "u.cpp", 1) << "still logged" << "\r\n";
    EXPECT_EQ(Messages(Native("second.txt")).back(), "still logged");
}

// Redirects standard error into a file for the life of the object.
class StderrCapture {
public:
    // stderr is flushed first, so output it has already buffered goes to the real stream and not
    // into the file; after dup2, descriptor 2 refers to the file and the temporary descriptor can
    // be closed.
    explicit StderrCapture(const std::string& path)
    {
        ::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Puts the saved descriptor back on stderr and releases the copy.
    ~StderrCapture()
    {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved;
};

TEST_F(LoggerFilesTest, DebuggerOutputGoesToStandardErrorOnlyWhenAskedFor)
{
    const std::string path = Native("stderr.txt");
    for (bool enabled : {false, true}) {
        // Failure messages show the loop value, telling the two passes apart.
        SCOPED_TRACE(enabled);
        // The variable is set before the logger is made and the line is logged.
        if (enabled) ::setenv("KAVRO_DEBUG_OUTPUT", "1", 1);
        else ::unsetenv("KAVRO_DEBUG_OUTPUT");
        {
            StderrCapture capture(path);
            DbgLogger log(2);
            log.Start(2, "e.cpp", 5) << "to the debugger \xE9" << "\r\n";
        }
        ::unsetenv("KAVRO_DEBUG_OUTPUT");
        // By this point the capture has been destroyed, so stderr is restored before the file is
        // read.
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (!enabled) {
            EXPECT_EQ(text, "");
            continue;
        }
        // The debugger line starts with "Th. " and the calling thread's id, then the usual prefix;
        // the message's single byte \xE9 must come out as the two bytes \xC3\xA9.
        const std::string expected = "Th. " + std::to_string(::gettid()) +
                                     " 13:07:09:045 e.cpp(5) to the debugger \xC3\xA9\r\n";
        EXPECT_EQ(text, expected);
    }
}

// Kept global because the callback is a lambda with no captures, which converts to a plain
// function pointer.
struct CallbackRecord {
    int kind = 0;
    std::string text;
    int calls = 0;
};
CallbackRecord g_callback;

TEST_F(LoggerFilesTest, MarketingMessagesReachTheCallbackWhenSet)
{
    // Reset, since the record keeps its values from any earlier run in this process.
    g_callback = {};
    DbgLogger log(3);
    log.SendMarketingMessage(1, "before any callback");
    EXPECT_EQ(g_callback.calls, 0);
    log.SetCallbackPtr([](int kind, const char* text) {
        g_callback.kind = kind;
        g_callback.text = text;
        ++g_callback.calls;
    });
    log.SendMarketingMessage(4, "text");
    EXPECT_EQ(g_callback.kind, 4);
    EXPECT_EQ(g_callback.text, "text");
    // The integer overload passes the number to the callback as decimal text.
    log.SendMarketingMessage(9, -42);
    EXPECT_EQ(g_callback.kind, 9);
    EXPECT_EQ(g_callback.text, "-42");
    EXPECT_EQ(g_callback.calls, 2);
    // Clearing the GUI log does not call the callback.
    log.ClearGUILog();
    EXPECT_EQ(g_callback.calls, 2);
}

}  // namespace
