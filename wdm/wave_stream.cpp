// A WaveStream: the stream behind one open streaming pin. The audio engine
// reads or writes the cyclic buffer; the stream moves one fixed block (a tick)
// between the cyclic buffer and the FrameRing it shares with the control
// driver, and reports positions and packet counts that match what it moved.
//
// Audio moves only with time: only StreamTick moves a block, and the control
// driver calls it from its completions, so a block moves when the device has
// taken (render) or delivered (capture) a period. Queries only read: Windows
// asks for positions and packet counts at any moment and as often as it
// likes. A position is the start of the last block moved plus the time since
// that tick at the stream's rate, capped at the block, so it moves smoothly
// and never claims audio the stream has not moved. PAUSE freezes that
// interpolation and keeps the ring and the position; STOP resets both.
//
// Who calls what:
//  - PortCls (PASSIVE_LEVEL): SetState, buffer allocation and release, event
//    registration, position and packet queries, SetWritePacket.
//  - The control driver's completions (DISPATCH_LEVEL, its playback or capture
//    lock held): StreamTick, once per period of the stream's direction.
// The stream's spin lock serialises the tick, the state, every field a query
// reads (buffer size and notification count included, which buffer release
// clears), the STOP reset and the event list. No message to the control
// driver is sent with the lock held; StreamTick allocates nothing and moves
// one period.
//
// The ring is shared with the control driver from message 24 until the
// withdrawal (24 with a null ring) returns; the stream frees the ring memory
// only after that, also when it is destroyed with the ring still registered.
#include "drv/audio/ring_ops.h"
#include "wdm/wave.h"

namespace nodral::wdm {

namespace {
inline constexpr ULONG kRingFrames = 16384;
inline constexpr ULONG kAllBits = 0xFFFFFFFF;

struct EventEntry {
    LIST_ENTRY links;
    PKEVENT event;
};
}  // namespace

class WaveStream final : public IDrmAudioStream,
                         public IMiniportWaveRTStreamNotification,
                         public IMiniportWaveRTInputStream,
                         public IMiniportWaveRTOutputStream {
  public:
    WaveStream() = default;
    ~WaveStream();

    NTSTATUS Initialize(WaveMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, bool capture,
                        PKSDATAFORMAT format);

    // IUnknown
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG Release() override
    {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) DeleteObject(this, kStreamTag);
        return static_cast<ULONG>(left);
    }

    // IDrmAudioStream
    NTSTATUS SetContentId(ULONG contentId, PCDRMRIGHTS rights) override;

