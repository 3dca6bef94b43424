// Model of the executive's pool: tagged allocations from paged and nonpaged
// pool. Nonpaged blocks come from a memory file so that they can be mapped a
// second time into a modelled user process.
// No C++ standard library: this header is included by kernel code.
#pragma once

#include "platform/km/ke.h"

enum POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
};

using POOL_FLAGS = ULONG64;
inline constexpr POOL_FLAGS POOL_FLAG_REQUIRED_START = 0x0000000000000001ULL;
inline constexpr POOL_FLAGS POOL_FLAG_USE_QUOTA = 0x0000000000000001ULL;
inline constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x0000000000000002ULL;
inline constexpr POOL_FLAGS POOL_FLAG_SESSION = 0x0000000000000004ULL;
inline constexpr POOL_FLAGS POOL_FLAG_CACHE_ALIGNED = 0x0000000000000008ULL;
inline constexpr POOL_FLAGS POOL_FLAG_RAISE_ON_FAILURE = 0x0000000000000020ULL;
inline constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x0000000000000040ULL;
inline constexpr POOL_FLAGS POOL_FLAG_NON_PAGED_EXECUTE = 0x0000000000000080ULL;
inline constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x0000000000000100ULL;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// Processor features, numbered as ExIsProcessorFeaturePresent documents them.
// The model answers from the host processor.
inline constexpr ULONG PF_XMMI64_INSTRUCTIONS_AVAILABLE = 10;
inline constexpr ULONG PF_SSE3_INSTRUCTIONS_AVAILABLE = 13;
inline constexpr ULONG PF_SSSE3_INSTRUCTIONS_AVAILABLE = 36;
inline constexpr ULONG PF_SSE4_1_INSTRUCTIONS_AVAILABLE = 37;
inline constexpr ULONG PF_SSE4_2_INSTRUCTIONS_AVAILABLE = 38;
BOOLEAN ExIsProcessorFeaturePresent(ULONG ProcessorFeature);

// Rundown protection: cheap references on an object that one routine can
// wait out before it tears the object down. The low bit of Count marks a
// rundown in progress; each holder adds 2.
struct EX_RUNDOWN_REF {
    union {
        volatile ULONG_PTR Count;
        volatile PVOID Ptr;
    };
};
using PEX_RUNDOWN_REF = EX_RUNDOWN_REF*;
void ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
void ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef);
void ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef);
void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef);
void ExRundownCompleted(PEX_RUNDOWN_REF RunRef);
