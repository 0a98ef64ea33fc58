// Modal dialogs from templates with their nested message loops (see
// Platform/WindowTree.h).
#include <algorithm>

#include "Platform/LastError.h"
#include "Platform/WindowTree.h"
#include "Platform/src/WindowCore.h"

namespace plat {

using namespace detail;

namespace {

constexpr char16_t kDialogClass[] = u"Dialog";

// The lock is held only while the proc is looked up, so a proc called afterwards can itself call
// EndDialog, which takes the same non-recursive mutex.
DLGPROC DialogProcOf(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.dialogs.find(Key(hwnd));
    return it == core.dialogs.end() ? nullptr : it->second.proc;
}

// A nonzero return from the dialog proc means it handled the message and the default handling is
// skipped. Messages that arrive before the dialog's state is registered find no proc and go
// straight to DefWindowProc.
LRESULT DialogWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (DLGPROC proc = DialogProcOf(hwnd)) {
        if (proc(hwnd, message, wParam, lParam))
            return TRUE;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// The dialog class is registered once per process, on the first DialogBoxParam.
void EnsureDialogClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = DialogWndProc;
        wc.lpszClassName = kDialogClass;
        RegisterClass(&wc);
    });
}

// A dialog whose state is gone counts as ended, and *result then keeps whatever the caller last
// read.
bool Ended(HWND dialog, INT_PTR* result)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.dialogs.find(Key(dialog));
    if (it == core.dialogs.end())
        return true;  // destroyed under the loop
    *result = it->second.result;
    return it->second.ended;
}

}  // namespace

// Keyed by module and id; registering the same pair again replaces the earlier template.
bool RegisterDialogTemplate(HINSTANCE module, INT id, const DIALOG_TEMPLATE& tpl)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    core.templates[{reinterpret_cast<uintptr_t>(module), id}] = tpl;
    return true;
}

INT_PTR DialogBoxParam(HINSTANCE module, INT templateId, HWND owner, DLGPROC proc, LPARAM param)
{
    DIALOG_TEMPLATE tpl{};
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.templates.find({reinterpret_cast<uintptr_t>(module), templateId});
        // A missing template or a null proc fails with -1 before any window is made.
        if (it == core.templates.end() || !proc) {
            SetLastError(ERROR_RESOURCE_NOT_FOUND);
            return -1;
        }
        // The template is copied so that the lock is released before window creation, which may
        // dispatch messages.
        tpl = it->second;
    }
    EnsureDialogClass();
    const RECT area = GetWorkArea();
    const LONG w = area.right - area.left, h = area.bottom - area.top;
    // A windowed dialog is centred at three quarters of the work area's width and half its height.
    // For an 800x600 area at 0,0 it sits at 100,150 with size 600x300.
    HWND dialog = tpl.fullScreen
                      ? CreateWindow(kDialogClass, u"", tpl.style, CW_USEDEFAULT, 0, 0, 0, nullptr,
                                     nullptr, module, nullptr)
                      : CreateWindow(kDialogClass, u"", tpl.style, area.left + w / 8,
                                     area.top + h / 4, w * 3 / 4, h / 2, nullptr, nullptr, module,
                                     nullptr);
    if (!dialog)
        return -1;
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        // Registered only after creation, so EndDialog and the proc lookup start working from here
        // on.
        core.dialogs[Key(dialog)] = DialogState{proc, false, 0};
    }
    ShowWindow(dialog, SW_SHOW);
    SetForegroundWindow(dialog);
    // The owner is re-enabled afterwards only if it was enabled now, so an owner that was already
    // disabled stays disabled.
    const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (owner)
        EnableWindow(owner, false);
    // WM_INITDIALOG is delivered by calling the proc directly, not through the window procedure,
    // and its return value is ignored.
    proc(dialog, WM_INITDIALOG, 0, param);

    INT_PTR result = 0;
    while (!Ended(dialog, &result)) {
        MSG m;
        const BOOL got = GetMessage(&m, nullptr, 0, 0);
        // On WM_QUIT the quit is posted again so that the enclosing message loop also stops, and
        // the dialog yields 0.
        if (got == 0) {
            PostQuitMessage(static_cast<INT>(m.wParam));  // for the outer loop
            result = 0;
            break;
        }
        if (got < 0)
            break;
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    if (owner && ownerWasEnabled)
        EnableWindow(owner, true);
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        // The state is removed before the window is destroyed, so messages sent during destruction
        // no longer reach the proc.
        core.dialogs.erase(Key(dialog));
    }
    if (IsWindow(dialog))
        DestroyWindow(dialog);
    if (owner && IsWindow(owner))
        SetForegroundWindow(owner);
    return result;
}

bool EndDialog(HWND dialog, INT_PTR result)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.dialogs.find(Key(dialog));
    if (it == core.dialogs.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // Only marks the dialog; the nested loop in DialogBoxParam notices it after its next message
    // and does the teardown. The WM_NULL posted below guarantees such a message.
    it->second.ended = true;
    it->second.result = result;
    // Wakes the nested loop when EndDialog comes from outside a dispatch.
    PostTo(FindLocked(core, dialog)->queue, dialog, WM_NULL, 0, 0);
    return true;
}

}  // namespace plat
