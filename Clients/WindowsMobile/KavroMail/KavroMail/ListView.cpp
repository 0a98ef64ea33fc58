// CListView (see ListView.h).
#include "ListView.h"

#include <algorithm>

#include "Platform/DeviceInput.h"

namespace kavro {

using namespace plat;

// Stores the window, resources holder and observer without owning them. Nothing is drawn until
// SetRect gives the list a rectangle.
CListView::CListView(HWND window, CResources* resources, IListObserver* observer)
    : m_window(window), m_resources(resources), m_observer(observer)
{
}

CListView::~CListView()
{
    // Releases every decoded image first; the off-screen bitmap is a GDI object and is deleted
    // separately.
    MarkForNewLayout();
    if (m_bitmap)
        DeleteObject(m_bitmap);
}

// The copy's selected flag is forced false. Then the first row added to an empty list becomes the
// selection (m_selected 0 → 1). SetRect is rerun with the stored rectangle so m_visible and
// m_first take the new count into account.
void CListView::AddRow(const LISTROW& row)
{
    m_rows.push_back(row);
    m_rows.back().selected = false;
    if (m_selected == 0) {
        m_selected = 1;
        m_rows.front().selected = true;
    }
    SetRect(m_rect, m_layout);
}

// Returns to the empty state AddRow expects: no selection and first visible row 1. Decoded images,
// the bitmap and m_visible are kept until the next SetRect.
void CListView::Clear()
{
    m_rows.clear();
    m_selected = 0;
    m_first = 1;
}

bool CListView::AllFit() const
{
    // Example: five 30-px rows fit a 150-px-high rectangle exactly; a sixth row brings in the
    // scroll bands.
    return Count() * m_rowHeight <= m_rect.bottom - m_rect.top;
}

void CListView::SetRect(const RECT& rect, int layout)
{
    m_rect = rect;
    m_layout = layout;
    // A row height of at least 1 keeps the divisions here and in Tap from dividing by zero.
    m_rowHeight = std::max<LONG>(g_Layouts[layout].rowHeight, 1);
    const LONG height = rect.bottom - rect.top;
    // Example: height 200, kScrollBand 10 and row height 30 give (200 - 20) / 30 = 6 visible rows.
    // There is always at least one, even when the rectangle is shorter than both bands.
    m_visible = AllFit() ? Count()
                         : std::max<LONG>((height - 2 * kScrollBand) / m_rowHeight, 1);
    // Keep the selection in view.
    if (m_selected && m_selected < m_first)
        m_first = m_selected;
    // Example: selected 9, first 1 and 6 visible give first 4, so rows 4-9 are shown.
    if (m_selected && m_selected > m_first + m_visible - 1)
        m_first = m_selected - m_visible + 1;
    // Keeps the last page full. With 10 rows and 6 visible, first stays in 1..5. When all rows
    // fit, m_visible equals Count and first becomes 1.
    m_first = std::clamp(m_first, 1, std::max(1, Count() - m_visible + 1));
}

// Gives the identifier of the newly selected row, or kNoRow for an empty list.
int CListView::Up()
{
    const int n = Count();
    if (n == 0)
        return kNoRow;
    // Wraps to the last row and shows the last page: with 10 rows and 6 visible, selected becomes
    // 10 and first becomes 5.
    if (m_selected == 1) {
        if (n < 2)
            return SelectedId();  // a list of one row does not move
        m_selected = n;
        m_first = std::max(1, n - m_visible + 1);
    } else if (m_selected == m_first) {
        --m_first;
        --m_selected;
    } else {
        --m_selected;
    }
    // Changed re-flags the rows, tells the observer and repaints.
    Changed();
    return SelectedId();
}

int CListView::Down()
{
    const int n = Count();
    if (n == 0)
        return kNoRow;
    if (m_selected == n) {
        if (n < 2)
            return SelectedId();
        m_selected = 1;
        m_first = 1;
    } else if (m_selected == m_first + m_visible - 1) {
        ++m_first;
        ++m_selected;
    } else {
        ++m_selected;
    }
    Changed();
    return SelectedId();
}

// Plain lists are left alone. Check lists toggle the row. Choice lists clear every mark and then
// mark this row, so one row alone is marked. number must be in 1..Count, because Row does not
// check it.
void CListView::Choose(int number)
{
    if (m_kind == CheckList) {
        Row(number).marked = !Row(number).marked;
    } else if (m_kind == ChoiceList) {
        for (LISTROW& r : m_rows)
            r.marked = false;
        Row(number).marked = true;
    }
}

int CListView::Key(WPARAM key)
{
    switch (key) {
    case device::VK_UP:
        return Up();
    case device::VK_DOWN:
        return Down();
    // Enter chooses the selected row, then repaints so the new mark shows.
    case device::VK_RETURN:
        if (!m_selected)
            return kNoRow;
        Choose(m_selected);
        Changed();
        return SelectedId();
    default:
        return kNoRow;
    }
}

// Only the vertical position picks a row; x is ignored.
int CListView::Tap(LONG, LONG y)
{
    if (Count() == 0 || y < m_rect.top || y >= m_rect.bottom)
        return kNoRow;
    LONG top = m_rect.top;
    // While the rows do not all fit, taps in the top and bottom bands scroll like Up/Down, and the
    // row area starts below the top band.
    if (!AllFit()) {
        if (y < m_rect.top + kScrollBand) {
            Up();
            return kNoRow;
        }
        if (y >= m_rect.bottom - kScrollBand) {
            Down();
            return kNoRow;
        }
        top += kScrollBand;
    }
    // Example: rect.top 40, band 10, row height 30 and y 105 give index (105 - 50) / 30 = 1, so
    // number is m_first + 1.
    const int index = static_cast<int>((y - top) / m_rowHeight);
    const int number = m_first + index;
    if (index >= m_visible || number > Count())
        return kNoRow;  // below the last row
    // The tapped row is already in view, so no SetRect is needed before choosing it.
    m_selected = number;
    Choose(number);
    Changed();
    return SelectedId();
}

// Numbers out of range are ignored. SetRect scrolls the view so the new selection is visible
// before it is repainted. Unlike Tap, nothing is chosen.
void CListView::Select(int number)
{
    if (number < 1 || number > Count())
        return;
    m_selected = number;
    SetRect(m_rect, m_layout);
    Changed();
}

void CListView::Changed()
{
    // Row numbers count from 1 and vector indexes from 0, hence the + 1.
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i].selected = static_cast<int>(i) + 1 == m_selected;
    if (m_observer)
        m_observer->OnListSelection(this, SelectedId());
    // Paints at once through the window's DC instead of waiting for WM_PAINT; this is skipped when
    // there is no window or it has gone.
    if (m_window && IsWindow(m_window)) {
        HDC dc = GetDC(m_window);
        Paint(dc);
        ReleaseDC(m_window, dc);
    }
}

