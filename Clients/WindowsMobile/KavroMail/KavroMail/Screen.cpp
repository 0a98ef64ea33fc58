// CScreen (see Screen.h).
#include "Screen.h"

#include <mutex>

#include "BaseWnd.h"

namespace kavro {

using namespace plat;

namespace {

// Guards g_strings so the loader can be swapped while strings are being loaded.
std::mutex g_stringMutex;
std::function<std::u16string(UINT)> g_strings;

}  // namespace

void SetStringLoader(std::function<std::u16string(UINT id)> loader)
{
    std::lock_guard<std::mutex> lock(g_stringMutex);
    g_strings = std::move(loader);
}

std::u16string LoadClientString(UINT id)
{
    // The loader runs with the mutex held, so it must not call LoadClientString or
    // SetStringLoader, because std::mutex is not recursive. Without a loader the result is empty.
    std::lock_guard<std::mutex> lock(g_stringMutex);
    return g_strings ? g_strings(id) : std::u16string();
}

CScreen::CScreen(CBaseWnd* owner) : m_owner(owner)
{
    // Without an owner, the list later gets a null window, so Changed does not paint, and no
    // resources.
    if (owner) {
        m_hInstance = owner->Instance();
        m_hWnd = owner->Window();
    }
}

CScreen::~CScreen() = default;

void CScreen::SetScreenRect(const RECT& rect)
{
    m_rect = rect;
    // Layout is deferred until the next Paint.
    m_needsLayout = true;
}

void CScreen::MarkForNewLayout()
{
    m_needsLayout = true;
    if (m_list)
        m_list->MarkForNewLayout();
}

// Created once with this screen as observer; later calls return the same list.
CListView* CScreen::MakeList()
{
    if (!m_list)
        m_list = std::make_unique<CListView>(m_hWnd, m_owner ? m_owner->Resources() : nullptr, this);
    return m_list.get();
}

void CScreen::Layout()
{
    const int layout = m_owner ? m_owner->Layout() : kStartLayout;
    if (m_list) {
        RECT r = m_rect;
        // The list sits below the title bar, with its top clamped to the bottom. Example: top 0,
        // bottom 20 and a 30-px title bar give an empty rectangle, and the list then draws
        // nothing.
        r.top = std::min(r.bottom, r.top + g_Layouts[layout].titleBarHeight);
        m_list->SetRect(r, layout);
    }
    m_needsLayout = false;
}

void CScreen::PaintTitle(HDC dc)
{
    const int layout = m_owner ? m_owner->Layout() : kStartLayout;
    const LAYOUT& l = g_Layouts[layout];
    RECT band{m_rect.left, m_rect.top, m_rect.right, m_rect.top + l.titleBarHeight};
    HBRUSH brush = CreateSolidBrush(l.titleBand);
    FillRect(dc, &band, brush);
    DeleteObject(brush);
    LONG textLeft = m_rect.left + l.titleImageLeft;
    if (m_owner && m_owner->Resources()) {
        // Image 4 is decoded on every title paint and released right after; it is not cached.
        if (IImage* image = m_owner->Resources()->LoadImage(4, layout)) {
            RECT ir{textLeft, m_rect.top + l.titleImageTop, textLeft + l.iconWidth,
                    m_rect.top + l.titleImageTop + l.iconHeight};
            image->Draw(dc, &ir, nullptr);
            image->Release();
            textLeft += l.iconWidth + l.titleTextGap;
        }
    }
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    // A second title line, after a line feed, is in the small bold font.
    const size_t lf = m_title.find(u'\n');
    // Without a line feed, substr(0, npos) takes the whole title.
    const std::u16string first = m_title.substr(0, lf);
    RECT tr{textLeft, band.top, band.right - l.titleTextGap, band.bottom};
    HGDIOBJ old = SelectObject(dc, l.boldLarge ? l.boldLarge : GetStockObject(SYSTEM_FONT));
    if (lf == std::u16string::npos) {
        DrawText(dc, first.c_str(), -1, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    } else {
        const std::u16string second = m_title.substr(lf + 1);
        RECT top = tr;
        // The first line takes the upper three fifths, aligned to its bottom. Example: a 50-px
        // band gives 30 px for the first line and 20 px for the second.
        top.bottom = tr.top + (tr.bottom - tr.top) * 3 / 5;
        DrawText(dc, first.c_str(), -1, &top, DT_LEFT | DT_BOTTOM | DT_SINGLELINE | DT_END_ELLIPSIS);
        SelectObject(dc, l.boldSmall ? l.boldSmall : GetStockObject(SYSTEM_FONT));
        RECT bottom = tr;
        bottom.top = top.bottom;
        DrawText(dc, second.c_str(), -1, &bottom, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_END_ELLIPSIS);
    }
    SelectObject(dc, old);
}

void CScreen::Paint(HDC dc)
{
    // Layout is run lazily, so a rectangle or layout change takes effect at the first paint after
    // it.
    if (m_needsLayout)
        Layout();
    PaintTitle(dc);
    if (m_list)
        m_list->Paint(dc);
}

// Without a list there is no row to give, so the result is kNoRow.
int CScreen::Key(WPARAM key)
{
    return m_list ? m_list->Key(key) : kNoRow;
}

int CScreen::Tap(POINT point)
{
    return m_list ? m_list->Tap(point.x, point.y) : kNoRow;
}

int CScreen::SelectedId()
{
    return m_list ? m_list->SelectedId() : kNoRow;
}

bool CScreen::AppendMenuItem(HMENU menu, UINT command, UINT stringId, UINT flags)
{
    // The text comes from the string loader and is empty when none is set.
    const std::u16string text = LoadClientString(stringId);
    return AppendMenu(menu, MF_STRING | flags, command, text.c_str());
}

bool CScreen::AppendPopup(HMENU menu, HMENU popup, UINT stringId)
{
    const std::u16string text = LoadClientString(stringId);
    return AppendMenu(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), text.c_str());
}

// Does nothing; the list's selection reports end here.
void CScreen::OnListSelection(CListView*, int) {}

}  // namespace kavro
