// The child device on which the endpoint driver loads, and the direct-call
// interface it hands out.
#pragma once

#include "drv/driver.h"

namespace nodral {

inline constexpr ULONG kChildInstanceNumber = 1;

// Creates the child of the function device.
NTSTATUS CreateChildDevice(ControlDeviceExtension* extension);
// Deletes the child if it is still present (at the function device's
// removal, after the PnP manager has removed the child's stack).
void DeleteChildDevice(ControlDeviceExtension* extension);
// The parent was surprise-removed: the child is no longer reported and is
// deleted at its own removal, which the PnP manager sends first.
void ReportChildMissing(ControlDeviceExtension* extension);
// Whether the child's stack has agreed to a query-remove: the endpoint
// driver's interface reference then goes away with the child's removal.
bool ChildAgreesToRemoval(const ControlDeviceExtension* extension);
// Bus relations: the list already in the request followed by the child,
// referenced. Returns the status the request is to carry down.
NTSTATUS AppendChildRelations(ControlDeviceExtension* extension, PIRP irp);

}  // namespace nodral
