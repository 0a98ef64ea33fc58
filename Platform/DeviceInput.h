// The one way input enters the device: the presenters and the tests both call these.
// Each call turns a user action into the messages the handset would produce and
// queues them for the windows' threads; none waits for them to be handled.
//
// Routing: keys go to the focus window, else the active window; typed text is one
// WM_CHAR per UTF-16 unit to the same target (as the input panel sends it); a tap
// goes to the window under it (deepest visible child first) in its client
// coordinates, unless it falls on the menu bar (a softkey), on an open popup, or on
// the taskbar strip. A disabled target gets nothing. While a softkey's popup is
// open, Up/Down/Enter and Back work the popup.
//
// Threads: any thread; calls from one thread keep their order.
#pragma once

#include <string>

#include "Platform/WindowTree.h"

namespace plat::device {

constexpr WPARAM VK_BACK = 8;
constexpr WPARAM VK_RETURN = 13;
constexpr WPARAM VK_ESCAPE = 27;
constexpr WPARAM VK_END = 35;
constexpr WPARAM VK_HOME = 36;
constexpr WPARAM VK_LEFT = 37;
constexpr WPARAM VK_UP = 38;
constexpr WPARAM VK_RIGHT = 39;
constexpr WPARAM VK_DOWN = 40;
constexpr WPARAM VK_DELETE = 46;

void KeyDown(WPARAM vk);
void KeyUp(WPARAM vk);
void Key(WPARAM vk);  // down, then up
void TypeText(const std::u16string& text);

// Device pixels (screen coordinates).
void TapDown(LONG x, LONG y);
void TapUp(LONG x, LONG y);
void Tap(LONG x, LONG y);

enum class Softkey { Left = 0, Right = 1 };
// Presses a softkey of the current menu bar: a greyed one does nothing, a popup one
// opens its popup, any other posts WM_COMMAND (its id) to the bar's owner.
void PressSoftkey(Softkey key);
// Chooses an item of the open popup; false when no popup is open, the item does not
// exist or is greyed (the popup then stays open).
bool ChoosePopup(INT index);
bool ChoosePopupLabel(const std::u16string& label);

// The hardware Back key. With the menu bar's Back override: WM_HOTKEY to the bar's
// owner (lParam = modifiers | 27 << 16, MOD_KEYUP on key-up); without: WM_KEYDOWN /
// WM_KEYUP 27 to the key target. A second down without an up between (a repeat)
// is ignored, as is an up without a down.
void BackDown();
void BackUp();
void Back();

// Taps the tray icon (the callback message with wParam = icon id and lParam =
// WM_LBUTTONDOWN); false when no such icon.
bool TapTrayIcon(HWND hwnd, UINT id);
// The shown bubble's softkeys (0 left, 1 right), its link, or its dismissal; the
// taskbar icon of a kept bubble shows it again. False when no bubble fits.
bool BubbleSoftkey(INT index);
bool BubbleLink();
bool BubbleDismiss();
bool BubbleReshow(DWORD id);

// Rotation: the display's width and height swap.
void Rotate();
void SetDisplay(LONG width, LONG height);
// Brings a top-level window (the client's) or the shell's Today window to the front.
void Activate(HWND hwnd);
void ActivateToday();

}  // namespace plat::device
