// What the ASIO client holds in the driver: the shared buffer (one for the
// whole driver, owned by a client token), user mappings of the StatusBlock,
// event slots and channel ring registrations.
#pragma once

#include "drv/usb_audio_device.h"
#include "shared/control_request.h"

namespace nodral {

// Rings of 64 inputs and 64 outputs on 8 devices: the largest buffer a client needs.
inline constexpr ULONG kMaxSharedBufferBytes = 8 * (64 + 64) * kChannelRingBytes;

void InitializeAsioClientState();

// (2,5): allocates, maps and records the shared buffer, or frees it.
NTSTATUS AllocateSharedBuffer(UsbAudioDevice* device, ControlRequest& request);
// (2,3) and (2,14): the lookup by token, and registering one channel ring.
NTSTATUS LookupSharedBuffer(UsbAudioDevice* device, ULONG64 token);
NTSTATUS RegisterChannelRing(UsbAudioDevice* device, const ControlRequest& request);
// (2,13) and (3,3): maps or unmaps the StatusBlock into the caller (slot 2 or 1).
NTSTATUS MapStatusBlock(UsbAudioDevice* device, ULONG slot, ControlRequest& request);

// A handle of the caller's process is closing: its mappings go with it.
void ReleaseProcessMappings(UsbAudioDevice* device, PEPROCESS process);

// The caller switches ASIO channels on: its process owns them from now on.
// Called with the configuration lock held, as is the drop.
void TakeAsioOwnershipLocked(UsbAudioDevice* device);
void DropAsioOwnershipLocked(UsbAudioDevice* device);
// The last handle of `process` on the device closes: if it owns the ASIO
// channels, they go off and the keep-alive word is cleared. Takes the
// configuration lock.
void ReleaseProcessAsioChannels(UsbAudioDevice* device, PEPROCESS process);
// The device goes away: every mapping it or its client holds is released in
// the owning process.
void ReleaseDeviceMappings(UsbAudioDevice* device);

}  // namespace nodral
