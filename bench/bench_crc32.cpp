// Throughput of CCrc32::Update next to zlib's crc32 over the same 1 MiB buffer.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>
#include <zlib.h>

#include "Common/Crc32.h"

namespace {

// Built once on first use from a fixed seed, so all three benchmarks hash the same 1 MiB of bytes.
const std::vector<unsigned char>& Buffer()
{
    static const std::vector<unsigned char> buffer = [] {
        std::vector<unsigned char> b(1u << 20);
        std::mt19937 rng(42u);
        for (auto& c : b)
            c = static_cast<unsigned char>(rng());
        return b;
    }();
    return buffer;
}

void BM_CCrc32Update(benchmark::State& state)
{
    const auto& buffer = Buffer();
    // Starts from the all-ones preset and carries the running value across iterations, so each
    // pass continues one checksum; it is never finalized, as only speed is measured.
    DWORD crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        crc = CCrc32::Update(crc, buffer.data(), buffer.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_CCrc32Update)->UseRealTime();

void BM_ZlibCrc32(benchmark::State& state)
{
    const auto& buffer = Buffer();
    // zlib's crc32 takes 0 as its start and applies the preset and final inversion itself.
    uLong crc = 0;
    for (auto _ : state) {
        crc = ::crc32(crc, buffer.data(), static_cast<uInt>(buffer.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_ZlibCrc32)->UseRealTime();

// The byte step, for scale.
void BM_CCrc32ByteLoop(benchmark::State& state)
{
    const auto& buffer = Buffer();
    DWORD crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        // One call per byte over the same buffer, to set beside the bulk Update rate.
        for (unsigned char b : buffer)
            CCrc32::CalcCrc32(b, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_CCrc32ByteLoop)->UseRealTime();

}  // namespace
