// The device access layer's core: enumeration with the handshake, the set's
// slots and selection, and one function per request.
#include "common/device_access.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "shared/control_codes.h"
#include "shared/guids.h"

namespace nodral {

namespace {

ControlRequest NewRequest(uint32_t group, uint32_t command)
{
    // Every field the caller does not set starts as 0, which is why a result word read after a
    // failed or unsent request comes back 0.
    ControlRequest request;
    memset(&request, 0, sizeof request);
    request.group = group;
    request.command = command;
    return request;
}

// The set's handles are opened for overlapped I/O, where a request without
// an OVERLAPPED may return before the driver has answered. Every request
// carries one whose event (low bit set: no packet for the buffer-switch
// thread's port) is waited on when the driver pends it. On a plain handle
// the call is synchronous anyway.
bool Send(HANDLE handle, DWORD code, ControlRequest& request)
{
    // A fresh manual-reset event per call, closed before returning, so no two requests ever share
    // one; if it cannot be made, the request is not sent and the call reports failure.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return false;
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(handle, code, &request, sizeof request, &request, sizeof request, &bytes, &overlapped);
    // Only a pended request is waited for, and the wait (TRUE) blocks until the driver completes
    // it, so the request block holds the answer when Send returns; any other failure leaves the
    // block as it was.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
    CloseHandle(event);
    return ok != FALSE;
}

// The selected accepted handle gets the request; with none it is not sent.
bool SendSelected(ControlDeviceSet& set, ControlRequest& request)
{
    HANDLE handle = SelectedHandle(set);
    // Both null and INVALID_HANDLE_VALUE count as no device, matching SelectedHandle's
    // out-of-range answer and an unused slot.
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    return Send(handle, IOCTL_PAV_WDMIO_CONTROL, request);
}

uint64_t AddressOf(const void* pointer)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

ControlDeviceSet* CreateControlDeviceSet()
{
    // nothrow new gives null instead of throwing, so the null return is the out-of-memory case.
    auto* set = new (std::nothrow) ControlDeviceSet;
    if (set == nullptr) return nullptr;
    // Unused slots must hold INVALID_HANDLE_VALUE: CloseAllDevices and SelectedHandle rely on it.
    for (HANDLE& handle : set->handles) handle = INVALID_HANDLE_VALUE;
    set->count = 0;
    set->selected = 0;
    return set;
}

void FreeControlDeviceSet(ControlDeviceSet* set)
{
    if (set == nullptr) return;
    CloseAllDevices(*set);
    delete set;
}

int OpenControlDevices(ControlDeviceSet& set, const GUID& classId)
{
    // Handles a previous open left would be overwritten and leak: close them first.
    CloseAllDevices(set);
    HDEVINFO info = SetupDiGetClassDevsA(&classId, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // With no device information list the count is still the 0 left by CloseAllDevices.
    if (info == INVALID_HANDLE_VALUE) return set.count;
    SP_DEVICE_INTERFACE_DATA data;
    memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    // Enumeration stops at the first index with no interface left, or once all kMaxControlDevices
    // slots are filled.
    for (DWORD index = 0; set.count < kMaxControlDevices &&
                          SetupDiEnumDeviceInterfaces(info, nullptr, &classId, index, &data);
         ++index) {
        DWORD required = 0;
        // This first call only asks for the detail size; it fails by design and leaves the needed
        // byte count in required.
        SetupDiGetDeviceInterfaceDetailA(info, &data, nullptr, 0, &required, nullptr);
        // A size problem, a failed allocation or a failed detail call ends enumeration for every
        // later interface, while an interface that cannot be opened or fails the handshake is only
        // skipped.
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) break;
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(LocalAlloc(LPTR, required));
        if (detail == nullptr) break;
        // cbSize is the fixed structure size, not the allocated size: the call checks it against
        // the structure it expects.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(info, &data, detail, required, nullptr, nullptr)) {
            LocalFree(detail);
            break;
        }
        HANDLE handle = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                    nullptr);
        LocalFree(detail);
        if (handle == INVALID_HANDLE_VALUE) continue;
        if (!SendHandshake(handle)) {
            CloseHandle(handle);
            continue;
        }
        // The next free slot is the count, whatever the selection holds.
        set.handles[set.count] = handle;
        ++set.count;
        // After each accepted handle the selection equals count, one past the last slot, so
        // SelectedHandle reports no device until SelectDevice or the caller picks a slot.
        set.selected = set.count;
    }
    SetupDiDestroyDeviceInfoList(info);
    return set.count;
}

