// The shell's state, shared by the shell functions and the device input (internal
// to kplatform).
//
// Lock order: ShellState::mutex before the window core's locks. No window
// procedure and no journal sink runs under it: effects are collected under the
// lock and carried out after it is released.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Shell.h"

namespace plat::detail {

struct MenuItem {
    UINT flags = 0;
    UINT_PTR id = 0;
    HMENU popup = nullptr;
    std::u16string text;
};

struct Menu {
    bool popup = false;
    std::vector<MenuItem> items;
};

struct MenuBar {
    HWND bar = nullptr;
    HWND owner = nullptr;
    HMENU menu = nullptr;
    bool hideSip = false;
    bool backOverride = false;
    bool keyDisabled[2] = {false, false};
};

struct Popup {
    bool open = false;
    HMENU menu = nullptr;
    HWND owner = nullptr;
    INT highlighted = 0;
    INT side = 0;
};

struct Bubble {
    SHNOTIFICATIONDATA data{};  // pointers replaced by the strings below
    std::u16string html, title, keys[2];
    bool shown = false;
    bool timedOut = false;
    UINT_PTR timerId = 0;
};

struct SystemBox {
    bool shown = false;
    std::u16string caption, text;
};

struct ShellState {
    std::mutex mutex;
    std::map<uintptr_t, Menu> menus;
    uintptr_t nextMenu = 0x100000;
    std::vector<MenuBar> bars;  // in order of creation
    Popup popup;
    bool backDown = false;
    HWND backTarget = nullptr;
    bool backToBar = false;
    HWND tapTarget = nullptr;
    bool tapOnBar = false;
    bool sipShown = false;
    bool sipButtonHiddenByApp = false;
    std::vector<TrayIconView> tray;
    std::vector<Bubble> bubbles;
    UINT_PTR nextBubbleTimer = 1;
    std::vector<INT> lightStates;
    std::vector<SoundRequest> sounds;
    std::vector<UINT> beeps;
    bool waitCursor = false;
    SystemBox systemBox;
    ShellProfile profile;
    std::function<void(const std::string&, const std::string&)> journal;
    std::function<void(const SoundRequest&)> player;
    std::map<uintptr_t, SHACTIVATEINFO> activateRecords;
};

ShellState& Shell();

// Shell lock held: the menu bar shown now (the one of the active window, else the
// newest whose owner is visible); nullptr when none.
MenuBar* CurrentBarLocked(ShellState& s);
Menu* FindMenuLocked(ShellState& s, HMENU menu);

// Journal line outside the lock.
void Journal(const std::string& type, const std::string& json);
std::string JsonString(const std::u16string& text);

// Effects of a softkey / popup choice carried out by device input.
void PressSoftkeyImpl(INT index);

// Sends WM_NOTIFY with an NMSHN to a sink (outside the lock).
void NotifyBubble(HWND sink, DWORD id, INT code, LPARAM lParam, LPCWSTR link, bool timeout);

}  // namespace plat::detail