    // IMiniportWaveRTStream
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PKSAUDIO_POSITION position) override;
    NTSTATUS AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize, ULONG* offset,
                                 MEMORY_CACHING_TYPE* cacheType) override;
    void FreeAudioBuffer(PMDL mdl, ULONG size) override { FreeBuffer(mdl); }
    void GetHWLatency(PKSRTAUDIO_HWLATENCY latency) override;
    NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }

    // IMiniportWaveRTStreamNotification
    NTSTATUS AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                                            ULONG* actualSize, ULONG* offset,
                                            MEMORY_CACHING_TYPE* cacheType) override;
    void FreeBufferWithNotification(PMDL mdl, ULONG size) override { FreeBuffer(mdl); }
    NTSTATUS RegisterNotificationEvent(PKEVENT event) override;
    NTSTATUS UnregisterNotificationEvent(PKEVENT event) override;

    // IMiniportWaveRTInputStream
    NTSTATUS GetReadPacket(ULONG* packetNumber, ULONG* flags, ULONG64* performanceCounter, BOOL* moreData) override;

    // IMiniportWaveRTOutputStream
    NTSTATUS SetWritePacket(ULONG packetNumber, ULONG flags, ULONG eosPacketLength) override;
    NTSTATUS GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION position) override;
    NTSTATUS GetPacketCount(ULONG* count) override;

    void Tick();
    ULONG ContentId() const { return contentId_; }

  private:
    void Send(uint32_t type, EndpointMessage* message) { SendMessage(messageFunction_, engine_, type, message); }
    // The words messages 3, 4 and 24 share: which stream this is.
    EndpointMessage StreamMessage() const
    {
        EndpointMessage message = {};
        message.direction = capture_ ? 1 : 0;
        message.endpointIndex = endpointIndex_;
        message.pin = pin_;
        message.channelCount = channels_;
        return message;
    }
    void QueryDeviceBuffer();
    void SetLowWater();
    NTSTATUS SetUpRing();
    void WithdrawRing();
    void FreeBuffer(PMDL mdl);
    NTSTATUS AllocatePages(ULONG bytes, PMDL* pages, UCHAR** address);
    NTSTATUS InstallBuffer(PMDL pages, UCHAR* address, ULONG bytes, ULONG notificationCount);
    void SetEventModeTick();
    void SetPollingTick();
    void SendStartStop(uint32_t type, bool useDeviceExtension);
    void SendTickRegistration(bool add);
    ULONG UpdatePosition();
    ULONGLONG PresentedBytes(ULONGLONG now) const;
    ULONGLONG BytesIn(ULONGLONG counterTicks) const;
    ULONGLONG CounterNow() const { return static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart); }
    void RenderSilence(ULONG bytes);
    void RenderCopy(ULONG bytes, ULONG offset);
    void CaptureCopy(ULONG bytes, ULONG offset);
    ULONG RenderFrames(const UCHAR* source, ULONG frames);
    ULONG CaptureFrames(UCHAR* target, ULONG frames);

    volatile LONG refs_ = 1;
    PPORTWAVERTSTREAM portStream_ = nullptr;
    LIST_ENTRY eventList_ = {};
    WaveMiniport* miniport_ = nullptr;
    bool registered_ = false;
    ULONG pin_ = 0;
    ULONG endpointIndex_ = 0;
    bool capture_ = false;
    WAVEFORMATEXTENSIBLE format_ = {};
    USHORT channels_ = 0;
    ULONG frameBytes_ = 0;
    ULONG avgBytesPerSec_ = 0;
    ULONG bufferBytes_ = 0;
    UCHAR* bufferAddress_ = nullptr;
    PMDL bufferMdl_ = nullptr;
    ULONG notificationCount_ = 0;
    ULONG notificationIntervalMs_ = 0;
    volatile KSSTATE state_ = KSSTATE_STOP;
    ULONGLONG linearBytes_ = 0;
    ULONGLONG packetCounter_ = 0;
    ULONG lastReadPacket_ = kAllBits;
    ULONG lastWritePacket_ = kAllBits;
    ULONG lastWriteOffset_ = 0;
    ULONG deviceBufferFrames_ = 0;
    ULONG lowWater_ = 0;
    ULONG tickFrames_ = 0;
    ULONG tickBytes_ = 0;
    ULONG extraBytes_ = 0;
    ULONG extraThisTick_ = 0;
    ULONG highLimit_ = 0;
    ULONG captureFrames_ = 0;
    ULONG captureBytes_ = 0;
    ULONGLONG qpcFrequency_ = 0;  // read once at initialisation
    ULONGLONG lastTickCounter_ = 0;  // performance counter at the last tick, or at RUN
    ULONG lastTickBytes_ = 0;        // the block the last tick moved
    ULONG heldBytes_ = 0;            // interpolation within that block frozen at PAUSE
    ULONGLONG packetTime_ = 0;  // capture: counter value of the last packet's last sample
    bool endOfStream_ = false;
    ULONG eosPacket_ = 0;
    ULONG eosBytes_ = 0;
    KSPIN_LOCK lock_ = 0;
    MessageDispatchRoutine messageFunction_ = nullptr;
    void* engine_ = nullptr;
    FrameRing ring_ = {};
    UCHAR* ringMemory_ = nullptr;
    bool ringRegistered_ = false;
    bool tickRegistered_ = false;
    bool sixteenBit_ = false;
    ULONG contentId_ = 0;
};

ULONG StreamContentId(WaveStream* stream)
{
    return stream->ContentId();
}

