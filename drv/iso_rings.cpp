// The three rings of isochronous transfers: feedback, capture and playback.
//
// StartRing prepares a ring's transfers (IRP, URB, buffer) at PASSIVE_LEVEL
// and submits them all; from then on each transfer lives in a loop:
//
//   submitted --controller completes (DISPATCH_LEVEL)--> TransferCompletion
//       ^                                                   |
//       |                                                   +-- stop, cancel, device gone --> leaves the ring
//       |                                                   +-- failed 3 times in a row ----> leaves the ring
//   submission queue <-- processed under the ring's lock ---+
//
// Feedback completions take the device's rate (feedbackLock); capture
// completions unpack into the capture period ring, hand whole periods to
// the clients and wake the ASIO client (captureLock, then the queue lock);
// playback completions plan the next packets from the rate, mix and pack
// (playbackLock, then feedbackLock for a copy of the rate). A failed transfer
// is processed as one that carried nothing (its milliseconds are lost) and
// goes round again; one that keeps failing leaves, and the watchdog restarts
// a ring short of its depth.
//
// A processed transfer joins its role's submission queue while the lock is
// still held, so transfers go down in the order they were planned; the lock
// is dropped before anything is sent, because the controller may complete a
// transfer before IoCallDriver returns, on the submitting thread, and that
// completion takes the same lock. The first thread to find nobody sending
// becomes the sender and sends until the queue is empty, its own transfer
// and whatever completions (nested in its calls, or on other processors)
// queue meanwhile; nested completions therefore never recurse.
//
// Nothing is allocated or waited for on these paths. StopRing retires the
// ring, cancels and waits, for a bounded time, for its drain event, which the
// last transfer to leave sets; a ring whose transfers outlive the wait is
// parked with its buffers and freed when they return. The engine's ring
// pointers change only at PASSIVE_LEVEL under the configuration lock;
// completions read them.
#include "drv/audio/transfer_passes.h"
#include "drv/descriptor_check.h"
#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

constexpr ULONG kFeedbackFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
constexpr ULONG kCaptureFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
constexpr ULONG kPlaybackFlags = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
constexpr ULONG kStopWaitSteps = 40;           // 40 x 100 ms for the transfers to drain
constexpr LONGLONG kStopWaitStep = -100 * 10'000;  // relative, 100 ns units
constexpr LONGLONG kSenderWaitStep = -1 * 10'000;  // 1 ms between looks at a sender still sending
// A transfer failing this often in a row leaves its ring instead of going
// round again: no bus time may pass between tries that fail at submission.
constexpr ULONG kMaxFailuresInARow = 3;

ULONG IsoUrbLength(ULONG packets)
{
    return ULONG(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}

ULONG PacketsFor(RingRole role)
{
    return role == RingRole::Feedback ? 1 : kPacketsPerTransfer;
}

void BuildIsoUrb(IsoTransfer* transfer, ULONG flags, ULONG length, ULONG packets)
{
    PURB urb = transfer->urb;
    RtlZeroMemory(urb, transfer->urbLength);
    urb->UrbIsochronousTransfer.Hdr.Length = USHORT(transfer->urbLength);
    urb->UrbIsochronousTransfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->UrbIsochronousTransfer.PipeHandle = transfer->ring->pipe->PipeHandle;
    urb->UrbIsochronousTransfer.TransferFlags = flags;
    urb->UrbIsochronousTransfer.TransferBufferLength = length;
    urb->UrbIsochronousTransfer.TransferBuffer = transfer->buffer;
    urb->UrbIsochronousTransfer.NumberOfPackets = packets;
    for (ULONG k = 0; k < packets; ++k) urb->UrbIsochronousTransfer.IsoPacket[k].Offset = transfer->packetOffsets[k];
}

void BuildFeedbackUrb(IsoTransfer* transfer)
{
    transfer->length = kFeedbackBytes;
    BuildIsoUrb(transfer, kFeedbackFlags, kFeedbackBytes, 1);
}

void BuildCaptureUrb(IsoTransfer* transfer)
{
    transfer->length = kTransferBufferBytes;
    for (ULONG k = 0; k < kPacketsPerTransfer; ++k) transfer->packetOffsets[k] = k * kCapturePacketStride;
    BuildIsoUrb(transfer, kCaptureFlags, kTransferBufferBytes, kPacketsPerTransfer);
}

// Lays out the next playback submission from the packet plan; called with
// playbackLock held (or before the ring runs).
PlaybackSubmission BuildPlaybackUrb(StreamEngine* engine, IsoTransfer* transfer)
{
    // The feedback completion may run on another processor: a rate read half
    // before and half after it changes could plan a packet neither rate admits.
    KIRQL irql;
    KeAcquireSpinLock(&engine->feedbackLock, &irql);
    const RateState rate = engine->rate;
    KeReleaseSpinLock(&engine->feedbackLock, irql);
    const PlaybackSubmission submission = PlanPlaybackSubmission(&engine->plan, rate, kWireBytesPerFrame);
    transfer->frames = submission.frames;
    transfer->length = submission.length;
    transfer->nextFrames = submission.nextFrames;
    for (ULONG k = 0; k < kPacketsPerTransfer; ++k) transfer->packetOffsets[k] = submission.packetOffsets[k];
    RtlZeroMemory(transfer->buffer, submission.length);
    BuildIsoUrb(transfer, kPlaybackFlags, submission.length, kPacketsPerTransfer);
    return submission;
}

NTSTATUS TransferCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context);

