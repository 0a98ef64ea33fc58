// The presenters: what shows one frame of the device (the windows in z-order, the
// shell's chrome on top, at the device's pixel size) and feeds input back through
// the device input API (Platform/DeviceInput.h).
//
// Headless: no video subsystem and no display. The frame is composed on request
// (SaveSnapshot, FrameTexts) from the window surfaces; SIGUSR1 writes a numbered
// snapshot into the snapshot folder. Input comes from the test API or a script.
//
// Interactive: an SDL window of the device size times an integer scale (given, or
// the largest of 1-3 fitting 90 % of the desktop), nearest-neighbour, on the
// presenter's own thread, which alone touches SDL video: it composes the frame
// about 30 times a second and turns SDL input into device input (F1/F2 softkeys,
// Esc Back down/up with repeats ignored, arrows/Enter/Backspace/Delete/Home/End
// keys, text input typed, left mouse taps in device pixels (outside ignored), F5
// rotation, F12 a snapshot). The close button calls onClose on that thread. It draws
// through the window surface, so SDL's dummy and offscreen drivers run it too.
//
// Threads: StartPresenter/StopPresenter from the program's control thread; the
// frame and snapshot functions from any thread (a frame taken while the UI thread
// paints may show a half-painted window: tests take it at the idle barrier).
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "Platform/Gui/Gdi.h"

struct SDL_Surface;

namespace plat {

struct PresenterOptions {
    bool headless = true;
    int scale = 0;              // interactive: 1-3, 0 = the largest that fits
    std::string snapshotDir;    // SIGUSR1 snapshots; empty = the working directory
    std::function<void()> onClose;  // interactive: the window's close button
    bool audio = false;         // play sound requests (headless: also KAVRO_AUDIO=1)
};

// Starts the presenter (the shell thread too); false when it cannot start.
bool StartPresenter(const PresenterOptions& options);
void StopPresenter();
// The interactive window's scale (0 when none), frames presented, and its surface
// size in pixels.
int PresenterScale();
unsigned long PresentedFrames();
SIZE PresenterWindowSize();

// The frame now: windows and chrome at the device size. The caller frees it with
// SDL_FreeSurface. texts (may be nullptr) receives the frame's display list.
SDL_Surface* ComposeFrame(std::vector<TextRecord>* texts);
// The display list of the frame now.
std::vector<TextRecord> FrameTexts();
// Writes the frame as PNG at path and its display list as JSON at path with ".json"
// instead of ".png" (or appended). False when either file cannot be written.
bool SaveSnapshot(const std::string& path);
// The display list as a JSON array.
std::string TextsToJson(const std::vector<TextRecord>& texts);

// Chrome geometry shared with the device input: the bubble under the taskbar.
RECT BubbleRect();

// ---- scripts ------------------------------------------------------------------------
//
// One command a line ('#' starts a comment line, blank lines are skipped):
//   key NAME            up, down, left, right, enter, back(space), delete, home, end
//   type TEXT           the rest of the line, typed
//   tap X Y             device pixels
//   softkey left|right
//   menu LABEL          a popup item by label
//   back                the Back key
//   tray                taps the first tray icon
//   bubble open|dismiss|link
//   rotate
//   wait-text TEXT [SECONDS]   until TEXT is on the frame (default 5 s of real time)
//   sleep MS            advances the clock by MS (virtual) or sleeps
//   snapshot NAME       NAME.png and NAME.json in the snapshot folder
// An unknown command, a malformed line or a failed wait ends the script with a
// message naming the line. Ranges: tap 0..100000, wait-text 0..3600 s, sleep up to
// one day; a snapshot NAME is a plain file name (no separator, not starting with
// '.'), so a script never writes outside the snapshot folder.

struct ScriptHooks {
    // Waits until the UI is idle (after each command); may be empty.
    std::function<bool()> waitIdle;
    // Moves the clock by ms (empty: real sleep).
    std::function<void(unsigned ms)> advance;
    std::string snapshotDir;
    // Checks every line (commands, arguments, ranges) and does nothing.
    bool checkOnly = false;
};
struct ScriptResult {
    bool ok = true;
    int line = 0;          // the failing line (from 1), 0 when ok
    std::string message;   // names the line on failure
};
ScriptResult RunScript(std::istream& in, const ScriptHooks& hooks);

}  // namespace plat
