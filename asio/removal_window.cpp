// The removal window: a hidden window on the thread that called init, which
// receives the system's device-interface notifications for the control
// interface. When the interface goes away while the current driver object has
// the device open, the object drops the device and asks the host for a reset.
// Arrivals are left alone: a host picks a new device up through its reset or
// a new init.
#include "asio/asio_direct_sound.h"
#include "shared/guids.h"

namespace nodral {

namespace {
constexpr char kWindowClass[] = "ZELASIODeviceListener";
HWND g_window = nullptr;            // the latest init's window
HDEVNOTIFY g_notification = nullptr;
HINSTANCE g_classModule = nullptr;  // set while the class is registered

LRESULT CALLBACK RemovalWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_DEVICECHANGE) return DefWindowProcA(window, message, wParam, lParam);
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    if (!IsEqualGUID(record->dbcc_classguid, kControlInterfaceGuid)) return 0;
    if (wParam == DBT_DEVICEREMOVECOMPLETE) {
        std::lock_guard lock(HostMessageLock());
        if (AsioDirectSound* driver = CurrentDriver()) driver->OnDeviceRemoved();
    }
    return DefWindowProcA(window, message, wParam, lParam);
}
}  // namespace

void CreateRemovalWindow()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&RemovalWindowProc), &module);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &RemovalWindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWindowClass;
    if (RegisterClassA(&windowClass) != 0) {
        g_classModule = module;
    } else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return;
    }
    HWND window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    if (window == nullptr) return;
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kControlInterfaceGuid;
    HDEVNOTIFY notification = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    // Only the latest window is kept; an earlier one would act on the same
    // current object twice.
    DestroyRemovalWindow();
    g_window = window;
    g_notification = notification;
}

void DestroyRemovalWindow()
{
    if (g_notification != nullptr) UnregisterDeviceNotification(g_notification);
    g_notification = nullptr;
    if (g_window != nullptr) DestroyWindow(g_window);
    g_window = nullptr;
}

void UnregisterRemovalWindowClass()
{
    // A library's classes outlive it unless it unregisters them; a later
    // load would find the class pointing at the old window procedure.
    if (g_window == nullptr && g_classModule != nullptr) {
        UnregisterClassA(kWindowClass, g_classModule);
        g_classModule = nullptr;
    }
}

}  // namespace nodral
