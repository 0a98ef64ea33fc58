// CListView: the list of a list screen. Rows in order of insertion; exactly one row
// is selected while the list is not empty; check lists toggle a row's mark, choice
// lists mark one row alone.
//
// Selection (rows counted from 1): Up on row 1 wraps to the last row (only with at
// least two rows) and shows the last page; Up on the first visible row scrolls the
// view up by one; Down on the last row wraps to row 1 and the top; Down on the last
// visible row scrolls down by one; Enter returns the selected row (toggling or
// marking it); any other key gives 50000. When the rows do not all fit, a 10-px band
// at the top and at the bottom holds the scroll arrows (images 20 and 21, each only
// while its end is hidden); a tap in a band moves the selection like Up/Down and
// gives 50000, a tap on a row selects it (like Enter) and gives its identifier, a
// tap below the last row gives 50000. Every change of selection is reported to the
// observer and drawn at once: into an off-screen bitmap of the list's size, then
// copied to the window in one BitBlt. Row images are decoded once and again only
// after MarkForNewLayout.
//
// Threads: the main thread. Ownership: the list owns its rows and decoded images;
// the observer and the resources holder outlive it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Layouts.h"
#include "Resources.h"

namespace kavro {

constexpr int kNoRow = 50000;

struct LISTROW {
    int id = kNoRow;
    std::u16string label;
    std::u16string value;
    int leftImage = 0;
    int rightImage = 0;
    int tag = 0;
    bool selected = false;
    bool marked = false;
};

class CListView;

class IListObserver {
public:
    virtual void OnListSelection(CListView* list, int id) = 0;

protected:
    ~IListObserver() = default;
};

class CListView {
public:
    enum Kind { Plain, CheckList, ChoiceList };

    CListView(plat::HWND window, CResources* resources, IListObserver* observer);
    ~CListView();
    CListView(const CListView&) = delete;
    CListView& operator=(const CListView&) = delete;

    void SetKind(Kind kind) { m_kind = kind; }
    Kind GetKind() const { return m_kind; }
    // Appends a row; the first row added is selected.
    void AddRow(const LISTROW& row);
    void Clear();
    int Count() const { return static_cast<int>(m_rows.size()); }
    const LISTROW& Row(int number) const { return m_rows[static_cast<size_t>(number - 1)]; }
    LISTROW& Row(int number) { return m_rows[static_cast<size_t>(number - 1)]; }

    // Lays the list out in its rectangle (window client coordinates) for a layout.
    void SetRect(const plat::RECT& rect, int layout);
    const plat::RECT& Rect() const { return m_rect; }
    int RowHeight() const { return m_rowHeight; }
    int VisibleRows() const { return m_visible; }
    int FirstVisible() const { return m_first; }
    int Selected() const { return m_selected; }  // 0 when empty
    int SelectedId() const { return m_selected ? Row(m_selected).id : kNoRow; }
    bool AllFit() const;
    bool UpArrowShown() const { return !AllFit() && m_first > 1; }
    bool DownArrowShown() const { return !AllFit() && m_first + m_visible - 1 < Count(); }

    int Key(WPARAM key);
    int Tap(LONG x, LONG y);
    // Selects a row (from 1) as a tap on it would, without choosing it.
    void Select(int number);

    void MarkForNewLayout();
    // Draws into the list's bitmap and copies it to dc.
    void Paint(plat::HDC dc);

private:
    int Up();
    int Down();
    void Choose(int number);
    void Changed();
    plat::IImage* Image(int index);

    plat::HWND m_window;
    CResources* m_resources;
    IListObserver* m_observer;
    std::vector<LISTROW> m_rows;
    Kind m_kind = Plain;
    plat::RECT m_rect{0, 0, 0, 0};
    int m_layout = kStartLayout;
    int m_rowHeight = 30;
    int m_visible = 0;
    int m_first = 1;
    int m_selected = 0;
    std::map<int, plat::IImage*> m_images;
    plat::HBITMAP m_bitmap = nullptr;
    plat::SIZE m_bitmapSize{0, 0};
};

}  // namespace kavro
