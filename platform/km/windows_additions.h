// Windows build only: kernel services the drivers call that the mingw-w64
// kernel headers do not declare yet, declared from their documentation.
#pragma once

// Acquire reads of words other processors change with interlocked
// operations (wdm.h of newer kits has them): an aligned x64 load is atomic
// and, kept in order by the compiler, has acquire semantics.
#ifndef ReadAcquire
inline LONG ReadAcquire(LONG const volatile* Source)
{
    const LONG value = *Source;
    __asm__ __volatile__("" ::: "memory");
    return value;
}
inline PVOID ReadPointerAcquire(PVOID const volatile* Source)
{
    PVOID const value = *Source;
    __asm__ __volatile__("" ::: "memory");
    return value;
}
#endif

// Passive-only code asserts its IRQL in checked builds, as PAGED_CODE does.
#ifndef PASSIVE_CODE
#define PASSIVE_CODE() ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL)
#endif

#ifndef POOL_FLAG_NON_PAGED
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL
// Exported by the kernel since Windows 10 version 2004.
extern "C" NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
#endif

// Processor features newer than the headers' list, with their documented numbers.
#ifndef PF_SSSE3_INSTRUCTIONS_AVAILABLE
#define PF_SSSE3_INSTRUCTIONS_AVAILABLE 36
#endif
#ifndef PF_SSE4_1_INSTRUCTIONS_AVAILABLE
#define PF_SSE4_1_INSTRUCTIONS_AVAILABLE 37
#endif
#ifndef PF_SSE4_2_INSTRUCTIONS_AVAILABLE
#define PF_SSE4_2_INSTRUCTIONS_AVAILABLE 38
#endif
