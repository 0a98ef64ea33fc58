// The logger's lines: prefixes, levels, splitting, value formats, threads.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <map>
#include <ostream>
#include <thread>

#include "DbgLogger/DbgLogger.h"
#include "LoggerTestSupport.h"

namespace {

using logtest::LoggerFixture;
using logtest::Narrow;
using logtest::ReadLog;
using logtest::SplitLines;

// The count of lines in the banner written on opening a main file; the banner test checks it.
constexpr size_t kBannerLines = 4;

// "HH:MM:SS:mmm file(line) message" taken apart.
struct SourceLine {
    std::string time, file, message;
    int line = -1;
};

// An empty string counts as no digits.
bool IsDigits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool ParseLine(const std::string& text, SourceLine* out)
{
    if (text.size() < 13 || text[12] != ' ') return false;
    out->time = text.substr(0, 12);
    for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u})
        if (!std::isdigit(static_cast<unsigned char>(out->time[i]))) return false;
    if (out->time[2] != ':' || out->time[5] != ':' || out->time[8] != ':') return false;
    // Both searches start after the time, and ") " must come after '(' or the text is rejected.
    size_t open = text.find('(', 13), close = text.find(") ", 13);
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    out->file = text.substr(13, open - 13);
    std::string number = text.substr(open + 1, close - open - 1);
    if (!IsDigits(number)) return false;
    out->line = std::stoi(number);
    out->message = text.substr(close + 2);
    return true;
}

class LoggerTest : public LoggerFixture {
protected:
    // A logger writing to "main.txt" only.
    std::unique_ptr<DbgLogger> Open(int level)
    {
        // The constructor takes the global level, and SetFiles names only the main file, leaving
        // the other two null.
        auto log = std::make_unique<DbgLogger>(level);
        log->SetFiles(Wide("main.txt").c_str(), nullptr, nullptr);
        return log;
    }
    // The lines written after the banner (present when the level is at least 1).
    std::vector<std::u16string> Lines(int level)
    {
        auto lines = SplitLines(ReadLog(Native("main.txt")));
        // A level of 0 or -1 writes no banner, so nothing is skipped. A file shorter than the
        // banner gives an empty result.
        size_t skip = level >= 1 ? kBannerLines : 0;
        if (lines.size() < skip) return {};
        return std::vector<std::u16string>(lines.begin() + static_cast<long>(skip), lines.end());
    }
};

// All four banner lines carry the prefix with the fixture's start time, and DbgLogger.cpp as their
// source file.
TEST_F(LoggerTest, BannerOpensEveryMainFile)
{
    auto log = Open(1);
    auto lines = SplitLines(ReadLog(Native("main.txt")));
    ASSERT_EQ(lines.size(), kBannerLines);
    const char* texts[] = {"*******************************", "Kavro(R) version 2.0 revision 36",
                           "Started: 05/3/2024", "*******************************"};
    for (size_t i = 0; i < kBannerLines; ++i) {
        std::string line = Narrow(lines[i]);
        SourceLine parsed;
        ASSERT_TRUE(ParseLine(line, &parsed)) << line;
        EXPECT_EQ(parsed.time, "13:07:09:045");
        EXPECT_EQ(parsed.file, "DbgLogger.cpp");
        EXPECT_EQ(parsed.message, texts[i]);
    }
}

struct PrefixCase {
    const char* name;
    const char* file;
    int line;
    const char* function;  // null: the three-argument Start
    const char16_t* expected;
};

