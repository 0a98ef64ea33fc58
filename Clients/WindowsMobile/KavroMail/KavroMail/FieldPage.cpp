// CFieldPage (see FieldPage.h).
#include "FieldPage.h"

#include <algorithm>

#include "BaseWnd.h"
#include "Platform/DeviceInput.h"
#include "Platform/Gui/Edit.h"

namespace kavro {

using namespace plat;

CFieldPage::CFieldPage(CBaseWnd* owner) : CScreen(owner)
{
    RegisterControlClasses();
    if (owner)
        m_layout = owner->Layout();
}

CFieldPage::~CFieldPage()
{
    for (PAGEFIELD& f : m_fields) {
        if (f.edit)
            DestroyWindow(f.edit);
    }
}

int CFieldPage::AddField(const std::u16string& label, const std::u16string& preset, int check)
{
    // Created without WS_VISIBLE and at zero size, so it stays hidden until Layout places it. Its
    // id is 1200 plus the index, so the third field gets 1202. On failure nothing is added. The
    // first field added becomes the focused one.
    DWORD style = WS_CHILD | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
    if (check == kCheckPassword)
        style |= ES_PASSWORD;
    if (check == kCheckReadOnly)
        style |= ES_READONLY;
    const int index = FieldCount();
    HWND edit = CreateWindow(u"EDIT", preset.c_str(), style, 0, 0, 0, 0, m_hWnd,
                             reinterpret_cast<HMENU>(static_cast<intptr_t>(kFirstFieldControlId + index)),
                             m_hInstance, nullptr);
    if (!edit)
        return -1;
    if (m_owner && m_owner->RegularFont())
        SendMessage(edit, WM_SETFONT, reinterpret_cast<WPARAM>(m_owner->RegularFont()), 0);
    m_fields.push_back(PAGEFIELD{label, preset, check, edit});
    if (m_focus < 0)
        m_focus = 0;
    m_needsLayout = true;
    return index;
}

std::u16string CFieldPage::FieldText(int index) const
{
    if (index < 0 || index >= FieldCount())
        return {};
    // Reads the control's current text, not the preset. An out-of-range index gives an empty
    // string.
    return WindowText(m_fields[static_cast<size_t>(index)].edit);
}

void CFieldPage::SyncFocus()
{
    // m_focus changes only when one of the page's controls holds the focus; otherwise the
    // remembered index stays.
    const HWND focus = GetFocus();
    for (int i = 0; i < FieldCount(); ++i) {
        if (m_fields[static_cast<size_t>(i)].edit == focus)
            m_focus = i;
    }
}

int CFieldPage::FocusedField()
{
    SyncFocus();
    return m_focus;
}

LONG CFieldPage::FieldHeight() const
{
    const LAYOUT& l = g_Layouts[m_layout];
    // For layout 2: 18 + 22 + 6 = 46 px. The minimum of 1 keeps the divisions in Layout and Tap
    // from dividing by zero.
    return std::max<LONG>(1, l.pageLabelHeight + l.pageEditHeight + l.pageFieldGap);
}

RECT CFieldPage::FieldsArea() const
{
    RECT r = m_rect;
    // min and max keep top from passing bottom when the rectangle is too short for the title and
    // bands.
    r.top = std::min(r.bottom, r.top + g_Layouts[m_layout].titleBarHeight);
    if (!m_allFit) {
        r.top = std::min(r.bottom, r.top + kScrollBand);
        r.bottom = std::max(r.top, r.bottom - kScrollBand);
    }
    return r;
}

void CFieldPage::Layout()
{
    if (m_owner)
        m_layout = m_owner->Layout();
    SyncFocus();
    const LAYOUT& l = g_Layouts[m_layout];
    const LONG fieldHeight = FieldHeight();
    const LONG available = std::max<LONG>(0, m_rect.bottom - m_rect.top - l.titleBarHeight);
    // Worked for layout 2 at 240 x 320: 262 px remain under the title. Five fields (230 px) fit,
    // six (276 px) do not, so the bands come in. The area then runs from 68 to 310, and 242 / 46
    // gives 5 shown fields.
    m_allFit = static_cast<LONG>(FieldCount()) * fieldHeight <= available;
    const RECT area = FieldsArea();
    m_visible = m_allFit ? FieldCount()
                         : std::max<int>(1, static_cast<int>((area.bottom - area.top) / fieldHeight));
    // The focused field stays in view; the view never runs past the last field.
    if (m_focus >= 0 && m_focus < m_first)
        m_first = m_focus;
    if (m_focus >= m_first + m_visible)
        m_first = m_focus - m_visible + 1;
    // With 6 fields and 5 shown, m_first stays within 0-1, so the view stays full.
    m_first = std::clamp(m_first, 0, std::max(0, FieldCount() - m_visible));

    const LONG margin = l.titleImageLeft;
    for (int i = 0; i < FieldCount(); ++i) {
        HWND edit = m_fields[static_cast<size_t>(i)].edit;
        const bool shown = (GetWindowStyle(edit) & WS_VISIBLE) != 0;
        if (i < m_first || i >= m_first + m_visible) {
            if (shown)
                ShowWindow(edit, SW_HIDE);
            continue;
        }
        // Only real changes: a layout inside a paint must not ask for another paint.
        const RECT want{m_rect.left + margin, area.top + (i - m_first) * fieldHeight + l.pageLabelHeight,
                        m_rect.right - margin, 0};
        // The edit sits below its label line: in layout 2 the second shown field's edit starts at
        // 68 + 46 + 18 = 132.
        const LONG width = std::max<LONG>(1, want.right - want.left);
        RECT now{0, 0, 0, 0};
        // GetWindowRect gives screen coordinates, so the origin is converted to client coordinates
        // before the comparison.
        GetWindowRect(edit, &now);
        POINT origin{now.left, now.top};
        ScreenToClient(m_hWnd, &origin);
        if (origin.x != want.left || origin.y != want.top || now.right - now.left != width ||
            now.bottom - now.top != l.pageEditHeight)
            MoveWindow(edit, want.left, want.top, width, l.pageEditHeight, true);
        if (!shown)
            ShowWindow(edit, SW_SHOW);
    }
    // The page's focused field takes the focus unless another of its fields has it.
    if (m_focus >= 0) {
        // The focus moves only when it is nowhere, on the main window, or on a hidden control,
        // such as a field just scrolled out.
        const HWND focus = GetFocus();
        if (!focus || focus == m_hWnd || !IsWindowVisible(focus))
            SetFocus(m_fields[static_cast<size_t>(m_focus)].edit);
    }
    m_needsLayout = false;
}

void CFieldPage::MarkForNewLayout()
{
    // A new layout may bring new fonts, so every edit gets the current regular font with a redraw.
    CScreen::MarkForNewLayout();
    if (m_owner && m_owner->RegularFont()) {
        for (PAGEFIELD& f : m_fields)
            SendMessage(f.edit, WM_SETFONT, reinterpret_cast<WPARAM>(m_owner->RegularFont()), 1);
    }
}

void CFieldPage::FocusField(int index)
{
    if (index < 0 || index >= FieldCount())
        return;
    m_focus = index;
    // Layout begins with SyncFocus, which would otherwise read the old control back into m_focus.
    SetFocus(m_fields[static_cast<size_t>(index)].edit);  // before the layout, which follows the focus
    Layout();
    InvalidateRect(m_hWnd, nullptr, true);
}

void CFieldPage::Move(int delta)
{
    SyncFocus();
    if (m_focus < 0)
        return;
    // Up on field 0 focuses field 0 again, which still re-lays out and redraws.
    FocusField(std::clamp(m_focus + delta, 0, FieldCount() - 1));
}

int CFieldPage::Key(WPARAM key)
{
    if (m_needsLayout)
        Layout();
    if (key == device::VK_DOWN)
        Move(1);
    else if (key == device::VK_UP)
        Move(-1);
    return kNoRow;
}

int CFieldPage::Tap(POINT point)
{
    if (m_needsLayout)
        Layout();
    const RECT area = FieldsArea();
    // With bands in layout 2 the area starts at 68. A tap at y 60 is in the upper band and moves
    // up; a tap at y 150 lands in slot (150 - 68) / 46 = 1, field m_first + 1.
    if (!m_allFit && point.y >= area.top - kScrollBand && point.y < area.top) {
        Move(-1);
        return kNoRow;
    }
    if (!m_allFit && point.y >= area.bottom && point.y < area.bottom + kScrollBand) {
        Move(1);
        return kNoRow;
    }
    if (point.y < area.top || point.y >= area.bottom)
        return kNoRow;
    const int index = m_first + static_cast<int>((point.y - area.top) / FieldHeight());
    if (index < m_first + m_visible && index < FieldCount())
        FocusField(index);
    return kNoRow;
}

void CFieldPage::Paint(HDC dc)
{
    if (m_needsLayout)
        Layout();
    const LAYOUT& l = g_Layouts[m_layout];
    PaintTitle(dc);
    const RECT area = FieldsArea();
    // The page is filled only when the main window has not already copied the shared background
    // for this screen number.
    if (!m_owner || !ScreenUsesBackground(m_owner->CurrentScreenNumber())) {
        RECT page{m_rect.left, std::min(m_rect.bottom, m_rect.top + l.titleBarHeight), m_rect.right,
                  m_rect.bottom};
        HBRUSH bg = CreateSolidBrush(l.background);
        FillRect(dc, &page, bg);
        DeleteObject(bg);
    }
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, l.text);
    // Falls back to the system font when the layout's bold fonts are not made yet.
    HGDIOBJ oldFont = SelectObject(dc, l.boldSmall ? l.boldSmall : GetStockObject(SYSTEM_FONT));
    const LONG margin = l.titleImageLeft;
    for (int i = m_first; i < m_first + m_visible && i < FieldCount(); ++i) {
        const LONG top = area.top + (i - m_first) * FieldHeight();
        RECT label{m_rect.left + margin, top, m_rect.right - margin, top + l.pageLabelHeight};
        const std::u16string& text = m_fields[static_cast<size_t>(i)].label;
        DrawText(dc, text.c_str(), -1, &label, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    }
    SelectObject(dc, oldFont);
    // The arrows, centred in their bands, each only while its end is hidden.
    CResources* resources = m_owner ? m_owner->Resources() : nullptr;
    const LONG w = m_rect.right - m_rect.left;
    const auto arrow = [&](int image, LONG top) {
        if (!resources)
            return;
        if (IImage* picture = resources->LoadImage(image, m_layout)) {
            // For a width of 240 the arrow spans x 115 to 125. Each loaded picture is released
            // after drawing.
            RECT r{m_rect.left + (w - kScrollBand) / 2, top, m_rect.left + (w + kScrollBand) / 2, top + kScrollBand};
            picture->Draw(dc, &r, nullptr);
            picture->Release();
        }
    };
    if (UpArrowShown())
        arrow(20, area.top - kScrollBand);
    if (DownArrowShown())
        arrow(21, area.bottom);
}

}  // namespace kavro
