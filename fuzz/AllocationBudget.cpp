/*
 * Replaces the global operator new and delete so every allocation through them goes to malloc and
 * is counted by its usable size in a running total, with its highest value kept in relaxed
 * atomics. Reset takes the current total as a base, Peak reports the high mark above that base,
 * and Check aborts when it passes a linear budget. Reset must run just before the code being
 * measured.
 */
#include "fuzz/AllocationBudget.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_base{0};

void* Take(size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    // Counts malloc_usable_size rather than the requested size, so Give subtracts exactly what
    // Take added for the same pointer.
    const size_t held = g_held.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    size_t peak = g_peak.load(std::memory_order_relaxed);
    // Raises the peak only while this total is larger; a failed exchange reloads peak, so a higher
    // value stored by another thread is kept.
    while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
    return p;
}

void Give(void* p)
{
    if (!p) return;
    g_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace fuzzbudget {

void Reset()
{
    const size_t held = g_held.load();
    g_base = held;
    g_peak = held;
}

size_t Peak()
{
    const size_t peak = g_peak.load(), base = g_base.load();
    return peak > base ? peak - base : 0;
}

void Check(size_t inputSize, size_t factor, size_t constant, const char* what)
{
    const size_t peak = Peak();
    // With factor 16, input 1000 and constant 65536, up to 81536 bytes pass.
    if (peak > factor * inputSize + constant) {
        std::fprintf(stderr, "%s held %zu bytes at once for an input of %zu bytes (budget %zu x input + %zu)\n",
                     what, peak, inputSize, factor, constant);
        std::abort();
    }
}

}  // namespace fuzzbudget

void* operator new(size_t size)
{
    if (void* p = Take(size)) return p;
    throw std::bad_alloc();
}

void* operator new[](size_t size)
{
    if (void* p = Take(size)) return p;
    throw std::bad_alloc();
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return Take(size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return Take(size);
}

void operator delete(void* p) noexcept
{
    Give(p);
}

void operator delete[](void* p) noexcept
{
    Give(p);
}

void operator delete(void* p, size_t) noexcept
{
    Give(p);
}

void operator delete[](void* p, size_t) noexcept
{
    Give(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Give(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Give(p);
}
