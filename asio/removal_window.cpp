// The removal window: a hidden window that receives the system's
// device-interface notifications for the control interface. When the
// interface goes away, every object that has the device open drops it and
// asks its host for a reset. Arrivals are left alone: a host picks a new
// device up through its reset or a new init.
//
// The window lives on a thread of the library's own, made by the first init
// and ended with the last driver object. Hosts init on one thread and
// release on another (an STA host and its audio thread), and a window can be
// destroyed only by its own thread: on the host's thread it would outlive the
// library whenever the release came from elsewhere, and the next device
// broadcast would run an unmapped window procedure. Its own thread also
// notices a removal when the host pumps no messages. The thread holds a
// reference on the library and leaves with FreeLibraryAndExitThread, so it
// may end after the last object even when that object was released from
// inside the window's own reset request.
#include "asio/asio_direct_sound.h"
#include "shared/guids.h"

namespace nodral {

namespace {
constexpr char kWindowClass[] = "ZELASIODeviceListener";

OsLock g_windowLock;        // the three below
HWND g_window = nullptr;    // null until the thread has made it
HANDLE g_windowThread = nullptr;
DWORD g_windowThreadId = 0;

LRESULT CALLBACK RemovalWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (message != WM_DEVICECHANGE) return DefWindowProcA(window, message, wParam, lParam);
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    if (!IsEqualGUID(record->dbcc_classguid, kControlInterfaceGuid)) return 0;
    if (wParam == DBT_DEVICEREMOVECOMPLETE) {
        // Every object on the device loses it; each holds a reference while
        // told, as its host may release it inside the reset request.
        for (AsioDirectSound* driver : AcquireDriversHoldingDevice()) {
            driver->OnDeviceRemoved();
            static_cast<IASIO*>(driver)->Release();
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

struct WindowStart {
    HANDLE ready;
    HWND window;
};

DWORD WINAPI WindowThread(LPVOID parameter)
{
    auto* start = static_cast<WindowStart*>(parameter);
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&RemovalWindowProc),
                       &module);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &RemovalWindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWindowClass;
    const bool registered = RegisterClassA(&windowClass) != 0;
    HWND window = nullptr;
    HDEVNOTIFY notification = nullptr;
    if (registered || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
        window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    }
    if (window != nullptr) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kControlInterfaceGuid;
        notification = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    start->window = window;
    SetEvent(start->ready);  // `start` belongs to the creator from here on

    if (window != nullptr) {
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    }
    if (notification != nullptr) UnregisterDeviceNotification(notification);
    if (window != nullptr && IsWindow(window)) DestroyWindow(window);
    // The window is gone, so the class can go: a later load would otherwise
    // find it pointing at this mapping's procedure.
    if (registered) UnregisterClassA(kWindowClass, module);
    g_liveThreads.fetch_sub(1);
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}
}  // namespace

void CreateRemovalWindow()
{
    std::lock_guard lock(g_windowLock);
    if (g_windowThread != nullptr) return;  // one window serves every object of the process
    WindowStart start = {CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr};
    if (start.ready == nullptr) return;
    DWORD id = 0;
    g_liveThreads.fetch_add(1);  // counted from before it runs until it leaves
    HANDLE thread = CreateThread(nullptr, 0, &WindowThread, &start, 0, &id);
    if (thread == nullptr) g_liveThreads.fetch_sub(1);
    if (thread != nullptr) {
        // Nothing before its signal can block: the thread only makes its window.
        WaitForSingleObject(start.ready, INFINITE);
        g_windowThread = thread;
        g_windowThreadId = id;
        g_window = start.window;
    }
    CloseHandle(start.ready);
}

void DestroyRemovalWindow()
{
    HANDLE thread;
    DWORD id;
    {
        std::lock_guard lock(g_windowLock);
        thread = g_windowThread;
        id = g_windowThreadId;
        if (thread != nullptr && g_window != nullptr) PostMessageA(g_window, WM_CLOSE, 0, 0);
        g_window = nullptr;
        g_windowThread = nullptr;
        g_windowThreadId = 0;
    }
    if (thread == nullptr) return;
    // From inside the window's own message (a host releasing in the reset
    // request) the thread ends by itself once the message returns.
    if (GetCurrentThreadId() != id) WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace nodral
