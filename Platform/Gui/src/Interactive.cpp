// The interactive presenter: an SDL window of the device size times an integer
// scale on its own thread. SDL video, the window and its events live only on that
// thread; it composes the frame from the window surfaces (each locked while it is
// copied) about 30 times a second and feeds SDL's input to the device input API.
#include "Platform/Gui/src/Interactive.h"

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/CodePage.h"
#include "Platform/DeviceInput.h"

namespace plat {

namespace {

constexpr const char* kHelp =
    "Kavro - F1/F2 softkeys, Esc Back, arrows/Enter keys, mouse taps, F5 rotate, F12 snapshot";
// The longest wait for an event before the next frame is presented, so an idle window is still
// redrawn about every 33 ms.
constexpr Uint32 kFrameMs = 33;

// State shared by callers and the window thread. started is read and written under mutex and
// signalled through cv; the atomic fields may be read from any thread. A scale of 0 means no
// window is open.
struct Window {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    std::atomic<bool> stop{false};
    int started = 0;  // 0 waiting, 1 open, -1 failed
    std::atomic<int> scale{0};
    std::atomic<unsigned long> frames{0};
    std::atomic<LONG> width{0}, height{0};
    PresenterOptions options;
    // Counter for F12 snapshot file names, used only on the window thread.
    int snapshots = 0;
};

Window& TheWindow()
{
    static Window w;
    return w;
}

// Picks the largest scale, 3 or 2, at which the device size times the scale fits within 90% of the
// desktop in both directions, else 1, which is also the result when the desktop mode is unknown.
// Example: 240x320 on 1920x1080 at s=3 gives 7200 <= 17280 and 9600 <= 9720, so 3.
int FitScale(const SIZE& d)
{
    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0)
        return 1;
    for (int s = 3; s > 1; --s) {
        if (d.cx * s * 10 <= mode.w * 9 && d.cy * s * 10 <= mode.h * 9)
            return s;
    }
    return 1;
}

// Maps the SDL keys the device understands to its virtual keys; any other key returns false and is
// ignored by the callers.
bool KeyOf(SDL_Keycode sym, WPARAM* vk)
{
    switch (sym) {
    case SDLK_UP: *vk = device::VK_UP; return true;
    case SDLK_DOWN: *vk = device::VK_DOWN; return true;
    case SDLK_LEFT: *vk = device::VK_LEFT; return true;
    case SDLK_RIGHT: *vk = device::VK_RIGHT; return true;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: *vk = device::VK_RETURN; return true;
    case SDLK_BACKSPACE: *vk = device::VK_BACK; return true;
    case SDLK_DELETE: *vk = device::VK_DELETE; return true;
    case SDLK_HOME: *vk = device::VK_HOME; return true;
    case SDLK_END: *vk = device::VK_END; return true;
    default: return false;
    }
}

// tapping persists across calls. A release is reported only after a press that began inside the
// display, even if the pointer has since left it.
void Handle(Window& w, const SDL_Event& e, bool* tapping)
{
    const int scale = w.scale;
    switch (e.type) {
    case SDL_QUIT:
        if (w.options.onClose)
            w.options.onClose();
        break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE && w.options.onClose)
            w.options.onClose();
        break;
    case SDL_KEYDOWN: {
        WPARAM vk = 0;
        switch (e.key.keysym.sym) {
        case SDLK_F1: device::PressSoftkey(device::Softkey::Left); break;
        case SDLK_F2: device::PressSoftkey(device::Softkey::Right); break;
        // Key repeats are ignored, so holding Escape gives one BackDown; its release is reported
        // through BackUp in the key-up case.
        case SDLK_ESCAPE:
            if (!e.key.repeat)
                device::BackDown();
            break;
        case SDLK_F5: device::Rotate(); break;
        case SDLK_F12: {
            const std::string dir = w.options.snapshotDir.empty() ? "." : w.options.snapshotDir;
            // Snapshot files are numbered per window thread, e.g. the first F12 with no folder set
            // writes ./window-1.png.
            SaveSnapshot(dir + "/window-" + std::to_string(++w.snapshots) + ".png");
            break;
        }
        default:
            if (KeyOf(e.key.keysym.sym, &vk))
                device::KeyDown(vk);
            break;
        }
        break;
    }
    case SDL_KEYUP: {
        WPARAM vk = 0;
        if (e.key.keysym.sym == SDLK_ESCAPE)
            device::BackUp();
        else if (KeyOf(e.key.keysym.sym, &vk))
            device::KeyUp(vk);
        break;
    }
    case SDL_TEXTINPUT:
        device::TypeText(Utf8ToWide(e.text.text));
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (e.button.button != SDL_BUTTON_LEFT || scale <= 0)
            break;
        const SIZE d = GetDisplaySize();
        // Window pixels are divided by the scale to get device coordinates, e.g. at scale 2 a
        // click at (101, 50) becomes (50, 25). Division truncates toward zero, so -1 would also
        // map to 0; that is why the inside test checks the raw values.
        const LONG x = e.button.x / scale, y = e.button.y / scale;
        const bool inside = e.button.x >= 0 && e.button.y >= 0 && x < d.cx && y < d.cy;
        if (e.type == SDL_MOUSEBUTTONDOWN && inside) {
            device::TapDown(x, y);
            *tapping = true;
        } else if (e.type == SDL_MOUSEBUTTONUP && *tapping) {
            // The release point is clamped into the display, so a drag ending outside it ends on
            // the edge pixel, e.g. a release at x = -7 taps up at x = 0.
            device::TapUp(std::min(std::max<LONG>(x, 0), d.cx - 1), std::min(std::max<LONG>(y, 0), d.cy - 1));
            *tapping = false;
        }
        break;
    }
    default:
        break;
    }
}

