// The test driver of the client's UI: runs a function (a test window's loop, later
// the client's entry) on its own UI thread with the headless presenter, and gives
// the tests input, the idle barrier, a virtual clock moved tick by tick, and
// observers of everything the device shows.
//
// Threads: construct, drive and destroy from the test's thread. The UI function
// runs on the driver's UI thread and must return when its thread gets WM_QUIT
// (the destructor posts it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/DeviceInput.h"
#include "Platform/Gui/Presenter.h"
#include "Platform/Shell.h"

namespace kavro::test {

class UiDriver {
public:
    // Starts the presenter and the UI thread; the display gets width × height.
    // uiMain receives nothing and runs until WM_QUIT.
    UiDriver(std::function<void()> uiMain, LONG width = 240, LONG height = 320);
    ~UiDriver();
    UiDriver(const UiDriver&) = delete;
    UiDriver& operator=(const UiDriver&) = delete;

    DWORD UiThreadId() const { return m_uiThreadId; }
    plat::VirtualClock& Clock() { return *m_clock; }

    // Waits until the UI thread (and the shell's) is idle; fails the test after 10 s
    // of real time and returns false then. Never hangs.
    bool WaitIdle();
    // Moves the virtual clock by ms in steps no longer than the shortest running
    // timer's period, waiting for idle after each, so every tick is delivered.
    void Advance(DWORD ms);

    // Input (each waits for idle afterwards).
    void Key(WPARAM vk);
    void Type(const std::u16string& text);
    void Tap(LONG x, LONG y);
    void Softkey(plat::device::Softkey key);
    bool Menu(const std::u16string& label);
    void Back();
    void Rotate();
    bool TapTray();
    bool BubbleSoftkey(int index);
    bool BubbleLink();

    // Observers.
    std::vector<plat::TextRecord> Texts();
    bool FindText(const std::u16string& text);
    plat::MenuBarView MenuBar() { return plat::CurrentMenuBar(); }
    plat::PopupView Popup() { return plat::CurrentPopup(); }
    plat::SipView InputPanel() { return plat::CurrentSip(); }
    plat::HWND Focus() { return plat::GetFocus(); }
    std::vector<plat::TrayIconView> Tray() { return plat::TrayIcons(); }
    std::vector<plat::BubbleView> Bubbles() { return plat::Bubbles(); }
    std::vector<plat::LightView> Lights() { return plat::Lights(); }
    std::vector<plat::SoundRequest> Sounds() { return plat::SoundRequests(); }
    bool WaitCursor() { return plat::WaitCursorShown(); }
    std::vector<std::string> Journal();
    ULONGLONG Dispatched(UINT message = 0);

    // Writes NAME.png and NAME.json under the test output folder; returns the path.
    std::string Snapshot(const std::string& name);
    static std::string OutputDir();

private:
    std::unique_ptr<plat::VirtualClock> m_clock;
    std::thread m_ui;
    DWORD m_uiThreadId = 0;
    std::mutex m_journalMutex;
    std::vector<std::string> m_journal;
};

}  // namespace kavro::test