int EnsureOpen(ControlDeviceSet& set, const GUID* classId)
{
    // An already open set is returned as is, without enumerating again; only an empty set opens
    // the class.
    if (set.count != 0) return set.count;
    return OpenControlDevices(set, classId != nullptr ? *classId : kControlInterfaceGuid);
}

namespace {
// The buffer-switch thread reads the selection (its notification requests)
// while the host's thread walks the devices to start or stop them: one untorn
// word each way.
std::atomic_ref<int32_t> Selection(ControlDeviceSet& set)
{
    return std::atomic_ref<int32_t>(set.selected);
}
}  // namespace

void SelectDevice(ControlDeviceSet& set, int k)
{
    // An empty set selects nothing: slot 0 is not below count 0, and no
    // selection ever names a slot before the table.
    const int32_t selected = set.count == 0 ? 0 : (k < set.count ? set.count - 1 - k : set.count - 1);
    Selection(set).store(selected, std::memory_order_relaxed);
}

int DeviceCount(const ControlDeviceSet& set)
{
    return set.count;
}

void CloseAllDevices(ControlDeviceSet& set)
{
    // Only slots below count can hold a handle; the rest already hold INVALID_HANDLE_VALUE.
    for (int slot = set.count - 1; slot >= 0; --slot) {
        if (set.handles[slot] != INVALID_HANDLE_VALUE && set.handles[slot] != nullptr) CloseHandle(set.handles[slot]);
        set.handles[slot] = INVALID_HANDLE_VALUE;
    }
    set.count = 0;
    set.selected = 0;
}

HANDLE SelectedHandle(const ControlDeviceSet& set)
{
    // The const_cast only lets the atomic_ref be built; the selection is read, not written. The
    // count check keeps the index inside the table.
    const int32_t selected = Selection(const_cast<ControlDeviceSet&>(set)).load(std::memory_order_relaxed);
    if (selected < 0 || selected >= set.count || set.count > kMaxControlDevices) return INVALID_HANDLE_VALUE;
    return set.handles[selected];
}

