// A full frame (the chrome and a 30-row list screen with icons, painted and composed)
// and one selection move (the list redrawn through its bitmap, then the frame
// composed), at 240 x 320 and 480 x 800, beside an empty paint (one fill of the
// window, then the frame composed). Goals at 480 x 800: full frame <= 8 ms,
// selection move <= 2 ms. Wall-clock times; the pictures come from GraphicsDLL.dll
// beside the program.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <memory>

#include "BaseWnd.h"
#include "Platform/DeviceInput.h"
#include "Platform/Gui/Presenter.h"
#include "Platform/Shell.h"

using namespace kavro;
using namespace plat;

namespace {

LRESULT BenchProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(hwnd, message, wParam, lParam);
}

class ListScreen : public CScreen {
public:
    using CScreen::CScreen;
    void Create() override
    {
        SetTitle(u"Accounts");
        for (int i = 1; i <= 30; ++i) {
            LISTROW row;
            row.id = i;
            row.label = u"Account number " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
            row.value = u"Connected";
            row.leftImage = 6 + i % 10;
            MakeList()->AddRow(row);
        }
    }
    HMENU BuildMenuBar() override
    {
        HMENU menu = CreateMenu();
        AppendMenu(menu, MF_STRING, 1, u"Select");
        AppendMenu(menu, MF_STRING, 2, u"Menu");
        return menu;
    }
};

struct Scene {
    HWND hwnd = nullptr;
    std::unique_ptr<CResources> resources;
    std::unique_ptr<CBaseWnd> wnd;

    Scene(LONG w, LONG h)
    {
        static bool registered = [] {
            WNDCLASS wc{};
            wc.lpfnWndProc = BenchProc;
            wc.lpszClassName = u"BenchMain";
            RegisterClass(&wc);
            RegisterScreenFactory(1, [](CBaseWnd* o) { return new ListScreen(o); });
            return true;
        }();
        (void)registered;
        SetDisplaySize(w, h);
        hwnd = CreateWindow(u"BenchMain", u"Kavro", WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0, nullptr, nullptr,
                            nullptr, nullptr);
        SetForegroundWindow(hwnd);
        resources = std::make_unique<CResources>();
        wnd = std::make_unique<CBaseWnd>(nullptr, resources.get());
        wnd->Attach(hwnd);
        wnd->ShowScreen(1);
    }
    ~Scene()
    {
        wnd.reset();
        resources.reset();
        DestroyWindow(hwnd);
    }
    void Paint()
    {
        InvalidateRect(hwnd, nullptr, true);
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        wnd->OnPaint(dc);
        EndPaint(hwnd, &ps);
    }
};

void Compose()
{
    SDL_Surface* frame = ComposeFrame(nullptr);
    benchmark::DoNotOptimize(frame);
    SDL_FreeSurface(frame);
}

void BM_FullFrame(benchmark::State& state)
{
    Scene scene(static_cast<LONG>(state.range(0)), static_cast<LONG>(state.range(1)));
    for (auto _ : state) {
        scene.Paint();
        Compose();
    }
}
BENCHMARK(BM_FullFrame)->Args({240, 320})->Args({480, 800})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SelectionMove(benchmark::State& state)
{
    Scene scene(static_cast<LONG>(state.range(0)), static_cast<LONG>(state.range(1)));
    scene.Paint();
    for (auto _ : state) {
        scene.wnd->CurrentScreen()->Key(device::VK_DOWN);
        Compose();
    }
}
BENCHMARK(BM_SelectionMove)->Args({240, 320})->Args({480, 800})->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: an empty paint of the same window (one fill), then the frame.
void BM_EmptyPaint(benchmark::State& state)
{
    Scene scene(static_cast<LONG>(state.range(0)), static_cast<LONG>(state.range(1)));
    HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    for (auto _ : state) {
        PAINTSTRUCT ps;
        InvalidateRect(scene.hwnd, nullptr, true);
        HDC dc = BeginPaint(scene.hwnd, &ps);
        RECT r{};
        GetClientRect(scene.hwnd, &r);
        FillRect(dc, &r, white);
        EndPaint(scene.hwnd, &ps);
        Compose();
    }
}
BENCHMARK(BM_EmptyPaint)->Args({240, 320})->Args({480, 800})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
