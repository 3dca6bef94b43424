// The device access layer: finds the control driver's interfaces, opens each
// and checks it with the open handshake, keeps the accepted handles in a
// ControlDeviceSet with one selected device, and turns every control request
// into one function. It also sends the endpoint driver's two rate
// notifications. No locks and no threads: callers serialise.
//
// A request goes to the selected slot only when the selection names an
// accepted handle (0 <= selected < count); otherwise it fails without being
// sent, and its result reads as for a failed call. Every request block is
// zero-filled first, and a failed DeviceIoControl leaves it as it was, so a
// result word read after a failure is 0.
#pragma once

#include <stdint.h>

#include "platform/user.h"
#include "shared/control_request.h"
#include "shared/settings_block.h"
#include "shared/status_block.h"

namespace nodral {

inline constexpr int kMaxControlDevices = 8;

// A process's table of open control handles. Accepted handles fill slots 0
// to count-1 in the order they were opened; the rest hold INVALID_HANDLE_VALUE.
struct ControlDeviceSet {
    HANDLE handles[kMaxControlDevices];
    int32_t count;
    int32_t selected;
};

// The unit the buffer-switch thread keeps in flight: the OVERLAPPED first,
// so that the completion's OVERLAPPED pointer is the record's address.
struct PendingControlRequest {
    OVERLAPPED overlapped;
    ControlRequest request;
    HANDLE device;  // where it was last posted, to withdraw it from there
};
static_assert(offsetof(PendingControlRequest, overlapped) == 0);

// What the notification post returns when no device is selected.
inline constexpr DWORD kNoDeviceSelected = 779;

// ---- the set -----------------------------------------------------------------
// A new set (all slots invalid, count and selected 0), or null when memory is short.
ControlDeviceSet* CreateControlDeviceSet();
// Closes what the set holds and frees it.
void FreeControlDeviceSet(ControlDeviceSet* set);

// Enumerates, opens and checks every present interface of the class; returns
// the new count. With more interfaces than slots the first
// kMaxControlDevices accepted are kept and the rest are not opened.
int OpenControlDevices(ControlDeviceSet& set, const GUID& classId);
// The count if nonzero; otherwise opens the class (the control interface when null).
int EnsureOpen(ControlDeviceSet& set, const GUID* classId = nullptr);
// selected = count-1-k for k < count, else count-1: k = 0 is the device opened
// last. With no device it stays a slot that names nothing (0, not -1).
void SelectDevice(ControlDeviceSet& set, int k);
int DeviceCount(const ControlDeviceSet& set);
// Closes slots count-1 down to 0, then count = selected = 0.
void CloseAllDevices(ControlDeviceSet& set);
// The selected accepted handle, or INVALID_HANDLE_VALUE.
HANDLE SelectedHandle(const ControlDeviceSet& set);
// A fresh, non-overlapped handle to the first present interface of the
// class (INVALID_HANDLE_VALUE when there is none); the caller closes it.
HANDLE OpenFirstPath(const GUID& classId);

// ---- control requests on the selected handle ---------------------------------------
// (1,1) on a handle: true when the call succeeded and both words carry the answer.
bool SendHandshake(HANDLE handle);
bool RequestSetSampleRate(ControlDeviceSet& set, uint32_t rate);  // (2,2)
// (2,5): bytes > 0 allocates and has the driver store the area's user address
// in *pointerVariable; bytes == 0 frees, naming the status block mapping.
bool RequestSharedArea(ControlDeviceSet& set, uint32_t bytes, void** pointerVariable, uint64_t clientToken,
                       const void* statusBlock);
// (2,7): the word at +72 after the call; the start flag itself when no handle is selected.
uint32_t RequestStartStop(ControlDeviceSet& set, uint32_t outputMask, uint32_t inputMask, uint32_t start);
uint32_t RequestAsioOwner(ControlDeviceSet& set);  // (2,9): 0 when no other ASIO client owns the stream
// (2,13): maps (map = 1) or unmaps the status block; on success stores the
// returned address in *statusBlock and the mapping identifier in *clientToken.
bool RequestMapStatus(ControlDeviceSet& set, uint32_t map, StatusBlock** statusBlock, uint64_t* clientToken);
// (2,14): true when the request FAILED.
bool RequestRegisterRing(ControlDeviceSet& set, uint32_t direction, uint32_t channel, const void* ring,
                         uint64_t clientToken);
// (2,15) on the notification code, overlapped: the thread's last error after
// the call (ERROR_IO_PENDING in normal operation); kNoDeviceSelected unsent.
DWORD PostNotificationRequest(ControlDeviceSet& set, PendingControlRequest& record);
// Cancels the record's request if the control driver still holds it; its
// completion then arrives as usual, with ERROR_OPERATION_ABORTED.
void WithdrawNotificationRequest(PendingControlRequest& record);
bool RequestReadSettings(ControlDeviceSet& set, SettingsBlock* settings);         // (3,1)
void RequestWriteSettings(ControlDeviceSet& set, const SettingsBlock& settings);  // (3,2)
void RequestReleaseStatus(ControlDeviceSet& set);                                 // (3,3)
bool RequestSetBufferSize(ControlDeviceSet& set, uint32_t samples, uint32_t refuseWhileStreaming);  // (3,4)
uint32_t RequestBufferSize(ControlDeviceSet& set);  // (3,5): samples, 0 on failure
// (3,22): the device's own input and output delays in frames; false (both 0)
// when the driver does not answer.
bool RequestDeviceDelays(ControlDeviceSet& set, uint32_t* inputFrames, uint32_t* outputFrames);

// ---- endpoint notifications (fresh handle to the endpoint interface) ----------------------
// (1,15): the word at +12; 0 when the interface cannot be opened.
uint32_t NotifyRateAboutToChange(uint32_t newRate, uint32_t oldRate);
// (1,16): the word at +12; when the interface cannot be opened prints
// "Failed to open device. Error %d" to standard output and returns 0.
uint32_t NotifyRateChanged(uint32_t newRate);

}  // namespace nodral
