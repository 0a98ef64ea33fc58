// CBaseWnd: showing screens, the display change and painting (see BaseWnd.h).
#include "BaseWnd.h"

#include <cstdlib>
#include <map>

namespace kavro {

using namespace plat;

namespace {

// A function-local static, so the catalogue exists on first use regardless of the order of static
// initialisation; each screen number maps to one factory.
std::map<int, ScreenFactory>& Factories()
{
    static std::map<int, ScreenFactory> factories;
    return factories;
}

}  // namespace

// operator[] assignment replaces an earlier factory of the same number.
void RegisterScreenFactory(int n, ScreenFactory factory)
{
    Factories()[n] = std::move(factory);
}

void ClearScreenFactories()
{
    Factories().clear();
}

bool ScreenTakesTypedInput(int n)
{
    switch (n) {
    case 8: case 34: case 35: case 37: case 38: case 39: case 40: case 41: case 43:
    case 54: case 55: case 58: case 69:
        return true;
    default:
        return false;
    }
}

bool ScreenUsesBackground(int n)
{
    switch (n) {
    case 8: case 25: case 31: case 44: case 45: case 58: case 62: case 63: case 68: case 70:
        return true;
    default:
        return false;
    }
}

// cbSize must be set before m_sai reaches SHHandleWMSettingChange.
CBaseWnd::CBaseWnd(HINSTANCE instance, CResources* resources)
    : m_hInstance(instance), m_pResources(resources)
{
    m_sai.cbSize = sizeof(SHACTIVATEINFO);
}

CBaseWnd::~CBaseWnd()
{
    delete m_pAuxScreen;
    delete m_pScreen;
    if (m_hMenuBar && IsWindow(m_hMenuBar))
        DestroyWindow(m_hMenuBar);
    if (m_hMenu)
        DestroyMenu(m_hMenu);
    if (m_hBackgroundBrush)
        DeleteObject(m_hBackgroundBrush);
    std::free(m_pBuffer);
}

LRESULT CBaseWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(m_hWnd, message, wParam, lParam);
}

// m_hWnd must be set before ChooseLayout, which reads this window's client rectangle. The font
// size is stored only when SHGetUIMetrics returns 0; otherwise it stays 0.
void CBaseWnd::Attach(HWND hwnd)
{
    m_hWnd = hwnd;
    DWORD needed = 0;
    DWORD px = 0;
    if (SHGetUIMetrics(SHUIM_FONTSIZE_PIXEL, &px, sizeof px, &needed) == 0)
        m_nSysFontPixels = static_cast<int>(px);
    ChooseLayout();
}

void CBaseWnd::ChooseLayout()
{
    const SIZE d = GetDisplaySize();
    // Passing the current layout lets a listed width with an unlisted height keep it.
    m_nLayout = kavro::ChooseLayout(d.cx, d.cy, m_nLayout);
    LayoutFonts fonts;
    EnsureLayoutFonts(m_nLayout, &fonts);
    m_hFont = fonts.regular;
    m_hBoldFont = fonts.bold;
    GetClientRect(m_hWnd, &m_rcWindow);
}

void CBaseWnd::SetOverlay(CScreen* overlay)
{
    delete m_pAuxScreen;
    m_pAuxScreen = overlay;
    if (m_pAuxScreen) {
        m_pAuxScreen->SetScreenRect(m_rcWindow);
        m_pAuxScreen->Layout();
    }
}

// The old screen is deleted before the factory runs, and the overlay only when the screen being
// left is 44. On failure the previous number has already moved, the current number becomes -1 and
// the window is redrawn without a screen.
bool CBaseWnd::ShowScreen(int n)
{
    // 1, 2
    m_nPrevScreen = m_nScreen;
    delete m_pScreen;
    m_pScreen = nullptr;
    if (m_nScreen == kMessageScreen) {
        delete m_pAuxScreen;
        m_pAuxScreen = nullptr;
    }
    // 3
    auto it = Factories().find(n);
    CScreen* screen = it != Factories().end() && it->second ? it->second(this) : nullptr;
    if (!screen) {
        m_nScreen = -1;
        InvalidateRect(m_hWnd, nullptr, true);
        return false;
    }
    // 4
    m_pScreen = screen;
    // Set before ReplaceMenuBar, which decides on the input-panel button from m_nScreen.
    m_nScreen = n;
    m_pScreen->SetPreviousScreen(m_nPrevScreen);
    GetClientRect(m_hWnd, &m_rcWindow);
    m_pScreen->SetScreenRect(m_rcWindow);
    m_pScreen->Create();
    m_pScreen->Layout();
    // 5, 6
    ReplaceMenuBar();
    InvalidateRect(m_hWnd, nullptr, true);
    UpdateWindow(m_hWnd);
    return true;
}

