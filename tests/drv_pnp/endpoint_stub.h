// A stand-in for the endpoint driver: a small kernel-model driver installed on
// the child's hardware ID. At start it queries the ControlInterface, and (when
// asked to stream) registers one FrameRing per direction with message 24, a
// period routine per direction with message 25 and switches its channels on
// with message 3. Its playback tick keeps the playback ring topped up with a
// counter ramp (or silence); its capture tick checks that the captured frames
// continue the device's counter ramp. At removal it stops its streams and
// releases the interface.
#pragma once

#include <cstdint>
#include <string>

#include "platform/km/model.h"
#include "shared/endpoint_interface.h"
#include "shared/ring_formats.h"

namespace pnptest {

inline constexpr char kEndpointService[] = "NODRALEP";
inline constexpr ULONG kEndpointPoolTag = 0x50455453;  // 'STEP'

struct EndpointOptions {
    bool streamAtStart = true;   // register rings, period routines and switch the channels on at start
    uint32_t periodFrames = 0;   // 0: the buffer size message 12 reports
};

// What the stand-in saw; one instance for the machine (the test's only endpoint device).
struct EndpointState {
    EndpointOptions options;
    PDEVICE_OBJECT device = nullptr;  // the stand-in's device on the child; null when removed
    bool bound = false;               // holds the ControlInterface
    bool streaming = false;
    nodral::ControlInterface iface{};
    NTSTATUS lastQueryStatus = STATUS_SUCCESS;
    int starts = 0;
    int removals = 0;
    int surpriseRemovals = 0;

    // Stream rings (allocated at start of streaming, freed at stop).
    nodral::FrameRing* playbackRing = nullptr;
    nodral::FrameRing* captureRing = nullptr;
    uint32_t periodFrames = 0;

    // Period routine calls and what they carried.
    uint64_t playbackTicks = 0;
    uint64_t captureTicks = 0;
    uint32_t lastPlaybackAccumulator = 0;

    // Playback: the ramp the stand-in writes (silence while playbackSilent).
    bool playbackSilent = false;
    uint64_t playbackRampIndex = 0;

    // Capture: continuity of the device's counter ramp since the last reset.
    uint64_t captureFrames = 0;
    uint64_t captureErrors = 0;
    int64_t captureLastIndex = -1;
    std::string firstCaptureError;
};

// Installs the stand-in on ZEL\NODRAL_01 and resets its state.
void InstallEndpointStub(km::Kernel& kernel, EndpointOptions options = {});
EndpointState& Endpoint();

// Direct calls as the endpoint driver makes them (PASSIVE_LEVEL, its own thread).
void SendMessage(uint32_t type, nodral::EndpointMessage* message);
// Starts and stops the stand-in's streams (rings, period routines, channels).
void StartStreams();
void StopStreams();
// Restarts the capture continuity check (after an interruption).
void ResetCaptureCheck();
// Playback: silence, or a counter ramp from frame 0.
void SetPlaybackSilent(bool silent);
void RestartPlaybackRamp();

// Sends IRP_MN_QUERY_INTERFACE for `type` to the child's stack (below the
// stand-in when it is loaded); returns the status.
NTSTATUS QueryChildInterface(PDEVICE_OBJECT childPdo, const GUID& type, USHORT size, USHORT version, void* buffer,
                             NTSTATUS presetStatus = STATUS_NOT_SUPPORTED);

}  // namespace pnptest
