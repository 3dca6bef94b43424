// The ASIO driver's view of the device: one process-wide ControlDeviceSet, the
// status block the control driver maps into the process and the client token
// that names this process's shared memory. Operations that pick a device
// select device 0 (opened last) first; each returns its neutral value when no
// set is open.
#pragma once

#include "common/device_access.h"

namespace nodral {
namespace asio_device {

// 1 open; -1 no device answers; -2 the stream is taken or memory is short.
// Every driver object that got 1 holds the set until its Close.
int Open();
// Drops the caller's hold; the last one unmaps the status block, closes
// every handle and frees the set.
void Close();
// A request failed as on a removed device: once nobody holds the set, the
// next Open enumerates again.
void MarkDeviceLost();
int Count();
uint32_t BufferSize();                // (3,5)
bool SetBufferSize(uint32_t samples);  // (3,4), never refusing while streaming
// The status block's rate when mapped, else the settings' word 0 (0 when unreadable).
uint32_t SampleRate();
// Settings word 2 when it lies in 2..10, else 10.
uint32_t LatencyValue();
// Device 0's own input and output delays in frames (3,22); 0 and 0 when unknown.
void DeviceDelays(uint32_t* inputFrames, uint32_t* outputFrames);
// For every device: endpoint (1,15), (2,2), endpoint (1,16). 1 with a set.
int SetSampleRate(uint32_t oldRate, uint32_t newRate);
// Device k carries ASIO channels 2k and 2k+1. Always 1 with a set.
int StartStopChannels(bool start, uint64_t inputsInUse, uint64_t outputsInUse);
// (2,5) for bytesPerDevice x count; 0 bytes frees the area (the status
// block stays mapped until Close).
bool AllocateRingArea(void** pointerVariable, uint32_t bytesPerDevice);
// (2,14): true when it FAILED; the direction argument without a set.
uint32_t RegisterRing(uint32_t direction, uint32_t channel, const void* ring);
HANDLE DeviceHandle(int index);
// (2,15): the last error after posting; (DWORD)-1 without a set.
DWORD PostNotification(PendingControlRequest& record);
// Takes back a posted record's request while the set is open (closing the
// set completes every request anyway).
void WithdrawNotification(PendingControlRequest& record);

// The status block, null while not mapped.
StatusBlock* Status();
int32_t DriverBufferSize();     // -1 when not mapped
uint32_t PendingSamples();      // 0 when not mapped
void ConsumePending(uint32_t samples);
void ResetPending(uint32_t value);
void KeepAlive();
void ClearKeepAlive();

// Starts as the driver module's instance handle (set by the DLL entry point).
uint64_t ClientToken();
void SetClientToken(uint64_t token);

}  // namespace asio_device
}  // namespace nodral
