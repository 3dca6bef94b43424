// The engine's watchdog. Once started, the transfer rings run unattended,
// but a ring can still lose its transfers: transfers that keep failing,
// submissions the controller refuses, transfers it never returns, a client
// switching off and on while another streams. Without help such a ring
// stays short, and the device silent or stuttering, until a client restarts
// streaming.
//
// A periodic timer looks every kLookPeriodMs while streaming is wanted. Its
// DPC only queues the work item; the work item, at PASSIVE_LEVEL under the
// configuration lock (where the rings cannot change), finds a started ring
// with fewer transfers in flight than it started with (a transfer that
// failed once goes round again; one that left is gone for good), or with
// nothing completed for kQuietLooks looks, and restarts streaming. Restarts
// are counted in selfRestarts. Nothing is restarted on a halted device or
// one that is not in D0.
#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

constexpr LONG kLookPeriodMs = 100;
constexpr ULONG kQuietLooks = 2;  // a ring that completes nothing for this many looks is stuck

bool RingIsHealthy(StreamEngine* engine, RingRole role)
{
    const ULONG index = ULONG(role);
    const IsoRing* ring = engine->rings[index];
    const LONG64 completed = InterlockedCompareExchange64(&engine->transfersCompleted[index], 0, 0);
    const bool progressed = completed != engine->completedAtLastLook[index];
    engine->completedAtLastLook[index] = completed;
    engine->quietLooks[index] = progressed ? 0 : engine->quietLooks[index] + 1;
    return ring != nullptr && ReadAcquire(&ring->outstanding) == LONG(ring->transferCount) &&
           engine->quietLooks[index] < kQuietLooks;
}

// Called with the configuration lock held.
bool StreamingIsDead(StreamEngine* engine)
{
    bool dead = false;
    for (ULONG role = 0; role < kRingRoles; ++role) {
        // Only the roles the device has: a ring that never started stays absent.
        if (engine->rings[role] == nullptr && engine->transfersCompleted[role] == 0) continue;
        if (!RingIsHealthy(engine, RingRole(role))) dead = true;
    }
    return dead;
}

void LookAtRings(PDEVICE_OBJECT, PVOID context)
{
    auto* engine = static_cast<StreamEngine*>(context);
    {
        ConfigurationScope configuration(engine);
        const bool poweredUp = FunctionExtension(engine->functionDevice)->devicePowerState == PowerDeviceD0;
        if (!IsHalted(engine->owner) && poweredUp && ReadAcquire(&engine->streamingWanted) != 0 && StreamingIsDead(engine)) {
            InterlockedIncrement64(&engine->selfRestarts);
            DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "watchdog: streaming stalled, restarting\n");
            StopStreamingLocked(engine);
            StartStreamingLocked(engine);
            for (ULONG role = 0; role < kRingRoles; ++role) engine->quietLooks[role] = 0;
        }
    }
    InterlockedExchange(&engine->watchdogQueued, 0);
    KeSetEvent(&engine->watchdogIdle, IO_NO_INCREMENT, FALSE);
}

void WatchdogDpc(KDPC*, PVOID context, PVOID, PVOID)
{
    auto* engine = static_cast<StreamEngine*>(context);
    if (ReadAcquire(&engine->streamingWanted) == 0 || InterlockedCompareExchange(&engine->watchdogQueued, 1, 0) != 0) {
        return;
    }
    KeClearEvent(&engine->watchdogIdle);
    IoQueueWorkItem(engine->watchdogWork, LookAtRings, DelayedWorkQueue, engine);
}

}  // namespace

NTSTATUS InitializeWatchdog(StreamEngine* engine)
{
    engine->watchdogWork = IoAllocateWorkItem(engine->functionDevice);
    if (engine->watchdogWork == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeTimer(&engine->watchdogTimer);
    KeInitializeDpc(&engine->watchdogDpc, WatchdogDpc, engine);
    KeInitializeEvent(&engine->watchdogIdle, NotificationEvent, TRUE);
    return STATUS_SUCCESS;
}

void StartWatchdog(StreamEngine* engine)
{
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(kLookPeriodMs) * 10'000;
    KeSetTimerEx(&engine->watchdogTimer, due, kLookPeriodMs, &engine->watchdogDpc);
}

void StopWatchdog(StreamEngine* engine)
{
    PASSIVE_CODE();
    if (engine->watchdogWork == nullptr) return;
    KeCancelTimer(&engine->watchdogTimer);
    KeFlushQueuedDpcs();
    KeWaitForSingleObject(&engine->watchdogIdle, Executive, KernelMode, FALSE, nullptr);
}

void FreeWatchdog(StreamEngine* engine)
{
    if (engine->watchdogWork != nullptr) IoFreeWorkItem(engine->watchdogWork);
    engine->watchdogWork = nullptr;
}

}  // namespace nodral