// Printing the case name lets gtest show readable parameters instead of raw struct bytes.
void PrintTo(const PrefixCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoggerPrefixTest : public LoggerTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(LoggerPrefixTest, PrefixCarriesTimeAndSourceLocation)
{
    const PrefixCase& c = GetParam();
    auto log = Open(3);
    // 3,650,009 ms is 1 h, 50 s and 9 ms, so 13:07:09.045 becomes 14:07:59.054.
    clock->Advance(3600 * 1000 + 50 * 1000 + 9);  // 14:07:59.054
    if (c.function) log->Start(2, c.file, c.line, c.function) << "hello" << "\r\n";
    else log->Start(2, c.file, c.line) << "hello" << "\r\n";
    auto lines = Lines(3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Narrow(lines[0]), Narrow(c.expected));
}

// Both '\\' and '/' paths shrink to their last component. The four-argument form puts '.' before
// the milliseconds and adds "function: " to the message.
INSTANTIATE_TEST_SUITE_P(
    Forms, LoggerPrefixTest,
    ::testing::Values(
        PrefixCase{"HandsetPath", "C:\\src\\kavrolib\\Engine.cpp", 42, nullptr,
                   u"14:07:59:054 Engine.cpp(42) hello"},
        PrefixCase{"NativePath", "/work/main/kavrolib/Ntw/src/ntw_impl.cpp", 7, nullptr,
                   u"14:07:59:054 ntw_impl.cpp(7) hello"},
        PrefixCase{"BareName", "a.cpp", 0, nullptr, u"14:07:59:054 a.cpp(0) hello"},
        PrefixCase{"WithFunction", "C:\\src\\FolderTree.cpp", 1234, "Step",
                   u"14:07:59.054 FolderTree.cpp(1234) Step: hello"},
        PrefixCase{"WithFunctionNativePath", "/x/y/Controller.cpp", 9, "CMAEngineController::Execute",
                   u"14:07:59.054 Controller.cpp(9) CMAEngineController::Execute: hello"}),
    [](const auto& info) { return std::string(info.param.name); });

// The steps carry through each field: 45 ms plus 955 gives 13:07:10:000, then 59:49.999 more gives
// 14:06:59:999, and 1 ms more gives 14:07:00:000.
TEST_F(LoggerTest, PrefixFollowsTheClockLineByLine)
{
    auto log = Open(3);
    const struct {
        DWORD advanceMs;
        const char* expected;
    } steps[] = {{0, "13:07:09:045 t.cpp(1) x"},
                 {955, "13:07:10:000 t.cpp(1) x"},
                 {59 * 60 * 1000 + 49 * 1000 + 999, "14:06:59:999 t.cpp(1) x"},
                 {1, "14:07:00:000 t.cpp(1) x"}};
    for (const auto& s : steps) {
        clock->Advance(s.advanceMs);
        log->Start(1, "t.cpp", 1) << "x\r\n";
    }
    auto lines = Lines(3);
    ASSERT_EQ(lines.size(), std::size(steps));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Narrow(lines[i]), steps[i].expected);
}

TEST_F(LoggerTest, LevelsFilterLinesAgainstTheGlobalLevel)
{
    // A line is kept when its level is at most the global level. Global -1 keeps none, and global
    // 2 keeps levels 0 to 2.
    for (int global = -1; global <= 3; ++global) {
        SCOPED_TRACE(global);
        auto log = Open(global);
        for (int level = 0; level <= 3; ++level)
            log->Start(level, "lv.cpp", level) << "level " << level << "\r\n";
        std::vector<std::string> got;
        for (const auto& l : Lines(global)) got.push_back(Narrow(l));
        std::vector<std::string> want;
        for (int level = 0; level <= global; ++level)
            want.push_back("13:07:09:045 lv.cpp(" + std::to_string(level) + ") level " +
                           std::to_string(level));
        EXPECT_EQ(got, want);
    }
}

TEST_F(LoggerTest, FilteredLineLeavesNothingBehindForTheNextOne)
{
    auto log = Open(1);
    // Both level-3 lines are dropped under level 1, and the one without a line end must not prefix
    // or merge into the next line.
    log->Start(3, "f.cpp", 1) << "debug " << 5 << " detail" << "\r\n";
    log->Start(3, "f.cpp", 2) << "no line end";
    log->Start(1, "f.cpp", 3) << "warning" << "\r\n";
    // Start(level) only changes the level of the line in progress.
    log->Start(1, "f.cpp", 4) << "kept ";
    // The dropped piece vanishes from the middle of the level-1 line, so the kept line reads "kept
    // end".
    log->Start(3) << "dropped ";
    log->Start(1) << "end\r\n";
    auto lines = Lines(1);
    std::vector<std::string> got;
    for (const auto& l : lines) got.push_back(Narrow(l));
    EXPECT_EQ(got, (std::vector<std::string>{"13:07:09:045 f.cpp(3) warning",
                                             "13:07:09:045 f.cpp(4) kept end"}));
}

TEST_F(LoggerTest, LineFeedsSplitTextIntoLinesWithTheSamePrefix)
{
    auto log = Open(3);
    log->Start(2, "s.cpp", 1) << "a";
    // The same file and line while text is pending continue the open line, giving "ab".
    log->Start(2, "s.cpp", 1) << "b" << "\r\n";  // continues the pending line
    log->Start(2, "s.cpp", 2) << "x\r\ny\r\n";
    log->Start(2, "s.cpp", 3) << "first ";
    clock->Advance(1500);
    log->Start(2, "s.cpp", 4) << "second\r\n";  // no new prefix while text is pending
    // The clock advanced 1500 ms, so this new line shows 13:07:10:545. Print then appends " 5"
    // with a printf-style format.
    log->Start(2, "s.cpp", 5) << "after";
    log->Print(u" %d\r\n", 5);
    auto lines = Lines(3);
    std::vector<std::string> got;
    for (const auto& l : lines) got.push_back(Narrow(l));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "13:07:09:045 s.cpp(1) ab", "13:07:09:045 s.cpp(2) x",
                       "13:07:09:045 s.cpp(2) y", "13:07:09:045 s.cpp(3) first second",
                       "13:07:10:545 s.cpp(5) after 5"}));
}

