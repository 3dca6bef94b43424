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
// thread (never holding the object's lock, as a callback may be waiting for
// it). When the host tears down from inside a callback, the thread cannot be
// joined: it is orphaned instead, and after the callback returns it touches
// nothing of the object. Either way the parked requests complete when the
// device handles close, and a record is freed only once its completion has
// come back through the port. The thread keeps the library loaded while it
// runs and leaves it with FreeLibraryAndExitThread.
#include <string.h>

#include <new>

#include "asio/asio_direct_sound.h"
#include "asio/ring_transfer.h"

namespace nodral {

namespace {
// The quit packet's completion key: no record, no driver object.
constexpr ULONG_PTR kQuitKey = 0;
// How long stop() and disposeBuffers wait for a callback in progress before
// taking it to wait for something their caller holds.
constexpr DWORD kCallbackJoinMs = 200;

using SetCharacteristics = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
using RevertCharacteristics = BOOL(WINAPI*)(HANDLE);
using SetPriority = BOOL(WINAPI*)(HANDLE, int);
constexpr int kAvrtPriorityHigh = 1;
}  // namespace

struct AsioDirectSound::SwitchThread {
    AsioDirectSound* driver = nullptr;
    HANDLE port = nullptr;
    HANDLE handle = nullptr;
    DWORD id = 0;
    std::vector<std::unique_ptr<PendingControlRequest>> records;
    // Records the control driver does not hold: taken by the thread without
    // posting again, or refused when posted (no completion comes for those).
    std::atomic<int> recordsBack{0};

    void Post(PendingControlRequest& record)
    {
        const DWORD result = asio_device::PostNotification(record);
        if (result != ERROR_IO_PENDING && result != ERROR_SUCCESS) recordsBack.fetch_add(1);
    }
    // The object is done with the thread (released or disposed from inside
    // a callback on it): the thread finishes alone.
    std::atomic<bool> orphaned{false};
    std::atomic<bool> ending{false};  // the object ends the stream: failures are expected
    OsLock starting;                  // held while the thread's id is stored
    std::shared_ptr<SwitchThread> self;  // the thread's own reference

    // The gate between the started flag and the host's callbacks: a callback
    // begins only under it with the flag set, and stop() clears the flag
    // under it, so none begins after stop() returns.
    OsLock gate;
    bool inCallback = false;           // under gate
    HANDLE callbackIdle = nullptr;     // set while no callback runs
    // Buffer halves whose callback outlived a disposeBuffers that could not
    // wait for it (the host holds a lock that callback waits for): freed by
    // the thread once the callback has returned.
    std::vector<int32_t*> deferredHalves;

    bool OnThread() const { return GetCurrentThreadId() == id; }