// Hands the transfer to the host controller (again). No spin lock is held here.
NTSTATUS Submit(IsoTransfer* transfer)
{
    PIRP irp = transfer->irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = transfer->urb;
    IoSetCompletionRoutine(irp, TransferCompletion, transfer, TRUE, TRUE, TRUE);
    return IoCallDriver(transfer->ring->engine->physicalDevice, irp);
}

bool AnyPacketHas(const URB* urb, USBD_STATUS status)
{
    const ULONG packets = urb->UrbIsochronousTransfer.NumberOfPackets;
    for (ULONG k = 0; k < packets && k < kPacketsPerTransfer; ++k) {
        if (urb->UrbIsochronousTransfer.IsoPacket[k].Status == status) return true;
    }
    return false;
}

bool RingRetired(const IsoRing* ring)
{
    return ReadAcquire(&ring->retired) != 0;
}

enum class Outcome {
    Good,    // processed and sent again
    Failed,  // carried nothing usable: processed as empty and sent again, or leaves after kMaxFailuresInARow
    Leaves,  // stopped, cancelled or the device is gone
};

Outcome Classify(StreamEngine* engine, IsoTransfer* transfer, PIRP irp)
{
    const NTSTATUS status = irp->IoStatus.Status;
    const URB* urb = transfer->urb;
    if (ReadAcquire(&engine->stopRequested) != 0 || RingRetired(transfer->ring) || irp->Cancel) return Outcome::Leaves;
    if (NT_SUCCESS(status)) {
        // A device that stopped answering mid-transfer: what did arrive is kept,
        // but the transfer counts as failed, so a device that stays silent
        // empties the ring and the watchdog restarts it.
        if (transfer->ring->role == RingRole::Capture && urb->UrbIsochronousTransfer.ErrorCount != 0 &&
            (AnyPacketHas(urb, USBD_STATUS_DEV_NOT_RESPONDING) || AnyPacketHas(urb, USBD_STATUS_XACT_ERROR) ||
             AnyPacketHas(urb, USBD_STATUS_DEVICE_GONE))) {
            return Outcome::Failed;
        }
        return Outcome::Good;
    }
    // Packets the host controller never reached: the transfer is still good to reuse.
    const USBD_STATUS urbStatus = urb->UrbHeader.Status;
    const bool reusable = urbStatus == USBD_STATUS_CANCELED ||
                          (transfer->ring->role == RingRole::Playback && urbStatus == USBD_STATUS_ISOCH_REQUEST_FAILED);
    if (reusable && AnyPacketHas(urb, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW)) return Outcome::Failed;
    if (status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED) return Outcome::Leaves;
    return Outcome::Failed;
}

IsoRing* CurrentRing(StreamEngine* engine, RingRole role)
{
    return static_cast<IsoRing*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&engine->rings[ULONG(role)])));
}

void SetCurrentRing(StreamEngine* engine, RingRole role, IsoRing* ring)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&engine->rings[ULONG(role)]), ring);
}