// Text still pending when the logger is destroyed is written out, and the file ends with
// "unfinished" followed by "\n".
TEST_F(LoggerTest, DestroyingTheLoggerPrintsThePendingLine)
{
    auto log = Open(3);
    log->Start(2, "d.cpp", 8) << "unfinished";
    log.reset();
    std::u16string text = ReadLog(Native("main.txt"));
    const std::u16string tail = u"13:07:09:045 d.cpp(8) unfinished\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(Narrow(text.substr(text.size() - tail.size())), Narrow(tail));
}

// ----- value formats -----

struct FormatCase {
    const char* name;
    void (*append)(DbgLogger&);
    const char16_t* expected;
};

// The rows cover each integer width at its limits, narrow chars mapped through the code page to
// their wide values, and wide text whose "%s" stays literal. PrintErrorMessage names -24, -5 and
// -3 and prints other codes as numbers. In Print, %s takes wide text, %S narrow text and %I64d a
// 64-bit value, so 1<<40 shows as 1099511627776.
const FormatCase kFormats[] = {
    {"Int", [](DbgLogger& l) { l << -5; }, u"-5"},
    {"IntMin", [](DbgLogger& l) { l << INT_MIN; }, u"-2147483648"},
    {"Unsigned", [](DbgLogger& l) { l << 4000000000u; }, u"4000000000"},
    {"Short", [](DbgLogger& l) { l << static_cast<short>(-3); }, u"-3"},
    {"UnsignedShort", [](DbgLogger& l) { l << static_cast<unsigned short>(65535); }, u"65535"},
    {"Long", [](DbgLogger& l) { l << -1234567890123L; }, u"-1234567890123"},
    {"UnsignedLong", [](DbgLogger& l) { l << 4294967296UL; }, u"4294967296"},
    {"Int64Min", [](DbgLogger& l) { l << static_cast<long long>(INT64_MIN); },
     u"-9223372036854775808"},
    {"UInt64Max", [](DbgLogger& l) { l << static_cast<unsigned long long>(UINT64_MAX); },
     u"18446744073709551615"},
    {"Int64Type", [](DbgLogger& l) { l << static_cast<int64_t>(1) * 1000000000000; },
     u"1000000000000"},
    {"Char", [](DbgLogger& l) { l << 'A'; }, u"A"},
    {"CharThroughCodePage", [](DbgLogger& l) { l << '\xE9'; }, u"\u00E9"},
    {"UnsignedCharEuro", [](DbgLogger& l) { l << static_cast<unsigned char>(0x80); }, u"\u20AC"},
    {"SignedChar", [](DbgLogger& l) { l << static_cast<signed char>('z'); }, u"z"},
    {"Float", [](DbgLogger& l) { l << 1.5f; }, u"1.5"},
    {"Double", [](DbgLogger& l) { l << 0.1; }, u"0.1"},
    {"DoubleExponent", [](DbgLogger& l) { l << 1e20; }, u"1e+20"},
    {"NarrowText", [](DbgLogger& l) { l << "caf\xE9 \x80"; }, u"caf\u00E9 \u20AC"},
    {"WideText", [](DbgLogger& l) { l << u"Gr\u00FC\u00DFe %s"; }, u"Gr\u00FC\u00DFe %s"},
    {"RMString", [](DbgLogger& l) { l << CRMString(u"account"); }, u"account"},
    {"NullNarrow", [](DbgLogger& l) { l << static_cast<const char*>(nullptr); }, u"(null)"},
    {"NullWide", [](DbgLogger& l) { l << static_cast<const WCHAR*>(nullptr); }, u"(null)"},
    {"ErrorRedirect", [](DbgLogger& l) { l.PrintErrorMessage(-24); }, u"Redirect to server failed"},
    {"ErrorNetwork", [](DbgLogger& l) { l.PrintErrorMessage(-5); }, u"Network failed"},
    {"ErrorConnection", [](DbgLogger& l) { l.PrintErrorMessage(-3); }, u"Connection failed"},
    {"ErrorOther", [](DbgLogger& l) { l.PrintErrorMessage(7); }, u"7"},
    {"ErrorOtherNegative", [](DbgLogger& l) { l.PrintErrorMessage(-4); }, u"-4"},
    {"PrintHandsetRules",
     [](DbgLogger& l) { l.Print(u"%s=%S %I64d", u"w\u00E9", "n\xE9", static_cast<long long>(1) << 40); },
     u"w\u00E9=n\u00E9 1099511627776"},
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoggerFormatTest : public LoggerTest, public ::testing::WithParamInterface<FormatCase> {};

// The brackets show that the value adds no spaces or other text around itself.
TEST_P(LoggerFormatTest, ValueAppearsInItsFormat)
{
    auto log = Open(3);
    log->Start(2, "v.cpp", 1) << "[";
    GetParam().append(*log);
    *log << "]\r\n";
    auto lines = Lines(3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Narrow(lines[0]), "13:07:09:045 v.cpp(1) [" + Narrow(GetParam().expected) + "]");
}

INSTANTIATE_TEST_SUITE_P(Values, LoggerFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// 3000 narrow and 5000 wide characters must arrive whole in a single line.
TEST_F(LoggerTest, LongTextIsNeverCut)
{
    auto log = Open(3);
    std::string narrow(3000, 'n');
    std::u16string wide(5000, u'w');
    log->Start(2, "l.cpp", 1) << narrow.c_str() << wide.c_str() << "\r\n";
    auto lines = Lines(3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], u"13:07:09:045 l.cpp(1) " + std::u16string(3000, u'n') + wide);
}

// Under Lock, GetThreadIndex gives a stable record index. PrintStr appends wide and narrow text to
// that record, and an index with no record is ignored.
TEST_F(LoggerTest, PrintStrBuildsALineUnderTheLock)
{
    auto log = Open(3);
    log->Lock();
    int me = log->GetThreadIndex();
    ASSERT_GE(me, 0);
    EXPECT_EQ(log->GetThreadIndex(), me);
    log->Start(2, "p.cpp", 3);
    log->PrintStr(u"wide \u00FC ", me);
    log->PrintStr("narrow \xFC\r\n", me);
    log->PrintStr("ignored", me + 100);  // no such record
    log->Unlock();
    auto lines = Lines(3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Narrow(lines[0]), Narrow(u"13:07:09:045 p.cpp(3) wide \u00FC narrow \u00FC"));
}

// The level is decided before a value is formatted, from what the thread knows
// of its own line; these cases would go wrong if that knowledge leaked between
// loggers or went stale.
TEST_F(LoggerTest, SuppressedLinesOfOneLoggerNeverSilenceAnother)
{
    // quiet runs at level 0 with no banner. Its pending level-3 line stays hidden while loud
    // writes, and loud's lines must not be filtered by quiet's state.
    auto quiet = Open(0);
    DbgLogger loud(3);
    loud.SetFiles(Wide("loud.txt").c_str(), nullptr, nullptr);
    quiet->Start(3, "q.cpp", 1) << "hidden " << 1;
    loud.Start(2, "l.cpp", 2) << "shown " << 2 << "\r\n";
    // Start with only a level continues quiet's hidden line, so its "\r\n" ends that line
    // unwritten.
    quiet->Start(3) << " still hidden\r\n";
    loud.Start(3, "l.cpp", 3) << 3.5 << "\r\n";
    quiet->Start(0, "q.cpp", 4) << "error " << 4 << "\r\n";
    std::vector<std::string> got;
    for (const auto& l : Lines(0)) got.push_back(Narrow(l));
    EXPECT_EQ(got, (std::vector<std::string>{"13:07:09:045 q.cpp(4) error 4"}));
    auto loudLines = SplitLines(ReadLog(Native("loud.txt")));
    // The loud file holds its banner plus exactly the two lines loud wrote.
    ASSERT_EQ(loudLines.size(), kBannerLines + 2);
    EXPECT_EQ(Narrow(loudLines[kBannerLines]), "13:07:09:045 l.cpp(2) shown 2");
    EXPECT_EQ(Narrow(loudLines[kBannerLines + 1]), "13:07:09:045 l.cpp(3) 3.5");
}

TEST_F(LoggerTest, ANewLoggerStartsWithNothingRememberedFromAnEarlierOne)
{
    {
        auto first = Open(0);
        first->Start(3, "a.cpp", 1) << "debug line of the first logger\r\n";
    }
    // Likely at the same address as the first: its thread state must not carry over.
    auto second = std::make_unique<DbgLogger>(1);
    second->SetFiles(Wide("second.txt").c_str(), nullptr, nullptr);
    // The thread's line is at the banner's level 1 in this logger.
    *second << "continues the banner's line\r\n";
    auto lines = SplitLines(ReadLog(Native("second.txt")));
    ASSERT_EQ(lines.size(), kBannerLines + 1);
    const std::string last = Narrow(lines.back());
    const std::string tail = "continues the banner's line";
    ASSERT_GE(last.size(), tail.size());
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail);
}

