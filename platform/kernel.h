// The kernel side's one selecting header: driver code includes only this.
// The model build gets the project's kernel model, the Windows build the
// mingw-w64 kernel headers.
#pragma once

#if defined(NODRAL_MODEL)
#include "platform/km/km.h"
#define WSTR(s) u##s
#else
// mingw-w64's intrinsic headers define these two themselves; keep the kernel
// headers from declaring them a second time.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
// Without it the headers turn ExAllocatePoolWithTag into an untagged
// ExAllocatePool.
#ifndef POOL_TAGGING
#define POOL_TAGGING 1
#endif
#include <ntddk.h>
#include <wdm.h>
#include <wdmguid.h>
#include <ntstrsafe.h>
#include "platform/km/windows_additions.h"
#define WSTR(s) L##s
#endif

#include "platform/km/user_copy.h"