// Composes the current frame and scales it onto the window surface. The window is resized first
// when the display size no longer matches, as after a rotation. The published size and the frame
// count change only after both the blit and the window update succeed.
void Present(Window& w, SDL_Window* window)
{
    const SIZE d = GetDisplaySize();
    const int scale = w.scale;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(window, &ww, &wh);
    if (ww != d.cx * scale || wh != d.cy * scale)
        SDL_SetWindowSize(window, d.cx * scale, d.cy * scale);  // rotated
    SDL_Surface* frame = ComposeFrame(nullptr);
    SDL_Surface* target = SDL_GetWindowSurface(window);
    if (frame && target) {
        SDL_SetSurfaceBlendMode(frame, SDL_BLENDMODE_NONE);
        SDL_Rect to{0, 0, static_cast<int>(d.cx * scale), static_cast<int>(d.cy * scale)};
        if (SDL_BlitScaled(frame, nullptr, target, &to) == 0 && SDL_UpdateWindowSurface(window) == 0) {
            w.width = target->w;
            w.height = target->h;
            ++w.frames;
        }
    }
    if (frame)
        SDL_FreeSurface(frame);
}

// report publishes the result under the mutex and wakes Start. Every early return reports -1
// first, so Start never waits forever.
void Run(Window& w)
{
    auto report = [&w](int result) {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.started = result;
        w.cv.notify_all();
    };
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        report(-1);
        return;
    }
    const SIZE d = GetDisplaySize();
    // The configured scale is used only when it is 1 to 3; any other value falls back to the
    // fitted scale.
    w.scale = w.options.scale >= 1 && w.options.scale <= 3 ? w.options.scale : FitScale(d);
    SDL_Window* window = SDL_CreateWindow(kHelp, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          d.cx * w.scale, d.cy * w.scale, 0);
    if (!window) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        report(-1);
        return;
    }
    report(1);
    SDL_StartTextInput();
    bool tapping = false;
    while (!w.stop) {
        SDL_Event e;
        // Waits up to one frame interval for a first event, drains the rest of the queue, then
        // presents. A frame is drawn after each batch of events and at least once per interval.
        if (SDL_WaitEventTimeout(&e, static_cast<int>(kFrameMs))) {
            Handle(w, e, &tapping);
            while (SDL_PollEvent(&e))
                Handle(w, e, &tapping);
        }
        Present(w, window);
    }
    SDL_StopTextInput();
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace

namespace interactive {

// Returns false at once when the window thread already exists. Otherwise it blocks until Run has
// reported. On failure it joins the thread, so a later Start can try again.
bool Start(const PresenterOptions& options)
{
    Window& w = TheWindow();
    if (w.thread.joinable())
        return false;
    w.options = options;
    w.stop = false;
    w.started = 0;
    w.frames = 0;
    w.thread = std::thread([&w] { Run(w); });
    std::unique_lock<std::mutex> lock(w.mutex);
    w.cv.wait(lock, [&w] { return w.started != 0; });
    if (w.started < 0) {
        lock.unlock();
        w.thread.join();
        return false;
    }
    return true;
}

// Does nothing when no window thread exists. Joining waits for Run to destroy the window, and the
// scale is then reset to 0 so PresenterScale reports no window.
void Stop()
{
    Window& w = TheWindow();
    if (!w.thread.joinable())
        return;
    w.stop = true;
    w.thread.join();
    w.scale = 0;
}

}  // namespace interactive

int PresenterScale()
{
    return TheWindow().scale;
}

unsigned long PresentedFrames()
{
    return TheWindow().frames;
}

// The surface size of the last successfully presented frame; both values are 0 until a frame has
// been presented.
SIZE PresenterWindowSize()
{
    return SIZE{TheWindow().width, TheWindow().height};
}

}  // namespace plat
