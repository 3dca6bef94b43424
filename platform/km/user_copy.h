// Safe copies between kernel memory and the current process's user memory,
// for both builds: a bad user address gives STATUS_ACCESS_VIOLATION and copies
// nothing. The model checks the address against the modelled process's valid
// ranges. The Windows form probes and then copies; without structured
// exception handling a failed probe raises and stops the machine, so there
// callers pass only ranges they received from the I/O manager for the
// current process.
#pragma once

#if defined(NODRAL_MODEL)

NTSTATUS KmCopyFromUser(PVOID KernelDestination, const void* UserSource, SIZE_T Length);
NTSTATUS KmCopyToUser(PVOID UserDestination, const void* KernelSource, SIZE_T Length);

#else

inline NTSTATUS KmCopyFromUser(PVOID KernelDestination, const void* UserSource, SIZE_T Length)
{
    if (Length == 0) return STATUS_SUCCESS;
    if (UserSource == NULL) return STATUS_ACCESS_VIOLATION;
    ProbeForRead(const_cast<void*>(UserSource), Length, 1);
    RtlCopyMemory(KernelDestination, UserSource, Length);
    return STATUS_SUCCESS;
}

inline NTSTATUS KmCopyToUser(PVOID UserDestination, const void* KernelSource, SIZE_T Length)
{
    if (Length == 0) return STATUS_SUCCESS;
    if (UserDestination == NULL) return STATUS_ACCESS_VIOLATION;
    ProbeForWrite(UserDestination, Length, 1);
    RtlCopyMemory(UserDestination, KernelSource, Length);
    return STATUS_SUCCESS;
}

#endif
