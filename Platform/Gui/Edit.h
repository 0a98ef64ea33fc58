// The "EDIT" control: single-line and multi-line text fields drawn with the GDI.
//
// Text: the control's text is its window text (WM_SETTEXT, WM_GETTEXT,
// WM_GETTEXTLENGTH); change it with WM_SETTEXT so the control repaints and reports
// EN_CHANGE (SetWindowText sets the bytes only). Positions are UTF-16 units; the
// caret and the selection never split a surrogate pair.
//
// Editing: typed text arrives as WM_CHAR (8 deletes before the caret, 13 starts a
// new line in a multi-line control and is ignored otherwise, other control
// characters are ignored); WM_KEYDOWN Delete, Left, Right, Home, End, and Up/Down in
// a multi-line control. Typing replaces the selection. Text beyond the limit
// (EM_LIMITTEXT; 30000 units by default, 0 = no limit but the default maximum of
// 0x7FFFFFFE) is refused unit by unit. A read-only control (ES_READONLY,
// EM_SETREADONLY) moves its caret but changes nothing. Every change of the text
// sends WM_COMMAND (control id | EN_CHANGE << 16, the control) to the parent.
// A tap (WM_LBUTTONDOWN) gives the control the focus and puts the caret at the
// nearest character.
//
// Keys the control does not use (Up/Down in a single-line control, Enter, Escape,
// any other key) go on to the parent as the same WM_KEYDOWN/WM_KEYUP, so a page of
// fields can move between them.
//
// Drawing: before painting the control asks its parent for colours with
// WM_CTLCOLOREDIT (WM_CTLCOLORSTATIC when read-only or disabled): wParam the DC,
// lParam the control; the answer is the background brush (0: white, black text).
// ES_PASSWORD draws one "*" per character (so the display list records stars). The
// caret is a steady line while the control has the focus. A multi-line control wraps
// at word boundaries (and at line feeds), scrolls to keep the caret's line visible
// and, with WS_VSCROLL, draws a scroll bar at its right edge. A single-line control
// scrolls sideways to keep the caret visible.
//
// Threads: the control's thread only, as every window. Ownership: the window core
// owns the control; its state goes with WM_DESTROY.
#pragma once

#include "Platform/Gui/Gdi.h"

namespace plat {

constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;

constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_GETLINECOUNT = 0x00BA;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_GETFIRSTVISIBLELINE = 0x00CE;
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;

constexpr WORD EN_CHANGE = 0x0300;

constexpr DWORD kEditDefaultLimit = 30000;
constexpr DWORD kEditMaximumLimit = 0x7FFFFFFE;

// Registers the window class "EDIT" (once per process; later calls do nothing).
// The presenters call it; a program that makes edit controls without one calls it
// itself. True when the class is there.
bool RegisterControlClasses();

}  // namespace plat