void CBaseWnd::ReplaceMenuBar()
{
    // The old bar and menu go first, so a screen without a menu keeps no stale softkeys.
    if (m_hMenuBar && IsWindow(m_hMenuBar))
        DestroyWindow(m_hMenuBar);
    m_hMenuBar = nullptr;
    if (m_hMenu)
        DestroyMenu(m_hMenu);
    m_hMenu = m_pScreen->BuildMenuBar();
    if (!m_hMenu)
        return;  // the screen works without softkeys
    SHMENUBARINFO info{};
    info.cbSize = sizeof info;
    info.hwndParent = m_hWnd;
    info.dwFlags = SHCMBF_HMENU | (ScreenTakesTypedInput(m_nScreen) ? 0 : SHCMBF_HIDESIPBUTTON);
    info.nToolBarId = reinterpret_cast<UINT_PTR>(m_hMenu);
    info.hInstRes = m_hInstance;
    if (!SHCreateMenuBar(&info))
        return;
    m_hMenuBar = info.hwndMB;
    // With no default action and a notification, the Back key reaches the window instead of being
    // handled by the shell.
    SendMessage(m_hMenuBar, SHCMBM_OVERRIDEKEY, VK_TBACK,
                MAKELPARAM(SHMBOF_NODEFAULT | SHMBOF_NOTIFY, SHMBOF_NODEFAULT | SHMBOF_NOTIFY));
}

void CBaseWnd::OnDisplayChange(bool sizeChanged, WPARAM wParam, LPARAM lParam)
{
    // The layout is chosen first, so the screens get the new rectangle and fonts. The overlay
    // takes part only while screen 44 is current.
    ChooseLayout();
    for (CScreen* s : {m_pScreen, m_nScreen == kMessageScreen ? m_pAuxScreen : nullptr}) {
        if (!s)
            continue;
        s->SetScreenRect(m_rcWindow);
        if (sizeChanged)
            s->Layout();
        else
            s->MarkForNewLayout();
    }
    if (!sizeChanged)
        SHHandleWMSettingChange(m_hWnd, wParam, lParam, &m_sai);
    InvalidateRect(m_hWnd, nullptr, true);
}

void CBaseWnd::OnPaint(HDC dc)
{
    // SaveDC/RestoreDC undo the font selections made here and in the screens' Paint.
    const INT saved = SaveDC(dc);
    if (m_hFont)
        SelectObject(dc, m_hFont);
    if (m_pResources && ScreenUsesBackground(m_nScreen)) {
        const LONG w = m_rcWindow.right - m_rcWindow.left, h = m_rcWindow.bottom - m_rcWindow.top;
        // The background is copied at the client size before the screen paints over it. The
        // overlay is painted last, on top.
        if (HBITMAP bg = m_pResources->Background(w, h, m_nLayout)) {
            HDC mem = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(mem, bg);
            BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
            SelectObject(mem, old);
            DeleteDC(mem);
        }
    }
    if (m_pScreen)
        m_pScreen->Paint(dc);
    if (m_nScreen == kMessageScreen && m_pAuxScreen)
        m_pAuxScreen->Paint(dc);
    RestoreDC(dc, saved);
}

HBRUSH CBaseWnd::OnControlColor(HDC dc, HWND control)
{
    if (GetDlgCtrlID(control) != kTextControlId)
        return nullptr;
    // Made on first request and deleted in the destructor; nullptr for other controls leaves them
    // to default handling.
    if (!m_hBackgroundBrush)
        m_hBackgroundBrush = CreateSolidBrush(kBackground);
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, kBackground);
    return m_hBackgroundBrush;
}

}  // namespace kavro