// The last transfer to leave signals the drain event, and that is its last
// touch of the ring: a stop that sees the event may free the ring at once.
void LeaveRing(IsoTransfer* transfer)
{
    IsoRing* ring = transfer->ring;
    StreamEngine* engine = ring->engine;
    const RingRole role = ring->role;
    InterlockedExchange(&transfer->inFlight, 0);
    if (InterlockedDecrement(&ring->outstanding) != 0) return;
    // A parked ring drained late says nothing of the ring running in its place.
    const bool current = CurrentRing(engine, role) == ring;
    if (current && role == RingRole::Playback) InterlockedExchange(&engine->playbackAlive, 0);
    if (current && role == RingRole::Capture) InterlockedExchange(&engine->captureAlive, 0);
    KeSetEvent(&ring->drainEvent, IO_NO_INCREMENT, FALSE);
}

PKSPIN_LOCK RingLock(StreamEngine* engine, RingRole role)
{
    switch (role) {
    case RingRole::Capture:
        return &engine->captureLock;
    case RingRole::Feedback:
        return &engine->feedbackLock;
    case RingRole::Playback:
        break;
    }
    return &engine->playbackLock;
}

// Called with the role's ring lock held.
void Enqueue(StreamEngine* engine, IsoTransfer* transfer)
{
    SubmitQueue& queue = engine->submitQueues[ULONG(transfer->ring->role)];
    transfer->nextQueued = nullptr;
    if (queue.tail != nullptr) {
        queue.tail->nextQueued = transfer;
    } else {
        queue.head = transfer;
    }
    queue.tail = transfer;
}

// Sends a queued transfer, or lets it leave if its ring was stopped meanwhile
// (a cancel cannot reach an IRP that is not yet down, and IoReuseIrp would
// forget it). After this the transfer may be gone, and its ring with it.
NTSTATUS SendQueued(IsoTransfer* transfer)
{
    if (ReadAcquire(&transfer->ring->engine->stopRequested) != 0 || RingRetired(transfer->ring)) {
        LeaveRing(transfer);
        return STATUS_SUCCESS;
    }
    return Submit(transfer);
}

// Called with the role's ring lock held, taken at `irql`; releases it. Unless
// another thread is already sending, sends every queued transfer in order,
// the lock dropped around each call down. Returns the first failure of a
// call down made here, or a success status.
NTSTATUS SendQueue(StreamEngine* engine, RingRole role, KIRQL irql)
{
    PKSPIN_LOCK lock = RingLock(engine, role);
    SubmitQueue& queue = engine->submitQueues[ULONG(role)];
    if (queue.submitting) {
        KeReleaseSpinLock(lock, irql);
        return STATUS_PENDING;
    }
    queue.submitting = true;
    NTSTATUS result = STATUS_SUCCESS;
    while (queue.head != nullptr) {
        IsoTransfer* transfer = queue.head;
        queue.head = transfer->nextQueued;
        if (queue.head == nullptr) queue.tail = nullptr;
        KeReleaseSpinLock(lock, irql);
        const NTSTATUS status = SendQueued(transfer);
        if (NT_SUCCESS(result) && !NT_SUCCESS(status)) result = status;
        KeAcquireSpinLock(lock, &irql);
    }
    queue.submitting = false;
    KeReleaseSpinLock(lock, irql);
    return result;
}

MixEnvironment MixEnvironmentOf(StreamEngine* engine)
{
    MixEnvironment env;
    env.settings = &engine->settings;
    env.status = engine->owner->status;
    env.transferRingsExist =
        CurrentRing(engine, RingRole::Playback) != nullptr || CurrentRing(engine, RingRole::Capture) != nullptr;
    return env;
}

void CompleteFeedback(StreamEngine* engine, IsoTransfer* transfer, bool good)
{
    KIRQL irql;
    KeAcquireSpinLock(&engine->feedbackLock, &irql);
    if (good) {
        ULONG value;
        RtlCopyMemory(&value, transfer->buffer, sizeof value);
        TakeFeedback(&engine->rate, value, engine->feedbackLimits);
    }
    BuildFeedbackUrb(transfer);
    Enqueue(engine, transfer);
    SendQueue(engine, RingRole::Feedback, irql);
}