HANDLE OpenFirstPath(const GUID& classId)
{
    GUID id = classId;
    ULONG length = 0;
    // The size is in characters and includes the list's final null, so 1 or less means no
    // interface is present.
    if (CM_Get_Device_Interface_List_Size_ExA(&length, &id, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT,
                                              nullptr) != CR_SUCCESS ||
        length <= 1) {
        // An empty list is one null: no interface to open.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* list = static_cast<char*>(LocalAlloc(LPTR, length));
    if (list == nullptr) return INVALID_HANDLE_VALUE;
    if (CM_Get_Device_Interface_List_ExA(&id, nullptr, list, length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT,
                                         nullptr) != CR_SUCCESS ||
        list[0] == '\0') {
        LocalFree(list);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The list holds null-terminated paths one after another, so passing it as a string opens the
    // first. No overlapped flag: requests on this handle complete synchronously.
    HANDLE handle = CreateFileA(list, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // The error is saved before LocalFree and restored after, so the caller sees CreateFileA's
    // error.
    DWORD error = GetLastError();
    LocalFree(list);
    SetLastError(error);
    return handle;
}

bool SendHandshake(HANDLE handle)
{
    ControlRequest request = NewRequest(kGroupDevice, kDeviceHandshake);
    request.handshakeWord1 = kHandshakeProbe;
    request.handshakeWord2 = kHandshakeProbe;
    if (!Send(handle, IOCTL_PAV_WDMIO_CONTROL, request)) return false;
    // The driver must overwrite both probe words with the answer; a call that succeeds but leaves
    // either word unchanged rejects the device.
    return request.handshakeWord1 == kHandshakeAnswer &&
           static_cast<uint32_t>(request.handshakeWord2) == kHandshakeAnswer;
}

bool RequestSetSampleRate(ControlDeviceSet& set, uint32_t rate)
{
    ControlRequest request = NewRequest(kGroupAsio, kAsioSetSampleRate);
    request.sampleRate = rate;
    return SendSelected(set, request);
}

bool RequestSharedArea(ControlDeviceSet& set, uint32_t bytes, void** pointerVariable, uint64_t clientToken,
                       const void* statusBlock)
{
    ControlRequest request = NewRequest(kGroupAsio, kAsioAllocateSharedBuffer);
    request.sharedBufferBytes = bytes;
    request.pointerAddress = AddressOf(pointerVariable);
    request.clientToken = clientToken;
    // Freeing also names the status block's address and the mapping identifier; an allocation
    // sends only the size, the pointer variable and the token.
    if (bytes == 0) {
        request.mapFlag = 0;
        request.statusAddress = AddressOf(statusBlock);
        request.mappingId = clientToken;
    }
    return SendSelected(set, request);
}

uint32_t RequestStartStop(ControlDeviceSet& set, uint32_t outputMask, uint32_t inputMask, uint32_t start)
{
    HANDLE handle = SelectedHandle(set);
    // With no device the start flag itself comes back, unsent; otherwise the word the driver
    // leaves in switchOn is returned, and a failed send leaves it as the flag.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return start;
    ControlRequest request = NewRequest(kGroupAsio, kAsioStartStop);
    request.playbackBits = outputMask;
    request.captureBits = inputMask;
    request.switchOn = start;
    Send(handle, IOCTL_PAV_WDMIO_CONTROL, request);
    return request.switchOn;
}

uint32_t RequestAsioOwner(ControlDeviceSet& set)
{
    ControlRequest request = NewRequest(kGroupAsio, kAsioOwner);
    SendSelected(set, request);
    // The result is read even when the request failed or was not sent, giving 0 from the
    // zero-filled block.
    return request.asioOwner;
}

bool RequestMapStatus(ControlDeviceSet& set, uint32_t map, StatusBlock** statusBlock, uint64_t* clientToken)
{
    ControlRequest request = NewRequest(kGroupAsio, kAsioMapStatus);
    request.mapFlag = map;
    request.statusAddress = AddressOf(*statusBlock);
    request.mappingId = *clientToken;
    // On failure both outputs keep what the caller passed in.
    if (!SendSelected(set, request)) return false;
    *statusBlock = reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(request.statusAddress));
    *clientToken = request.mappingId;
    return true;
}

bool RequestRegisterRing(ControlDeviceSet& set, uint32_t direction, uint32_t channel, const void* ring,
                         uint64_t clientToken)
{
    ControlRequest request = NewRequest(kGroupAsio, kAsioRegisterRing);
    request.ringDirection = direction;
    request.ringChannel = channel;
    request.ringAddress = AddressOf(ring);
    request.arg64 = 1;
    request.clientToken = clientToken;
    // Inverted on purpose: true means failed or not sent, false means the driver accepted the
    // ring.
    return !SendSelected(set, request);
}

DWORD PostNotificationRequest(ControlDeviceSet& set, PendingControlRequest& record)
{
    HANDLE handle = SelectedHandle(set);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return kNoDeviceSelected;
    memset(&record.request, 0, sizeof record.request);
    record.request.group = kGroupAsio;
    record.request.command = kParkNotification;
    // The caller's event survives the zero-fill; the rest of the OVERLAPPED must be cleared before
    // each post.
    HANDLE event = record.overlapped.hEvent;
    memset(&record.overlapped, 0, sizeof record.overlapped);
    record.overlapped.hEvent = event;
    // The handle is remembered so that WithdrawNotificationRequest cancels on the handle the
    // request went to, even if the selection has moved since.
    record.device = handle;
    // Cleared first, so a post that completes at once returns 0 instead of a stale error; a pended
    // post returns ERROR_IO_PENDING.
    SetLastError(ERROR_SUCCESS);
    DeviceIoControl(handle, IOCTL_PAV_WDMIO_INVERTED_IO, &record.request, sizeof record.request, &record.request,
                    sizeof record.request, nullptr, &record.overlapped);
    return GetLastError();
}

void WithdrawNotificationRequest(PendingControlRequest& record)
{
    // By its OVERLAPPED, from any thread: only this record's request goes,
    // whoever else holds the handle.
    if (record.device != nullptr) CancelIoEx(record.device, &record.overlapped);
}

bool RequestReadSettings(ControlDeviceSet& set, SettingsBlock* settings)
{
    ControlRequest request = NewRequest(kGroupSettings, kSettingsRead);
    request.settingsAddress = AddressOf(settings);
    return SendSelected(set, request);
}

void RequestWriteSettings(ControlDeviceSet& set, const SettingsBlock& settings)
{
    // The driver is given the address of a private heap copy, not the caller's block; Send waits
    // until the request completes, so the copy can be freed right after.
    auto* copy = new (std::nothrow) SettingsBlock(settings);
    if (copy == nullptr) return;
    ControlRequest request = NewRequest(kGroupSettings, kSettingsApply);
    request.settingsAddress = AddressOf(copy);
    SendSelected(set, request);
    delete copy;
}

void RequestReleaseStatus(ControlDeviceSet& set)
{
    ControlRequest request = NewRequest(kGroupSettings, kSettingsMapStatus);
    request.mapFlag = 0;
    SendSelected(set, request);
}

bool RequestSetBufferSize(ControlDeviceSet& set, uint32_t samples, uint32_t refuseWhileStreaming)
{
    ControlRequest request = NewRequest(kGroupSettings, kSettingsSetBufferSize);
    request.bufferSize = samples;
    request.refuseWhileStreaming = refuseWhileStreaming;
    return SendSelected(set, request);
}

uint32_t RequestBufferSize(ControlDeviceSet& set)
{
    ControlRequest request = NewRequest(kGroupSettings, kSettingsBufferSize);
    SendSelected(set, request);
    return request.bufferSize;
}

bool RequestDeviceDelays(ControlDeviceSet& set, uint32_t* inputFrames, uint32_t* outputFrames)
{
    ControlRequest request = NewRequest(kGroupSettings, kSettingsDeviceDelays);
    const bool answered = SendSelected(set, request);
    *inputFrames = answered ? request.inputDelayFrames : 0;
    *outputFrames = answered ? request.outputDelayFrames : 0;
    return answered;
}

namespace {
// One notification to the endpoint driver on a handle of its own; true when
// the interface could be opened.
bool NotifyEndpoint(uint32_t command, uint32_t newRate, uint32_t oldRate, uint32_t* result)
{
    *result = 0;
    HANDLE handle = OpenFirstPath(kEndpointInterfaceGuid);
    if (handle == INVALID_HANDLE_VALUE) return false;
    ControlRequest request = NewRequest(kGroupDevice, command);
    request.arg68 = newRate;
    request.arg72 = oldRate;
    // The answer is read whether or not the send succeeded; a failed send leaves the zero-filled
    // word, so the result is 0.
    Send(handle, IOCTL_PAV_WDMIO_INVERTED_IO, request);
    CloseHandle(handle);
    *result = request.arg12;
    return true;
}
}  // namespace

uint32_t NotifyRateAboutToChange(uint32_t newRate, uint32_t oldRate)
{
    uint32_t result;
    // Whether the interface opened is ignored here; result is 0 when it did not.
    NotifyEndpoint(15, newRate, oldRate, &result);
    return result;
}

uint32_t NotifyRateChanged(uint32_t newRate)
{
    uint32_t result;
    // Only this notification reports an open failure, printing the error that OpenFirstPath left.
    if (!NotifyEndpoint(16, newRate, 0, &result)) {
        printf("Failed to open device. Error %d\n", static_cast<int>(GetLastError()));
        fflush(stdout);
    }
    return result;
}

}  // namespace nodral
