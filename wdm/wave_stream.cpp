// A WaveStream: the stream behind one open streaming pin. The audio engine
// reads or writes the cyclic buffer; the stream moves one fixed block (a tick)
// between the cyclic buffer and the FrameRing it shares with the control
// driver, and reports positions and packet counts that match what it moved.
//
// Who calls what:
//  - PortCls (PASSIVE_LEVEL): SetState, buffer allocation and release, event
//    registration, position and packet queries, SetWritePacket.
//  - The control driver's playback completion (DISPATCH_LEVEL, its playback
//    lock held): StreamTick, once per notification period of the render stream.
// The stream's spin lock serialises the position update, the counters, the
// STOP reset and the event list. No message to the control driver is sent
// with the lock held; StreamTick allocates nothing and moves one period.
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
    void SetEventModeTick();
    void SetPollingTick();
    void SendStartStop(uint32_t type, bool useDeviceExtension);
    void SendTickRegistration(bool add);
    bool UpdatePosition();
    void RenderCopy(ULONG bytes, ULONG offset);
    void CaptureCopy(ULONG bytes, ULONG offset);
    ULONG RenderFrames(const UCHAR* source, ULONG frames);
    ULONG CaptureFrames(UCHAR* target, ULONG frames);
    ULONGLONG Now100ns();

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
    ULONGLONG playOffset_ = 0;
    ULONGLONG writeOffset_ = 0;
    ULONGLONG linearBytes_ = 0;
    ULONGLONG packetCounter_ = 0;
    ULONG lastReadPacket_ = kAllBits;
    ULONG lastWritePacket_ = kAllBits;
    ULONG lastWriteOffset_ = 0;
    volatile LONG packetArrived_ = 0;
    ULONG deviceBufferFrames_ = 0;
    ULONG lowWater_ = 0;
    ULONG tickFrames_ = 0;
    ULONG tickBytes_ = 0;
    ULONG extraBytes_ = 0;
    ULONG extraThisTick_ = 0;
    ULONG highLimit_ = 0;
    ULONG captureFrames_ = 0;
    ULONG captureBytes_ = 0;
    ULONGLONG runStartTime_ = 0;
    ULONGLONG qpcFrequency_ = 0;
    bool endOfStream_ = false;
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
    } else if (IsEqualGUID(iid, IID_IMiniportWaveRTOutputStream)) {
        *object = static_cast<IMiniportWaveRTOutputStream*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// ---- messages --------------------------------------------------------------------------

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
    if (SendMessage(messageFunction_, engine_, kMessageQueryBufferSize, &message))
        deviceBufferFrames_ = message.bufferFrames;
    SetLowWater();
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
    message.periodFrames = add ? tickFrames_ : 0;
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
    ringMemory_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kRingTag));
    if (ringMemory_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    FrameRingInit(&ring_, ULONG{channels_} * 4, kRingFrames, ringMemory_, channels_, format_.Format.wBitsPerSample / 8,
                  true);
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
    highLimit_ = 3 * frameBytes_ * (rate / 100);
    captureFrames_ = (rate / 100) / 2 + (rate / 100) % 2;
    captureBytes_ = frameBytes_ * captureFrames_;
}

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