    bool EnterCallback(const std::atomic<DriverState>& state)
    {
        std::lock_guard lock(gate);
        if (state.load() != DriverState::Running || orphaned.load()) return false;
        inCallback = true;
        ResetEvent(callbackIdle);
        return true;
    }
    // False when the object let the thread go during the callback.
    bool LeaveCallback()
    {
        std::lock_guard lock(gate);
        inCallback = false;
        SetEvent(callbackIdle);
        return !orphaned.load();
    }
    ~SwitchThread()
    {
        for (int32_t* halves : deferredHalves) delete[] halves;
        if (callbackIdle != nullptr) CloseHandle(callbackIdle);
    }
};

uint64_t AsioDirectSound::ChannelMask(const std::vector<BufferPair>& pairs) const
{
    uint64_t mask = 0;
    for (const auto& pair : pairs) {
        if (pair.channel >= 0 && pair.channel < 64) mask |= uint64_t{1} << pair.channel;
    }
    return mask;
}

bool AsioDirectSound::IsAllowedBufferSize(AsioLong size)
{
    // Exactly what getBufferSize reports: powers of two from its minimum to its maximum.
    return size >= static_cast<AsioLong>(kMinBufferSize) && size <= static_cast<AsioLong>(kMaxBufferSize) &&
           IsPowerOfTwo(static_cast<uint32_t>(size));
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, AsioLong numChannels, AsioLong bufferSize,
                                         ASIOCallbacks* callbacks)
{
    std::unique_lock lock(lock_);
    if (!AtLeast(DriverState::Prepared) && !EnsureOpen()) return Fail(Failure::NoDevice);
    // A size getBufferSize does not offer is refused before anything changes:
    // the device would clamp it while the host's halves keep the asked size.
    if (!IsAllowedBufferSize(bufferSize)) return Fail(Failure::BufferSizeNotAllowed);
    // The ring area holds numChannels rings of 16 KiB per device: a count
    // outside what the channel tables hold is refused before it sizes anything.
    if (bufferInfos == nullptr || callbacks == nullptr || numChannels <= 0 || numChannels > 2 * kMaxAsioChannels) {
        return Fail(Failure::BadParameter);
    }
    // A second createBuffers without disposeBuffers: the previous set goes
    // first, device included (its handle keeps the old port), and is opened again.
    if (AtLeast(DriverState::Prepared) || switchThread_) {
        lock.unlock();
        disposeBuffers();
        lock.lock();
    }
    if (!EnsureOpen()) return Fail(Failure::NoDevice);
    resetRequested_.store(false);
    ReleaseBuffers(false);  // halves a removal left for disposeBuffers, if the host skipped it

    if (asio_device::BufferSize() != static_cast<uint32_t>(bufferSize) &&
        !asio_device::SetBufferSize(static_cast<uint32_t>(bufferSize))) {
        return Fail(Failure::BufferSizeNotSet);
    }
    // Whether this call set the size or found it set (the settings program
    // may have changed it since init), the stream is made for it.
    streamDeviceSize_.store(static_cast<uint32_t>(bufferSize));
    sampleRate_ = asio_device::SampleRate();
    bufferSize_ = bufferSize;
    halfOffset_ = 4 * bufferSize_;

    if (ringArea_ != nullptr) {
        asio_device::AllocateRingArea(&ringArea_, 0);
        ringArea_ = nullptr;
    }
    void* area = nullptr;
    if (!asio_device::AllocateRingArea(&area, static_cast<uint32_t>(numChannels) * kChannelRingBytes) ||
        area == nullptr) {
        return Fail(Failure::OutOfMemory);
    }
    ringArea_ = area;
    memset(ringArea_, 0, static_cast<size_t>(numChannels) * kChannelRingBytes);

    auto release = [&](Failure failure) {
        ReleaseBuffers(true);
        ReleaseDeviceSide(TakeDeviceSideLocked());
        callbacks_.store(nullptr);
        return Fail(failure);
    };
    for (AsioLong i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        const bool input = info.isInput != ASIOFalse;
        auto& pairs = input ? inputs_ : outputs_;
        const int32_t channels = input ? inputChannels_ : outputChannels_;
        if (info.channelNum < 0 || info.channelNum >= channels) return release(Failure::BadParameter);
        if (static_cast<int32_t>(pairs.size()) >= channels) return release(Failure::BadParameter);
        BufferPair pair;
        pair.channel = info.channelNum;
        pair.halves = new (std::nothrow) int32_t[2 * static_cast<size_t>(bufferSize_)]();
        if (pair.halves == nullptr) return release(Failure::OutOfMemory);
        info.buffers[0] = pair.halves;
        info.buffers[1] = reinterpret_cast<uint8_t*>(pair.halves) + halfOffset_;
        pair.ring = InitChannelRing(static_cast<uint8_t*>(ringArea_) + static_cast<size_t>(i) * kChannelRingBytes);
        pairs.push_back(pair);
        asio_device::RegisterRing(input ? 1 : 0, static_cast<uint32_t>(pair.channel), pair.ring);
    }

    // Without the thread nothing would ever call the host: a failure, not a stream.
    if (!StartSwitchThread()) return release(Failure::OutOfMemory);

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
    EnterState(DriverState::Prepared);

    // The port exists before the first request is posted, so no completion
    // can arrive at a handle without one.
    SwitchThread& thread = *switchThread_;
    for (int i = 0; i < kNotificationRecords; ++i) {
        auto record = std::unique_ptr<PendingControlRequest>(new (std::nothrow) PendingControlRequest());
        if (!record) break;
        PendingControlRequest& posted = *record;
        thread.records.push_back(std::move(record));
        thread.Post(posted);
    }
    return ASE_OK;
}

bool AsioDirectSound::StartSwitchThread()
{
    HANDLE device = asio_device::DeviceHandle(0);
    if (device == INVALID_HANDLE_VALUE || device == nullptr) return false;
    auto thread = std::make_shared<SwitchThread>();
    thread->driver = this;
    thread->callbackIdle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (thread->callbackIdle == nullptr) return false;
    thread->port = CreateIoCompletionPort(device, nullptr, reinterpret_cast<ULONG_PTR>(thread.get()), 0);
    if (thread->port == nullptr) return false;
    for (int k = 1; k < asio_device::Count(); ++k) {
        CreateIoCompletionPort(asio_device::DeviceHandle(k), thread->port, reinterpret_cast<ULONG_PTR>(thread.get()),
                               0);
    }
    thread->self = thread;
    g_liveThreads.fetch_add(1);
    // The thread's id is known before it can look at it: it waits for this lock.
    {
        std::lock_guard starting(thread->starting);
        thread->handle = CreateThread(nullptr, 0, &AsioDirectSound::SwitchThreadMain, thread.get(), 0, &thread->id);
    }
    if (thread->handle == nullptr) {
        g_liveThreads.fetch_sub(1);
        thread->self.reset();
        CloseHandle(thread->port);
        return false;
    }
    SetThreadPriority(thread->handle, THREAD_PRIORITY_TIME_CRITICAL);
    switchThread_ = std::move(thread);
    return true;
}

std::shared_ptr<AsioDirectSound::SwitchThread> AsioDirectSound::DetachSwitchThread()
{
    std::shared_ptr<SwitchThread> thread;
    {
        std::lock_guard lock(lock_);
        thread = std::move(switchThread_);
        switchThread_.reset();
    }
    if (!thread) return nullptr;
    thread->ending.store(true);
    if (thread->OnThread()) {
        // Torn down from inside a callback: the thread ends after it returns
        // and frees what it owns itself.
        Orphan(*thread);
        return nullptr;
    }
    PostQueuedCompletionStatus(thread->port, 0, kQuitKey, nullptr);
    for (;;) {
        if (WaitForSingleObject(thread->handle, kCallbackJoinMs) == WAIT_OBJECT_0) break;
        // Still in a callback after all this time: it waits for something the
        // caller holds (hosts call disposeBuffers under the lock their callback
        // takes). Waiting on would never end; the thread is let go instead and
        // finishes once the callback returns.
        std::lock_guard gate(thread->gate);
        if (thread->inCallback) {
            Orphan(*thread);
            return nullptr;
        }
    }
    CloseHandle(thread->handle);
    thread->handle = nullptr;
    return thread;
}

void AsioDirectSound::Orphan(SwitchThread& thread)
{
    thread.orphaned.store(true);
    CloseHandle(thread.handle);
    thread.handle = nullptr;
    // The callback still running may touch the halves: the thread frees them.
    for (auto* pairs : {&inputs_, &outputs_}) {
        for (auto& pair : *pairs) {
            if (pair.halves != nullptr) thread.deferredHalves.push_back(pair.halves);
            pair.halves = nullptr;
        }
    }
}

void AsioDirectSound::FinishSwitchThread(std::shared_ptr<SwitchThread> thread)
{
    if (!thread) return;
    // Requests still parked are withdrawn (the handles may stay open for
    // another object or a later createBuffers); a closed handle has
    // completed its own. Either way each comes back through the port, and
    // a record is freed only then: an OVERLAPPED must outlive its request.
    for (auto& record : thread->records) asio_device::WithdrawNotification(*record);
    int outstanding = static_cast<int>(thread->records.size()) - thread->recordsBack;
    while (outstanding > 0) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(thread->port, &bytes, &key, &overlapped, INFINITE);
        if (overlapped != nullptr) {
            --outstanding;
        } else if (!ok) {
            break;  // the port itself failed: nothing more can come
        }  // else a quit packet the thread left: go on
    }
    if (outstanding > 0) {
        OutputDebugStringA("Nodral25Asio: notification requests still parked; their records are kept\n");
        for (auto& record : thread->records) (void)record.release();
    }
    thread->records.clear();
    CloseHandle(thread->port);
    thread->port = nullptr;
}