NTSTATUS CreateWaveStream(WaveMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, bool capture,
                          PKSDATAFORMAT format, PMINIPORTWAVERTSTREAM* out)
{
    *out = nullptr;
    WaveStream* stream = NewObject<WaveStream>(kStreamTag);
    if (stream == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = stream->Initialize(miniport, portStream, pin, capture, format);
    if (NT_SUCCESS(status)) {
        *out = static_cast<IMiniportWaveRTStreamNotification*>(stream);
        stream->AddRef();
    }
    stream->Release();  // the creation reference
    return status;
}

NTSTATUS WaveStream::Initialize(WaveMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, bool capture,
                                PKSDATAFORMAT format)
{
    PASSIVE_CODE();
    lastReadPacket_ = lastWritePacket_ = kAllBits;
    InitializeListHead(&eventList_);
    KeInitializeSpinLock(&lock_);
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
    if (!IsEqualGUID(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    miniport_ = miniport;
    miniport_->AddRef();
    portStream_ = portStream;
    pin_ = pin;
    endpointIndex_ = miniport->EndpointIndex();
    capture_ = capture;
    // The miniport let only the table's formats through; the stream still
    // takes its frame size from nothing but a container it can convert, so a
    // copy can never outgrow the ring's 4-byte slots.
    if ((wave->wBitsPerSample != 16 && wave->wBitsPerSample != 32) || wave->nChannels == 0 ||
        ULONG{wave->nBlockAlign} != ULONG{wave->nChannels} * (wave->wBitsPerSample / 8) ||
        ULONGLONG{wave->nAvgBytesPerSec} != ULONGLONG{wave->nSamplesPerSec} * wave->nBlockAlign ||
        wave->nAvgBytesPerSec == 0) {
        return STATUS_NO_MATCH;
    }
    avgBytesPerSec_ = wave->nAvgBytesPerSec;
    channels_ = wave->nChannels;
    frameBytes_ = wave->nBlockAlign;
    sixteenBit_ = wave->wBitsPerSample == 16;
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    qpcFrequency_ = static_cast<ULONGLONG>(frequency.QuadPart);
    const ULONG copyBytes = sizeof(WAVEFORMATEX) + (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0);
    RtlCopyMemory(&format_, wave, copyBytes);

    ControlInterface* control = miniport->Control();
    messageFunction_ = control->messageDispatch;
    engine_ = control->engine;
    // Without the control driver nothing can move audio: fail now rather than
    // run a stream whose position never advances.
    if (messageFunction_ == nullptr || engine_ == nullptr) return STATUS_DEVICE_NOT_READY;
    QueryDeviceBuffer();

    NTSTATUS status = miniport->RegisterStream(this, !capture);
    if (!NT_SUCCESS(status)) return status;
    registered_ = true;
    return STATUS_SUCCESS;
}

WaveStream::~WaveStream()
{
    // The control driver must let go of the tick and the ring before either goes.
    if (tickRegistered_) SendTickRegistration(false);
    WithdrawRing();
    while (!IsListEmpty(&eventList_)) {
        auto* entry = CONTAINING_RECORD(RemoveHeadList(&eventList_), EventEntry, links);
        ExFreePoolWithTag(entry, kEventEntryTag);
    }
    if (bufferMdl_ != nullptr) FreeBuffer(bufferMdl_);
    if (registered_) miniport_->UnregisterStream(this, !capture_);
    if (miniport_ != nullptr) miniport_->Release();
    KeFlushQueuedDpcs();
}

NTSTATUS WaveStream::QueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IDrmAudioStream)) {
        *object = static_cast<IDrmAudioStream*>(this);
    } else if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveRTStream) ||
               IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
        *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
    } else if (capture_ && IsEqualGUID(iid, IID_IMiniportWaveRTInputStream)) {
        *object = static_cast<IMiniportWaveRTInputStream*>(this);
    } else if (!capture_ && IsEqualGUID(iid, IID_IMiniportWaveRTOutputStream)) {
        *object = static_cast<IMiniportWaveRTOutputStream*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// ---- messages --------------------------------------------------------------------------

// With the lock held (or before the stream is shared).
void WaveStream::SetLowWater()
{
    const ULONG frames = deviceBufferFrames_;
    if (frames >= 1024) {
        lowWater_ = 1024;
    } else if (5 * frames <= 1024) {
        lowWater_ = 5 * frames;
    } else {
        lowWater_ = 2 * frames;
    }
}

void WaveStream::QueryDeviceBuffer()
{
    EndpointMessage message = {};
    const bool answered = SendMessage(messageFunction_, engine_, kMessageQueryBufferSize, &message);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (answered) deviceBufferFrames_ = message.bufferFrames;
    SetLowWater();
    KeReleaseSpinLock(&lock_, irql);
}

void WaveStream::SendStartStop(uint32_t type, bool useDeviceExtension)
{
    // Stop asks the device extension's copy, start the miniport's copy.
    ControlInterface* control = miniport_->Control();
    const bool present = useDeviceExtension ? (control->messageDispatch != nullptr && control->engine != nullptr)
                                            : miniport_->HasControl();
    if (!present) return;
    EndpointMessage message = StreamMessage();
    SendMessage(control->messageDispatch, control->engine, type, &message);
}

void WaveStream::SendTickRegistration(bool add)
{
    EndpointMessage message = {};
    message.direction = capture_ ? 1 : 0;
    message.periodFrames = add ? (capture_ ? captureFrames_ : tickFrames_) : 0;
    message.clockIndex = endpointIndex_;
    message.clockValue = 0;
    message.tickRoutine = add ? &StreamTick : nullptr;
    message.tickContext = add ? this : nullptr;
    if (SendMessage(messageFunction_, engine_, kMessageRegisterPeriodRoutine, &message)) tickRegistered_ = add;
}

// ---- buffers and the ring --------------------------------------------------------------

NTSTATUS WaveStream::SetUpRing()
{
    const ULONG bytes = ULONG{channels_} * 4 * kRingFrames;
    UCHAR* memory = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kRingTag));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    FrameRingInit(&ring_, ULONG{channels_} * 4, kRingFrames, memory, channels_, format_.Format.wBitsPerSample / 8,
                  true);
    ringMemory_ = memory;
    KeReleaseSpinLock(&lock_, irql);
    EndpointMessage message = StreamMessage();
    message.ring = &ring_;
    message.ringChannelCount = channels_;
    if (SendMessage(messageFunction_, engine_, kMessageRegisterRing, &message)) ringRegistered_ = true;
    return STATUS_SUCCESS;
}

