// Selects the Win32 user-mode API: the platform's own headers in the Windows
// build, the model's declarations otherwise. User-mode deliverables include
// this and nothing more of the platform.
#pragma once

#if defined(NODRAL_MODEL)
#include "platform/um/win32.h"
#include "platform/um/com.h"
#else
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <mmsystem.h>
#include <sddl.h>
#include <setupapi.h>
#endif
