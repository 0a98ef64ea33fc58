// The logger: what a line below the global level costs the caller (the goal is
// at most 5 ns on this machine kind), beside the same line written to a file.
// The line is the engine's usual shape: a start, text, two numbers, a line end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "DbgLogger/DbgLogger.h"
#include "bench/GoalReport.h"
#include "Platform/CodePage.h"

namespace {

std::string ScratchLog()
{
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(base) + "/kavro-bench-log-" + std::to_string(::getpid()) + ".txt";
}

void LogOneLine(DbgLogger& log, int level, unsigned value)
{
    log.Start(level, __FILE__, __LINE__) << "message parsed, size " << value << " checksum " << (value ^ 0x5A5Au)
                                         << "\r\n";
}

void BM_LoggerSuppressedLine(benchmark::State& state)
{
    DbgLogger log(0);
    LogOneLine(log, 0, 1);  // the thread's record exists, as in a running engine
    unsigned i = 0;
    for (auto _ : state) {
        LogOneLine(log, 3, ++i);
        benchmark::ClobberMemory();
    }
    state.counters["goal_ns"] = 5;
}
BENCHMARK(BM_LoggerSuppressedLine)->UseRealTime();

void BM_LoggerWrittenLine(benchmark::State& state)
{
    const std::string path = ScratchLog();
    {
        DbgLogger log(3);
        const std::u16string wide = plat::Utf8ToWide(path);
        log.SetFiles(wide.c_str(), nullptr, nullptr);
        unsigned i = 0;
        for (auto _ : state) {
            LogOneLine(log, 3, ++i);
            benchmark::ClobberMemory();
        }
    }
    ::unlink(path.c_str());
    ::unlink((path + ".old").c_str());
}
BENCHMARK(BM_LoggerWrittenLine)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    using kavro::bench::Goal;
    return kavro::bench::RunWithGoals(argc, argv,
                                      {{"a suppressed line beside a written one", "BM_LoggerSuppressedLine/real_time",
                                        "BM_LoggerWrittenLine/real_time", Goal::kAtMostNs, 5.0}});
}