void CompleteCapture(StreamEngine* engine, IsoTransfer* transfer)
{
    const URB* urb = transfer->urb;
    uint32_t lengths[kPacketsPerTransfer] = {};
    const ULONG packets = urb->UrbIsochronousTransfer.NumberOfPackets;
    for (ULONG k = 0; k < packets && k < kPacketsPerTransfer; ++k) {
        // A packet the controller reports failed carries nothing to trust.
        const USBD_ISO_PACKET_DESCRIPTOR& packet = urb->UrbIsochronousTransfer.IsoPacket[k];
        lengths[k] = USBD_ERROR(packet.Status) ? 0 : packet.Length;
    }
    CaptureTransfer received;
    received.buffer = transfer->buffer;
    received.packetStride = kCapturePacketStride;
    received.expectedPackets = kPacketsPerTransfer;
    received.packetCount = packets;
    received.packetLengths = lengths;

    KIRQL irql;
    KeAcquireSpinLock(&engine->captureLock, &irql);
    const ULONG delivered = CaptureTransferPass(&engine->periods, engine->mixer, MixEnvironmentOf(engine), received);
    NotifyAsioClient(engine, delivered);
    AdvancePeriodClock(engine->owner, kDirectionCapture, delivered * engine->periods.bufferSize);
    BuildCaptureUrb(transfer);
    Enqueue(engine, transfer);
    SendQueue(engine, RingRole::Capture, irql);
}

// Plans the transfer's next submission, mixes what it needs and fills it
// under playbackLock, and queues it in plan order before the lock goes.
void CompletePlayback(StreamEngine* engine, IsoTransfer* transfer)
{
    KIRQL irql;
    KeAcquireSpinLock(&engine->playbackLock, &irql);
    const PlaybackSubmission submission = BuildPlaybackUrb(engine, transfer);
    PlaybackTransferPass(&engine->periods, engine->mixer, MixEnvironmentOf(engine), submission, transfer->buffer,
                         transfer->bufferBytes);
    AdvancePeriodClock(engine->owner, kDirectionPlayback, transfer->nextFrames);
    Enqueue(engine, transfer);
    SendQueue(engine, RingRole::Playback, irql);
}

