// The shared formats under the real kernel headers: the control codes must
// match the platform's CTL_CODE and the GUID type must be the platform's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <wdm.h>

#include "shared/control_codes.h"
#include "shared/endpoint_interface.h"
#include "shared/guids.h"

static_assert(IOCTL_PAV_WDMIO_CONTROL == CTL_CODE(0x2A, 0xEEE, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(IOCTL_PAV_WDMIO_INVERTED_IO == CTL_CODE(0x2A, 0xEEA, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(sizeof(ULONG) == 4 && sizeof(PVOID) == 8, "LLP64");
// The direct-call table begins like the platform's INTERFACE record.
static_assert(offsetof(INTERFACE, Size) == offsetof(nodral::ControlInterface, size));
static_assert(offsetof(INTERFACE, Version) == offsetof(nodral::ControlInterface, version));
static_assert(offsetof(INTERFACE, Context) == offsetof(nodral::ControlInterface, context));
static_assert(offsetof(INTERFACE, InterfaceReference) == offsetof(nodral::ControlInterface, interfaceReference));
static_assert(offsetof(INTERFACE, InterfaceDereference) == offsetof(nodral::ControlInterface, interfaceDereference));
