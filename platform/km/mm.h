// Model of the memory manager services the drivers call: memory descriptor
// lists, mapping nonpaged pages into the current user process, and probing
// user addresses. No C++ standard library: included by kernel code.
#pragma once

#include "platform/km/io.h"

inline constexpr SIZE_T PAGE_SIZE = 4096;
inline constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
inline constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
inline constexpr ULONG MdlMappingNoWrite = 0x80000000;
inline constexpr ULONG MdlMappingNoExecute = 0x40000000;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
void IoFreeMdl(PMDL Mdl);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// UserMode maps the pages into the current process at a new address. Windows
// raises when a user mapping fails: the model returns NULL inside
// KmMapLockedPagesForUser (user_copy.h), which catches that, and reports a
// verifier failure anywhere else.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

inline PVOID MmGetMdlVirtualAddress(PMDL Mdl)
{
    return static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(PMDL Mdl)
{
    return Mdl->ByteCount;
}
inline ULONG MmGetMdlByteOffset(PMDL Mdl)
{
    return Mdl->ByteOffset;
}
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    UNREFERENCED_PARAMETER(Priority);
    return Mdl->MappedSystemVa;
}

// Probes raise STATUS_ACCESS_VIOLATION on Windows; the model reports a probe
// that fails outside a guarded copy as a verifier failure (an unhandled
// exception in kernel mode stops the machine).
void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);
