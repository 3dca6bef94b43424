// What the ASIO client holds in the driver: the shared buffer, the
// StatusBlock mappings and the channel ring registrations.
//
// Ownership: the shared buffer belongs to a (client token, process) pair and
// each StatusBlock slot to the process that mapped it. While the owning
// process is alive and holds a handle on the device, another process can
// neither take nor release them (STATUS_ACCESS_DENIED). What an owner left
// behind (its last handle closed, or the same process asking with a new
// token) is reclaimed. Every mapping is released in the owner's address
// space, which the record keeps referenced.
//
// The record is the driver's, but a removed device's record is that
// device's: the first look at the record after a surprise removal moves it
// to the removed device (retiredShared), where its owner can still release
// it and the device's teardown or the owner's last handle frees it, and the
// driver's record is free for a client of another device.
//
// The ASIO channels belong to the process that switched them on: when its
// last handle on the device closes (a host killed, or one that never
// stopped), they go off and the keep-alive word is cleared, so the next host
// does not find the stream owned.
#include "drv/asio_client.h"

#include "drv/audio/ring_ops.h"

namespace nodral {
namespace {

inline constexpr ULONG kStatusSlots = 2;
// Flag of the mapping priority word: the shared buffer holds samples, never code.
inline constexpr ULONG kMdlMappingNoExecute = 0x40000000;

// One record for the whole driver; requests are not serialised, so a
// passive lock guards it, and the StatusBlock mapping slots too.
SharedBufferRecord gShared;
volatile LONG64 gMappingSerial;
KEVENT gSharedLock;

ControlDeviceExtension* ExtensionOf(const UsbAudioDevice* device)
{
    return FunctionExtension(device->functionDevice);
}

bool DeviceRemoved(const UsbAudioDevice* device)
{
    const PnpState state = CurrentPnpState(ExtensionOf(device));
    return state == PnpState::SurpriseRemoved || state == PnpState::Removed;
}

// A mapping of `owner`'s that the calling process must leave alone.
bool HeldByAnotherLiveProcess(const UsbAudioDevice* device, PEPROCESS owner)
{
    return owner != nullptr && owner != IoGetCurrentProcess() && ProcessHasHandle(ExtensionOf(device), owner);
}

PEPROCESS ReferenceCurrentProcess()
{
    PEPROCESS process = IoGetCurrentProcess();
    ObReferenceObject(process);
    return process;
}

// Unmaps a user mapping in the process it was made in.
void UnmapInProcess(PVOID userAddress, PMDL mdl, PEPROCESS process)
{
    if (process == IoGetCurrentProcess()) {
        MmUnmapLockedPages(userAddress, mdl);
        return;
    }
    KAPC_STATE apcState;
    KeStackAttachProcess(reinterpret_cast<PKPROCESS>(process), &apcState);
    MmUnmapLockedPages(userAddress, mdl);
    KeUnstackDetachProcess(&apcState);
}

// Called with the records locked.
void ReleaseSharedBuffer(SharedBufferRecord& record)
{
    if (record.mdl == nullptr) return;
    {
        StreamLocks locks(&record.device->engine);
        ClearAsioRings(record.device->engine.mixer);
    }
    UnmapInProcess(record.userAddress, record.mdl, record.process);
    ObDereferenceObject(record.process);
    IoFreeMdl(record.mdl);
    FreePool(record.kernelAddress, kSharedTag);
    RtlZeroMemory(&record, sizeof record);
}

// Moves the driver's record to its device once that device is gone. Called
// with the records locked; a recorded device lives until its teardown has
// released the record (ReleaseDeviceMappings).
void RetireRemovedDeviceRecord()
{
    if (gShared.mdl == nullptr || !DeviceRemoved(gShared.device)) return;
    SharedBufferRecord& retired = gShared.device->retiredShared;
    ReleaseSharedBuffer(retired);  // a device is removed once: nothing is there
    retired = gShared;
    RtlZeroMemory(&gShared, sizeof gShared);
}

// The record a request on `device` deals with. Called with the records locked.
SharedBufferRecord& RecordFor(UsbAudioDevice* device)
{
    RetireRemovedDeviceRecord();
    return DeviceRemoved(device) ? device->retiredShared : gShared;
}

// Called with the record locked.
void UnmapStatusSlot(UsbAudioDevice* device, ULONG slot)
{
    StatusMapping& mapping = device->statusMapping[slot - 1];
    if (mapping.mdl == nullptr) return;
    UnmapInProcess(mapping.userAddress, mapping.mdl, mapping.process);
    ObDereferenceObject(mapping.process);
    IoFreeMdl(mapping.mdl);
    RtlZeroMemory(&mapping, sizeof mapping);
}

enum class Claim { Owned, None, Denied };

// The caller's claim on `record` by `token`. A record the caller cannot own
// is released when its owner left it behind (None), and kept when another
// live process holds it (Denied). Called with the records locked.
Claim ClaimSharedBuffer(SharedBufferRecord& record, ULONG64 token)
{
    if (record.mdl == nullptr) return Claim::None;
    const bool sameProcess = record.process == IoGetCurrentProcess();
    if (sameProcess && record.token == token) return Claim::Owned;
    if (HeldByAnotherLiveProcess(record.device, record.process)) return Claim::Denied;
    ReleaseSharedBuffer(record);
    return Claim::None;
}

PMDL BuildMdl(PVOID memory, ULONG size)
{
    PMDL mdl = IoAllocateMdl(memory, size, FALSE, FALSE, nullptr);
    if (mdl != nullptr) MmBuildMdlForNonPagedPool(mdl);
    return mdl;
}

// Windows raises when a user mapping fails; the wrapper turns that into a status.
NTSTATUS MapIntoCaller(PMDL mdl, ULONG priority, PVOID* userAddress)
{
    return KmMapLockedPagesForUser(mdl, priority, userAddress);
}

}  // namespace

void InitializeAsioClientState()
{
    RtlZeroMemory(&gShared, sizeof gShared);
    InitializePassiveLock(&gSharedLock);
}

NTSTATUS AllocateSharedBuffer(UsbAudioDevice* device, ControlRequest& request)
{
    const ULONG64 token = request.clientToken;
    const ULONG size = request.sharedBufferBytes;
    // Without a token the buffer could never be found again; beyond the largest
    // layout a client needs it is only a drain on nonpaged pool.
    if (size != 0 && (token == 0 || size > kMaxSharedBufferBytes)) return STATUS_INVALID_PARAMETER;
    // A device that is gone gets nothing new; freeing still works.
    if (size != 0 && DeviceRemoved(device)) return STATUS_INVALID_DEVICE_REQUEST;
    // The caller's pointer variable must be writable before anything changes for it.
    ULONG64 userAddress = 0;
    if (size != 0) {
        const NTSTATUS status = KmCopyToUser(reinterpret_cast<PVOID>(request.pointerAddress), &userAddress, sizeof userAddress);
        if (!NT_SUCCESS(status)) return status;
    }
    const bool unmapStatus = request.mapFlag == 0 && request.statusAddress != 0 && request.mappingId != 0;

    PassiveLockScope lock(&gSharedLock);
    if (unmapStatus && HeldByAnotherLiveProcess(device, device->statusMapping[1].process)) {
        return STATUS_ACCESS_DENIED;
    }
    SharedBufferRecord& record = RecordFor(device);
    const Claim claim = ClaimSharedBuffer(record, token);
    if (claim == Claim::Denied) return STATUS_ACCESS_DENIED;
    if (unmapStatus) UnmapStatusSlot(device, 2);
    if (size == 0) {
        if (claim == Claim::Owned) ReleaseSharedBuffer(record);
        return STATUS_SUCCESS;
    }
    // Gone since the check above: the new buffer would be the removed device's.
    if (DeviceRemoved(device)) return STATUS_INVALID_DEVICE_REQUEST;
    if (claim == Claim::Owned) {
        const bool streaming = ClientHasChannelOn(device->engine.mixer, kClientAsio);
        if (streaming && device->status->keepAlive != 0) {
            const ULONG64 none = 0;
            KmCopyToUser(reinterpret_cast<PVOID>(request.pointerAddress), &none, sizeof none);
            return STATUS_UNSUCCESSFUL;
        }
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "ELSE ASIO DEALLOCATE Clear %X\n", ULONG(token));
        ReleaseSharedBuffer(record);
    }

