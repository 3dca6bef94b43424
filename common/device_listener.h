// The settings program's watcher for the control driver's interface: a hidden
// window that receives device-change and power notifications, keeps the
// settings program's device set (panel_device::Set) in step with the hardware
// and reports each change to one callback. Everything runs on the thread that
// created the window, the callback inside the window procedure.
#pragma once

#include "common/device_access.h"

namespace nodral {

enum DeviceEvent : int {
    kDevicePresent = 1,  // arrival, or a device found by the initial check
    kDeviceRemoved = 2,
    kInitialCheck = 4,   // reported only when the initial check finds no device
    kSystemResumed = 7,
};

using DeviceCallback = void (*)(void* context, ControlDeviceSet* set, DeviceEvent event);

namespace device_listener {

inline constexpr char kWindowClass[] = "ZELDeviceListener";

// Builds the window, registers for the control interface's notifications and
// reports the initial check. Does nothing while the window exists.
void Create(void* context, DeviceCallback callback);
// Brings the device set up to date and calls the callback.
void Dispatch(DeviceEvent event);
LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Destroys the window (the settings program's shut down does).
void Destroy();
HWND Window();

}  // namespace device_listener
}  // namespace nodral
