// Commands of the control interface, by group.
#pragma once

#include "drv/driver.h"
#include "shared/control_request.h"

namespace nodral {

// Group 2 (ASIO streaming) and group 3 (settings); the block is the caller's
// request, copied into kernel memory, and takes the answer.
NTSTATUS AsioCommand(ControlDeviceExtension* extension, UsbAudioDevice* device, ControlRequest& request);
NTSTATUS SettingsCommand(UsbAudioDevice* device, ControlRequest& request);

}  // namespace nodral
