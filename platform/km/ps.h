// Model of the process services the drivers call: the current process of a
// request and attaching to another process's address space (to release a
// user mapping where it was made). No C++ standard library: included by kernel code.
#pragma once

#include "platform/km/nt_types.h"

struct KPROCESS;
using PKPROCESS = KPROCESS*;
using PRKPROCESS = KPROCESS*;
struct EPROCESS;
using PEPROCESS = EPROCESS*;

// Saved context of an attach; opaque to drivers.
struct KAPC_STATE {
    PVOID previousProcess;
    PVOID reserved[5];
};
using PKAPC_STATE = KAPC_STATE*;
using PRKAPC_STATE = KAPC_STATE*;

// The process whose thread issued the current request; the system process on
// system threads.
PEPROCESS IoGetCurrentProcess();
inline PEPROCESS PsGetCurrentProcess() { return IoGetCurrentProcess(); }
void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
void KeUnstackDetachProcess(PRKAPC_STATE ApcState);