NTSTATUS TransferCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* transfer = static_cast<IsoTransfer*>(context);
    StreamEngine* engine = transfer->ring->engine;
    const ULONG role = ULONG(transfer->ring->role);
    const Outcome outcome = Classify(engine, transfer, irp);
    switch (outcome) {
    case Outcome::Leaves:
        if (ReadAcquire(&engine->stopRequested) == 0 && !RingRetired(transfer->ring)) {
            InterlockedIncrement64(&engine->transfersFailed[role]);
        }
        LeaveRing(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    case Outcome::Failed:
        InterlockedIncrement64(&engine->transfersFailed[role]);
        if (++transfer->failuresInARow >= kMaxFailuresInARow) {
            LeaveRing(transfer);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        InterlockedIncrement64(&engine->transfersResubmitted[role]);
        break;
    case Outcome::Good:
        transfer->failuresInARow = 0;
        InterlockedIncrement64(&engine->transfersCompleted[role]);
        break;
    }
    switch (transfer->ring->role) {
    case RingRole::Feedback:
        CompleteFeedback(engine, transfer, outcome == Outcome::Good);
        break;
    case RingRole::Capture:
        CompleteCapture(engine, transfer);
        break;
    case RingRole::Playback:
        CompletePlayback(engine, transfer);
        break;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRPs belong to the driver
}

void FreeRing(IsoRing* ring)
{
    for (ULONG i = 0; i < ring->transferCount; ++i) {
        IsoTransfer* transfer = ring->transfers[i];
        if (transfer == nullptr) continue;
        if (transfer->ownsBuffer) {
            FreePool(transfer->buffer, kRingTag);
        } else {
            RtlZeroMemory(transfer->buffer, transfer->bufferBytes);
        }
        if (transfer->ownsIrp) IoFreeIrp(transfer->irp);
        FreePool(transfer->urb, kRingTag);
        FreePool(transfer, kRingTag);
    }
    FreePool(ring, kRingTag);
}

// The engine's buffer for a ring's slot: a feedback word or a transfer buffer
// (playback 0..9, capture 10..19).
PUCHAR SlotBuffer(StreamEngine* engine, RingRole role, ULONG index)
{
    switch (role) {
    case RingRole::Feedback:
        return reinterpret_cast<PUCHAR>(&engine->feedbackSlots[index]);
    case RingRole::Capture:
        return engine->transferBuffers[kMaxTransfersPerRing + index];
    case RingRole::Playback:
        break;
    }
    return engine->transferBuffers[index];
}

// Whether a parked ring's transfer in this slot is still with the host
// controller, which may yet write or read its buffer.
bool SlotStillParked(const StreamEngine* engine, RingRole role, ULONG index)
{
    for (const IsoRing* parked = engine->parkedRings; parked != nullptr; parked = parked->nextParked) {
        if (parked->role != role || index >= parked->transferCount) continue;
        const IsoTransfer* transfer = parked->transfers[index];
        if (transfer != nullptr && ReadAcquire(&transfer->inFlight) != 0) return true;
    }
    return false;
}

// Builds transfer i of the ring, reusing the engine's IRP and buffer for that
// slot; a slot whose parked transfer is still out gets a buffer of its own.
NTSTATUS PrepareTransfer(StreamEngine* engine, IsoRing* ring, ULONG index)
{
    PIRP& irp = engine->irps[ULONG(ring->role)][index];
    if (irp == nullptr) {
        irp = IoAllocateIrp(CCHAR(engine->physicalDevice->StackSize + 1), FALSE);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* transfer = static_cast<IsoTransfer*>(AllocateNonPaged(sizeof(IsoTransfer), kRingTag));
    if (transfer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG packets = PacketsFor(ring->role);
    transfer->urbLength = IsoUrbLength(packets);
    transfer->urb = static_cast<PURB>(AllocateNonPaged(transfer->urbLength, kRingTag));
    if (transfer->urb == nullptr) {
        FreePool(transfer, kRingTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->irp = irp;
    transfer->ring = ring;
    transfer->bufferBytes = ring->role == RingRole::Feedback ? kFeedbackBytes : kTransferBufferBytes;
    transfer->buffer = SlotBuffer(engine, ring->role, index);
    if (SlotStillParked(engine, ring->role, index)) {
        transfer->buffer = static_cast<PUCHAR>(AllocateNonPaged(transfer->bufferBytes, kRingTag));
        if (transfer->buffer == nullptr) {
            FreePool(transfer->urb, kRingTag);
            FreePool(transfer, kRingTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        transfer->ownsBuffer = true;
    }
    switch (ring->role) {
    case RingRole::Feedback:
        BuildFeedbackUrb(transfer);
        break;
    case RingRole::Capture:
        BuildCaptureUrb(transfer);
        break;
    case RingRole::Playback:
        BuildPlaybackUrb(engine, transfer);
        break;
    }
    ring->transfers[index] = transfer;
    return STATUS_SUCCESS;
}

// Cancels every transfer of a ring and waits (bounded) until they are back.
// Transfers still owned by the host controller after the wait keep their
// memory: the ring is parked and freed once the last of them completes.
// The completion that sent a ring's last transfer may see it leave the ring
// (and the ring drain) while it is still in SendQueue, which touches the
// engine's queue and lock until it lets the lock go: a stopped ring, or the
// engine, is freed only once no sender of its role is left.
void WaitForSenders(StreamEngine* engine, RingRole role)
{
    PKSPIN_LOCK lock = RingLock(engine, role);
    LARGE_INTEGER step;
    step.QuadPart = kSenderWaitStep;
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(lock, &irql);
        const bool sending = engine->submitQueues[ULONG(role)].submitting;
        KeReleaseSpinLock(lock, irql);
        if (!sending) return;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

void CancelAndDrain(StreamEngine* engine, IsoRing* ring)
{
    InterlockedExchange(&ring->retired, 1);
    for (ULONG i = 0; i < ring->transferCount; ++i) {
        IsoTransfer* transfer = ring->transfers[i];
        if (transfer != nullptr && ReadAcquire(&transfer->inFlight) != 0) IoCancelIrp(transfer->irp);
    }
    // Stops run at PASSIVE_LEVEL: the wait sleeps until the ring has drained
    // rather than spinning the processor while the cancellations come back.
    LARGE_INTEGER step;
    step.QuadPart = kStopWaitStep;
    for (ULONG i = 0; i < kStopWaitSteps; ++i) {
        if (KeWaitForSingleObject(&ring->drainEvent, Executive, KernelMode, FALSE, &step) == STATUS_SUCCESS) {
            WaitForSenders(engine, ring->role);
            FreeRing(ring);
            return;
        }
    }
    for (ULONG i = 0; i < ring->transferCount; ++i) {
        IsoTransfer* transfer = ring->transfers[i];
        if (transfer != nullptr && ReadAcquire(&transfer->inFlight) != 0) {
            transfer->ownsIrp = true;
            engine->irps[ULONG(ring->role)][i] = nullptr;
        }
    }
    ring->nextParked = engine->parkedRings;
    engine->parkedRings = ring;
}

// Starts one ring of `count` transfers on `pipe`, whose reset the caller has
// done. A ring with nothing in flight afterwards is dropped; a failed submit
// drains what went out first.
NTSTATUS StartRing(StreamEngine* engine, RingRole role, PUSBD_PIPE_INFORMATION pipe, ULONG count)
{
    NTSTATUS status = STATUS_SUCCESS;
    auto* ring = static_cast<IsoRing*>(AllocateNonPaged(sizeof(IsoRing), kRingTag));
    if (ring == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ring->engine = engine;
    ring->role = role;
    ring->pipe = pipe;
    ring->transferCount = count;
    KeInitializeEvent(&ring->drainEvent, NotificationEvent, FALSE);

    status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) status = PrepareTransfer(engine, ring, i);
    ULONG submitted = 0;
    if (NT_SUCCESS(status) && count != 0) {
        // Through the queue, so that completions arriving meanwhile go down after these.
        KIRQL irql;
        KeAcquireSpinLock(RingLock(engine, role), &irql);
        for (; submitted < count; ++submitted) {
            IsoTransfer* transfer = ring->transfers[submitted];
            InterlockedIncrement(&ring->outstanding);
            InterlockedExchange(&transfer->inFlight, 1);
            Enqueue(engine, transfer);
        }
        status = SendQueue(engine, role, irql);
    }
    // Only a returning transfer signals the drain event: with none out, it is drained now.
    if (submitted == 0) KeSetEvent(&ring->drainEvent, IO_NO_INCREMENT, FALSE);
    if (count != 0 && (!NT_SUCCESS(status) || ReadAcquire(&ring->outstanding) == 0)) {
        CancelAndDrain(engine, ring);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    SetCurrentRing(engine, role, ring);
    // The submits answer STATUS_PENDING; a running ring is a started one.
    return STATUS_SUCCESS;
}

// Whether the device's active streaming settings carry what the rings need.
// A device with other endpoints would get transfers its pipes cannot hold;
// it is a device this driver cannot configure, so nothing streams.
NTSTATUS CheckStreamingEndpoints(StreamEngine* engine)
{
    const UsbConfiguration& usb = engine->usb;
    if (usb.configDescriptor == nullptr) return STATUS_DEVICE_CONFIGURATION_ERROR;
    StreamingLayout layout;
    layout.playbackInterface = kSecondStreamingInterface;
    layout.captureInterface = kFirstStreamingInterface;
    layout.activeSetting = kActiveAlternateSetting;
    layout.sampleRate = engine->sampleRate;
    layout.bytesPerFrame = kWireBytesPerFrame;
    layout.capturePacketStride = kCapturePacketStride;
    const LayoutCheck check =
        CheckStreamingLayout(reinterpret_cast<const uint8_t*>(usb.configDescriptor), usb.configLength, layout);
    if (check == LayoutCheck::Ok) return STATUS_SUCCESS;
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "StartRings: streaming endpoints unusable (%u)\n",
               ULONG(check));
    return STATUS_DEVICE_CONFIGURATION_ERROR;
}

}  // namespace

NTSTATUS StartRings(StreamEngine* engine)
{
    PASSIVE_CODE();
    for (IsoRing* ring : engine->rings) {
        if (ring != nullptr) {
            InterlockedExchange(&engine->running, 1);
            return STATUS_INVALID_PARAMETER;
        }
    }
    ReapParkedRings(engine, false);
    const NTSTATUS layoutStatus = CheckStreamingEndpoints(engine);
    if (!NT_SUCCESS(layoutStatus)) {
        StopStreamingLocked(engine);
        return layoutStatus;
    }
    InterlockedExchange(&engine->stopRequested, 0);
    InterlockedExchange(&engine->running, 0);
    {
        StreamLocks locks(engine);
        PeriodStateClearPositions(&engine->periods);
    }
    engine->owner->status->keepAlive = 0;
    ClearMeters(engine->owner->status);

    const EndpointRoles roles = FindEndpointRoles(&engine->usb);
    FeedbackLimits& limits = engine->feedbackLimits;
    limits.nominalRate = engine->sampleRate;
    limits.maxPacketBytes = roles.playback != nullptr ? roles.playback->MaximumPacketSize : 0;
    limits.transferBufferBytes = kTransferBufferBytes;
    limits.bytesPerFrame = kWireBytesPerFrame;
    NTSTATUS status = STATUS_SUCCESS;
    if (roles.feedback != nullptr) {
        status = ResetPipe(engine->physicalDevice, roles.feedback->PipeHandle);
        if (NT_SUCCESS(status)) status = StartRing(engine, RingRole::Feedback, roles.feedback, kMaxTransfersPerRing);
        if (!NT_SUCCESS(status)) return status;
    }
    // Both data pipes are reset (twice each, as every start has done) before
    // either ring starts, so that nothing waits between the two starts: both
    // directions begin on one frame, and every start has the same round trip.
    const PUSBD_PIPE_INFORMATION dataPipes[] = {roles.capture, roles.playback};
    for (PUSBD_PIPE_INFORMATION data : dataPipes) {
        if (data == nullptr) continue;
        ResetPipe(engine->physicalDevice, data->PipeHandle);
        status = ResetPipe(engine->physicalDevice, data->PipeHandle);
        if (!NT_SUCCESS(status)) return status;
    }
    if (roles.capture != nullptr) {
        status = StartRing(engine, RingRole::Capture, roles.capture, kMaxTransfersPerRing);
        if (!NT_SUCCESS(status)) return status;
        InterlockedExchange(&engine->captureAlive, 1);
    }
    if (roles.playback != nullptr) {
        status = StartRing(engine, RingRole::Playback, roles.playback, engine->latency);
        if (NT_SUCCESS(status)) {
            InterlockedExchange(&engine->playbackAlive, 1);
            InterlockedExchange(&engine->running, 1);
        }
        return status;
    }
    if (roles.capture != nullptr) {
        InterlockedExchange(&engine->running, 1);
        return status;
    }
    StopStreamingLocked(engine);
    return STATUS_INVALID_PARAMETER;
}

void StopRing(StreamEngine* engine, RingRole role)
{
    PASSIVE_CODE();
    IsoRing* ring = engine->rings[ULONG(role)];
    if (ring == nullptr) return;
    InterlockedExchange(&engine->stopRequested, 1);
    CancelAndDrain(engine, ring);
    SetCurrentRing(engine, role, nullptr);
}

void ReapParkedRings(StreamEngine* engine, bool wait)
{
    PASSIVE_CODE();
    IsoRing** link = &engine->parkedRings;
    while (*link != nullptr) {
        IsoRing* ring = *link;
        if (wait) KeWaitForSingleObject(&ring->drainEvent, Executive, KernelMode, FALSE, nullptr);
        if (KeReadStateEvent(&ring->drainEvent) == 0) {
            link = &ring->nextParked;
            continue;
        }
        *link = ring->nextParked;
        WaitForSenders(engine, ring->role);
        FreeRing(ring);
    }
}

void FreeTransferIrps(StreamEngine* engine)
{
    for (auto& roleIrps : engine->irps) {
        for (PIRP& irp : roleIrps) {
            if (irp != nullptr) IoFreeIrp(irp);
            irp = nullptr;
        }
    }
}

bool IsStreaming(const StreamEngine* engine)
{
    return ReadAcquire(&engine->running) != 0;
}

}  // namespace nodral
