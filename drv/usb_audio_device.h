// The per-device audio engine: the UsbAudioDevice (created at start, halted at
// stop and removal, destroyed at removal or when the start fails) and its
// StreamEngine, which keeps three rings of isochronous transfers running.
#pragma once

#include "drv/audio/mixer.h"
#include "drv/audio/packet_plan.h"
#include "drv/audio/period_rings.h"
#include "drv/driver.h"
#include "drv/usb_requests.h"
#include "shared/endpoint_interface.h"
#include "shared/settings_block.h"
#include "shared/status_block.h"

namespace nodral {

inline constexpr ULONG kMaxTransfersPerRing = 10;
inline constexpr ULONG kTransferBufferBytes = 8192;
inline constexpr ULONG kTransferBufferCount = 2 * kMaxTransfersPerRing;  // playback 0..9, capture 10..19
inline constexpr ULONG kCapturePacketStride = 1024;
inline constexpr ULONG kFeedbackBytes = 4;
inline constexpr ULONG kEventSlots = 16;
inline constexpr ULONG kHaltEventSlot = 4;

enum class RingRole : ULONG { Playback = 0, Capture = 1, Feedback = 2 };
inline constexpr ULONG kRingRoles = 3;

struct IsoRing;
struct StreamEngine;
struct UsbAudioDevice;

struct DeviceDelays {
    ULONG inputFrames;   // from the input converter to the capture packet
    ULONG outputFrames;  // from the playback packet to the output converter
};
// The device's own delays at 96 kHz: its playout FIFO starts 96 frames deep
// and gives out a microframe (12 frames) as the packet of that microframe
// arrives, so a frame waits 84; the converters and the analogue path take 24
// more on the way in.
inline constexpr DeviceDelays kDeviceDelays = {24, 84};
// Registry values beyond this (100 ms) are not delays of a device: ignored.
inline constexpr ULONG kMaxDeviceDelayFrames = 9600;

struct IsoTransfer {
    PIRP irp;
    bool ownsIrp;  // the IRP left the engine's reuse table with a parked ring
    PURB urb;
    ULONG urbLength;
    PUCHAR buffer;
    ULONG bufferBytes;
    bool ownsBuffer;  // its slot's buffer was still with a parked transfer
    ULONG length;  // bytes of this submission
    ULONG frames;  // frames of this submission
    ULONG nextFrames;
    ULONG packetOffsets[kPacketsPerTransfer];
    volatile LONG inFlight;  // out of the driver's hands: with the host controller, or queued to go
    ULONG failuresInARow;    // written only by this transfer's completion
    IsoTransfer* nextQueued;  // in its role's submission queue
    IsoRing* ring;
};

struct IsoRing {
    StreamEngine* engine;
    RingRole role;
    PUSBD_PIPE_INFORMATION pipe;
    volatile LONG outstanding;
    KEVENT drainEvent;  // set when outstanding falls to 0
    volatile LONG retired;  // stopped: its transfers leave as they come back, whatever the engine does next
    ULONG transferCount;
    IsoTransfer* transfers[kMaxTransfersPerRing];
    IsoRing* nextParked;  // a stopped ring whose transfers outlived the stop wait
};

// One period clock slot of the endpoint driver's streams.
struct EndpointClockSlot {
    PeriodClock clock;
    StreamTickRoutine routine;
    void* context;
};

// Transfers waiting to go down, in the order their completions queued them,
// and whether a thread is sending them (guarded by the role's ring lock).
struct SubmitQueue {
    IsoTransfer* head;
    IsoTransfer* tail;
    bool submitting;
};

struct StreamEngine {
    PDEVICE_OBJECT functionDevice;
    PDEVICE_OBJECT physicalDevice;
    UsbAudioDevice* owner;
    UsbConfiguration usb;

    IsoRing* rings[kRingRoles];
    IsoRing* parkedRings;
    PIRP irps[kRingRoles][kMaxTransfersPerRing];  // kept across restarts and reused
    SubmitQueue submitQueues[kRingRoles];
    PUCHAR transferBuffers[kTransferBufferCount];
    ULONG* feedbackSlots;

    volatile LONG running;
    volatile LONG stopRequested;
    volatile LONG playbackAlive;
    volatile LONG captureAlive;

    RateState rate;  // written only by the feedback completion
    FeedbackLimits feedbackLimits;  // what the playback pipe can carry, set as the rings start
    PacketPlan plan;
    PeriodState periods;
    PUCHAR periodStorage[2];  // capture, playback: sized for the largest period ring
    Mixer* mixer;
    int32_t* routeFifoPool;

