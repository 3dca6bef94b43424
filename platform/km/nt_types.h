// Model of the kernel's basic types, written from their documented widths
// under the 64-bit Windows ABI (LLP64): ULONG and LONG are 32 bits.
// No C++ standard library: this header is included by kernel code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/model/guiddef.h"
#include "platform/model/large_integer.h"
#include "platform/model/shared_constants.h"  // TRUE, FALSE, access rights, registry types

using VOID = void;
using PVOID = void*;
using CHAR = char;
using UCHAR = uint8_t;
using PUCHAR = uint8_t*;
using SHORT = int16_t;
using USHORT = uint16_t;
using PUSHORT = uint16_t*;
using LONG = int32_t;
using PLONG = int32_t*;
using ULONG = uint32_t;
using PULONG = uint32_t*;
using LONG64 = int64_t;
using ULONG64 = uint64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using PULONG_PTR = uintptr_t*;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using PBOOLEAN = uint8_t*;
using CCHAR = char;
using NTSTATUS = int32_t;
// Wide characters are 16 bits on Windows; char16_t keeps that in the model.
using WCHAR = char16_t;
using PWCHAR = char16_t*;
using PWSTR = char16_t*;
using PCWSTR = const char16_t*;
using PCSTR = const char*;
using PCHAR = char*;


using PLARGE_INTEGER = LARGE_INTEGER*;

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct MDL;
using PMDL = MDL*;
struct IRP;
using PIRP = IRP*;
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
