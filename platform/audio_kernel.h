// The audio endpoint driver's one selecting header: the kernel services plus
// PortCls, kernel streaming and the KMDF miniport-mode calls. The model build
// gets the project's port-class model, the Windows build the platform headers.
#pragma once

#include "platform/kernel.h"

#if defined(NODRAL_MODEL)
#include "platform/portcls/portcls.h"
#else
#include "platform/portcls/windows_additions.h"
#endif