void CListView::MarkForNewLayout()
{
    // Emptying the cache makes the next Image call decode again for the current m_layout.
    for (auto& [index, image] : m_images)
        if (image)
            image->Release();
    m_images.clear();
}

IImage* CListView::Image(int index)
{
    // Index 0 means the row has no image.
    if (index == 0 || !m_resources)
        return nullptr;
    auto it = m_images.find(index);
    if (it != m_images.end())
        return it->second;
    // Failed loads are cached as nullptr too, so they are not retried until MarkForNewLayout. The
    // cache key is the index alone.
    IImage* image = m_resources->LoadImage(index, m_layout);
    m_images[index] = image;
    return image;
}

void CListView::Paint(HDC target)
{
    const LONG w = m_rect.right - m_rect.left, h = m_rect.bottom - m_rect.top;
    if (w <= 0 || h <= 0 || !target)
        return;
    // The bitmap is recreated only when the size changes. If creation fails, the recorded size
    // stays but m_bitmap is null, so the next Paint tries again.
    if (!m_bitmap || m_bitmapSize.cx != w || m_bitmapSize.cy != h) {
        if (m_bitmap)
            DeleteObject(m_bitmap);
        m_bitmap = CreateCompatibleBitmap(target, w, h);
        m_bitmapSize = SIZE{w, h};
        if (!m_bitmap)
            return;
    }
    const LAYOUT& l = g_Layouts[m_layout];
    HDC dc = CreateCompatibleDC(target);
    HGDIOBJ oldBitmap = SelectObject(dc, m_bitmap);
    HGDIOBJ oldFont = SelectObject(dc, l.boldNormal ? l.boldNormal : GetStockObject(SYSTEM_FONT));
    SetBkMode(dc, TRANSPARENT);
    HBRUSH bg = CreateSolidBrush(l.background);
    HBRUSH sel = CreateSolidBrush(l.selection);
    RECT all{0, 0, w, h};
    FillRect(dc, &all, bg);
    // Row 1 of the view starts below the top band whenever the bands are shown.
    const LONG top = AllFit() ? 0 : kScrollBand;
    // Stops at the end of the view or at the last row, whichever comes first.
    for (int i = 0; i < m_visible && m_first + i <= Count(); ++i) {
        const int number = m_first + i;
        const LISTROW& row = Row(number);
        RECT r{0, top + i * m_rowHeight, w, top + (i + 1) * m_rowHeight};
        const bool selected = number == m_selected;
        if (selected)
            FillRect(dc, &r, sel);
        if (IImage* left = Image(row.leftImage)) {
            // Centres the icon vertically: a 30-px row and a 16-px icon give a 7-px offset.
            const LONG iy = r.top + (m_rowHeight - l.iconHeight) / 2;
            RECT ir{l.iconTextGap, iy, l.iconTextGap + l.iconWidth, iy + l.iconHeight};
            left->Draw(dc, &ir, nullptr);
        }
        LONG right = w - l.valueRightMargin;
        if (IImage* rightImage = Image(row.rightImage)) {
            const LONG iy = r.top + (m_rowHeight - l.iconHeight) / 2;
            RECT ir{right - l.iconWidth, iy, right, iy + l.iconHeight};
            rightImage->Draw(dc, &ir, nullptr);
            // Moves the text's right edge left of the icon plus a gap, so the text never runs
            // under it.
            right -= l.iconWidth + l.iconTextGap;
        }
        SetTextColor(dc, selected ? l.selectionText : l.text);
        std::u16string label = row.label;
        // Only check and choice lists show a tick before marked rows.
        if (m_kind != Plain && row.marked)
            label = u"\u2713 " + label;
        RECT lr{l.rowTextLeft, r.top, right, r.bottom};
        if (!row.value.empty()) {
            RECT vr{l.rowTextLeft, r.top, right, r.bottom};
            DrawText(dc, row.value.c_str(), -1, &vr, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
            SIZE vs{};
            GetTextExtentPoint32(dc, row.value.c_str(), static_cast<INT>(row.value.size()), &vs);
            // The label ends a gap before the measured value and never left of its own start.
            // Example: right 200, value 50 px wide and gap 4 give a label right edge of 146.
            lr.right = std::max(lr.left, right - vs.cx - l.iconTextGap);
        }
        DrawText(dc, label.c_str(), -1, &lr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    }
    // The arrows, centred in their bands, each only while its end is hidden.
    const LONG arrow = kScrollBand;
    if (UpArrowShown()) {
        if (IImage* up = Image(20)) {
            RECT ar{(w - arrow) / 2, 0, (w + arrow) / 2, arrow};
            up->Draw(dc, &ar, nullptr);
        }
    }
    if (DownArrowShown()) {
        if (IImage* down = Image(21)) {
            RECT ar{(w - arrow) / 2, h - arrow, (w + arrow) / 2, h};
            down->Draw(dc, &ar, nullptr);
        }
    }
    // The whole list reaches the window in one copy. The old objects are then put back before the
    // brushes and DC are deleted.
    BitBlt(target, m_rect.left, m_rect.top, w, h, dc, 0, 0, SRCCOPY);
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBitmap);
    DeleteObject(bg);
    DeleteObject(sel);
    DeleteDC(dc);
}

}  // namespace kavro
