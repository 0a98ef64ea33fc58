// CMessageBox (see MessageBox.h).
#include "MessageBox.h"

#include "Layouts.h"
#include "Platform/Shell.h"
#include "Resources.h"

namespace kavro {

using namespace plat;

// Text that fits comes back whole. Otherwise the first limit units are kept, one fewer when the
// last kept unit is a high surrogate. Example: limit 30 with a high surrogate as the 30th unit
// gives 29 units.
std::u16string CutAtCharacter(const std::u16string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t n = limit;
    // A high surrogate at the cut would lose its partner: leave the pair out.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    return text.substr(0, n);
}

void RegisterMessageBoxTemplate(HINSTANCE module)
{
    RegisterDialogTemplate(module, kMessageBoxTemplate, DIALOG_TEMPLATE{true, 0});
}

CMessageBox::CMessageBox(HINSTANCE module, HWND owner, int layout)
    : m_module(module), m_owner(owner), m_layout(layout)
{
}

// Only keys 0 and 1 are accepted; any other key is ignored. Labels are cut at 30 units.
void CMessageBox::SetSoftkey(int key, UINT command, const std::u16string& label)
{
    if (key < 0 || key > 1)
        return;
    m_commands[key] = command;
    m_labels[key] = CutAtCharacter(label, kBoxLabelLimit);
}

// The template is registered again before every run. The box pointer travels as the init parameter
// and arrives as lParam of WM_INITDIALOG.
INT_PTR CMessageBox::DoModal()
{
    RegisterMessageBoxTemplate(m_module);
    // The box is reached from its procedure through the dialog's user data.
    return DialogBoxParam(m_module, kMessageBoxTemplate, m_owner, DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

// Builds a two-item menu, greying items whose label is empty, and passes its handle through
// nToolBarId as SHCMBF_HMENU requires. If SHCreateMenuBar fails, m_menuBar stays null and the box
// has no softkeys.
void CMessageBox::Init(HWND dialog)
{
    m_menu = CreateMenu();
    for (int i = 0; i < 2; ++i)
        AppendMenu(m_menu, MF_STRING | (m_labels[i].empty() ? MF_GRAYED : 0), m_commands[i],
                   m_labels[i].c_str());
    SHMENUBARINFO info{};
    info.cbSize = sizeof info;
    info.hwndParent = dialog;
    info.dwFlags = SHCMBF_HMENU | SHCMBF_HIDESIPBUTTON;
    info.nToolBarId = reinterpret_cast<UINT_PTR>(m_menu);
    if (SHCreateMenuBar(&info))
        m_menuBar = info.hwndMB;
    InvalidateRect(dialog, nullptr, true);
}

void CMessageBox::Paint(HWND dialog)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(dialog, &ps);
    RECT client{};
    GetClientRect(dialog, &client);
    // Fonts are ensured on every paint because a display change can switch m_layout.
    EnsureLayoutFonts(m_layout, nullptr);
    const LAYOUT& l = g_Layouts[m_layout];
    HBRUSH bg = CreateSolidBrush(l.background);
    FillRect(dc, &client, bg);
    DeleteObject(bg);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, l.text);
    const LONG margin = l.titleImageLeft + 2;
    RECT title{margin, l.titleImageTop, client.right - margin, client.bottom};
    SelectObject(dc, l.boldLarge);
    RECT calc = title;
    // Measuring the wrapped title first lets the body text start titleTextGap below the title's
    // last line, however many lines it takes.
    DrawText(dc, m_title.c_str(), -1, &calc, DT_WORDBREAK | DT_CALCRECT);
    DrawText(dc, m_title.c_str(), -1, &title, DT_WORDBREAK);
    SelectObject(dc, l.boldNormal);
    RECT text{margin, calc.bottom + l.titleTextGap, client.right - margin, client.bottom};
    DrawText(dc, m_text.c_str(), -1, &text, DT_WORDBREAK);
    EndPaint(dialog, &ps);
}

INT_PTR CMessageBox::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive before WM_INITDIALOG find no pointer in the user data, so each case
    // checks box.
    auto* box = reinterpret_cast<CMessageBox*>(GetWindowLongPtr(dialog, GWL_USERDATA));
    switch (message) {
    case WM_INITDIALOG:
        box = reinterpret_cast<CMessageBox*>(lParam);
        SetWindowLongPtr(dialog, GWL_USERDATA, reinterpret_cast<LONG_PTR>(box));
        box->Init(dialog);
        return TRUE;
    case WM_COMMAND:
        // Only the two softkey commands end the box. The menu bar and menu are destroyed first,
        // and EndDialog hands the command to DoModal. Every other command is swallowed.
        if (box && (LOWORD(wParam) == box->m_commands[0] || LOWORD(wParam) == box->m_commands[1])) {
            if (box->m_menuBar && IsWindow(box->m_menuBar))
                DestroyWindow(box->m_menuBar);
            DestroyMenu(box->m_menu);
            box->m_menu = nullptr;
            EndDialog(dialog, LOWORD(wParam));
        }
        return TRUE;
    case WM_PAINT:
        if (box)
            box->Paint(dialog);
        return TRUE;
    case WM_SIZE:
    case WM_SETTINGCHANGE:
        if (box) {
            // The current layout is passed along when a new one is chosen from the display size,
            // then the whole box repaints.
            const SIZE d = GetDisplaySize();
            box->m_layout = ChooseLayout(d.cx, d.cy, box->m_layout);
            InvalidateRect(dialog, nullptr, true);
        }
        return TRUE;
    default:
        // FALSE leaves the message to the default dialog handling.
        return FALSE;
    }
}

}  // namespace kavro