void WaveStream::WithdrawRing()
{
    if (ringRegistered_) {
        EndpointMessage message = StreamMessage();  // a null ring withdraws it
        Send(kMessageRegisterRing, &message);
        ringRegistered_ = false;
    }
    if (ringMemory_ != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        UCHAR* memory = ringMemory_;
        ringMemory_ = nullptr;
        ring_ = FrameRing{};
        KeReleaseSpinLock(&lock_, irql);
        ExFreePoolWithTag(memory, kRingTag);
    }
}

void WaveStream::SetPollingTick()
{
    const ULONG rate = format_.Format.nSamplesPerSec;
    tickFrames_ = rate / 100;
    tickBytes_ = frameBytes_ * (rate / 100);
    extraBytes_ = frameBytes_ * (rate / 1000);
    // Compared with the ring's fill, which is counted in frames.
    highLimit_ = 3 * (rate / 100);
    captureFrames_ = (rate / 100) / 2 + (rate / 100) % 2;
    captureBytes_ = frameBytes_ * captureFrames_;
}

// With the lock held and a notification count.
void WaveStream::SetEventModeTick()
{
    const ULONG period = (bufferBytes_ / notificationCount_) / frameBytes_;
    tickFrames_ = period;
    tickBytes_ = frameBytes_ * period;
    extraBytes_ = (period / 10) * frameBytes_;
    extraThisTick_ = 0;
    highLimit_ = 0;
    captureFrames_ = period;
    captureBytes_ = frameBytes_ * period;
}

// Publishes a mapped buffer to the tick and the queries, then sets up and
// registers the ring; on failure the buffer is unpublished again and the
// caller still owns the pages.
NTSTATUS WaveStream::InstallBuffer(PMDL pages, UCHAR* address, ULONG bytes, ULONG notificationCount)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    bufferBytes_ = bytes;
    notificationCount_ = notificationCount;
    notificationIntervalMs_ =
        notificationCount == 0 ? 0 : static_cast<ULONG>(ULONGLONG{bytes} * 1000 / avgBytesPerSec_ / notificationCount);
    bufferAddress_ = address;
    SetPollingTick();  // in event mode, until a notification event is registered
    if (notificationCount == 0) {
        SetLowWater();
    } else {
        extraBytes_ = 0;
    }
    KeReleaseSpinLock(&lock_, irql);
    bufferMdl_ = pages;
    const NTSTATUS status = SetUpRing();
    if (!NT_SUCCESS(status)) {
        KeAcquireSpinLock(&lock_, &irql);
        bufferAddress_ = nullptr;
        bufferBytes_ = 0;
        notificationCount_ = 0;
        notificationIntervalMs_ = 0;
        KeReleaseSpinLock(&lock_, irql);
        bufferMdl_ = nullptr;
    }
    return status;
}

