// The child device on which the endpoint driver loads, and the direct-call
// interface it hands out.
#pragma once

#include "drv/driver.h"

namespace nodral {

inline constexpr ULONG kChildInstanceNumber = 1;

// Creates children[0] of the function device.
NTSTATUS CreateChildDevice(ControlDeviceExtension* extension);
// Deletes the children still present (at the function device's removal,
// after the PnP manager has removed each child's stack).
void DeleteChildDevices(ControlDeviceExtension* extension);
// The parent was surprise-removed: its children are no longer reported and
// each is deleted at its own removal, which the PnP manager sends first.
void ReportChildrenMissing(ControlDeviceExtension* extension);
// Whether every child's stack has agreed to a query-remove: the endpoint
// driver's interface reference then goes away with the child's removal.
bool ChildrenAgreeToRemoval(const ControlDeviceExtension* extension);
// Bus relations: the list already in the request followed by every child,
// each referenced. Returns the status the request is to carry down.
NTSTATUS AppendChildRelations(ControlDeviceExtension* extension, PIRP irp);

}  // namespace nodral