void AsioDirectSound::JoinCallback(const std::shared_ptr<SwitchThread>& thread)
{
    if (!thread || thread->OnThread()) return;
    // A callback that does not return in this time waits for something the
    // caller holds; none begins after the flag went down, and disposeBuffers
    // keeps its halves alive until it returns.
    WaitForSingleObject(thread->callbackIdle, kCallbackJoinMs);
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

AsioDirectSound::DeviceSide AsioDirectSound::TakeDeviceSideLocked()
{
    DeviceSide side{ringArea_, AtLeast(DriverState::Initialised)};
    ringArea_ = nullptr;
    EnterState(DriverState::Loaded);
    return side;
}

void AsioDirectSound::ReleaseDeviceSide(DeviceSide side)
{
    if (side.ringArea != nullptr) asio_device::AllocateRingArea(&side.ringArea, 0);
    if (side.open) asio_device::Close();
}

void AsioDirectSound::TearDown(bool closeDevice)
{
    {
        std::lock_guard lock(lock_);
        if (Running()) StopStreamLocked();
        // After this no message reaches the host.
        callbacks_.store(nullptr);
    }
    std::shared_ptr<SwitchThread> thread = DetachSwitchThread();
    DeviceSide side;
    {
        std::lock_guard lock(lock_);
        if (AtLeast(DriverState::Initialised)) {
            ReleaseBuffers(true);
            if (closeDevice) side = TakeDeviceSideLocked();
        } else {
            ReleaseBuffers(false);  // after a removal the host's halves are still here
        }
        if (AtLeast(DriverState::Prepared)) EnterState(DriverState::Initialised);
    }
    ReleaseDeviceSide(side);
    FinishSwitchThread(std::move(thread));
}

ASIOError AsioDirectSound::disposeBuffers()
{
    ASIOError result = ASE_OK;
    {
        std::lock_guard lock(lock_);
        if (!AtLeast(DriverState::Initialised)) {
            result = Fail(Failure::NoDevice);
        } else if (!AtLeast(DriverState::Prepared)) {
            result = Fail(Failure::WrongState);
        }
    }
    TearDown(result == ASE_OK);
    return result;
}

ASIOError AsioDirectSound::start()
{
    std::lock_guard lock(lock_);
    if (!AtLeast(DriverState::Prepared) || Callbacks() == nullptr) return Fail(Failure::NoDevice);
    // Priming and the position again under a running switch thread would race it.
    if (Running()) return Fail(Failure::WrongState);
    mismatchCount_ = 0;
    asio_device::ResetPending(0);
    OutputDebugStringA("start ...\n");
    {
        std::lock_guard position(positionLock_);
        samplePosition_ = 0.0;
        nextPosition_ = 0.0;
        samplesTaken_ = 0;
        clock_.Restart(sampleRate_);
        timeStamp_ = {};
    }
    currentHalf_ = 0;
    halfOffset_ = 4 * bufferSize_;
    const auto perMillisecond = static_cast<uint32_t>(sampleRate_ / 1000.0);
    const uint32_t deviceSize = streamDeviceSize_.load();
    uint32_t k = 1;
    while (deviceSize != 0 && k * deviceSize < perMillisecond) ++k;
    switchesPerWakeLimit_ = static_cast<int32_t>(k + 1);
    PrimeOutputs();
    EnterState(DriverState::Running);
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
    static_assert(sizeof(kSilence) / sizeof(kSilence[0]) >= kMaxBufferSize);
    const uint32_t samples = static_cast<uint32_t>(bufferSize_) <= kMaxBufferSize ? static_cast<uint32_t>(bufferSize_) : kMaxBufferSize;
    for (auto& pair : outputs_) {
        if (pair.ring != nullptr) RingWrite(pair.ring, kSilence, samples);
    }
}

ASIOError AsioDirectSound::stop()
{
    std::shared_ptr<SwitchThread> thread;
    {
        std::lock_guard lock(lock_);
        if (!Running()) return Fail(Failure::WrongState);
        StopStreamLocked();
        thread = switchThread_;
    }
    // The callback in progress ends before stop() returns: a host may free
    // what its callback uses once it has. (From the callback itself, the
    // pass stops after it returns.)
    JoinCallback(thread);
    return ASE_OK;
}

void AsioDirectSound::StopStreamLocked()
{
    OutputDebugStringA("stop ...\n");
    asio_device::ResetPending(0);
    if (switchThread_) {
        std::lock_guard gate(switchThread_->gate);
        EnterState(DriverState::Prepared);
    } else {
        EnterState(DriverState::Prepared);
    }
    // The thread keeps waiting; its wakes do nothing until the next start.
    asio_device::StartStopChannels(false, ChannelMask(inputs_), ChannelMask(outputs_));
}

// ---- the buffer-switch thread -------------------------------------------------------

DWORD WINAPI AsioDirectSound::SwitchThreadMain(LPVOID parameter)
{
    auto* thread = static_cast<SwitchThread*>(parameter);
    std::shared_ptr<SwitchThread> keep = std::move(thread->self);
    {
        std::lock_guard starting(thread->starting);  // StartSwitchThread has stored the id
    }
    // The library stays loaded while this thread runs its code.
    HMODULE library = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&SwitchThreadMain),
                       &library);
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
        const BOOL ok = GetQueuedCompletionStatus(thread->port, &bytes, &key, &overlapped, INFINITE);
        if (overlapped == nullptr) break;  // the quit packet, or the port went
        if (!ok) {
            // A request ended with an error: the handles closed or the device went.
            thread->recordsBack.fetch_add(1);
            if (!thread->ending.load() && !thread->orphaned.load()) thread->driver->OnStreamFailed(*thread);
            break;
        }
        auto* record = reinterpret_cast<PendingControlRequest*>(overlapped);
        const uint64_t stamp = record->request.timeStamp;
        memset(&record->request, 0, sizeof(record->request));
        thread->Post(*record);
        if (thread->orphaned.load() || !thread->driver->CompletionHandler(*thread, stamp)) break;
    }

    if (task != nullptr && revert != nullptr) revert(task);
    if (avrt != nullptr) FreeLibrary(avrt);
    if (thread->orphaned.load()) FinishSwitchThread(std::move(keep));
    keep.reset();
    g_liveThreads.fetch_sub(1);
    if (library != nullptr) FreeLibraryAndExitThread(library, 0);
    return 0;
}

