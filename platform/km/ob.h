// Model of processes and the object manager calls drivers make.
// No C++ standard library: this header is included by kernel code.
#pragma once

#include "platform/km/io.h"

// Processes: the current process of a request, and attaching the thread to
// another process's address space (to unmap a view from a system thread).
struct KPROCESS;
using PKPROCESS = KPROCESS*;
using PRKPROCESS = KPROCESS*;
using PEPROCESS = KPROCESS*;
struct KAPC_STATE {
    PVOID Reserved[6];
};
using PKAPC_STATE = KAPC_STATE*;
using PRKAPC_STATE = KAPC_STATE*;
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
HANDLE PsGetCurrentProcessId();
void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
void KeUnstackDetachProcess(PRKAPC_STATE ApcState);

// Object manager.
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* ExEventObjectType;
struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
LONG_PTR ObReferenceObject(PVOID Object);
LONG_PTR ObDereferenceObject(PVOID Object);
// ObfReferenceObject / ObfDereferenceObject are the exported names behind the macros.
inline LONG_PTR ObfReferenceObject(PVOID Object) { return ObReferenceObject(Object); }
inline LONG_PTR ObfDereferenceObject(PVOID Object) { return ObDereferenceObject(Object); }
