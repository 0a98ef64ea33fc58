// CBaseWnd: the main window object. Here: its fields, the rule for showing a screen
// through a catalogue of screen factories by number, the message screen's overlay,
// the display change and the main window's painting. The start-up code fills in
// the rest (the window class, the fixed message routing, timers).
//
// Showing screen N, on the main thread: (1) the current number becomes the previous
// one; (2) the current screen object goes, and with screen 44 the overlay too;
// (3) the new object is made by N's factory, and when there is none or it fails there
// is no current screen and nothing below happens; (4) N becomes current, the screen
// gets the window's rectangle and creates its rows; (5) the menu bar is replaced by
// one built from the screen's menu (the input-panel button hidden except on the
// screens that take typed input), which reports Back as a hot key; without a menu
// the screen works without softkeys; (6) the window is redrawn.
//
// Threads: the main thread. Ownership: the object owns the current screen, the
// overlay and the menu bar; the resources holder outlives it.
#pragma once

#include <functional>
#include <memory>

#include "Resources.h"
#include "Screen.h"

namespace kavro {

constexpr int kInitialPreviousScreen = 24;
constexpr int kMessageScreen = 44;
constexpr int kTextControlId = 1123;

using ScreenFactory = std::function<CScreen*(CBaseWnd* owner)>;
// Registers (or replaces) the factory of screen n; later issues register theirs.
void RegisterScreenFactory(int n, ScreenFactory factory);
void ClearScreenFactories();

// Screens whose menu bar keeps the input-panel button.
bool ScreenTakesTypedInput(int n);
// Screens that draw no list of their own: the shared background is copied first.
bool ScreenUsesBackground(int n);

class CBaseWnd {
public:
    CBaseWnd(plat::HINSTANCE instance, CResources* resources);
    virtual ~CBaseWnd();
    CBaseWnd(const CBaseWnd&) = delete;
    CBaseWnd& operator=(const CBaseWnd&) = delete;

    // Slots in order: the message handler, the after-splash step, Next, Back, empty.
    virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void AfterSplash() {}
    virtual void OnNext() {}
    virtual void OnBack() {}
    virtual void Slot5() {}

    // Takes the main window (made by the start-up code) and chooses the first layout.
    void Attach(plat::HWND hwnd);
    bool ShowScreen(int n);
    // The overlay of the message screen; owned from here on. Only while 44 is shown.
    void SetOverlay(CScreen* overlay);

    // A size change (re-lay out) or a settings change (mark for a new layout and let
    // the shell adjust to the input panel).
    void OnDisplayChange(bool sizeChanged, WPARAM wParam, LPARAM lParam);
    void OnPaint(plat::HDC dc);
    // The colour answer of the text screen's edit control; nullptr for other controls.
    plat::HBRUSH OnControlColor(plat::HDC dc, plat::HWND control);

    int Layout() const { return m_nLayout; }
    int CurrentScreenNumber() const { return m_nScreen; }
    CScreen* CurrentScreen() { return m_pScreen; }
    CScreen* Overlay() { return m_pAuxScreen; }
    plat::HWND Window() const { return m_hWnd; }
    plat::HINSTANCE Instance() const { return m_hInstance; }
    plat::HWND MenuBar() const { return m_hMenuBar; }
    CResources* Resources() { return m_pResources; }
    plat::HFONT RegularFont() const { return m_hFont; }
    plat::HFONT BoldFont() const { return m_hBoldFont; }

    // Fields of the main window object.
    plat::HINSTANCE m_hInstance = nullptr;
    plat::HWND m_hWnd = nullptr;
    plat::HFONT m_hFont = nullptr;
    plat::HFONT m_hBoldFont = nullptr;
    void* m_pBuffer = nullptr;  // released at destruction (free)
    plat::HWND m_hEdit = nullptr;
    int m_nSysFontPixels = 0;
    plat::SHACTIVATEINFO m_sai{};
    plat::RECT m_rcWindow{0, 0, 0, 0};
    int m_nPrevScreen = kInitialPreviousScreen;
    CScreen* m_pScreen = nullptr;
    CScreen* m_pAuxScreen = nullptr;
    void* m_pMapiSession = nullptr;
    int m_bNoAccessPoint = 1;

private:
    void ChooseLayout();
    void ReplaceMenuBar();

    CResources* m_pResources;
    int m_nScreen = -1;
    int m_nLayout = kStartLayout;
    plat::HWND m_hMenuBar = nullptr;
    plat::HMENU m_hMenu = nullptr;
    plat::HBRUSH m_hBackgroundBrush = nullptr;
};

}  // namespace kavro
