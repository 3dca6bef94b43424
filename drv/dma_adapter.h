// The software DMA adapter the child hands out with the bus interface: its
// operations work on nonpaged pool, so the endpoint driver's port driver can
// allocate "common buffers" on a device with no DMA of its own.
#pragma once

#include "drv/driver.h"

namespace nodral {

// Fills the caller's BUS_INTERFACE_STANDARD for the child device.
NTSTATUS FillBusInterface(PDEVICE_OBJECT child, PIRP irp);

}  // namespace nodral
