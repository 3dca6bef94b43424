/*
 * Installs a small kernel-model driver on the child device and records everything it sees in one
 * global EndpointState. At start it passes the start request down, queries the control interface
 * from the stack below it, and, if the options ask for it, opens both streams. Opening a stream
 * registers a FrameRing, registers a period routine, then starts the channels. The period routines
 * then write a counter ramp into the playback ring and check the capture ring against the same
 * ramp. Stopping undoes these steps in reverse order before the rings are freed, and removal stops
 * the streams before it releases the interface.
 */
#include "tests/drv_pnp/endpoint_stub.h"

#include <cstring>

#include "platform/kernel.h"
#include "shared/guids.h"
#include "sim/audio_source.h"

namespace pnptest {
namespace {

using nodral::ControlInterface;
using nodral::EndpointMessage;
using nodral::FrameRing;

// Ring indexes run over twice this many frames (0..8191), so a full ring (4096 queued) is
// distinguishable from an empty one (0 queued).
constexpr uint32_t kRingFrames = 4096;
constexpr uint32_t kFrameBytes = 8;  // two 32-bit samples
constexpr uint32_t kTopUpPeriods = 2;

// Shared by the PnP handlers, both tick routines and the test; InstallEndpointStub resets it.
EndpointState g_state;

struct StubExtension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
};

StubExtension* Extension(PDEVICE_OBJECT device) { return static_cast<StubExtension*>(device->DeviceExtension); }

// Null until the kernel has loaded this service, for example before the driver is installed.
PDRIVER_OBJECT StubDriver() { return km::Kernel::Current().LoadedDriver(kEndpointService); }

// Runs `body` as the stand-in's own code (pool ownership, IRQL checks).
void AsStub(const char* what, const std::function<void()>& body)
{
    // Without a loaded driver there is no identity to run under, so the body runs under the
    // caller's identity instead.
    PDRIVER_OBJECT driver = StubDriver();
    if (driver == nullptr) {
        body();
        return;
    }
    km::CallAsDriver(driver, what, body);
}

// A direct call runs NODRALDRV's code: its allocations are that driver's.
void Dispatch(uint32_t type, EndpointMessage* message)
{
    // Runs under the control driver's identity, so any pool that driver allocates while handling
    // the message is charged to it and not to this one.
    km::CallAsDriver(km::Kernel::Current().LoadedDriver("NODRALDRV"), "MessageDisPatch",
                     [&] { g_state.iface.messageDispatch(g_state.iface.engine, type, message); });
}

// Frames queued, found by masking the index difference with indexMask. For example, write 10 and
// read 8190 give (10 − 8190) & 8191 = 12.
uint32_t Fill(const FrameRing* ring) { return (ring->writeIndex - ring->readIndex) & ring->indexMask; }

FrameRing* AllocateRing()
{
    auto* ring = static_cast<FrameRing*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FrameRing), kEndpointPoolTag));
    auto* data = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, kRingFrames * kFrameBytes, kEndpointPoolTag));
    memset(ring, 0, sizeof *ring);
    memset(data, 0, kRingFrames * kFrameBytes);
    ring->capacity = kRingFrames;
    // Indexes wrap at 8192 while slots wrap at 4096 (slotMask). A slot is index & 4095.
    ring->indexMask = 2 * kRingFrames - 1;
    ring->slotMask = kRingFrames - 1;
    ring->elementSize = kFrameBytes;
    ring->data = data;
    ring->channels = 2;
    ring->bytesPerSample = 4;
    ring->end = data + kRingFrames * kFrameBytes;
    // The ring is zeroed before these fields are set, so every field not set here starts at 0.
    ring->resetMarker = 1;
    return ring;
}

void FreeRing(FrameRing* ring)
{
    if (ring == nullptr) return;
    ExFreePoolWithTag(ring->data, kEndpointPoolTag);
    ExFreePoolWithTag(ring, kEndpointPoolTag);
}

// Playback: keeps a few periods queued, the ramp in the upper 24 bits.
void PlaybackTick(void*, void* context, uint32_t accumulated)
{
    auto* state = static_cast<EndpointState*>(context);
    ++state->playbackTicks;
    state->lastPlaybackAccumulator = accumulated;
    FrameRing* ring = state->playbackRing;
    if (ring == nullptr) return;
    const sim::CounterRamp ramp;
    // Tops the ring up to two periods. With periodFrames 480 it writes frames until 960 are
    // queued, and a tick that finds 960 or more writes nothing.
    while (Fill(ring) < kTopUpPeriods * state->periodFrames) {
        auto* slot = reinterpret_cast<int32_t*>(ring->data + (ring->writeIndex & ring->slotMask) * kFrameBytes);
        if (state->playbackSilent) {
            slot[0] = slot[1] = 0;
        } else {
            const sim::Frame frame = ramp.At(state->playbackRampIndex++);
            // Multiplying by 256 puts the ramp value in the upper 24 bits of each 32-bit sample;
            // CaptureTick undoes this with >> 8.
            slot[0] = frame.left * 256;
            slot[1] = frame.right * 256;
        }
        // The release store publishes writeIndex only after both samples of the slot are written,
        // so a reader that sees the new index also sees the data.
        __atomic_store_n(&ring->writeIndex, (ring->writeIndex + 1) & ring->indexMask, __ATOMIC_RELEASE);
    }
}

