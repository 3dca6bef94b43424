// The device listener: window, notification registration and dispatch.
#include "common/device_listener.h"

#include <string.h>

#include "common/panel_device.h"
#include "shared/guids.h"

namespace nodral {
namespace device_listener {

namespace {
// Process-wide listener state shared by Create, Dispatch, WindowProcedure and Destroy; all of them
// run on the thread that owns the window.
HWND g_window = nullptr;
HDEVNOTIFY g_notification = nullptr;
GUID g_classId{};
DeviceCallback g_callback = nullptr;
void* g_context = nullptr;

// The record names the watched class: only an interface record is long
// enough to hold a class identifier at offset 12.
bool NamesWatchedClass(LPARAM lParam)
{
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
        return false;
    }
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    return memcmp(&record->dbcc_classguid, &g_classId, sizeof g_classId) == 0;
}

const char* TraceName(WPARAM event)
{
    // Only these events are traced; any other returns null and is ignored.
    switch (event) {
    case DBT_QUERYCHANGECONFIG: return "DBT_QUERYCHANGECONFIG\n";
    case DBT_CONFIGCHANGED: return "DBT_CONFIGCHANGED\n";
    case DBT_CONFIGCHANGECANCELED: return "DBT_CONFIGCHANGECANCELED\n";
    case DBT_DEVICEQUERYREMOVEFAILED: return "DBT_DEVICEQUERYREMOVEFAILED\n";
    case DBT_DEVICEREMOVEPENDING: return "DBT_DEVICEREMOVEPENDING\n";
    case DBT_DEVICETYPESPECIFIC: return "DBT_DEVICETYPESPECIFIC\n";
    case DBT_USERDEFINED: return "DBT_USERDEFINED\n";
    default: return nullptr;
    }
}
}  // namespace

void Create(void* context, DeviceCallback callback)
{
    // Only one listener per process: a second Create while the window exists changes nothing, not
    // even the callback.
    if (g_window != nullptr) return;
    g_callback = callback;
    g_classId = kControlInterfaceGuid;
    g_context = context;

    WNDCLASSA windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kWindowClass;
    SetLastError(ERROR_SUCCESS);
    if (RegisterClassA(&windowClass) == 0) {
        DWORD error = GetLastError();
        // An existing class is accepted, so Create works again after Destroy, which leaves the
        // class registered.
        if (error != ERROR_SUCCESS && error != ERROR_CLASS_ALREADY_EXISTS) return;
    }
    g_window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (g_window == nullptr) return;

    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = g_classId;
    // If registration fails, the window still exists and the initial check still runs; only
    // arrival and removal events will not come.
    g_notification = RegisterDeviceNotificationA(g_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    // The callback hears about devices already present, not only about later arrivals.
    Dispatch(kInitialCheck);
}

void Dispatch(DeviceEvent event)
{
    // A reference to the shared set pointer: creating, freeing and nulling it here changes what
    // every user of panel_device::Set sees.
    ControlDeviceSet*& set = panel_device::Set();
    if (set == nullptr) {
        set = CreateControlDeviceSet();
        if (set == nullptr) return;
    }
    // An open set is not enumerated again, so an arrival while devices are open only reaches the
    // callback.
    if (set->count == 0) OpenControlDevices(*set, g_classId);
    if (set->count == 0) {
        // With no device the callback still runs, with an empty set and the raw event (an initial
        // check stays kInitialCheck); the set is freed right after, so the callback must not keep
        // the pointer.
        if (g_callback != nullptr) g_callback(g_context, set, event);
        if (event == kDeviceRemoved) CloseAllDevices(*set);
        FreeControlDeviceSet(set);
        set = nullptr;
        return;
    }
    // The last opened device, the same slot SelectDevice(k = 0) picks.
    set->selected = set->count - 1;
    if (g_callback == nullptr) return;
    if (event == kInitialCheck) {
        g_callback(g_context, set, kDevicePresent);
    } else if (event == kDeviceRemoved) {
        // Reported first, so the callback can still address the devices.
        g_callback(g_context, set, kDeviceRemoved);
        // The set stays allocated with count 0, so the next Dispatch enumerates afresh.
        CloseAllDevices(*set);
    } else {
        g_callback(g_context, set, event);
    }
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE) {
        if (NamesWatchedClass(lParam)) {
            if (wParam == DBT_DEVICEARRIVAL) {
                Dispatch(kDevicePresent);
            } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
                Dispatch(kDeviceRemoved);
            } else if (const char* name = TraceName(wParam)) {
                OutputDebugStringA(name);
            }
        }
        // Every device-change message returns 0, whether or not it names the watched class.
        return 0;
    }
    // Resume is dispatched and the message still goes on to the default procedure.
    if (message == WM_POWERBROADCAST && wParam == PBT_APMRESUMESUSPEND) Dispatch(kSystemResumed);
    return DefWindowProcA(window, message, wParam, lParam);
}

void Destroy()
{
    if (g_window == nullptr) return;
    // Unregistered too, so that a listener made again does not add a second registration.
    if (g_notification != nullptr) UnregisterDeviceNotification(g_notification);
    // Cleared so that Destroy followed by Create starts from no registration.
    g_notification = nullptr;
    DestroyWindow(g_window);
    g_window = nullptr;
}

HWND Window()
{
    return g_window;
}

}  // namespace device_listener
}  // namespace nodral