    PVOID memory = AllocatePages(size, kSharedTag);
    PMDL mdl = memory != nullptr ? BuildMdl(memory, size) : nullptr;
    PVOID user = nullptr;
    const NTSTATUS status =
        mdl != nullptr ? MapIntoCaller(mdl, LowPagePriority | kMdlMappingNoExecute, &user) : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        if (mdl != nullptr) IoFreeMdl(mdl);
        FreePool(memory, kSharedTag);
        return status;
    }
    record.mdl = mdl;
    record.kernelAddress = memory;
    record.userAddress = user;
    record.size = size;
    record.token = token;
    record.device = device;
    record.process = ReferenceCurrentProcess();
    userAddress = reinterpret_cast<ULONG64>(user);
    return KmCopyToUser(reinterpret_cast<PVOID>(request.pointerAddress), &userAddress, sizeof userAddress);
}

NTSTATUS LookupSharedBuffer(UsbAudioDevice* device, ULONG64 token)
{
    PassiveLockScope lock(&gSharedLock);
    return ClaimSharedBuffer(RecordFor(device), token) == Claim::Denied ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

NTSTATUS RegisterChannelRing(UsbAudioDevice* device, const ControlRequest& request)
{
    const ULONG direction = request.ringDirection;
    const ULONG channel = request.ringChannel;
    if (direction > 1 || channel > 1) return STATUS_INVALID_PARAMETER;
    if (request.ringAddress != 0 && DeviceRemoved(device)) return STATUS_INVALID_DEVICE_REQUEST;

    PassiveLockScope lock(&gSharedLock);
    SharedBufferRecord& record = RecordFor(device);
    const Claim claim = ClaimSharedBuffer(record, request.clientToken);
    if (claim == Claim::Denied) return STATUS_ACCESS_DENIED;
    // A ring of a buffer the caller does not own registers as none.
    ChannelRing* header = nullptr;
    if (request.ringAddress != 0 && claim == Claim::Owned) {
        uint64_t offset = 0;
        if (record.device != device ||
            !ChannelRingInsideBuffer(request.ringAddress, reinterpret_cast<uint64_t>(record.userAddress), record.size,
                                     &offset)) {
            return STATUS_INVALID_PARAMETER;
        }
        header = reinterpret_cast<ChannelRing*>(static_cast<PUCHAR>(record.kernelAddress) + offset);
    }
    StreamLocks locks(&device->engine);
    return SetAsioRing(device->engine.mixer, direction, channel, header) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS MapStatusBlock(UsbAudioDevice* device, ULONG slot, ControlRequest& request)
{
    const bool map = request.mapFlag == 1;
    if (map && DeviceRemoved(device)) return STATUS_INVALID_DEVICE_REQUEST;
    PassiveLockScope lock(&gSharedLock);
    StatusMapping& mapping = device->statusMapping[slot - 1];
    if (HeldByAnotherLiveProcess(device, mapping.process)) return STATUS_ACCESS_DENIED;
    // One view per slot: a map replaces the caller's earlier one.
    UnmapStatusSlot(device, slot);
    if (!map) return STATUS_SUCCESS;

    PMDL mdl = BuildMdl(device->status, sizeof(StatusBlock));
    PVOID user = nullptr;
    const NTSTATUS status = mdl != nullptr ? MapIntoCaller(mdl, NormalPagePriority, &user) : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        if (slot == 2) DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "failed MmMapLockedPagesSpecifyCache %X\n", status);
        if (mdl != nullptr) IoFreeMdl(mdl);
        return status;
    }
    mapping.mdl = mdl;
    mapping.userAddress = user;
    mapping.process = ReferenceCurrentProcess();
    request.statusAddress = reinterpret_cast<ULONG64>(user);
    // Opaque to the caller, which only sends it back (and uses it as its
    // client token): a serial number, so no kernel address reaches user mode.
    request.mappingId = ULONG64(InterlockedIncrement64(&gMappingSerial));
    return STATUS_SUCCESS;
}

