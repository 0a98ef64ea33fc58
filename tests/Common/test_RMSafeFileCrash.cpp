// A process saving a safe file is killed at random moments; every time, the file
// must still load and hold exactly one whole version that was written, never an
// older one than the last save that reported success.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Common/RMSafeFile.h"
#include "test_RMFileSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kKills = 220;
constexpr unsigned kSeed = 0x5AFEF11Eu;
constexpr uint64_t kVersionsPerChild = 1000000;

// The content of version `v`: its number, then a length and bytes that follow from it,
// so a loaded file either is exactly some version or is recognisably garbage.
Bytes Version(uint64_t v)
{
    uint64_t x = v * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    const size_t size = 8 + 2000 + next() % 60000;
    Bytes out(size);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
    for (size_t i = 8; i < size; ++i) out[i] = static_cast<unsigned char>(next());
    return out;
}

// The version a loaded content is, or nothing when it matches none.
std::optional<uint64_t> Identify(const Bytes& data)
{
    if (data.size() < 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
    if (Version(v) != data) return std::nullopt;
    return v;
}

// Child: save versions first, first + 1, ... until killed, reporting each version
// whose Flush returned true.
[[noreturn]] void SaveForever(const CRMString& base, uint64_t first, int reportFd)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    CRMSafeFile file;
    for (uint64_t v = first; v < first + kVersionsPerChild; ++v) {
        Bytes data = Version(v);
        if (!file.Open(base, RM_FILE_PROXY_SAVE)) _exit(2);
        if (file.Write(data.data(), static_cast<unsigned>(data.size())) != data.size()) _exit(3);
        if (!file.Flush()) _exit(4);
        file.Close();
        if (::write(reportFd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(5);
    }
    _exit(0);
}

std::optional<Bytes> Load(const CRMString& base)
{
    CRMSafeFile file;
    if (!file.Open(base, RM_FILE_PROXY_LOAD)) return std::nullopt;
    Bytes out(file.GetSize());
    if (file.Read(out.data(), static_cast<unsigned>(out.size())) != out.size()) return std::nullopt;
    return out;
}

TEST(SafeFileCrash, KilledSavesAlwaysLeaveTheLastOrTheInterruptedVersion)
{
    rmfiletest::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const CRMString base = dir.Name("crash.bin");
    std::mt19937 rng(kSeed);

    std::optional<uint64_t> current;  // the version the file held after the last kill
    int tornCopies = 0;
    for (int round = 0; round < kKills; ++round) {
        const uint64_t first = 1 + static_cast<uint64_t>(round) * kVersionsPerChild;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            SaveForever(base, first, fds[1]);
        }
        ::close(fds[1]);
        // Half of the kills hit the first save of a child; the other half come after
        // it has reported a save, so that the last success must survive the kill.
        std::optional<uint64_t> reported;
        uint64_t v;
        if (round % 2 == 1) {
            ASSERT_EQ(::read(fds[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
            reported = v;
        }
        const unsigned delayUs = rng() % 4 == 0 ? rng() % 300 : rng() % 15000;
        ::usleep(delayUs);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child stopped by itself, status " << status;

        while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) reported = v;
        ::close(fds[0]);

        // The last durable version, and the one that may have been cut short.
        const std::optional<uint64_t> durable = reported ? reported : current;
        const uint64_t interrupted = reported ? *reported + 1 : first;

        std::optional<Bytes> loaded = Load(base);
        if (!durable) {
            // Nothing was ever saved to completion; a file may or may not exist.
            if (!loaded) continue;
        }
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": no valid copy";
        std::optional<uint64_t> got = Identify(*loaded);
        ASSERT_TRUE(got.has_value()) << "round " << round << ": garbage of "
                                     << loaded->size() << " bytes";
        ASSERT_TRUE(got == durable || *got == interrupted)
            << "round " << round << ": loaded version " << *got << ", last durable "
            << (durable ? std::to_string(*durable) : "none") << ", interrupted " << interrupted;
        current = got;
        // A copy that exists but does not load was cut short by the kill.
        for (int i = 0; i < 2; ++i) {
            CRMFileProxy copy;
            CRMString name = base + WCHAR(u'0' + i);
            if (rmfiletest::Exists(dir.Native("crash.bin" + std::to_string(i))) &&
                !copy.Open(name, RM_FILE_PROXY_LOAD))
                ++tornCopies;
        }
    }
    // How many kills landed inside a write (shown in the test report only: the
    // count depends on timing and proves nothing by itself).
    RecordProperty("TornCopies", tornCopies);
    std::printf("kills inside a write: %d of %d\n", tornCopies, kKills);
}

}  // namespace