TEST_F(LoggerTest, LevelChangesTakeEffectForTheLinesThatFollow)
{
    auto log = Open(1);
    log->Start(3, "c.cpp", 1) << "dropped " << 1 << "\r\n";
    // Raising the level lets the next level-3 line through, and lowering it filters them again.
    log->SetGlobalLevel(3);
    log->Start(3, "c.cpp", 2) << "debug " << 2 << "\r\n";
    log->SetGlobalLevel(1);
    log->Start(3, "c.cpp", 3) << "dropped again\r\n";
    const int me = log->GetThreadIndex();
    // PrintStr follows the level of the current line. After the level-3 Start it is dropped, and
    // after Start(1) it is kept.
    log->PrintStr("dropped by the line's level\r\n", me);
    log->Start(1, "c.cpp", 4);
    log->PrintStr("kept\r\n", me);
    std::vector<std::string> got;
    for (const auto& l : Lines(1)) got.push_back(Narrow(l));
    EXPECT_EQ(got, (std::vector<std::string>{"13:07:09:045 c.cpp(2) debug 2", "13:07:09:045 c.cpp(4) kept"}));
}

// ----- threads -----

TEST_F(LoggerTest, LinesOfManyThreadsNeverMix)
{
    // Eight threads write 400 lines each, 3200 in all, and every fifth line becomes two.
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 400;
    auto log = Open(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLinesEach; ++i) {
                // Several pieces per line, so other threads log in between.
                log->Start(2, "thread.cpp", 100 + t) << "T" << t << " N" << i << " ";
                // The payload has i%37 copies of the thread's letter, such as 'c' for thread 2, so
                // a stray piece from another thread shows up.
                std::string payload(static_cast<size_t>(i % 37), static_cast<char>('a' + t));
                *log << payload.c_str();
                // Every fifth line is split into "T<t> N<i> <payload> two" and "T<t> N<i>  part
                // end", both with the same prefix.
                if (i % 5 == 0) *log << " two\r\nT" << t << " N" << i << " " << " part";
                *log << " end" << "\r\n";
            }
        });
    }
    for (auto& th : threads) th.join();
    // The logger is destroyed before reading, so all pending text is written out.
    log.reset();

    std::map<std::pair<int, int>, int> seen;  // (thread, line) -> pieces seen
    for (const auto& wline : Lines(3)) {
        const std::string line = Narrow(wline);
        SourceLine parsed;
        ASSERT_TRUE(ParseLine(line, &parsed)) << "mixed line: " << line;
        ASSERT_EQ(parsed.file, "thread.cpp") << line;
        // "T<t> N<i> <payload><tail>", tail one of " two", " part end", " end".
        const std::string& m = parsed.message;
        // sp2 is the space after "N<i>". It stays npos if there is no first space.
        size_t sp1 = m.find(' '), sp2 = sp1 == std::string::npos ? sp1 : m.find(' ', sp1 + 1);
        ASSERT_TRUE(sp2 != std::string::npos && m[0] == 'T' && m[sp1 + 1] == 'N') << line;
        const std::string tStr = m.substr(1, sp1 - 1), iStr = m.substr(sp1 + 2, sp2 - sp1 - 2);
        ASSERT_TRUE(IsDigits(tStr) && IsDigits(iStr)) << line;
        const int t = std::stoi(tStr), i = std::stoi(iStr);
        ASSERT_EQ(parsed.line, 100 + t) << line;
        const std::string rest = m.substr(sp2 + 1);
        const std::string payload(static_cast<size_t>(i % 37), static_cast<char>('a' + t));
        // The continuation piece appears only for multiples of 5.
        if (rest == " part end") {
            EXPECT_EQ(i % 5, 0) << line;
        } else {
            // Otherwise rest must equal this thread's payload plus the expected tail, so any text
            // from another thread breaks the match.
            const std::string tail = i % 5 == 0 ? " two" : " end";
            EXPECT_EQ(rest, payload + tail) << "mixed line: " << line;
        }
        ++seen[{t, i}];
    }
    // All 3200 (thread, line) pairs must appear, with two pieces for multiples of 5 and one for
    // the rest.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
    for (const auto& [key, count] : seen)
        EXPECT_EQ(count, key.second % 5 == 0 ? 2 : 1) << key.first << "/" << key.second;
}

}  // namespace
