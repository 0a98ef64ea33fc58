// The UI test driver (see UiDriver.h).
#include "UiDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "Platform/Thread.h"
#include "Platform/WindowTree.h"

namespace kavro::test {

using namespace plat;

namespace {

// Real-time limit for each idle wait. WaitIdle's failure messages quote it as "10 s", so the text
// and this value must change together.
constexpr DWORD kIdleTimeoutMs = 10000;

}  // namespace

UiDriver::UiDriver(std::function<void()> uiMain, LONG width, LONG height)
{
    // The virtual clock starts at a fixed wall time, 1700000000 seconds after the Unix epoch
    // counted in file-time ticks, so every run begins from the same virtual date whatever the real
    // date is.
    m_clock = std::make_unique<VirtualClock>(1000000, kFileTimeUnixEpoch + 1700000000ULL * kFileTimeTicksPerSecond);
    SetDisplaySize(width, height);
    PresenterOptions options;
    options.headless = true;
    options.snapshotDir = OutputDir();
    EXPECT_TRUE(StartPresenter(options));
    // Journal lines can arrive on threads other than the test's, hence the mutex; each is stored
    // as "type json". The sink captures this, so the destructor clears it before the members go
    // away.
    SetShellJournalSink([this](const std::string& type, const std::string& json) {
        std::lock_guard<std::mutex> lock(m_journalMutex);
        m_journal.push_back(type + " " + json);
    });
    // id is a local that the thread captures by reference. The spin loop below keeps it alive
    // until the thread has written it, and the thread never touches it afterwards.
    std::atomic<DWORD> id{0};
    m_ui = std::thread([&id, uiMain] {
        MSG m;
        // Because id is published only after this call, the queue already exists once the
        // constructor returns, so the WM_QUIT the destructor posts to m_uiThreadId cannot be lost.
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before uiMain runs
        id = GetCurrentThreadId();
        uiMain();
    });
    while (id == 0)
        std::this_thread::yield();
    m_uiThreadId = id;
}

UiDriver::~UiDriver()
{
    // WM_QUIT goes first so that uiMain returns and join can finish. The journal sink and the
    // presenter are stopped only after the UI thread is gone.
    PostThreadMessage(m_uiThreadId, WM_QUIT, 0, 0);
    m_ui.join();
    SetShellJournalSink(nullptr);
    StopPresenter();
    m_clock.reset();
}

bool UiDriver::WaitIdle()
{
    // Both threads are waited for twice, so that work one thread hands to the other after that
    // thread's wait still gets waited for before true is returned.
    for (int round = 0; round < 2; ++round) {
        if (!WaitForThreadIdle(m_uiThreadId, kIdleTimeoutMs)) {
            ADD_FAILURE() << "the UI thread did not become idle within 10 s";
            return false;
        }
        // A shell thread id of 0 means there is no shell thread; then only the UI thread is waited
        // for.
        if (DWORD shell = ShellThreadId(); shell && !WaitForThreadIdle(shell, kIdleTimeoutMs)) {
            ADD_FAILURE() << "the shell thread did not become idle within 10 s";
            return false;
        }
    }
    return true;
}

void UiDriver::Advance(DWORD ms)
{
    // Example: ms = 1000 with a 250 ms UI timer and no shell timer gives four steps of 250, each
    // followed by WaitIdle. When there is no timer the step is the whole remainder. The loop stops
    // early as soon as WaitIdle fails.
    while (ms > 0) {
        DWORD step = ms;
        for (DWORD thread : {m_uiThreadId, ShellThreadId()}) {
            const UINT period = thread ? ShortestTimerPeriod(thread) : 0;
            if (period > 0 && period < step)
                step = period;
        }
        m_clock->Advance(step);
        ms -= step;
        if (!WaitIdle())
            return;
    }
}

void UiDriver::Key(WPARAM vk)
{
    device::Key(vk);
    WaitIdle();
}

void UiDriver::Type(const std::u16string& text)
{
    device::TypeText(text);
    WaitIdle();
}

void UiDriver::Tap(LONG x, LONG y)
{
    device::Tap(x, y);
    WaitIdle();
}

void UiDriver::Softkey(device::Softkey key)
{
    device::PressSoftkey(key);
    WaitIdle();
}

bool UiDriver::Menu(const std::u16string& label)
{
    const bool ok = device::ChoosePopupLabel(label);
    WaitIdle();
    return ok;
}

void UiDriver::Back()
{
    device::Back();
    WaitIdle();
}

void UiDriver::Rotate()
{
    device::Rotate();
    WaitIdle();
}

bool UiDriver::TapTray()
{
    const auto icons = TrayIcons();
    // Only the first tray icon is tapped. An empty tray gives false without any input, but the
    // driver still waits for idle.
    const bool ok = !icons.empty() && device::TapTrayIcon(icons.front().hwnd, icons.front().id);
    WaitIdle();
    return ok;
}

bool UiDriver::BubbleSoftkey(int index)
{
    const bool ok = device::BubbleSoftkey(index);
    WaitIdle();
    return ok;
}

bool UiDriver::BubbleLink()
{
    const bool ok = device::BubbleLink();
    WaitIdle();
    return ok;
}

std::vector<TextRecord> UiDriver::Texts()
{
    return FrameTexts();
}

bool UiDriver::FindText(const std::u16string& text)
{
    // Each record is matched on its own, so a text that is split across two records is not found.
    for (const TextRecord& t : Texts())
        if (t.text.find(text) != std::u16string::npos)
            return true;
    return false;
}

std::vector<std::string> UiDriver::Journal()
{
    std::lock_guard<std::mutex> lock(m_journalMutex);
    return m_journal;
}

ULONGLONG UiDriver::Dispatched(UINT message)
{
    return DispatchedMessageCount(m_uiThreadId, message);
}

std::string UiDriver::OutputDir()
{
    const char* env = std::getenv("KAVRO_TEST_OUTPUT_DIR");
    // An empty KAVRO_TEST_OUTPUT_DIR counts as unset. The folder is created on every call, so
    // callers can write into the returned path at once.
    std::string dir = env && *env ? env : (std::filesystem::temp_directory_path() / "kavro-test-output").string();
    std::filesystem::create_directories(dir);
    return dir;
}

std::string UiDriver::Snapshot(const std::string& name)
{
    WaitIdle();
    const std::string path = OutputDir() + "/" + name + ".png";
    EXPECT_TRUE(SaveSnapshot(path)) << path;
    return path;
}

}  // namespace kavro::test
