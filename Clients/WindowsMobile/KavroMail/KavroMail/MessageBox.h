// CMessageBox: the client's full-screen modal box: a dialog from the empty template
// 194, a title (large bold font) and wrapped text, and a menu bar of two softkeys
// (a command and a label each; a key without a label is greyed). It runs its own
// message loop (posts, timers and input keep being handled) and returns the command
// of the softkey pressed; it lays itself out and repaints on a display change.
//
// Limits: title 128, text 1024, labels 30 characters; longer input is cut at the
// limit at a whole character (never inside a surrogate pair).
//
// Threads: the main thread.
#pragma once

#include <string>

#include "Platform/Gui/Gdi.h"

namespace kavro {

constexpr size_t kBoxTitleLimit = 128;
constexpr size_t kBoxTextLimit = 1024;
constexpr size_t kBoxLabelLimit = 30;

// Cuts text to at most limit UTF-16 units without splitting a surrogate pair.
std::u16string CutAtCharacter(const std::u16string& text, size_t limit);

// Registers template 194 (full screen) for a module: done once at start-up.
void RegisterMessageBoxTemplate(plat::HINSTANCE module);

class CMessageBox {
public:
    CMessageBox(plat::HINSTANCE module, plat::HWND owner, int layout);

    void SetTitle(const std::u16string& title) { m_title = CutAtCharacter(title, kBoxTitleLimit); }
    void SetText(const std::u16string& text) { m_text = CutAtCharacter(text, kBoxTextLimit); }
    // key 0 left, 1 right.
    void SetSoftkey(int key, UINT command, const std::u16string& label);

    // Runs the box; the pressed softkey's command, or -1 when it could not be shown.
    plat::INT_PTR DoModal();

    const std::u16string& Title() const { return m_title; }
    const std::u16string& Text() const { return m_text; }
    const std::u16string& Label(int key) const { return m_labels[key]; }

private:
    static plat::INT_PTR DialogProc(plat::HWND, UINT, WPARAM, LPARAM);
    void Init(plat::HWND dialog);
    void Paint(plat::HWND dialog);

    plat::HINSTANCE m_module;
    plat::HWND m_owner;
    int m_layout;
    std::u16string m_title, m_text;
    std::u16string m_labels[2];
    UINT m_commands[2] = {0, 0};
    plat::HMENU m_menu = nullptr;
    plat::HWND m_menuBar = nullptr;
};

}  // namespace kavro
