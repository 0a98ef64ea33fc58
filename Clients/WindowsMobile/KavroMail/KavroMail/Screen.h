// CScreen: the base of every screen of the client, with its 23 virtual slots in the
// order the client's screens rely on (slot 6 is empty and kept). A list screen owns
// a CListView laid out below the title bar.
//
// Threads: the main thread. Ownership: the main window object owns the current screen
// (ShowScreen deletes it); a screen owns its list.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ListView.h"
#include "Platform/Shell.h"

namespace kavro {

class CBaseWnd;

// Texts of the client's string table by identifier (joined to the program's string
// table at start-up; until then an identifier gives an empty text).
void SetStringLoader(std::function<std::u16string(UINT id)> loader);
std::u16string LoadClientString(UINT id);

class CScreen : public IListObserver {
public:
    CScreen(CBaseWnd* owner);
    // 1
    virtual ~CScreen();
    // 2
    virtual void SetScreenRect(const plat::RECT& rect);
    // 3 the list reloads its images, which differ by layout
    virtual void MarkForNewLayout();
    // 4
    virtual void Paint(plat::HDC dc);
    // 5 passed to the list: the identifier of the row now selected, or 50000
    virtual int Key(WPARAM key);
    // 6
    virtual void Reserved6() {}
    // 7 passed to the list: the identifier of the row tapped, or 50000
    virtual int Tap(plat::POINT point);
    // 8
    virtual int SelectedId();
    // 9 title bar, then the list below it
    virtual void Layout();
    // 10 each screen builds its own rows
    virtual void Create() {}
    // 11 each screen builds its own menu of two softkeys; nullptr: no menu bar
    virtual plat::HMENU BuildMenuBar() { return nullptr; }
    // 12
    virtual void AccountStateChanged(int /*account*/, int /*state*/) {}
    // 13 choice lists store their value here
    virtual void RowChosen(int /*id*/) {}
    // 14-17 pages: create the account, check the fields, copy the fields; empty here
    virtual int PageCreateAccount() { return 0; }
    virtual int PageCheckFields() { return 0; }
    virtual void PageCopyFields() {}
    virtual void PageSlot17() {}
    // 18
    virtual void ActivateSmartphone() {}
    // 19 0 when the screen used the key itself
    virtual int BackKey() { return 1; }
    // 20 0 = no
    virtual int WantsInputPanel() { return 0; }
    // 21 while the message screen is shown
    virtual void RelayoutUnderMessage() { Layout(); }
    // 22 a softkey or menu item: its text is the client string of stringId
    virtual bool AppendMenuItem(plat::HMENU menu, UINT command, UINT stringId,
                                UINT flags);
    // 23
    virtual bool AppendPopup(plat::HMENU menu, plat::HMENU popup, UINT stringId);

    void OnListSelection(CListView* list, int id) override;

    const plat::RECT& ScreenRect() const { return m_rect; }
    CListView* List() { return m_list.get(); }
    const std::u16string& Title() const { return m_title; }
    void SetTitle(const std::u16string& title) { m_title = title; }
    int PreviousScreen() const { return m_previousScreen; }
    void SetPreviousScreen(int n) { m_previousScreen = n; }

protected:
    // Makes the screen a list screen.
    CListView* MakeList();
    void PaintTitle(plat::HDC dc);

    CBaseWnd* m_owner;
    plat::HINSTANCE m_hInstance = nullptr;
    plat::HWND m_hWnd = nullptr;
    plat::RECT m_rect{0, 0, 0, 0};
    bool m_needsLayout = true;
    std::u16string m_title;
    int m_previousScreen = 0;
    std::unique_ptr<CListView> m_list;
};

}  // namespace kavro