    KSPIN_LOCK playbackLock;
    KSPIN_LOCK captureLock;
    KSPIN_LOCK feedbackLock;

    SettingsBlock settings;  // the current block
    ULONG missedNotifications;
    // The stream's geometry. The StatusBlock publishes it, but user mode can
    // write there too: the engine sizes and counts only by these.
    ULONG bufferSize;
    ULONG sampleRate;
    ULONG latency;
    // Frames the device itself adds between its converters and the bus: the
    // input and output parts of every round trip (kDeviceDelays, or the
    // device's registry values).
    DeviceDelays delays;

    // Diagnostics, by ring role: transfers completed and processed, transfers
    // that came back failed (or were lost with a device that went away), and
    // failed transfers sent again.
    volatile LONG64 transfersCompleted[kRingRoles];
    volatile LONG64 transfersFailed[kRingRoles];
    volatile LONG64 transfersResubmitted[kRingRoles];

    // The watchdog (engine_watchdog.cpp). streamingWanted is set by a
    // successful start and cleared by a stop asked for; the rest belongs to
    // the watchdog's work item, under the configuration lock.
    volatile LONG streamingWanted;
    KTIMER watchdogTimer;
    KDPC watchdogDpc;
    PIO_WORKITEM watchdogWork;
    volatile LONG watchdogQueued;  // the work item is queued or running
    KEVENT watchdogIdle;           // signalled while it is neither
    LONG64 completedAtLastLook[kRingRoles];
    ULONG quietLooks[kRingRoles];
    volatile LONG64 selfRestarts;  // restarts of rings found dead
};

struct StatusMapping {
    PMDL mdl;
    PVOID userAddress;
    PEPROCESS process;  // referenced: the mapping lives in this process's address space
};

// The ASIO client's shared buffer (asio_client.cpp): one record for the
// driver, and one a removed device keeps for the client that still holds it.
struct SharedBufferRecord {
    PMDL mdl;
    PVOID kernelAddress;
    PVOID userAddress;
    ULONG size;
    ULONG64 token;
    PEPROCESS process;       // referenced: the user mapping lives in its address space
    UsbAudioDevice* device;  // the device whose ASIO table may point into the buffer
};

struct UsbAudioDevice {
    volatile LONG halting;
    PUCHAR transferArea;
    ULONG transferAreaSize;
    StatusBlock* status;  // a page of its own: user mappings see whole pages
    StatusMapping statusMapping[2];
    // The driver's shared buffer record once this device was surprise-removed:
    // its client may still release it, and it no longer stands in the way of
    // a client of another device.
    SharedBufferRecord retiredShared;
    // The process that switched the ASIO channels on (referenced; configuration
    // lock): when it goes, however it goes, its channels go off with it.
    PEPROCESS asioOwner;
    EndpointClockSlot endpointSlots[2][16];  // by direction and endpoint index
    // Referenced events; eventSlotLock guards the pointers, so a signal never
    // meets an event its registration is releasing.
    PKEVENT eventSlots[kEventSlots];
    KSPIN_LOCK eventSlotLock;
    volatile LONG engineFresh;
    PDEVICE_OBJECT functionDevice;
    // Serialises every start, stop and reconfiguration of the engine (PASSIVE_LEVEL).
    KEVENT configurationLock;
    // Set under configurationLock when the device stops or goes away: from
    // then on nothing starts streaming or sends a request to the device.
    volatile LONG halted;
    StreamEngine engine;
};

// Holds both stream locks, capture then playback, for its scope: no capture
// or playback pass runs while client tables, period rings or routing change.
class StreamLocks {
public:
    explicit StreamLocks(StreamEngine* engine) : engine_(engine)
    {
        KeAcquireSpinLock(&engine_->captureLock, &captureIrql_);
        KeAcquireSpinLock(&engine_->playbackLock, &playbackIrql_);
    }
    ~StreamLocks()
    {
        KeReleaseSpinLock(&engine_->playbackLock, playbackIrql_);
        KeReleaseSpinLock(&engine_->captureLock, captureIrql_);
    }
    StreamLocks(const StreamLocks&) = delete;
    StreamLocks& operator=(const StreamLocks&) = delete;

private:
    StreamEngine* engine_;
    KIRQL captureIrql_;
    KIRQL playbackIrql_;
};

// --- Device lifetime ----------------------------------------------------------

inline bool IsHalted(UsbAudioDevice* device)
{
    return InterlockedCompareExchange(&device->halted, 0, 0) != 0;
}

NTSTATUS CreateUsbAudioDevice(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT physicalDevice, UsbAudioDevice** created);
// Re-initialises a configured device from its settings in memory (resume from sleep).
NTSTATUS ResumeUsbAudioDevice(UsbAudioDevice* device);
void HaltUsbAudioDevice(UsbAudioDevice* device);
void DestroyUsbAudioDevice(UsbAudioDevice* device);
ULONG CurrentSampleRate(const UsbAudioDevice* device);

// --- Streaming ------------------------------------------------------------------

// Each of these takes the device's configuration lock for its whole run, so
// starts, stops and reconfigurations from concurrent requests never
// interleave. The ...Locked forms are for callers that already hold it.
NTSTATUS StartStreaming(StreamEngine* engine);
void StopStreaming(StreamEngine* engine);
NTSTATUS SetSampleRate(StreamEngine* engine, ULONG rate, bool force);
NTSTATUS SetBufferSize(StreamEngine* engine, ULONG frames);
void SetStreamEnabled(StreamEngine* engine, ULONG client, ULONG direction, ULONG channel, bool on);
bool IsStreaming(const StreamEngine* engine);
// Drops a pending mix and a ready capture period, under both stream locks.
void DropPendingPeriods(StreamEngine* engine);

// Holds the device's configuration lock for its scope.
class ConfigurationScope : public PassiveLockScope {
public:
    explicit ConfigurationScope(StreamEngine* engine) : PassiveLockScope(&engine->owner->configurationLock) {}
};
NTSTATUS StartStreamingLocked(StreamEngine* engine);
void StopStreamingLocked(StreamEngine* engine);
NTSTATUS SetSampleRateLocked(StreamEngine* engine, ULONG rate, bool force);
void SetStreamEnabledLocked(StreamEngine* engine, ULONG client, ULONG direction, ULONG channel, bool on);

// The watchdog (engine_watchdog.cpp): restarts streaming when a ring the
// engine should be running has lost its transfers or stopped completing.
NTSTATUS InitializeWatchdog(StreamEngine* engine);
void StartWatchdog(StreamEngine* engine);
// Cancels the timer and waits until no watchdog work runs; PASSIVE_LEVEL,
// without the configuration lock (the work takes it).
void StopWatchdog(StreamEngine* engine);
void FreeWatchdog(StreamEngine* engine);

// Ring starts and stops (iso_rings.cpp).
NTSTATUS StartRings(StreamEngine* engine);
void StopRing(StreamEngine* engine, RingRole role);
// Frees the parked rings whose transfers have all come back; with `wait`, waits for them.
void ReapParkedRings(StreamEngine* engine, bool wait);
void FreeTransferIrps(StreamEngine* engine);

// --- Settings (settings_store.cpp) --------------------------------------------

void LoadSettings(StreamEngine* engine, SettingsBlock* working);
// The device's delays: kDeviceDelays, each overridden by the driver key's
// REG_DWORD value "InputDelayFrames" or "OutputDelayFrames" when it holds
// 0..kMaxDeviceDelayFrames.
DeviceDelays LoadDeviceDelays(StreamEngine* engine);
void SaveSettings(StreamEngine* engine);
// Sends the feature unit requests, restarts for a new latency or rate and
// takes the routing; refused on a halted device.
NTSTATUS ApplySettings(StreamEngine* engine, const SettingsBlock& requested);
NTSTATUS ApplySettingsLocked(StreamEngine* engine, const SettingsBlock& requested);

// --- Clients (events and notifications) ------------------------------------------

// Event slots (event_slots.cpp). Signalling holds its own reference on the
// event, so it may run at DISPATCH_LEVEL while a registration replaces it.
NTSTATUS RegisterEventSlot(UsbAudioDevice* device, ULONG slot, ULONG64 handle);
void SignalEventSlot(UsbAudioDevice* device, ULONG slot);
void ReleaseEventSlot(UsbAudioDevice* device, ULONG slot);
// The inverted call: wakes the ASIO client once per capture transfer.
void NotifyAsioClient(StreamEngine* engine, ULONG deliveredPeriods);
// Advances the period clock of the endpoint driver's first stream in one
// direction: by a playback submission's frames, or by a capture transfer's
// frames once its periods were distributed.
void AdvancePeriodClock(UsbAudioDevice* device, ULONG direction, ULONG frames);

}  // namespace nodral