// Capture: every frame must continue the device's counter ramp.
void CaptureTick(void*, void* context, uint32_t)
{
    auto* state = static_cast<EndpointState*>(context);
    ++state->captureTicks;
    FrameRing* ring = state->captureRing;
    if (ring == nullptr) return;
    while (Fill(ring) > 0) {
        const auto* slot = reinterpret_cast<const int32_t*>(ring->data + (ring->readIndex & ring->slotMask) * kFrameBytes);
        const sim::Frame frame{slot[0] >> 8, slot[1] >> 8};
        const int64_t index = sim::CounterRamp::IndexOf(frame);
        const bool silent = frame == sim::Frame{};
        // Silent frames are skipped only while captureLastIndex is −1, that is, until the first
        // ramp frame arrives. After that, silence is checked like any other frame.
        if (!(silent && state->captureLastIndex < 0)) {  // silence before the ramp arrives is fine
            // A frame is an error if it is not on the ramp (index < 0) or if it does not follow
            // the previous frame. After last = kWrap/2 − 1 the only accepted next index is 0.
            if (index < 0 || (state->captureLastIndex >= 0 &&
                              index != (state->captureLastIndex + 1) % (sim::CounterRamp::kWrap / 2))) {
                if (state->captureErrors == 0) {
                    // Only the first mismatch is described; later mismatches only raise the count.
                    state->firstCaptureError = "frame " + std::to_string(index) + " after " +
                                               std::to_string(state->captureLastIndex);
                }
                ++state->captureErrors;
            }
            // The next frame is compared with this one even when this one was wrong, so a single
            // jump counts once and not for every frame after it.
            state->captureLastIndex = index;
            ++state->captureFrames;
        }
        __atomic_store_n(&ring->readIndex, (ring->readIndex + 1) & ring->indexMask, __ATOMIC_RELEASE);
    }
}

NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Returning this keeps the IRP with the caller after the lower drivers finish, so
    // SendDownAndWait can read its status and Complete can finish it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendDownAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // Waits only on STATUS_PENDING. If the call returned any other status, the completion routine
    // has already run.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    // The IRP is passed down without a completion routine, so its outcome is left to the lower
    // drivers.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Extension(device)->lower, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void Bind(PDEVICE_OBJECT lower)
{
    ControlInterface iface{};
    g_state.lastQueryStatus = QueryChildInterface(lower, nodral::kControlInterfaceGuid, sizeof iface, 1, &iface);
    // lastQueryStatus is recorded even on failure; bound stays false and iface keeps its earlier
    // contents.
    if (!NT_SUCCESS(g_state.lastQueryStatus)) return;
    g_state.iface = iface;
    g_state.bound = true;
}

