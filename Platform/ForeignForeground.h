// The window another process of the device has in front (the foreground model
// across processes). A program of this device that is not built on this window core
// (the simulator acting as the messaging program or a dialog) records the class and
// title of its window in the file "foreground" of the device root; while that file
// exists, GetForegroundWindow of every process returns kForeignForegroundWindow, a
// handle standing for that window: it has no parent, WindowClassName/GetClassName
// and WindowText/GetWindowText give the recorded class and title, and it is no
// window of this process (IsWindow is false). A process that brings one of its own
// windows to the front (SetForegroundWindow) ends the foreign one.
//
// The file: UTF-8, the class on the first line, the title on the second; written to
// a temporary file and renamed, so readers see the old or the new record whole.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/WindowMessages.h"

namespace plat {

constexpr const char* kForegroundFileName = "foreground";
// The handle of the foreign foreground window (never a handle of this core).
inline const HWND kForeignForegroundWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7F0F0F01u));

struct ForeignWindow {
    bool present = false;
    std::u16string className;
    std::u16string title;
};

// Records the foreign foreground window; false without a device root or when the
// file cannot be written.
bool SetForeignForeground(const std::u16string& className, const std::u16string& title);
// Removes the record (true also when there was none).
bool ClearForeignForeground();
// The record of the current device root.
ForeignWindow ForeignForeground();

}  // namespace plat
