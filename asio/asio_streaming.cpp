// The streaming half of AsioDirectSound: createBuffers, disposeBuffers, start,
// stop and the buffer-switch thread.
//
// The control driver owns the timing. Per capture transfer it moves samples
// between the USB stream and the channel rings, adds what it moved to the
// status block's pending sample count and completes one of the notification
// requests this driver keeps parked. Each completion wakes the buffer-switch
// thread from its completion port: it posts the request again first (so the
// control driver never runs out of them), then runs one buffer switch per whole
// buffer pending: the current output half goes into the output rings, the
// input rings fill the current input half, the host is called, the half
// toggles. The pending count is taken down with one atomic subtraction, since
// the control driver adds to it concurrently.
//
// Devices: requests go to the selected device (the one opened last) and the
// port is created on slot 0's handle, as with a single device they are the
// same handle. With several devices every accepted handle is associated with
// the port as well, so that the selected device's completions reach it.
//
// Ending: disposeBuffers, the destructor and device removal post a packet
// without a record to the port, which ends the thread's loop, and join the
// thread before they go on; the parked requests complete when the device
// handles close, and their records are freed only after that.
#include <string.h>

#include <new>

#include "asio/asio_direct_sound.h"
#include "asio/ring_transfer.h"

namespace nodral {

namespace {
// The quit packet's completion key: no record, no driver object.
constexpr ULONG_PTR kQuitKey = 0;

using SetCharacteristics = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
using RevertCharacteristics = BOOL(WINAPI*)(HANDLE);
using SetPriority = BOOL(WINAPI*)(HANDLE, int);
constexpr int kAvrtPriorityHigh = 1;
}  // namespace

uint64_t AsioDirectSound::ChannelMask(const std::vector<BufferPair>& pairs) const
{
    uint64_t mask = 0;
    for (const auto& pair : pairs) {
        if (pair.channel >= 0 && pair.channel < 64) mask |= uint64_t{1} << pair.channel;
    }
    return mask;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, AsioLong numChannels, AsioLong bufferSize,
                                         ASIOCallbacks* callbacks)
{
    std::lock_guard hostLock(HostMessageLock());
    // A second createBuffers without disposeBuffers: the previous set goes
    // first, device included (its handle keeps the old port), and is opened again.
    if (buffersCreated_.load() != 0 || thread_ != nullptr) {
        if (thread_ != nullptr && GetCurrentThreadId() == threadId_) return ASE_InvalidMode;
        disposeBuffers();
    }
    if (!EnsureOpen()) return ASE_NotPresent;
    if (bufferSize < 0 || !IsPowerOfTwo(static_cast<uint32_t>(bufferSize))) {
        AppendError("ASIO Open Fails: createBuffers fail... bufferSize not allowed");
        return ASE_InvalidMode;
    }
    // The ring area holds numChannels rings of 16 KiB per device: a count
    // outside what the channel tables hold is refused before it sizes anything.
    if (bufferInfos == nullptr || callbacks == nullptr || numChannels <= 0 || numChannels > 2 * kMaxAsioChannels) {
        return ASE_InvalidParameter;
    }
    buffersCreated_.store(0);
    ReleaseBuffers(false);  // halves a removal left for disposeBuffers, if the host skipped it

    if (asio_device::BufferSize() != static_cast<uint32_t>(bufferSize)) {
        if (!asio_device::SetBufferSize(static_cast<uint32_t>(bufferSize))) {
            AppendError("ASIO Open Fails: createBuffers fail... SetSysLatency");
            return ASE_NoMemory;
        }
        g_deviceBufferSize.store(static_cast<uint32_t>(bufferSize));
        sampleRate_ = asio_device::SampleRate();
    }
    bufferSize_ = bufferSize;
    halfOffset_ = 4 * bufferSize_;

    if (ringArea_ != nullptr) {
        asio_device::AllocateRingArea(&ringArea_, 0);
        ringArea_ = nullptr;
    }
    void* area = nullptr;
    if (!asio_device::AllocateRingArea(&area, static_cast<uint32_t>(numChannels) * kChannelRingBytes) ||
        area == nullptr) {
        return ASE_NoMemory;
    }
    ringArea_ = area;
    memset(ringArea_, 0, static_cast<size_t>(numChannels) * kChannelRingBytes);

    auto release = [&](ASIOError error) {
        ReleaseBuffers(true);
        ReleaseDeviceSide();
        callbacks_.store(nullptr);
        return error;
    };
    for (AsioLong i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        const bool input = info.isInput != ASIOFalse;
        auto& pairs = input ? inputs_ : outputs_;
        const int32_t channels = input ? inputChannels_ : outputChannels_;
        if (info.channelNum < 0 || info.channelNum >= channels) return release(ASE_InvalidParameter);
        if (static_cast<int32_t>(pairs.size()) >= channels) return release(ASE_InvalidParameter);
        BufferPair pair;
        pair.channel = info.channelNum;
        pair.halves = new (std::nothrow) int32_t[2 * static_cast<size_t>(bufferSize_)]();
        if (pair.halves == nullptr) return release(ASE_NoMemory);
        info.buffers[0] = pair.halves;
        info.buffers[1] = reinterpret_cast<uint8_t*>(pair.halves) + halfOffset_;
        pair.ring = InitChannelRing(static_cast<uint8_t*>(ringArea_) + static_cast<size_t>(i) * kChannelRingBytes);
        pairs.push_back(pair);
        asio_device::RegisterRing(input ? 1 : 0, static_cast<uint32_t>(pair.channel), pair.ring);
    }

    timeInfo_ = {};
    timeInfo_.timeInfo.sampleRate = sampleRate_;
    timeInfo_.timeCode.speed = 1.0;
    timeInfoMode_ = false;
    callbacks_.store(callbacks, std::memory_order_release);
    if (HostMessage(kAsioSupportsTimeInfo) == 1) {
        timeInfoMode_ = true;
        timeInfo_.timeInfo.speed = 1.0;
        timeInfo_.timeInfo.systemTime = {};
        timeInfo_.timeInfo.samplePosition = {};
        timeInfo_.timeInfo.sampleRate = sampleRate_;
        timeInfo_.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        timeInfo_.timeCode.speed = 1.0;
        timeInfo_.timeCode.timeCodeSamples = {};
    }
    buffersCreated_.store(1);

    // The port exists before the first request is posted, so no completion
    // can arrive at a handle without one.
    if (StartSwitchThread()) {
        for (int i = 0; i < kNotificationRecords; ++i) {
            auto record = std::unique_ptr<PendingControlRequest>(new (std::nothrow) PendingControlRequest());
            if (!record) break;
            asio_device::PostNotification(*record);
            records_.push_back(std::move(record));
        }
    }
    return ASE_OK;
}

bool AsioDirectSound::StartSwitchThread()
{
    HANDLE device = asio_device::DeviceHandle(0);
    if (device == INVALID_HANDLE_VALUE || device == nullptr) return false;
    port_ = CreateIoCompletionPort(device, nullptr, reinterpret_cast<ULONG_PTR>(this), 0);
    if (port_ == nullptr) return false;
    for (int k = 1; k < asio_device::Count(); ++k) {
        CreateIoCompletionPort(asio_device::DeviceHandle(k), port_, reinterpret_cast<ULONG_PTR>(this), 0);
    }
    thread_ = CreateThread(nullptr, 0, &AsioDirectSound::SwitchThread, this, 0, &threadId_);
    if (thread_ == nullptr) {
        CloseHandle(port_);
        port_ = nullptr;
        return false;
    }
    SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
    return true;
}

bool AsioDirectSound::EndSwitchThread()
{
    if (thread_ == nullptr) return true;
    if (GetCurrentThreadId() == threadId_) return false;
    PostQueuedCompletionStatus(port_, 0, kQuitKey, nullptr);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    threadId_ = 0;
    // The device handles keep the port for completions that are still to come.
    CloseHandle(port_);
    port_ = nullptr;
    return true;
}

void AsioDirectSound::FreeNotificationRecords()
{
    // The control driver writes a parked record until its request completes,
    // which the closing of the device handles forces: until then they stay.
    if (deviceOpen_.load() == 0) records_.clear();
}

void AsioDirectSound::ReleaseBuffers(bool unregister)
{
    for (int direction = 1; direction >= 0; --direction) {
        auto& pairs = direction == 1 ? inputs_ : outputs_;
        for (auto& pair : pairs) {
            delete[] pair.halves;
            pair.halves = nullptr;
            if (unregister && pair.ring != nullptr) {
                asio_device::RegisterRing(static_cast<uint32_t>(direction), static_cast<uint32_t>(pair.channel),
                                          nullptr);
            }
            pair.ring = nullptr;
        }
        pairs.clear();
    }
}

void AsioDirectSound::ReleaseDeviceSide()
{
    if (ringArea_ != nullptr) asio_device::AllocateRingArea(&ringArea_, 0);
    ringArea_ = nullptr;
    asio_device::Close();
    deviceOpen_.store(0);
    buffersCreated_.store(0);
}

ASIOError AsioDirectSound::disposeBuffers()
{
    std::lock_guard hostLock(HostMessageLock());
    if (thread_ != nullptr && GetCurrentThreadId() == threadId_) return ASE_InvalidMode;  // not from a callback
    if (deviceOpen_.load() == 0 || buffersCreated_.load() == 0) {
        const ASIOError result = deviceOpen_.load() == 0 ? ASE_NotPresent : ASE_InvalidMode;
        {
            std::lock_guard lock(HostMessageLock());
            callbacks_.store(nullptr);
        }
        EndSwitchThread();
        ReleaseBuffers(false);  // after a removal the host's halves are still here
        FreeNotificationRecords();
        return result;
    }
    if (started_.load() != 0) stop();
    {
        // After this no pipe or removal message reaches the host.
        std::lock_guard lock(HostMessageLock());
        callbacks_.store(nullptr);
    }
    EndSwitchThread();
    ReleaseBuffers(true);
    ReleaseDeviceSide();
    FreeNotificationRecords();
    buffersCreated_.store(0);
    return ASE_OK;
}

ASIOError AsioDirectSound::start()
{
    std::lock_guard hostLock(HostMessageLock());
    mismatchCount_ = 0;
    asio_device::ResetPending(0);
    OutputDebugStringA("start ...\n");
    if (Callbacks() == nullptr) return ASE_NotPresent;
    started_.store(0);
    samplePosition_ = 0.0;
    currentHalf_ = 0;
    timeStamp_ = {};
    halfOffset_ = 4 * bufferSize_;
    const auto perMillisecond = static_cast<uint32_t>(sampleRate_ / 1000.0);
    const uint32_t deviceSize = g_deviceBufferSize.load();
    uint32_t k = 1;
    while (deviceSize != 0 && k * deviceSize < perMillisecond) ++k;
    switchesPerWakeLimit_ = static_cast<int32_t>(k + 1);
    PrimeOutputs();
    started_.store(1, std::memory_order_release);
    asio_device::StartStopChannels(true, ChannelMask(inputs_), ChannelMask(outputs_));
    return ASE_OK;
}

// The control driver mixes an output ring whenever its playback side needs a
// period, and its capture side wakes this thread on its own schedule: when
// the two period clocks cross (buffer sizes that do not divide a millisecond
// drift across each other) a period is mixed before the wake that would have
// supplied it, and the ring runs dry for a buffer. One buffer of silence
// queued ahead at start keeps the ring a buffer ahead of the mixer.
void AsioDirectSound::PrimeOutputs()
{
    static const int32_t kSilence[kMaxBufferSize] = {};
    for (auto& pair : outputs_) {
        if (pair.ring != nullptr) RingWrite(pair.ring, kSilence, static_cast<uint32_t>(bufferSize_));
    }
}

ASIOError AsioDirectSound::stop()
{
    std::lock_guard hostLock(HostMessageLock());
    StopStream();
    return ASE_OK;
}

// The buffer-switch thread stops without the lock: a host thread holding it
// may be waiting for this thread to end.
void AsioDirectSound::StopStream()
{
    OutputDebugStringA("stop ...\n");
    asio_device::ResetPending(0);
    started_.store(0);
    // The thread keeps waiting; its wakes do nothing until the next start.
    asio_device::StartStopChannels(false, ChannelMask(inputs_), ChannelMask(outputs_));
}

// ---- the buffer-switch thread -------------------------------------------------------

DWORD WINAPI AsioDirectSound::SwitchThread(LPVOID parameter)
{
    auto* self = static_cast<AsioDirectSound*>(parameter);
    HANDLE port = self->port_;
    // The "Pro Audio" scheduler class, where the system has it.
    HMODULE avrt = LoadLibraryA("avrt.dll");
    SetCharacteristics setCharacteristics = nullptr;
    RevertCharacteristics revert = nullptr;
    SetPriority setPriority = nullptr;
    if (avrt != nullptr) {
        setCharacteristics =
            reinterpret_cast<SetCharacteristics>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA")));
        revert = reinterpret_cast<RevertCharacteristics>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
        setPriority = reinterpret_cast<SetPriority>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadPriority")));
    }
    HANDLE task = nullptr;
    DWORD taskIndex = 0;
    if (setCharacteristics != nullptr) task = setCharacteristics("Pro Audio", &taskIndex);
    if (task != nullptr && setPriority != nullptr) setPriority(task, kAvrtPriorityHigh);

    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        // A failed wait: a request ended with an error (the handles closed) or the port went.
        if (!GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE)) break;
        if (overlapped == nullptr) break;  // the quit packet
        auto* record = reinterpret_cast<PendingControlRequest*>(overlapped);
        memset(record, 0, sizeof(*record));
        asio_device::PostNotification(*record);
        reinterpret_cast<AsioDirectSound*>(key)->CompletionHandler();
    }

    if (task != nullptr && revert != nullptr) revert(task);
    if (avrt != nullptr) FreeLibrary(avrt);
    return 0;
}