void AsioDirectSound::OnStreamFailed(SwitchThread& thread)
{
    // Nobody may be pumping the removal window's messages: the host hears of
    // the lost device from here too.
    if (!AtLeast(DriverState::Prepared)) return;
    asio_device::MarkDeviceLost();
    RequestReset();
    (void)thread;
}

void AsioDirectSound::RequestReset()
{
    if (Callbacks() == nullptr || resetRequested_.exchange(true)) return;
    HostMessage(kAsioResetRequest);
}

bool AsioDirectSound::CompletionHandler(SwitchThread& thread, uint64_t stampTicks)
{
    if (!Running()) return true;
    const int32_t driverSize = asio_device::DriverBufferSize();
    if (driverSize == static_cast<int32_t>(streamDeviceSize_.load())) {
        asio_device::KeepAlive();
        return ProcessingPass(thread, stampTicks);
    }
    HostMessage(kAsioBufferSizeChange, driverSize);
    if (thread.orphaned.load()) return false;
    HostMessage(kAsioResetRequest);
    if (thread.orphaned.load()) return false;
    if (mismatchCount_++ > kMismatchWakesBeforeStop) {
        std::lock_guard lock(lock_);
        if (Running()) StopStreamLocked();
    }
    return true;
}

void AsioDirectSound::FillTimeInfo()
{
    ASIOSamples position;
    ASIOTimeStamp stamp;
    ReadPosition(&position, &stamp);
    timeInfo_.timeInfo.samplePosition = position;
    timeInfo_.timeInfo.systemTime = stamp;
}

