// Selects the GUID type: the platform's own in the Windows build, the model's
// otherwise. Shared formats include this and nothing more of the platform.
#pragma once

#if defined(NODRAL_MODEL)
#include "platform/model/guiddef.h"
#else
#include <guiddef.h>
#endif