void Release()
{
    if (!g_state.bound) return;
    // Streams dispatch through iface, so they must stop before the interface is dereferenced.
    StopStreams();
    g_state.iface.interfaceDereference(g_state.iface.context);
    g_state.bound = false;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    StubExtension* extension = Extension(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // Start is handled on the way back up. The lower drivers must have started before the
        // interface can be queried.
        const NTSTATUS status = SendDownAndWait(extension->lower, irp);
        if (NT_SUCCESS(status)) {
            ++g_state.starts;
            Bind(extension->lower);
            if (g_state.bound && g_state.options.streamAtStart) StartStreams();
        }
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        ++g_state.surpriseRemovals;
        // Stops the streams but keeps the interface; Release is called only at
        // IRP_MN_REMOVE_DEVICE.
        StopStreams();
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
        ++g_state.removals;
        Release();
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The request goes down first, and only then is the device detached and deleted, because
        // extension->lower must still be valid for PassDown.
        const NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(extension->lower);
        IoDeleteDevice(device);
        // The test reads null here as "removed".
        g_state.device = nullptr;
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    default:
        return PassDown(device, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    // Lets the power manager send the next power IRP before this one is forwarded.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Extension(device)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(StubExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    StubExtension* extension = Extension(device);
    extension->self = device;
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Power IRPs for this device can then arrive at PASSIVE_LEVEL.
    device->Flags |= DO_POWER_PAGABLE;
    // Until this flag is cleared, the device cannot receive requests from the stack.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_state.device = device;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

NTSTATUS StubEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

EndpointMessage StreamMessage(uint32_t direction, uint32_t count)
{
    EndpointMessage message{};
    message.direction = direction;
    message.endpointIndex = 0;
    message.channelCount = count;
    return message;
}

}  // namespace

void InstallEndpointStub(km::Kernel& kernel, EndpointOptions options)
{
    // Resets every counter and ring pointer from any earlier test before the new driver can be
    // started.
    g_state = EndpointState{};
    g_state.options = options;
    kernel.InstallDriver(kEndpointService, StubEntry, {u"ZEL\\NODRAL_01"});
}

EndpointState& Endpoint() { return g_state; }

void SendMessage(uint32_t type, EndpointMessage* message)
{
    Dispatch(type, message);
}

void StartStreams()
{
    // Needs the interface and does nothing when already streaming, so repeated calls cannot
    // register the rings twice.
    if (!g_state.bound || g_state.streaming) return;
    AsStub("start streams", [] {
        EndpointMessage query{};
        Dispatch(nodral::kMessageQueryBufferSize, &query);
        // A nonzero periodFrames option overrides the buffer size reported by the control driver.
        g_state.periodFrames = g_state.options.periodFrames != 0 ? g_state.options.periodFrames : query.bufferFrames;
        g_state.playbackRing = AllocateRing();
        g_state.captureRing = AllocateRing();
        // The capture check starts fresh for the new ring, so the previous stream's last index
        // does not count against it.
        ResetCaptureCheck();
        // Direction 0 is playback and 1 is capture. For each direction the ring and period routine
        // are registered before the channels start, so the first tick already has a ring to fill
        // or drain.
        for (uint32_t direction = 0; direction < 2; ++direction) {
            EndpointMessage ring = StreamMessage(direction, 2);
            ring.ring = direction == 0 ? g_state.playbackRing : g_state.captureRing;
            Dispatch(nodral::kMessageRegisterRing, &ring);

            EndpointMessage clock{};
            clock.direction = direction;
            clock.periodFrames = g_state.periodFrames;
            clock.clockIndex = 0;
            clock.tickRoutine = direction == 0 ? PlaybackTick : CaptureTick;
            clock.tickContext = &g_state;
            Dispatch(nodral::kMessageRegisterPeriodRoutine, &clock);

            EndpointMessage on = StreamMessage(direction, 2);
            Dispatch(nodral::kMessageStreamStart, &on);
        }
    });
    // Set outside AsStub, so it follows the dispatches whatever identity the body ran under.
    g_state.streaming = true;
}

void StopStreams()
{
    if (!g_state.streaming) return;
    AsStub("stop streams", [] {
        for (uint32_t direction = 0; direction < 2; ++direction) {
            EndpointMessage off = StreamMessage(direction, 2);
            Dispatch(nodral::kMessageStreamStop, &off);
            // A message with no tickRoutine or ring is sent with the same types that registered
            // them at start.
            EndpointMessage clock{};
            clock.direction = direction;
            Dispatch(nodral::kMessageRegisterPeriodRoutine, &clock);
            EndpointMessage ring = StreamMessage(direction, 2);
            Dispatch(nodral::kMessageRegisterRing, &ring);
        }
        // The rings are freed only after both directions are stopped and unregistered, so the
        // control driver holds no pointer to freed memory.
        FreeRing(g_state.playbackRing);
        FreeRing(g_state.captureRing);
    });
    g_state.playbackRing = nullptr;
    g_state.captureRing = nullptr;
    g_state.streaming = false;
}

void ResetCaptureCheck()
{
    g_state.captureFrames = 0;
    g_state.captureErrors = 0;
    g_state.captureLastIndex = -1;
    g_state.firstCaptureError.clear();
}

void SetPlaybackSilent(bool silent) { g_state.playbackSilent = silent; }

void RestartPlaybackRamp()
{
    g_state.playbackRampIndex = 0;
    g_state.playbackSilent = false;
}

NTSTATUS QueryChildInterface(PDEVICE_OBJECT childPdo, const GUID& type, USHORT size, USHORT version, void* buffer,
                             NTSTATUS presetStatus)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto send = [&] {
        // Takes the top of the child's stack with a reference, which is dropped at the end. The
        // IRP gets as many stack locations as that device needs.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(childPdo);
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        // The preset status is what the IRP reports if no driver in the stack handles the query.
        irp->IoStatus.Status = presetStatus;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &type;
        next->Parameters.QueryInterface.Size = size;
        next->Parameters.QueryInterface.Version = version;
        next->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(buffer);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
        // The completion routine kept the IRP, so it is freed here after its status is read.
        IoFreeIrp(irp);
        ObDereferenceObject(top);
    };
    // The query runs under this driver's identity, so the IRP allocation is charged to it.
    AsStub("query interface", send);
    return status;
}

}  // namespace pnptest
