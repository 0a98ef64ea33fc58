// The headless presenter and the script runner (see Platform/Gui/Presenter.h).
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "Platform/CodePage.h"
#include "Platform/DeviceInput.h"
#include "Platform/Gui/Audio.h"
#include "Platform/Gui/Edit.h"
#include "Platform/Gui/Imaging.h"
#include "Platform/Gui/JournalBoxes.h"
#include "Platform/Gui/Presenter.h"
#include "Platform/Gui/src/Interactive.h"
#include "Platform/Shell.h"

namespace plat {

namespace {

// Set by the SIGUSR1 handler and consumed with exchange by the watcher thread, so the handler does
// nothing but store an atomic flag.
std::atomic<bool> g_snapshotAsked{false};

void OnSigusr1(int)
{
    g_snapshotAsked = true;  // the watcher thread writes it
}

// mutex guards running, options, snapshotNumber and the handoff of watcher; stop is atomic because
// the watcher reads it without the lock.
struct PresenterState {
    std::mutex mutex;
    bool running = false;
    PresenterOptions options;
    std::thread watcher;
    std::atomic<bool> stop{false};
    int snapshotNumber = 0;
};

PresenterState& State()
{
    // Allocated on first use and never deleted.
    static PresenterState* s = new PresenterState;
    return *s;
}

std::string Join(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// True when any text record of the current frame contains text as a substring.
bool FrameHasText(const std::u16string& text)
{
    for (const TextRecord& t : FrameTexts())
        if (t.text.find(text) != std::u16string::npos)
            return true;
    return false;
}

// The key names scripts may use; matching is exact and case-sensitive.
bool KeyByName(const std::string& name, WPARAM* vk)
{
    static const std::pair<const char*, WPARAM> keys[] = {
        {"up", device::VK_UP},         {"down", device::VK_DOWN},     {"left", device::VK_LEFT},
        {"right", device::VK_RIGHT},   {"enter", device::VK_RETURN},  {"backspace", device::VK_BACK},
        {"delete", device::VK_DELETE}, {"home", device::VK_HOME},     {"end", device::VK_END},
    };
    for (const auto& [n, code] : keys) {
        if (name == n) {
            *vk = code;
            return true;
        }
    }
    return false;
}

// Accepts only a whole decimal number: "12" passes, while "" and "12px" are rejected. A leading
// sign is accepted, so "-3" parses and is left to the callers' range checks.
bool ParseLong(const std::string& s, long* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (*end != 0)
        return false;
    *out = v;
    return true;
}

}  // namespace

// Returns false if already running or if setup fails. The order is SDL core, then the shell, then
// the interactive window unless headless (the shell is stopped again if the window fails), then
// class registration, audio and the watcher.
bool StartPresenter(const PresenterOptions& options)
{
    PresenterState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running)
        return false;
    if (SDL_Init(0) != 0)  // headless: no video subsystem, nothing opens a display
        return false;
    StartShell();
    if (!options.headless && !interactive::Start(options)) {
        StopShell();
        return false;
    }
    RegisterControlClasses();
    RegisterImagingClasses();
    const char* audio = std::getenv("KAVRO_AUDIO");
    // Audio starts when the option is set or KAVRO_AUDIO is exactly "1".
    if (options.audio || (audio && std::string(audio) == "1"))
        StartAudio();  // without a device the requests stay recorded only
    s.options = options;
    s.stop = false;
    g_snapshotAsked = false;
    // A SIGUSR1 only sets the flag; the watcher writes the snapshot within about one 50 ms poll.
    std::signal(SIGUSR1, OnSigusr1);
    // Other processes' message boxes come through the journal (JournalBoxes.h), from
    // the moment the presenter starts.
    s.watcher = std::thread([&s, boxes = JournalBoxFollower()]() mutable {
        while (!s.stop) {
            boxes.Poll();
            if (g_snapshotAsked.exchange(false)) {
                std::string dir;
                int n = 0;
                {
                    std::lock_guard<std::mutex> l(s.mutex);
                    dir = s.options.snapshotDir;
                    n = ++s.snapshotNumber;
                }
                SaveSnapshot(Join(dir, "snapshot-" + std::to_string(n) + ".png"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    s.running = true;
    return true;
}

// The thread is moved out under the lock and joined after releasing it, because the watcher takes
// s.mutex to number snapshots and a join under the lock could deadlock. Teardown then runs in
// reverse of start.
void StopPresenter()
{
    PresenterState& s = State();
    std::thread watcher;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.running)
            return;
        s.running = false;
        s.stop = true;
        watcher.swap(s.watcher);
    }
    watcher.join();
    std::signal(SIGUSR1, SIG_DFL);
    interactive::Stop();
    StopAudio();
    StopShell();
}

namespace {
constexpr long kMaxCoordinate = 100000;
constexpr long kMaxWaitSeconds = 3600;
constexpr long kMaxSleepMs = 24L * 3600 * 1000;
}  // namespace

// Runs one command per line, skipping blank lines and lines whose first non-blank character is
// '#', after removing a trailing CR. With checkOnly set, lines are only validated and nothing
// reaches the device. The run stops at the first failing line.
ScriptResult RunScript(std::istream& in, const ScriptHooks& hooks)
{
    ScriptResult result;
    std::string line;
    int number = 0;
    const bool live = !hooks.checkOnly;
    // Sets the failure fields and returns a copy that the caller returns at once; the message
    // carries the line number and the line's text.
    auto fail = [&](const std::string& why) {
        result.ok = false;
        result.line = number;
        result.message = "script line " + std::to_string(number) + ": " + why + ": " + line;
        return result;
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        const std::string body = line.substr(start);
        const size_t space = body.find(' ');
        const std::string command = body.substr(0, space);
        // command is the text up to the first space. rest is everything after that one space,
        // verbatim, and words is rest split on whitespace, e.g. "tap  10 20" gives rest " 10 20"
        // and words {"10", "20"}.
        const std::string rest = space == std::string::npos ? "" : body.substr(space + 1);
        std::istringstream args(rest);
        std::vector<std::string> words;
        for (std::string w; args >> w;)
            words.push_back(w);

        if (command == "key") {
            WPARAM vk = 0;
            if (words.size() != 1 || !KeyByName(words[0], &vk))
                return fail("unknown key");
            if (live)
                device::Key(vk);
        } else if (command == "type") {
            // The text to type is rest as written, so inner and trailing spaces are typed too.
            const std::u16string text = Utf8ToWide(rest);
            if (live)
                device::TypeText(text);
        } else if (command == "tap") {
            long x = 0, y = 0;
            if (words.size() != 2 || !ParseLong(words[0], &x) || !ParseLong(words[1], &y))
                return fail("tap needs X Y");
            if (x < 0 || y < 0 || x > kMaxCoordinate || y > kMaxCoordinate)
                return fail("tap outside the screen");
            if (live)
                device::Tap(static_cast<LONG>(x), static_cast<LONG>(y));
        } else if (command == "softkey") {
            if (words.size() != 1 || (words[0] != "left" && words[0] != "right"))
                return fail("softkey needs left or right");
            if (live)
                device::PressSoftkey(words[0] == "left" ? device::Softkey::Left : device::Softkey::Right);
        } else if (command == "menu") {
            if (rest.empty())
                return fail("menu needs a LABEL");
            // The UI is let settle before the label is looked up, so a popup opened by the
            // previous command is there.
            if (live && hooks.waitIdle)
                hooks.waitIdle();
            if (live && !device::ChoosePopupLabel(Utf8ToWide(rest)))
                return fail("no such menu item");
        } else if (command == "back") {
            if (live)
                device::Back();
        } else if (command == "tray") {
            // Only the first tray icon is ever tapped.
            const auto icons = live ? TrayIcons() : std::vector<TrayIconView>{};
            if (live && (icons.empty() || !device::TapTrayIcon(icons.front().hwnd, icons.front().id)))
                return fail("no tray icon");
        } else if (command == "bubble") {
            // In check-only mode done starts true, so a valid bubble line passes without being
            // run.
            bool done = !live;
            if (words.size() != 1 || (words[0] != "dismiss" && words[0] != "link" && words[0] != "open"))
                return fail("bubble needs open, dismiss or link");
            if (live && words[0] == "dismiss")
                done = device::BubbleDismiss();
            else if (live && words[0] == "link")
                done = device::BubbleLink();
            else if (live) {
                const auto bubbles = Bubbles();
                // open reshows the last bubble in the list.
                done = !bubbles.empty() && device::BubbleReshow(bubbles.back().id);
            }
            if (!done)
                return fail("no bubble for that");
        } else if (command == "rotate") {
            if (live)
                device::Rotate();
        } else if (command == "wait-text") {
            std::string text = rest;
            long seconds = 5;
            const size_t last = rest.find_last_of(' ');
            // A trailing number is taken as the timeout, e.g. "wait-text Hello world 10" waits 10
            // s for "Hello world", but "wait-text Page 2" waits 2 s for "Page"; without a trailing
            // number the whole rest is the text and the timeout is 5 s.
            if (last != std::string::npos && ParseLong(rest.substr(last + 1), &seconds))
                text = rest.substr(0, last);
            if (text.empty())
                return fail("wait-text needs a text");
            if (seconds < 0 || seconds > kMaxWaitSeconds)
                return fail("wait-text SECONDS out of range");
            if (!live)
                continue;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            bool seen = false;
            // The text is checked at least once, even with a 0-second timeout. waitIdle runs
            // between checks so the UI can progress.
            while (!(seen = FrameHasText(Utf8ToWide(text))) &&
                   std::chrono::steady_clock::now() < deadline) {
                if (hooks.waitIdle)
                    hooks.waitIdle();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!seen)
                return fail("text did not appear");
        } else if (command == "sleep") {
            long ms = 0;
            if (words.size() != 1 || !ParseLong(words[0], &ms) || ms < 0 || ms > kMaxSleepMs)
                return fail("sleep needs MS");
            if (!live)
                continue;
            // When an advance hook is given, it receives the milliseconds instead of the thread
            // really sleeping.
            if (hooks.advance)
                hooks.advance(static_cast<unsigned>(ms));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (command == "snapshot") {
            if (words.size() != 1)
                return fail("snapshot needs NAME");
            // A name, never a path: snapshots stay in the snapshot folder.
            if (words[0].find_first_of("/\\") != std::string::npos || words[0][0] == '.')
                return fail("snapshot NAME must be a plain name");
            if (!live)
                continue;
            if (hooks.waitIdle)
                hooks.waitIdle();
            if (!SaveSnapshot(Join(hooks.snapshotDir, words[0] + ".png")))
                return fail("snapshot not written");
        } else {
            return fail("unknown command");
        }
        // After every live command, a given waitIdle must report idle, or the script fails on that
        // line.
        if (live && hooks.waitIdle && !hooks.waitIdle())
            return fail("the UI did not become idle");
    }
    return result;
}

}  // namespace plat
