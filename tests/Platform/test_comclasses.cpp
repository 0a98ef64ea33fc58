// CoCreateInstance's class table: registered classes are created by their creator,
// with the call's own checks kept, and the built-in application object unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/ComClasses.h"
#include "Platform/Poom.h"

using namespace plat;

namespace {

// The two GUIDs differ only in the last byte: one names the test class, the other the only
// interface CreateCounter accepts.
const CLSID kCounterClass{0x6B617601, 0x7465, 0x7374, {0x80, 1, 2, 3, 4, 5, 6, 7}};
const IID kCounterInterface{0x6B617601, 0x7465, 0x7374, {0x80, 1, 2, 3, 4, 5, 6, 8}};

// g_created numbers each Counter as it is made, and g_alive counts those not yet deleted, so a
// leak leaves it above zero.
std::atomic<int> g_created{0};
std::atomic<int> g_alive{0};

struct Counter {
    explicit Counter(int v) : value(v) { ++g_alive; }
    ~Counter() { --g_alive; }
    int value;
};

HRESULT CreateCounter(REFIID riid, void** ppv)
{
    // The interface is checked before allocating, so a refused interface never raises g_created.
    if (!(riid == kCounterInterface))
        return E_NOINTERFACE;
    *ppv = new Counter(++g_created);
    return S_OK;
}

// A creator that fails after writing into *ppv: the caller must still see null.
HRESULT CreateBroken(REFIID, void** ppv)
{
    *ppv = reinterpret_cast<void*>(0x1);
    return E_OUTOFMEMORY;
}

class ComClassesTest : public ::testing::Test {
protected:
    // SetUp resets the numbering for each test, and TearDown removes the test class so a
    // registration never carries into the next test.
    void SetUp() override { g_created = 0; }
    void TearDown() override { UnregisterComClass(kCounterClass); }
};

}  // namespace

TEST_F(ComClassesTest, ARegisteredClassIsMadeByItsCreatorUntilUnregistered)
{
    // The out pointer starts non-null, so finding null afterwards shows that the failing call
    // cleared it.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kCounterInterface, &p),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);

    ASSERT_TRUE(RegisterComClass(kCounterClass, CreateCounter));
    ASSERT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kCounterInterface, &p),
              S_OK);
    ASSERT_NE(p, nullptr);
    // The first creation has value 1 because SetUp reset the counter.
    EXPECT_EQ(static_cast<Counter*>(p)->value, 1);
    delete static_cast<Counter*>(p);

    // The call's own checks come before the creator, whose refusals come back as given.
    auto* outer = reinterpret_cast<IUnknown*>(&p);  // never called: refused first
    EXPECT_EQ(CoCreateInstance(kCounterClass, outer, CLSCTX_INPROC_SERVER, kCounterInterface, &p),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kCounterInterface, nullptr),
              E_POINTER);
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // Only the earlier successful call reached the allocation in CreateCounter.
    EXPECT_EQ(g_created.load(), 1);

    // Registering again replaces the creator; a failing creator leaves no pointer.
    ASSERT_TRUE(RegisterComClass(kCounterClass, CreateBroken));
    p = nullptr;
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kCounterInterface, &p),
              E_OUTOFMEMORY);
    EXPECT_EQ(p, nullptr);

    EXPECT_TRUE(UnregisterComClass(kCounterClass));
    EXPECT_FALSE(UnregisterComClass(kCounterClass));
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kCounterInterface, &p),
              REGDB_E_CLASSNOTREG);
    // The one Counter made was deleted above, so none remain.
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(ComClassesTest, TheBuiltInApplicationClassCannotBeReplaced)
{
    // Registering under the built-in application id fails, and so does registering a null creator.
    EXPECT_FALSE(RegisterComClass(CLSID_Application, CreateCounter));
    EXPECT_FALSE(RegisterComClass(kCounterClass, nullptr));
    EXPECT_FALSE(UnregisterComClass(CLSID_Application));
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp, &p),
              S_OK);
    static_cast<IPOutlookApp*>(p)->Release();
    // The application object comes from the built-in path rather than CreateCounter, so g_created
    // stays at 0.
    EXPECT_EQ(g_created.load(), 0);
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kCounterInterface, &p),
              REGDB_E_CLASSNOTREG);
}

// Creations on several threads while another class is registered and removed.
TEST_F(ComClassesTest, CreationsFromSeveralThreadsWhileTheTableChanges)
{
    const CLSID other{0x6B617601, 0x7465, 0x7374, {0x80, 9, 9, 9, 9, 9, 9, 9}};
    ASSERT_TRUE(RegisterComClass(kCounterClass, CreateCounter));
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads make 200 Counters each while the main thread registers and removes another
    // class 200 times. Deleting a null p after a failed call does nothing.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                void* p = nullptr;
                if (CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kCounterInterface,
                                     &p) != S_OK || !p)
                    ++failures;
                delete static_cast<Counter*>(p);
            }
        });
    }
    for (int i = 0; i < kEach; ++i) {
        RegisterComClass(other, CreateBroken);
        UnregisterComClass(other);
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Exactly 800 creations and no survivors show that no call was lost or doubled while the table
    // changed.
    EXPECT_EQ(g_created.load(), kThreads * kEach);
    EXPECT_EQ(g_alive.load(), 0);
}
