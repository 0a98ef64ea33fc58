// Tick and wall clocks, and the virtual clock that replaces both.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Time.h"

namespace {

using namespace plat;

constexpr ULONGLONG kWall2024 = 133801631999990000ULL;  // 2024-12-31 23:59:59.999 UTC

TEST(Clock, RealWallClockIsNow)
{
    // The real-clock tests need no VirtualClock to be alive, because an installed one would make
    // every reading below a fixed value.
    ASSERT_FALSE(IsClockVirtual());
    // Reading std::time before and after brackets the wall reading, so the whole seconds taken
    // from WallFileTime must fall between the two.
    const auto before = static_cast<long long>(std::time(nullptr));
    const auto wallSeconds =
        static_cast<long long>((WallFileTime() - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond);
    const auto after = static_cast<long long>(std::time(nullptr));
    EXPECT_GE(wallSeconds, before);
    EXPECT_LE(wallSeconds, after);
}

TEST(Clock, RealTickIsMonotonicMilliseconds)
{
    ASSERT_FALSE(IsClockVirtual());
    timespec ts{};
    // The expected value is the monotonic clock in milliseconds cut to 32 bits, which is the same
    // shape TickCount returns.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto expected =
        static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    const DWORD tick = TickCount();
    // Same source, read a moment later: the unsigned difference is small and not negative.
    EXPECT_LT(static_cast<DWORD>(tick - expected), 1000u);
    // MultimediaTime is read after tick, so its unsigned difference from tick is small as well.
    EXPECT_LT(static_cast<DWORD>(MultimediaTime() - tick), 1000u);
}

TEST(Clock, VirtualClockReplacesBothClocks)
{
    {
        // Constructing the clock installs it, with the tick starting at 1000 and the wall time at
        // kWall2024, where each millisecond adds 10000 file-time units.
        VirtualClock clock(1000, kWall2024);
        EXPECT_TRUE(IsClockVirtual());
        EXPECT_EQ(TickCount(), 1000u);
        EXPECT_EQ(MultimediaTime(), 1000u);
        EXPECT_EQ(WallFileTime(), kWall2024);

        // Advance moves both clocks together: the tick by 1500 and the wall time by 1500 * 10000.
        clock.Advance(1500);
        EXPECT_EQ(TickCount(), 2500u);
        EXPECT_EQ(WallFileTime(), kWall2024 + 1500 * 10000ULL);

        SleepMs(60000);  // returns at once, a minute later
        EXPECT_EQ(TickCount(), 62500u);
        EXPECT_EQ(WallFileTime(), kWall2024 + 61500 * 10000ULL);

        // SetTick and SetWall each change only their own clock, so the other one keeps its value.
        clock.SetTick(7);
        EXPECT_EQ(TickCount(), 7u);
        EXPECT_EQ(WallFileTime(), kWall2024 + 61500 * 10000ULL);
        clock.SetWall(kFileTimeUnixEpoch);
        EXPECT_EQ(WallFileTime(), kFileTimeUnixEpoch);
        EXPECT_EQ(TickCount(), 7u);
    }
    // Destroying the clock at the end of the scope uninstalls it.
    EXPECT_FALSE(IsClockVirtual());
    EXPECT_GT(WallFileTime(), kWall2024);  // the real clock is back
}

TEST(Clock, TickWrapsAt32BitsWithUnsignedDifferences)
{
    // The tick starts 0x100 below 2^32, so advancing by 0x200 wraps it around to 0x100.
    VirtualClock clock(0xFFFFFF00u, kWall2024);
    const DWORD start = TickCount();
    SleepMs(0x200);
    const DWORD end = TickCount();
    EXPECT_EQ(end, 0x100u);
    EXPECT_LT(end, start);
    EXPECT_EQ(static_cast<DWORD>(end - start), 0x200u);
    // The wall clock does not wrap with the tick.
    EXPECT_EQ(WallFileTime(), kWall2024 + 0x200 * 10000ULL);
}

TEST(Clock, AdvanceFromManyThreadsLosesNothing)
{
    // Four threads each sleep 1000 times for 3 ms, which makes 4 * 1000 * 3 = 12000 ms, so any
    // lost update would leave a smaller total.
    VirtualClock clock(0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                SleepMs(3);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(TickCount(), 12000u);
    EXPECT_EQ(WallFileTime(), 12000u * 10000ULL);
}

TEST(Clock, CurrentTimeFollowsTheVirtualWallClock)
{
    // GetSystemTime splits the virtual wall time into calendar fields.
    VirtualClock clock(0, kWall2024);
    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 12);
    EXPECT_EQ(st.wDay, 31);
    EXPECT_EQ(st.wDayOfWeek, 2);
    EXPECT_EQ(st.wHour, 23);
    EXPECT_EQ(st.wMinute, 59);
    EXPECT_EQ(st.wSecond, 59);
    EXPECT_EQ(st.wMilliseconds, 999);
    // Adding one millisecond to .999 carries through every field, and the weekday moves from 2 to
    // 3.
    clock.Advance(1);
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2025);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wDayOfWeek, 3);
    EXPECT_EQ(st.wHour, 0);
    EXPECT_EQ(st.wMilliseconds, 0);
}

TEST(ClockDeathTest, SecondVirtualClockIsRefused)
{
    // The threadsafe style runs the death statement in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Installing a second clock while the first one is still alive must abort with a message that
    // contains "already installed".
    EXPECT_DEATH(
        {
            VirtualClock first(0, 0);
            VirtualClock second(0, 0);
        },
        "already installed");
}

}  // namespace
