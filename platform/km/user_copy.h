// The only ways driver code reaches addresses of the current process, for both
// builds. A bad user address never stops the machine: it comes back as a
// status.
//
// Model (mm.cpp): addresses are checked against the modelled process's valid
// ranges; a failed copy touches nothing. A UserMode MmMapLockedPagesSpecifyCache
// that fails outside KmMapLockedPagesForUser is a verifier failure, because
// Windows raises there.
//
// Windows (user_copy_windows.cpp): probe and copy run together inside
// KmGuardedCall (guarded_call_x64.S), a structured exception handling scope,
// so that a failed probe or a fault during the copy returns its exception
// code. A copy that faults part way may have moved some bytes: callers use the
// destination only on success.
#pragma once

// STATUS_ACCESS_VIOLATION (or STATUS_DATATYPE_MISALIGNMENT) on a bad address.
NTSTATUS KmCopyFromUser(PVOID KernelDestination, const void* UserSource, SIZE_T Length);
NTSTATUS KmCopyToUser(PVOID UserDestination, const void* KernelSource, SIZE_T Length);

// Maps the MDL's locked pages into the current process (cached, at an address
// of the memory manager's choice). Priority may carry the MdlMapping* flags.
// On failure *UserAddress is NULL and the result is
// STATUS_INSUFFICIENT_RESOURCES or the code Windows raised.
NTSTATUS KmMapLockedPagesForUser(PMDL Mdl, ULONG Priority, PVOID* UserAddress);
