#include "drv/asio_client.h"

#include "drv/audio/ring_ops.h"

namespace nodral {
namespace {

inline constexpr ULONG kStatusSlots = 2;
// Flag of the mapping priority word: the shared buffer holds samples, never code.
inline constexpr ULONG kMdlMappingNoExecute = 0x40000000;

struct SharedBufferRecord {
    PMDL mdl;
    PVOID kernelAddress;
    PVOID userAddress;  // NULL when the user mapping failed
    ULONG size;
    ULONG64 token;
    PEPROCESS process;       // the process the user mapping lives in
    UsbAudioDevice* device;  // the device whose ASIO table may point into the buffer
};

// One record for the whole driver; requests are not serialised, so a mutex
// (a synchronisation event) guards it, and the StatusBlock mapping slots too.
SharedBufferRecord gShared;
volatile LONG64 gMappingSerial;
KEVENT gSharedLock;

void LockShared()
{
    KeWaitForSingleObject(&gSharedLock, Executive, KernelMode, FALSE, nullptr);
}

void UnlockShared()
{
    KeSetEvent(&gSharedLock, IO_NO_INCREMENT, FALSE);
}

// Unmaps a user mapping in the process it was made in.
void UnmapInProcess(PVOID userAddress, PMDL mdl, PEPROCESS process)
{
    if (userAddress == nullptr) return;
    if (process == IoGetCurrentProcess()) {
        MmUnmapLockedPages(userAddress, mdl);
        return;
    }
    KAPC_STATE apcState;
    KeStackAttachProcess(reinterpret_cast<PKPROCESS>(process), &apcState);
    MmUnmapLockedPages(userAddress, mdl);
    KeUnstackDetachProcess(&apcState);
}

// Called with the record locked.
void ReleaseSharedBuffer()
{
    if (gShared.mdl == nullptr) return;
    if (gShared.device != nullptr) {
        StreamLocks locks(&gShared.device->engine);
        ClearAsioRings(gShared.device->engine.mixer);
    }
    UnmapInProcess(gShared.userAddress, gShared.mdl, gShared.process);
    IoFreeMdl(gShared.mdl);
    FreePool(gShared.kernelAddress);
    RtlZeroMemory(&gShared, sizeof gShared);
}

// Called with the record locked.
void UnmapStatusSlot(UsbAudioDevice* device, ULONG slot)
{
    StatusMapping& mapping = device->statusMapping[slot - 1];
    if (mapping.mdl == nullptr) return;
    UnmapInProcess(mapping.userAddress, mapping.mdl, mapping.process);
    IoFreeMdl(mapping.mdl);
    RtlZeroMemory(&mapping, sizeof mapping);
}

// The caller's record, if the token owns it; another token's record is released.
bool OwnsSharedBuffer(ULONG64 token)
{
    if (gShared.mdl == nullptr) return false;
    if (gShared.token == token) return true;
    ReleaseSharedBuffer();
    return false;
}

PMDL BuildMdl(PVOID memory, ULONG size)
{
    PMDL mdl = IoAllocateMdl(memory, size, FALSE, FALSE, nullptr);
    if (mdl != nullptr) MmBuildMdlForNonPagedPool(mdl);
    return mdl;
}

// NULL when the mapping failed (Windows raises then; the wrapper catches it).
PVOID MapIntoCaller(PMDL mdl, ULONG priority)
{
    PVOID user = nullptr;
    KmMapLockedPagesForUser(mdl, priority, &user);
    return user;
}

}  // namespace

void InitializeAsioClientState()
{
    RtlZeroMemory(&gShared, sizeof gShared);
    KeInitializeEvent(&gSharedLock, SynchronizationEvent, TRUE);
}

NTSTATUS AllocateSharedBuffer(UsbAudioDevice* device, ControlRequest& request)
{
    const ULONG64 token = request.clientToken;
    const ULONG size = request.arg76;
    // Without a token the buffer could never be found again; beyond the largest
    // layout a client needs it is only a drain on nonpaged pool.
    if (size != 0 && (token == 0 || size > kMaxSharedBufferBytes)) return STATUS_INVALID_PARAMETER;
    // The caller's pointer variable must be writable before anything changes for it.
    ULONG64 userAddress = 0;
    if (size != 0) {
        const NTSTATUS status = KmCopyToUser(reinterpret_cast<PVOID>(request.arg80), &userAddress, sizeof userAddress);
        if (!NT_SUCCESS(status)) return status;
    }
    if (request.arg12 == 0 && request.arg24 != 0 && request.arg32 != 0) UnmapStatusBlock(device, 2);

    LockShared();
    const bool owned = token != 0 && OwnsSharedBuffer(token);
    if (size == 0) {
        if (owned || token == 0) ReleaseSharedBuffer();
        UnlockShared();
        return STATUS_SUCCESS;
    }
    if (owned) {
        const bool streaming = ClientHasChannelOn(device->engine.mixer, kClientAsio);
        if (streaming && device->status->keepAlive != 0) {
            UnlockShared();
            const ULONG64 none = 0;
            KmCopyToUser(reinterpret_cast<PVOID>(request.arg80), &none, sizeof none);
            return STATUS_UNSUCCESSFUL;
        }
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "ELSE ASIO DEALLOCATE Clear %X\n", ULONG(token));
        ReleaseSharedBuffer();
    }