NTSTATUS WaveStream::AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize, ULONG* offset,
                                         MEMORY_CACHING_TYPE* cacheType)
{
    PASSIVE_CODE();
    QueryDeviceBuffer();
    const USHORT align = format_.Format.nBlockAlign;
    if (requestedSize == 0 || requestedSize < align || align == 0) return STATUS_UNSUCCESSFUL;
    if (bufferMdl_ != nullptr || ringMemory_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    notificationCount_ = 0;
    notificationIntervalMs_ = 0;
    bufferBytes_ = requestedSize - requestedSize % align;
    NTSTATUS status = SetUpRing();
    if (!NT_SUCCESS(status)) return status;
    SetPollingTick();
    SetLowWater();
    PHYSICAL_ADDRESS high;
    high.QuadPart = 0xFFFFFFFFLL;
    PMDL pages = portStream_->AllocatePagesForMdl(high, bufferBytes_);
    if (pages == nullptr) {
        WithdrawRing();
        bufferBytes_ = 0;
        return STATUS_UNSUCCESSFUL;
    }
    bufferAddress_ = static_cast<UCHAR*>(portStream_->MapAllocatedPages(pages, MmCached));
    bufferMdl_ = pages;
    *mdl = pages;
    *actualSize = bufferBytes_;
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
    if (bytes / notificationCount < frameBytes_) return STATUS_INVALID_PARAMETER;  // a period of no frame
    PHYSICAL_ADDRESS high;
    high.QuadPart = 0xFFFFFFFFLL;
    PMDL pages = portStream_->AllocatePagesForMdl(high, bytes);
    if (pages == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR* address = static_cast<UCHAR*>(portStream_->MapAllocatedPages(pages, MmCached));
    if (address == nullptr) {
        portStream_->FreePagesFromMdl(pages);
        return STATUS_UNSUCCESSFUL;
    }
    bufferBytes_ = bytes;
    notificationCount_ = notificationCount;
    bufferAddress_ = address;
    bufferMdl_ = pages;
    notificationIntervalMs_ =
        static_cast<ULONG>(ULONGLONG{bufferBytes_} * 1000 / avgBytesPerSec_ / notificationCount_);
    NTSTATUS status = SetUpRing();
    if (!NT_SUCCESS(status)) {
        // Nothing was registered; give the pages back.
        portStream_->UnmapAllocatedPages(address, pages);
        portStream_->FreePagesFromMdl(pages);
        bufferMdl_ = nullptr;
        bufferAddress_ = nullptr;
        bufferBytes_ = 0;
        notificationCount_ = 0;
        notificationIntervalMs_ = 0;
        return status;
    }
    SetPollingTick();  // until a notification event is registered
    extraBytes_ = 0;
    *mdl = pages;
    *actualSize = bufferBytes_;
    *offset = 0;
    *cacheType = MmCached;
    return STATUS_SUCCESS;
}

void WaveStream::FreeBuffer(PMDL mdl)
{
    PASSIVE_CODE();
    WithdrawRing();
    if (mdl != nullptr && mdl == bufferMdl_) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        UCHAR* address = bufferAddress_;
        bufferAddress_ = nullptr;
        bufferBytes_ = 0;
        notificationCount_ = 0;
        KeReleaseSpinLock(&lock_, irql);
        if (address != nullptr) portStream_->UnmapAllocatedPages(address, mdl);
        portStream_->FreePagesFromMdl(mdl);
        bufferMdl_ = nullptr;
    }
    bufferBytes_ = 0;
    notificationCount_ = 0;
}

void WaveStream::GetHWLatency(PKSRTAUDIO_HWLATENCY latency)
{
    EndpointMessage message = {};
    Send(kMessageQueryBufferSize, &message);  // the answer is not used
    latency->FifoSize = 0;
    latency->ChipsetDelay = 0;
    latency->CodecDelay = 0;
}

// ---- notification events ------------------------------------------------------------------

NTSTATUS WaveStream::RegisterNotificationEvent(PKEVENT event)
{
    PASSIVE_CODE();
    if (notificationCount_ == 0) return STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    SetEventModeTick();
    KeReleaseSpinLock(&lock_, irql);
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    qpcFrequency_ = static_cast<ULONGLONG>(frequency.QuadPart);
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

ULONGLONG WaveStream::Now100ns()
{
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    qpcFrequency_ = static_cast<ULONGLONG>(frequency.QuadPart);
    if (frequency.QuadPart == 0) return 0;
    return static_cast<ULONGLONG>(counter.QuadPart) / qpcFrequency_ * 10000000ULL +
           static_cast<ULONGLONG>(counter.QuadPart) % qpcFrequency_ * 10000000ULL / qpcFrequency_;
}

NTSTATUS WaveStream::SetState(KSSTATE state)
{
    PASSIVE_CODE();
    KIRQL irql;
    switch (state) {
    case KSSTATE_STOP:
        KeAcquireSpinLock(&lock_, &irql);
        packetCounter_ = 0;
        lastReadPacket_ = lastWritePacket_ = kAllBits;
        playOffset_ = writeOffset_ = linearBytes_ = 0;
        lastWriteOffset_ = 0;
        endOfStream_ = false;
        KeReleaseSpinLock(&lock_, irql);
        SendStartStop(kMessageStreamStop, true);
        break;
    case KSSTATE_ACQUIRE:
        break;
    case KSSTATE_PAUSE:
        if (state_ == KSSTATE_RUN) {
            SendStartStop(kMessageStreamStop, true);
            if (notificationIntervalMs_ > 0) KeFlushQueuedDpcs();
        }
        KeAcquireSpinLock(&lock_, &irql);
        if (ringMemory_ != nullptr) FrameRingReset(&ring_);
        if (state_ == KSSTATE_RUN) UpdatePosition();
        KeReleaseSpinLock(&lock_, irql);
        break;
    case KSSTATE_RUN: {
        QueryDeviceBuffer();
        SendStartStop(kMessageStreamStart, false);
        const ULONGLONG start = Now100ns();
        KeAcquireSpinLock(&lock_, &irql);
        runStartTime_ = start;
        KeReleaseSpinLock(&lock_, irql);
        if (notificationIntervalMs_ > 0) {
            EndpointMessage message = {};
            Send(12, &message);
        }
        break;
    }
    }
    // The tick reads the state under the lock.
    KeAcquireSpinLock(&lock_, &irql);
    state_ = state;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

// ---- positions --------------------------------------------------------------------------------

NTSTATUS WaveStream::GetPosition(PKSAUDIO_POSITION position)
{
    QueryDeviceBuffer();
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (state_ == KSSTATE_RUN) UpdatePosition();
    position->PlayOffset = playOffset_;
    position->WriteOffset = writeOffset_;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetReadPacket(ULONG* packetNumber, ULONG* flags, ULONG64* performanceCounter, BOOL* moreData)
{
    if (notificationCount_ == 0) return STATUS_NOT_SUPPORTED;
    *flags = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (state_ < KSSTATE_PAUSE) {
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    const ULONGLONG n = packetCounter_;
    const ULONGLONG linear = linearBytes_;
    const ULONGLONG start = runStartTime_;
    const ULONG packet = static_cast<ULONG>(n - 1);
    if (packet == lastReadPacket_) {
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_DEVICE_NOT_READY;
    }
    lastReadPacket_ = packet;
    const ULONGLONG period = bufferBytes_ / notificationCount_;
    KeReleaseSpinLock(&lock_, irql);
    *packetNumber = packet;
    *moreData = FALSE;
    *performanceCounter = (start - (linear - n * period) * 10000000ULL / avgBytesPerSec_) * qpcFrequency_ / 10000000ULL;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::SetWritePacket(ULONG packetNumber, ULONG flags, ULONG)
{
    if (notificationCount_ == 0) return STATUS_NOT_SUPPORTED;
    if (endOfStream_) return STATUS_INVALID_DEVICE_STATE;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONG expected = static_cast<ULONG>(packetCounter_) + (state_ == KSSTATE_RUN ? 1 : 0);
    KeReleaseSpinLock(&lock_, irql);
    if (packetNumber < expected) return STATUS_DATA_LATE_ERROR;
    if (packetNumber > expected) return STATUS_DATA_OVERRUN;
    if (flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) return STATUS_INVALID_PARAMETER;
    lastWritePacket_ = packetNumber;
    KeAcquireSpinLock(&lock_, &irql);
    if (notificationCount_ != 0) {
        const ULONG offset = (bufferBytes_ / notificationCount_) * (packetNumber % notificationCount_);
        IAdapterPrivate* adapter = miniport_->Adapter();
        adapter->WriteEtwEvent(4, linearBytes_, lastWriteOffset_, offset, 0);
        if (notificationIntervalMs_ > 0 && offset == lastWriteOffset_) {
            adapter->WriteEtwEvent(7, linearBytes_, lastWriteOffset_, 3, offset);
        }
        lastWriteOffset_ = offset;
    }
    KeReleaseSpinLock(&lock_, irql);
    InterlockedExchange(&packetArrived_, 1);
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION position)
{
    if (notificationCount_ == 0) return STATUS_NOT_SUPPORTED;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
    if (state_ == KSSTATE_RUN) UpdatePosition();
    const ULONGLONG linear = linearBytes_;
    KeReleaseSpinLock(&lock_, irql);
    position->u64PositionInBlocks = ULONGLONG{format_.Format.nSamplesPerSec} * linear / avgBytesPerSec_;
    position->u64QPCPosition = static_cast<ULONGLONG>(counter.QuadPart);
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetPacketCount(ULONG* count)
{
    if (notificationCount_ == 0) return STATUS_NOT_SUPPORTED;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (state_ == KSSTATE_RUN) UpdatePosition();
    *count = static_cast<ULONG>(packetCounter_);
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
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

// With the lock held. Whether one block was moved.
bool WaveStream::UpdatePosition()
{
    if (ringMemory_ == nullptr || bufferAddress_ == nullptr || bufferBytes_ == 0) return false;
    const ULONG fill = FrameRingFill(&ring_);
    if (capture_) {
        if (fill < captureFrames_ || captureBytes_ == 0) return false;
        CaptureCopy(captureBytes_, static_cast<ULONG>(linearBytes_ % bufferBytes_));
        playOffset_ = writeOffset_;
        writeOffset_ = (writeOffset_ + captureBytes_) % bufferBytes_;
        linearBytes_ += captureBytes_;
        return true;
    }
    const ULONG free = ring_.capacity - fill;
    if (free < tickFrames_ || tickBytes_ == 0) return false;
    if (notificationCount_ > 0) {
        extraBytes_ = 0;
        if (fill > 2 * deviceBufferFrames_) return false;
    } else if (fill > highLimit_) {
        return false;
    }
    extraThisTick_ = fill < lowWater_ ? extraBytes_ : 0;
    const ULONG bytes = tickBytes_ + extraThisTick_;
    RenderCopy(bytes, static_cast<ULONG>(linearBytes_ % bufferBytes_));
    writeOffset_ = playOffset_;
    playOffset_ = (playOffset_ + bytes) % bufferBytes_;
    linearBytes_ += bytes;
    return true;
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
    KeQueryPerformanceCounter(nullptr);
    if (state_ == KSSTATE_RUN && UpdatePosition() && state_ == KSSTATE_RUN) {
        ++packetCounter_;
        if (InterlockedExchange(&packetArrived_, 0) == 0 && !endOfStream_) {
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