void ReleaseProcessMappings(UsbAudioDevice* device, PEPROCESS process)
{
    PassiveLockScope lock(&gSharedLock);
    for (ULONG slot = 1; slot <= kStatusSlots; ++slot) {
        if (device->statusMapping[slot - 1].process == process) UnmapStatusSlot(device, slot);
    }
    if (gShared.mdl != nullptr && gShared.process == process) ReleaseSharedBuffer(gShared);
    if (device->retiredShared.mdl != nullptr && device->retiredShared.process == process) {
        ReleaseSharedBuffer(device->retiredShared);
    }
}

void ReleaseDeviceMappings(UsbAudioDevice* device)
{
    PassiveLockScope lock(&gSharedLock);
    for (ULONG slot = 1; slot <= kStatusSlots; ++slot) UnmapStatusSlot(device, slot);
    if (gShared.device == device) ReleaseSharedBuffer(gShared);
    ReleaseSharedBuffer(device->retiredShared);
}

void TakeAsioOwnershipLocked(UsbAudioDevice* device)
{
    PEPROCESS process = IoGetCurrentProcess();
    if (device->asioOwner == process) return;
    DropAsioOwnershipLocked(device);
    ObReferenceObject(process);
    device->asioOwner = process;
}

void DropAsioOwnershipLocked(UsbAudioDevice* device)
{
    if (device->asioOwner == nullptr) return;
    ObDereferenceObject(device->asioOwner);
    device->asioOwner = nullptr;
}

void ReleaseProcessAsioChannels(UsbAudioDevice* device, PEPROCESS process)
{
    StreamEngine* engine = &device->engine;
    ConfigurationScope configuration(engine);
    if (device->asioOwner != process) return;
    for (ULONG direction = 0; direction < kDirections; ++direction) {
        const uint32_t mask = engine->mixer->channelMask[kClientAsio][direction];
        for (ULONG channel = 0; channel < 32; ++channel) {
            if (mask & (1u << channel)) SetStreamEnabledLocked(engine, kClientAsio, direction, channel, false);
        }
    }
    // Nobody acknowledges notifications any more; the next host must not read
    // the dead one's word as a live owner.
    device->status->keepAlive = 0;
    DropAsioOwnershipLocked(device);
}

}  // namespace nodral