NTSTATUS WaveStream::AllocatePages(ULONG bytes, PMDL* pages, UCHAR** address)
{
    PHYSICAL_ADDRESS high;
    high.QuadPart = 0xFFFFFFFFLL;
    *pages = portStream_->AllocatePagesForMdl(high, bytes);
    if (*pages == nullptr) return STATUS_UNSUCCESSFUL;
    *address = static_cast<UCHAR*>(portStream_->MapAllocatedPages(*pages, MmCached));
    if (*address == nullptr) {
        portStream_->FreePagesFromMdl(*pages);
        *pages = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize, ULONG* offset,
                                         MEMORY_CACHING_TYPE* cacheType)
{
    PASSIVE_CODE();
    QueryDeviceBuffer();
    const USHORT align = format_.Format.nBlockAlign;
    if (requestedSize == 0 || requestedSize < align || align == 0) return STATUS_UNSUCCESSFUL;
    if (bufferMdl_ != nullptr || ringMemory_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG bytes = requestedSize - requestedSize % align;
    PMDL pages = nullptr;
    UCHAR* address = nullptr;
    NTSTATUS status = AllocatePages(bytes, &pages, &address);
    if (!NT_SUCCESS(status)) return status;
    status = InstallBuffer(pages, address, bytes, 0);
    if (!NT_SUCCESS(status)) {
        portStream_->UnmapAllocatedPages(address, pages);
        portStream_->FreePagesFromMdl(pages);
        return status;
    }
    // Nobody registers an event in polling mode, and audio moves only with
    // the control driver's period clock: the routine is registered now.
    SendTickRegistration(true);
    *mdl = pages;
    *actualSize = bytes;
    *offset = 0;
    *cacheType = MmCached;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                                                    ULONG* actualSize, ULONG* offset,
                                                    MEMORY_CACHING_TYPE* cacheType)
{
    PASSIVE_CODE();
    const USHORT align = format_.Format.nBlockAlign;
    if (requestedSize == 0 || requestedSize < align || align == 0) return STATUS_UNSUCCESSFUL;
    if (notificationCount == 0 || requestedSize % notificationCount != 0) return STATUS_INVALID_PARAMETER;
    if (bufferMdl_ != nullptr || ringMemory_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG bytes = requestedSize - requestedSize % align;
    // A packet is a whole number of frames, or packet offsets and the frames
    // a tick moves would drift apart.
    if (bytes % notificationCount != 0 || bytes / notificationCount < frameBytes_ ||
        (bytes / notificationCount) % frameBytes_ != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PMDL pages = nullptr;
    UCHAR* address = nullptr;
    NTSTATUS status = AllocatePages(bytes, &pages, &address);
    if (!NT_SUCCESS(status)) return status;
    status = InstallBuffer(pages, address, bytes, notificationCount);
    if (!NT_SUCCESS(status)) {
        // Nothing was registered; give the pages back.
        portStream_->UnmapAllocatedPages(address, pages);
        portStream_->FreePagesFromMdl(pages);
        return status;
    }
    *mdl = pages;
    *actualSize = bytes;
    *offset = 0;
    *cacheType = MmCached;
    return STATUS_SUCCESS;
}

void WaveStream::FreeBuffer(PMDL mdl)
{
    PASSIVE_CODE();
    // The control driver lets go of the routine and the ring before they go.
    if (tickRegistered_) SendTickRegistration(false);
    WithdrawRing();
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    UCHAR* address = bufferAddress_;
    bufferAddress_ = nullptr;
    bufferBytes_ = 0;
    notificationCount_ = 0;
    notificationIntervalMs_ = 0;
    KeReleaseSpinLock(&lock_, irql);
    if (mdl != nullptr && mdl == bufferMdl_) {
        if (address != nullptr) portStream_->UnmapAllocatedPages(address, mdl);
        portStream_->FreePagesFromMdl(mdl);
        bufferMdl_ = nullptr;
    }
}

// What lies between the stream's buffer and the converter, as the control
// driver counts it (zeros when it does not answer): the USB transfers as
// the FIFO, the device's own delay as the codec's, in 100 ns units.
void WaveStream::GetHWLatency(PKSRTAUDIO_HWLATENCY latency)
{
    EndpointMessage message = {};
    Send(kMessageQueryBufferSize, &message);
    const ULONG rate = format_.Format.nSamplesPerSec;
    const ULONG fifoFrames = capture_ ? message.captureFifoFrames : message.playbackFifoFrames;
    const ULONG delayFrames = capture_ ? message.inputDelayFrames : message.outputDelayFrames;
    latency->FifoSize = fifoFrames * frameBytes_;
    latency->ChipsetDelay = 0;
    latency->CodecDelay = rate != 0 ? ULONG(ULONGLONG{delayFrames} * 10000000 / rate) : 0;
}

// ---- notification events ------------------------------------------------------------------

NTSTATUS WaveStream::RegisterNotificationEvent(PKEVENT event)
{
    PASSIVE_CODE();
    // The count is read under the lock: a buffer release on another thread clears it.
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const bool eventMode = notificationCount_ != 0 && bufferBytes_ != 0;
    if (eventMode) SetEventModeTick();
    KeReleaseSpinLock(&lock_, irql);
    if (!eventMode) return STATUS_INSUFFICIENT_RESOURCES;
    SendTickRegistration(true);

    auto* entry = static_cast<EventEntry*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EventEntry), kEventEntryTag));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    entry->event = event;
    bool duplicate = false;
    KeAcquireSpinLock(&lock_, &irql);
    for (PLIST_ENTRY it = eventList_.Flink; it != &eventList_; it = it->Flink) {
        if (CONTAINING_RECORD(it, EventEntry, links)->event == event) duplicate = true;
    }
    if (!duplicate) InsertTailList(&eventList_, &entry->links);
    KeReleaseSpinLock(&lock_, irql);
    if (duplicate) {
        ExFreePoolWithTag(entry, kEventEntryTag);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::UnregisterNotificationEvent(PKEVENT event)
{
    PASSIVE_CODE();
    SendTickRegistration(false);
    EventEntry* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (PLIST_ENTRY it = eventList_.Flink; it != &eventList_; it = it->Flink) {
        auto* entry = CONTAINING_RECORD(it, EventEntry, links);
        if (entry->event == event) {
            RemoveEntryList(it);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    if (found == nullptr) return STATUS_NOT_FOUND;
    ExFreePoolWithTag(found, kEventEntryTag);
    return STATUS_SUCCESS;
}

// ---- state ----------------------------------------------------------------------------------

// Every state change is one hold of the lock, so a tick sees the stream
// either before or after it, never half way.
NTSTATUS WaveStream::SetState(KSSTATE state)
{
    PASSIVE_CODE();
    KIRQL irql;
    switch (state) {
    case KSSTATE_STOP:
        KeAcquireSpinLock(&lock_, &irql);
        state_ = KSSTATE_STOP;
        packetCounter_ = 0;
        lastReadPacket_ = lastWritePacket_ = kAllBits;
        linearBytes_ = 0;
        lastWriteOffset_ = 0;
        lastTickBytes_ = 0;
        heldBytes_ = 0;
        packetTime_ = 0;
        endOfStream_ = false;
        eosPacket_ = eosBytes_ = 0;
        KeReleaseSpinLock(&lock_, irql);
        SendStartStop(kMessageStreamStop, true);
        // The channels are off, so only this stream touches the ring: what it
        // still holds belongs to the positions just reset.
        KeAcquireSpinLock(&lock_, &irql);
        if (ringMemory_ != nullptr) FrameRingReset(&ring_);
        KeReleaseSpinLock(&lock_, irql);
        break;
    case KSSTATE_ACQUIRE:
        KeAcquireSpinLock(&lock_, &irql);
        state_ = KSSTATE_ACQUIRE;
        KeReleaseSpinLock(&lock_, irql);
        break;
    case KSSTATE_PAUSE: {
        // The position and the ring's audio stay: RUN goes on from here.
        const ULONGLONG now = CounterNow();
        KeAcquireSpinLock(&lock_, &irql);
        const bool wasRunning = state_ == KSSTATE_RUN;
        if (wasRunning) heldBytes_ = static_cast<ULONG>(PresentedBytes(now) - (linearBytes_ - lastTickBytes_));
        state_ = KSSTATE_PAUSE;
        KeReleaseSpinLock(&lock_, irql);
        if (wasRunning) SendStartStop(kMessageStreamStop, true);
        break;
    }
    case KSSTATE_RUN: {
        QueryDeviceBuffer();
        SendStartStop(kMessageStreamStart, false);
        KeAcquireSpinLock(&lock_, &irql);
        lastTickCounter_ = CounterNow();
        const bool eventMode = notificationIntervalMs_ > 0;
        state_ = KSSTATE_RUN;
        KeReleaseSpinLock(&lock_, irql);
        if (eventMode) {
            EndpointMessage message = {};
            Send(kMessageQueryBufferSize, &message);
        }
        break;
    }
    }
    return STATUS_SUCCESS;
}

// ---- positions --------------------------------------------------------------------------------

// Bytes the stream's rate covers in `counterTicks` of the performance counter,
// without a product that could overflow.
ULONGLONG WaveStream::BytesIn(ULONGLONG counterTicks) const
{
    if (qpcFrequency_ == 0) return 0;
    return counterTicks / qpcFrequency_ * avgBytesPerSec_ + counterTicks % qpcFrequency_ * avgBytesPerSec_ / qpcFrequency_;
}

// With the lock held. The linear byte position at counter value `now`: the
// start of the last block moved plus the time since, never past the block.
ULONGLONG WaveStream::PresentedBytes(ULONGLONG now) const
{
    if (lastTickBytes_ == 0) return linearBytes_;
    ULONGLONG within = heldBytes_;
    if (state_ == KSSTATE_RUN && now > lastTickCounter_) within += BytesIn(now - lastTickCounter_);
    if (within > lastTickBytes_) within = lastTickBytes_;
    within -= within % frameBytes_;
    return linearBytes_ - lastTickBytes_ + within;
}

NTSTATUS WaveStream::GetPosition(PKSAUDIO_POSITION position)
{
    QueryDeviceBuffer();
    const ULONGLONG now = CounterNow();
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (bufferBytes_ != 0) {
        position->PlayOffset = PresentedBytes(now) % bufferBytes_;
        position->WriteOffset = linearBytes_ % bufferBytes_;
    } else {
        position->PlayOffset = position->WriteOffset = 0;
    }
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetReadPacket(ULONG* packetNumber, ULONG* flags, ULONG64* performanceCounter, BOOL* moreData)
{
    *flags = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG packet = static_cast<ULONG>(packetCounter_ - 1);
    if (notificationCount_ == 0) {
        status = STATUS_NOT_SUPPORTED;
    } else if (state_ < KSSTATE_PAUSE) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (packetCounter_ == 0 || packet == lastReadPacket_) {
        status = STATUS_DEVICE_NOT_READY;
    } else {
        lastReadPacket_ = packet;
        *packetNumber = packet;
        *moreData = FALSE;
        *performanceCounter = packetTime_;
    }
    KeReleaseSpinLock(&lock_, irql);
    return status;
}

NTSTATUS WaveStream::SetWritePacket(ULONG packetNumber, ULONG flags, ULONG eosPacketLength)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG count = notificationCount_;
    const ULONG expected = static_cast<ULONG>(packetCounter_) + (state_ == KSSTATE_RUN ? 1 : 0);
    if (count == 0 || bufferBytes_ == 0) {
        status = STATUS_NOT_SUPPORTED;
    } else if (endOfStream_) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (packetNumber < expected) {
        status = STATUS_DATA_LATE_ERROR;
    } else if (packetNumber > expected) {
        status = STATUS_DATA_OVERRUN;
    } else {
        const ULONG period = bufferBytes_ / count;
        const ULONG offset = period * (packetNumber % count);
        if ((flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) != 0) {
            // The packet's first eosPacketLength bytes are the stream's last;
            // the tick plays silence after them.
            endOfStream_ = true;
            eosPacket_ = packetNumber;
            eosBytes_ = eosPacketLength < period ? eosPacketLength - eosPacketLength % frameBytes_ : period;
        }
        lastWritePacket_ = packetNumber;
        IAdapterPrivate* adapter = miniport_->Adapter();
        adapter->WriteEtwEvent(4, linearBytes_, lastWriteOffset_, offset, 0);
        if (notificationIntervalMs_ > 0 && offset == lastWriteOffset_) {
            adapter->WriteEtwEvent(7, linearBytes_, lastWriteOffset_, 3, offset);
        }
        lastWriteOffset_ = offset;
    }
    KeReleaseSpinLock(&lock_, irql);
    return status;
}

NTSTATUS WaveStream::GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION position)
{
    const ULONGLONG now = CounterNow();
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (notificationCount_ == 0) {
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_NOT_SUPPORTED;
    }
    const ULONGLONG presented = PresentedBytes(now);
    KeReleaseSpinLock(&lock_, irql);
    position->u64PositionInBlocks = presented / frameBytes_;
    position->u64QPCPosition = now;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetPacketCount(ULONG* count)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const bool eventMode = notificationCount_ != 0;
    if (eventMode) *count = static_cast<ULONG>(packetCounter_);
    KeReleaseSpinLock(&lock_, irql);
    return eventMode ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS WaveStream::SetContentId(ULONG contentId, PCDRMRIGHTS)
{
    PASSIVE_CODE();
    const ULONG previous = contentId_;
    contentId_ = contentId;
    const NTSTATUS status = miniport_->RecomputeDrmRights();
    if (!NT_SUCCESS(status)) contentId_ = previous;
    return status;
}

// ---- the tick -------------------------------------------------------------------------------

// With the lock held. Moves one block; the bytes moved, 0 when there was no room
// (render) or not a whole block (capture).
ULONG WaveStream::UpdatePosition()
{
    if (ringMemory_ == nullptr || bufferAddress_ == nullptr || bufferBytes_ == 0) return 0;
    const ULONG fill = FrameRingFill(&ring_);
    const ULONG offset = static_cast<ULONG>(linearBytes_ % bufferBytes_);
    if (capture_) {
        if (fill < captureFrames_ || captureBytes_ == 0) return 0;
        CaptureCopy(captureBytes_, offset);
        linearBytes_ += captureBytes_;
        return captureBytes_;
    }
    const ULONG free = ring_.capacity - fill;
    if (free < tickFrames_ || tickBytes_ == 0) return 0;
    if (notificationCount_ > 0) {
        extraBytes_ = 0;
        if (fill > 2 * deviceBufferFrames_) return 0;
    } else if (fill > highLimit_) {
        return 0;
    }
    extraThisTick_ = fill < lowWater_ ? extraBytes_ : 0;
    const ULONG bytes = tickBytes_ + extraThisTick_;
    ULONG audible = bytes;
    if (endOfStream_) {
        // In event mode a tick moves one packet: the one numbered by the count so far.
        const LONG after = static_cast<LONG>(static_cast<ULONG>(packetCounter_) - eosPacket_);
        audible = after < 0 ? bytes : after == 0 ? (eosBytes_ < bytes ? eosBytes_ : bytes) : 0;
    }
    if (audible > 0) RenderCopy(audible, offset);
    if (audible < bytes) RenderSilence(bytes - audible);
    linearBytes_ += bytes;
    return bytes;
}

void WaveStream::RenderSilence(ULONG bytes)
{
    const RingSpan span = FrameRingWritable(&ring_, bytes / frameBytes_);
    if (span.first > 0) RtlZeroMemory(span.firstData, SIZE_T{span.first} * ring_.elementSize);
    if (span.second > 0) RtlZeroMemory(span.secondData, SIZE_T{span.second} * ring_.elementSize);
    FrameRingProduce(&ring_, span.Total());
}

ULONG WaveStream::RenderFrames(const UCHAR* source, ULONG frames)
{
    const RingSpan span = FrameRingWritable(&ring_, frames);
    const ULONG sampleBytes = sixteenBit_ ? 2 : 4;
    const ULONG samplesPerFrame = channels_;
    UCHAR* parts[2] = {span.firstData, span.secondData};
    const ULONG counts[2] = {span.first, span.second};
    for (int part = 0; part < 2; ++part) {
        if (counts[part] == 0) continue;
        if (!sixteenBit_) {
            RtlCopyMemory(parts[part], source, SIZE_T{counts[part]} * frameBytes_);
        } else {
            auto* target = reinterpret_cast<int32_t*>(parts[part]);
            const ULONG samples = counts[part] * samplesPerFrame;
            for (ULONG i = 0; i < samples; ++i) {
                int16_t sample;
                RtlCopyMemory(&sample, source + SIZE_T{i} * sampleBytes, sizeof sample);
                target[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(sample)) << 16);
            }
        }
        source += SIZE_T{counts[part]} * frameBytes_;
    }
    FrameRingProduce(&ring_, span.Total());
    return span.Total();
}

ULONG WaveStream::CaptureFrames(UCHAR* target, ULONG frames)
{
    const RingSpan span = FrameRingReadable(&ring_, frames);
    const UCHAR* parts[2] = {span.firstData, span.secondData};
    const ULONG counts[2] = {span.first, span.second};
    for (int part = 0; part < 2; ++part) {
        if (counts[part] == 0) continue;
        if (!sixteenBit_) {
            RtlCopyMemory(target, parts[part], SIZE_T{counts[part]} * frameBytes_);
        } else {
            const auto* source = reinterpret_cast<const int32_t*>(parts[part]);
            const ULONG samples = counts[part] * channels_;
            for (ULONG i = 0; i < samples; ++i) {
                const int16_t sample = static_cast<int16_t>(static_cast<uint32_t>(source[i]) >> 16);
                RtlCopyMemory(target + SIZE_T{i} * 2, &sample, sizeof sample);
            }
        }
        target += SIZE_T{counts[part]} * frameBytes_;
    }
    FrameRingConsume(&ring_, span.Total());
    return span.Total();
}

void WaveStream::RenderCopy(ULONG bytes, ULONG offset)
{
    while (bytes > 0) {
        const ULONG portion = bytes < bufferBytes_ - offset ? bytes : bufferBytes_ - offset;
        const ULONG frames = portion / frameBytes_;
        if (frames == 0) break;
        const ULONG moved = RenderFrames(bufferAddress_ + offset, frames);
        bytes -= portion;
        offset = (offset + portion) % bufferBytes_;
        if (moved < frames) break;
    }
}

void WaveStream::CaptureCopy(ULONG bytes, ULONG offset)
{
    while (bytes > 0) {
        const ULONG portion = bytes < bufferBytes_ - offset ? bytes : bufferBytes_ - offset;
        const ULONG frames = portion / frameBytes_;
        if (frames == 0) break;
        const ULONG moved = CaptureFrames(bufferAddress_ + offset, frames);
        bytes -= portion;
        offset = (offset + portion) % bufferBytes_;
        if (moved < frames) break;
    }
}

void WaveStream::Tick()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONGLONG now = CounterNow();
    const ULONG moved = state_ == KSSTATE_RUN ? UpdatePosition() : 0;
    if (moved != 0) {
        const ULONG packet = static_cast<ULONG>(packetCounter_);  // the packet this tick moved
        ++packetCounter_;
        lastTickCounter_ = now;
        lastTickBytes_ = moved;
        heldBytes_ = 0;
        if (capture_) {
            // The block's last sample came before whatever the ring still holds.
            const ULONGLONG behind = ULONGLONG{FrameRingFill(&ring_)} * qpcFrequency_ / format_.Format.nSamplesPerSec;
            packetTime_ = now > behind ? now - behind : 0;
        } else if (notificationCount_ > 0 && lastWritePacket_ != kAllBits && !endOfStream_ &&
                   static_cast<LONG>(packet - lastWritePacket_) > 0) {
            // The engine had not announced the packet just taken: whatever was
            // in its slot was played.
            miniport_->Adapter()->WriteEtwEvent(7, linearBytes_, lastWriteOffset_, 1, 0);
        }
        for (PLIST_ENTRY it = eventList_.Flink; it != &eventList_; it = it->Flink) {
            KeSetEvent(CONTAINING_RECORD(it, EventEntry, links)->event, 0, FALSE);
        }
    }
    KeReleaseSpinLock(&lock_, irql);
}

void StreamTick(void* reserved, void* context, uint32_t frames)
{
    UNREFERENCED_PARAMETER(reserved);
    UNREFERENCED_PARAMETER(frames);
    if (context == nullptr) return;
    static_cast<WaveStream*>(context)->Tick();
}

}  // namespace nodral::wdm