void AsioDirectSound::CompletionHandler()
{
    if (started_.load(std::memory_order_acquire) == 0) return;
    if (asio_device::DriverBufferSize() == static_cast<int32_t>(g_deviceBufferSize.load())) {
        asio_device::KeepAlive();
        ProcessingPass();
        return;
    }
    HostMessage(kAsioBufferSizeChange, asio_device::DriverBufferSize());
    HostMessage(kAsioResetRequest);
    if (mismatchCount_++ > kMismatchWakesBeforeStop) StopStream();
}

void AsioDirectSound::FillTimeInfo()
{
    ASIOSamples position;
    ASIOTimeStamp stamp;
    getSamplePosition(&position, &stamp);
    timeInfo_.timeInfo.samplePosition = position;
    timeInfo_.timeInfo.systemTime = stamp;
}

void AsioDirectSound::ProcessingPass()
{
    const uint64_t nanoseconds = uint64_t{timeGetTime()} * 1000000u;
    timeStamp_.hi = static_cast<AsioULong>(nanoseconds >> 32);
    timeStamp_.lo = static_cast<AsioULong>(nanoseconds);
    ASIOCallbacks* callbacks = Callbacks();
    if (started_.load(std::memory_order_acquire) == 0 || callbacks == nullptr) return;

    const auto size = static_cast<int32_t>(g_deviceBufferSize.load());
    if (size <= 0) return;
    const auto pending = static_cast<int32_t>(asio_device::PendingSamples());
    int32_t due = pending > 0 ? pending / size : 0;
    if (due > switchesPerWakeLimit_) {
        if (due > 10 * size) {
            asio_device::ResetPending(static_cast<uint32_t>(switchesPerWakeLimit_ * size));
            OutputDebugStringA("Reset ...\n");
        }
        due = switchesPerWakeLimit_;
    }
    asio_device::ConsumePending(static_cast<uint32_t>(due * size));

    const auto samples = static_cast<uint32_t>(bufferSize_);
    for (int32_t n = 0; n < due; ++n) {
        const size_t half = static_cast<size_t>(currentHalf_) * samples;
        for (auto& pair : outputs_) {
            if (pair.halves != nullptr && pair.ring != nullptr) RingWrite(pair.ring, pair.halves + half, samples);
        }
        uint32_t last = 0;
        for (auto& pair : inputs_) {
            if (pair.halves == nullptr || pair.ring == nullptr) continue;
            if (RingFill(pair.ring) >= samples) last = RingRead(pair.ring, pair.halves + half, samples);
            // A short ring gets a bounded number of second looks; after that
            // the half keeps what it held.
            for (int tries = 0; last != samples && tries < kInputRechecks; ++tries) {
                if (RingFill(pair.ring) >= samples) last = RingRead(pair.ring, pair.halves + half, samples);
            }
        }
        samplePosition_ += bufferSize_;
        if (timeInfoMode_ && callbacks->bufferSwitchTimeInfo != nullptr) {
            FillTimeInfo();
            callbacks->bufferSwitchTimeInfo(&timeInfo_, currentHalf_, ASIOFalse);
            timeInfo_.timeInfo.flags &= ~(kSampleRateChanged | kClockSourceChanged);
        } else if (callbacks->bufferSwitch != nullptr) {
            callbacks->bufferSwitch(currentHalf_, ASIOTrue);
        }
        currentHalf_ ^= 1;
    }
}

}  // namespace nodral