bool AsioDirectSound::ProcessingPass(SwitchThread& thread, uint64_t stampTicks)
{
    ASIOCallbacks* callbacks = Callbacks();
    if (!Running() || callbacks == nullptr) return true;

    const auto size = static_cast<int32_t>(streamDeviceSize_.load());
    if (size <= 0) return true;
    const auto pending = static_cast<int32_t>(asio_device::PendingSamples());
    int32_t due = pending > 0 ? pending / size : 0;
    uint64_t dropped = 0;
    if (due > switchesPerWakeLimit_) {
        if (due > 10 * size) {
            asio_device::ResetPending(static_cast<uint32_t>(switchesPerWakeLimit_ * size));
            OutputDebugStringA("Reset ...\n");
            dropped = uint64_t(pending) - uint64_t(switchesPerWakeLimit_) * uint64_t(size);
        }
        due = switchesPerWakeLimit_;
    }
    asio_device::ConsumePending(static_cast<uint32_t>(due * size));
    uint64_t firstTaken;
    {
        // start() restarts the clock under the same lock.
        std::lock_guard position(positionLock_);
        if (pending > 0) clock_.Observe(stampTicks, counterFrequency_, uint64_t(pending), samplesTaken_);
        // Forgotten samples are the oldest: the stream's clock goes on past them.
        firstTaken = samplesTaken_ + dropped;
        samplesTaken_ = firstTaken + uint64_t(due) * uint64_t(size);
    }

    const auto samples = static_cast<uint32_t>(bufferSize_);
    for (int32_t n = 0; n < due; ++n) {
        // stop() from the callback (or from another thread that then waits
        // for this pass) ends the pass here.
        if (!Running()) return true;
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
        {
            std::lock_guard position(positionLock_);
            const uint64_t firstNs = clock_.TimeOf(firstTaken + uint64_t(n) * uint64_t(size));
            samplePosition_ = nextPosition_;
            nextPosition_ += bufferSize_;
            timeStamp_.hi = static_cast<AsioULong>(firstNs >> 32);
            timeStamp_.lo = static_cast<AsioULong>(firstNs);
        }
        const AsioLong index = currentHalf_;
        currentHalf_ ^= 1;
        if (timeInfoMode_ && callbacks->bufferSwitchTimeInfo != nullptr) {
            FillTimeInfo();
            if (!thread.EnterCallback(state_)) return true;
            callbacks->bufferSwitchTimeInfo(&timeInfo_, index, ASIOFalse);
            if (!thread.LeaveCallback()) return false;
            timeInfo_.timeInfo.flags &= ~(kSampleRateChanged | kClockSourceChanged);
        } else if (callbacks->bufferSwitch != nullptr) {
            if (!thread.EnterCallback(state_)) return true;
            callbacks->bufferSwitch(index, ASIOTrue);
            if (!thread.LeaveCallback()) return false;
        }
    }
    return true;
}

}  // namespace nodral