    PVOID memory = AllocateNonPaged(size);
    PMDL mdl = memory != nullptr ? BuildMdl(memory, size) : nullptr;
    if (mdl == nullptr) {
        FreePool(memory);
        UnlockShared();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID user = MapIntoCaller(mdl, LowPagePriority | kMdlMappingNoExecute);
    gShared.mdl = mdl;
    gShared.kernelAddress = memory;
    gShared.userAddress = user;
    gShared.size = size;
    gShared.token = token;
    gShared.device = device;
    gShared.process = IoGetCurrentProcess();
    userAddress = reinterpret_cast<ULONG64>(user);
    UnlockShared();
    return KmCopyToUser(reinterpret_cast<PVOID>(request.arg80), &userAddress, sizeof userAddress);
}

NTSTATUS LookupSharedBuffer(UsbAudioDevice*, ULONG64 token)
{
    LockShared();
    OwnsSharedBuffer(token);
    UnlockShared();
    return STATUS_SUCCESS;
}

NTSTATUS RegisterChannelRing(UsbAudioDevice* device, const ControlRequest& request)
{
    const ULONG direction = request.arg44;
    const ULONG channel = request.arg48;
    if (direction > 1 || channel > 1) return STATUS_INVALID_PARAMETER;

    LockShared();
    ChannelRing* header = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (request.arg56 != 0 && OwnsSharedBuffer(request.clientToken) && gShared.userAddress != nullptr) {
        uint64_t offset = 0;
        if (gShared.device != device ||
            !ChannelRingInsideBuffer(request.arg56, reinterpret_cast<uint64_t>(gShared.userAddress), gShared.size,
                                     &offset)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            header = reinterpret_cast<ChannelRing*>(static_cast<PUCHAR>(gShared.kernelAddress) + offset);
        }
    }
    if (NT_SUCCESS(status)) {
        StreamLocks locks(&device->engine);
        if (!SetAsioRing(device->engine.mixer, direction, channel, header)) status = STATUS_INVALID_PARAMETER;
    }
    UnlockShared();
    return status;
}

NTSTATUS MapStatusBlock(UsbAudioDevice* device, ULONG slot, ControlRequest& request)
{
    LockShared();
    StatusMapping& mapping = device->statusMapping[slot - 1];
    // Two maps at once must not both fill the slot: one of the views would be lost.
    if (request.arg12 != 1 || slot == 2 || mapping.mdl != nullptr) UnmapStatusSlot(device, slot);
    PMDL mdl = request.arg12 == 1 ? BuildMdl(device->status, sizeof(StatusBlock)) : nullptr;
    PVOID user = mdl != nullptr ? MapIntoCaller(mdl, NormalPagePriority) : nullptr;
    if (mdl != nullptr && user == nullptr) {
        if (slot == 2) {
            DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "failed MmMapLockedPagesSpecifyCache %X\n",
                       STATUS_INSUFFICIENT_RESOURCES);
        }
        IoFreeMdl(mdl);
    } else if (user != nullptr) {
        mapping.mdl = mdl;
        mapping.userAddress = user;
        mapping.process = IoGetCurrentProcess();
        request.arg24 = reinterpret_cast<ULONG64>(user);
        // Opaque to the caller, which only sends it back (and uses it as its
        // client token): a serial number, so no kernel address reaches user mode.
        request.arg32 = ULONG64(InterlockedIncrement64(&gMappingSerial));
    }
    UnlockShared();
    return STATUS_SUCCESS;
}

void UnmapStatusBlock(UsbAudioDevice* device, ULONG slot)
{
    LockShared();
    UnmapStatusSlot(device, slot);
    UnlockShared();
}

NTSTATUS RegisterEventSlot(UsbAudioDevice* device, ULONG slot, ULONG64 handle)
{
    PVOID object = nullptr;
    if (handle != 0) {
        const NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(handle), 0, *ExEventObjectType,
                                                          UserMode, &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
    }
    // Registrations are not serialised: swap whole, so each old reference is dropped once.
    PVOID old = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&device->eventSlots[slot]), object);
    if (old != nullptr) ObDereferenceObject(old);
    return STATUS_SUCCESS;
}

void ReleaseProcessMappings(UsbAudioDevice* device, PEPROCESS process)
{
    LockShared();
    for (ULONG slot = 1; slot <= kStatusSlots; ++slot) {
        if (device->statusMapping[slot - 1].process == process) UnmapStatusSlot(device, slot);
    }
    if (gShared.mdl != nullptr && gShared.process == process) ReleaseSharedBuffer();
    UnlockShared();
}

void ReleaseDeviceMappings(UsbAudioDevice* device)
{
    LockShared();
    for (ULONG slot = 1; slot <= kStatusSlots; ++slot) UnmapStatusSlot(device, slot);
    if (gShared.device == device) ReleaseSharedBuffer();
    UnlockShared();
}

}  // namespace nodral
