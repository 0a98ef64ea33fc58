// CFieldPage: the base of the page screens. A page is an ordered list of fields,
// each with a label, a preset text, a check kind and one edit control (a child of
// the main window): kind 1 (password) hides its characters, kind 3 is read-only.
//
// Layout: the fields follow the title bar, each a label line, its edit control and
// a gap (the layout's page sizes). Only as many whole fields as fit are shown; when
// they do not all fit, a 10-px band at the top and at the bottom holds the scroll
// arrows (images 20 and 21, each only while its end is hidden). The page scrolls by
// whole fields with the focus: Down on the last shown field shows the next one, Up
// on the first shown the one before; the focus stops at the first and the last
// field. A tap in a band moves the focus like Up/Down, a tap on a label focuses its
// field, a tap on an edit control focuses it (the control does that itself).
//
// Keys reach the page from the main window; the edit controls hand on the keys they
// do not use (Up, Down, Enter), so the main window routes those to the page.
// Slots 14-17 stay empty here: the account pages fill them in.
//
// Threads: the main thread. Ownership: the page owns its edit controls and destroys
// them with itself.
#pragma once

#include <string>
#include <vector>

#include "Screen.h"

namespace kavro {

// Check kinds of a page field.
enum FieldCheck : int {
    kCheckEmail = 0,
    kCheckPassword = 1,
    kCheckNonEmpty = 2,
    kCheckReadOnly = 3,
};

// The control ids of the page's edit controls: kFirstFieldControlId + index.
constexpr int kFirstFieldControlId = 1200;

struct PAGEFIELD {
    std::u16string label;
    std::u16string preset;
    int check = kCheckNonEmpty;
    plat::HWND edit = nullptr;
};

class CFieldPage : public CScreen {
public:
    explicit CFieldPage(CBaseWnd* owner);
    ~CFieldPage() override;

    // Appends a field with its edit control (hidden until laid out); returns its
    // index, or -1 when the control cannot be made.
    int AddField(const std::u16string& label, const std::u16string& preset, int check);

    void MarkForNewLayout() override;
    void Paint(plat::HDC dc) override;
    // Up/Down move the focus by fields; always 50000 (a page has no rows).
    int Key(WPARAM key) override;
    int Tap(plat::POINT point) override;
    int SelectedId() override { return kNoRow; }
    void Layout() override;
    int WantsInputPanel() override { return 1; }

    int FieldCount() const { return static_cast<int>(m_fields.size()); }
    const PAGEFIELD& Field(int index) const { return m_fields[static_cast<size_t>(index)]; }
    // The field's text now.
    std::u16string FieldText(int index) const;
    // Index of the field holding the focus (the page's own record when the focus is
    // elsewhere); -1 without fields.
    int FocusedField();
    void FocusField(int index);
    int FirstVisibleField() const { return m_first; }
    int VisibleFields() const { return m_visible; }
    bool AllFit() const { return m_allFit; }
    bool UpArrowShown() const { return !m_allFit && m_first > 0; }
    bool DownArrowShown() const { return !m_allFit && m_first + m_visible < FieldCount(); }

private:
    LONG FieldHeight() const;
    plat::RECT FieldsArea() const;  // where the fields go (inside the bands)
    void Move(int delta);
    void SyncFocus();

    std::vector<PAGEFIELD> m_fields;
    int m_focus = -1;
    int m_first = 0;
    int m_visible = 0;
    bool m_allFit = true;
    int m_layout = kStartLayout;
};

}  // namespace kavro
