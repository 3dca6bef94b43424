// The child device on which the endpoint driver loads, and the direct-call
// interface it hands out.
#pragma once

#include "drv/driver.h"

namespace nodral {

inline constexpr ULONG kChildInstanceNumber = 1;

// Creates children[0] of the function device.
NTSTATUS CreateChildDevice(ControlDeviceExtension* extension);
void DeleteChildDevices(ControlDeviceExtension* extension);
// Bus relations: the list already in the request followed by every child,
// each referenced. Returns the status the request is to carry down.
NTSTATUS AppendChildRelations(ControlDeviceExtension* extension, PIRP irp);

}  // namespace nodral
