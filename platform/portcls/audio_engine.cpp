/*
 * Opens a filter for a device and its sink pin, negotiates a format, allocates the pin's cyclic
 * buffer, and moves audio through it for a render or capture stream. Open, OpenPin and Prime run
 * in that order, and Run primes again after a Stop, because STOP resets the pin's positions.
 * Service moves data: in push mode each signalled event is one packet, and in pull mode the play
 * position decides how far to refill or read. Query checks the positions the pin reports against
 * each other and against the engine's counters, counting mismatches in queryErrors_. Samples pass
 * through scratch_ as two 32-bit values per frame, handed to the render_ and capture_ callbacks.
 */
#include "platform/portcls/audio_engine.h"

#include <cstring>

namespace pcm {

// Releases things in the reverse order of Open: first the pin the filter created, then the filter,
// then the device handle opened in the process, if any.
EngineStream::~EngineStream()
{
    ClosePin();
    filter_.reset();
    if (handle_ != nullptr) options_.process->CloseHandle(handle_);
}

// *out is cleared first, so any failure leaves it empty, and it receives the engine only after the
// pin opens. With a process, the handle is opened on the first audio interface whose reference
// string matches the filter's name. If no interface matches, no handle is opened and Open carries
// on.
NTSTATUS EngineStream::Open(PDEVICE_OBJECT fdo, const EngineOptions& options, std::unique_ptr<EngineStream>* out)
{
    out->reset();
    std::unique_ptr<EngineStream> engine(new EngineStream());
    engine->fdo_ = fdo;
    engine->options_ = options;
    engine->filter_ = Filter::Open(fdo, options.filter);
    if (engine->filter_ == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (options.process != nullptr) {
        for (auto& info : km::Kernel::Current().DeviceInterfaces(&KSCATEGORY_AUDIO)) {
            if (info.referenceString != engine->filter_->Name()) continue;
            NTSTATUS status = options.process->OpenDevice(info.symbolicLink, &engine->handle_);
            if (!NT_SUCCESS(status)) return status;
            break;
        }
    }
    // The event must be ready before OpenPin, which registers it with the pin in push mode.
    KeInitializeEvent(&engine->event_, SynchronizationEvent, FALSE);
    // Format changes are announced on the streaming pin.
    NTSTATUS status = engine->OpenPin();
    if (!NT_SUCCESS(status)) return status;
    *out = std::move(engine);
    return STATUS_SUCCESS;
}

// The KSDATAFORMAT an application's WAVEFORMATEX(TENSIBLE) travels in: the
// subtype is the extensible one's, or the tag in the audio subtype template.
std::vector<uint8_t> EngineStream::ExclusiveFormat(const WAVEFORMATEXTENSIBLE& wave)
{
    const bool extensible = wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE ks{};
    // The resize at the end cuts a plain WAVEFORMATEX result to the shorter header, so only the
    // extensible case keeps the fields after Format.
    ks.DataFormat.FormatSize = extensible ? sizeof ks : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    ks.DataFormat.SampleSize = wave.Format.nBlockAlign;
    ks.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    ks.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (extensible) {
        // The packed record may sit at any address: copied, not bound by reference.
        std::memcpy(&ks.DataFormat.SubFormat, &wave.SubFormat, sizeof(GUID));
    } else {
        // Only Data1 of the PCM subtype GUID is replaced by the tag; the rest of the template
        // stays.
        ks.DataFormat.SubFormat.Data1 = wave.Format.wFormatTag;
    }
    ks.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ks.WaveFormatExt = wave;
    // A cbSize of 0 says no extra bytes follow the WAVEFORMATEX.
    if (!extensible) ks.WaveFormatExt.Format.cbSize = 0;
    std::vector<uint8_t> bytes(sizeof ks);
    std::memcpy(bytes.data(), &ks, sizeof ks);
    bytes.resize(ks.DataFormat.FormatSize);
    return bytes;
}

NTSTATUS EngineStream::OpenPin()
{
    ULONG pinId = ULONG(-1);
    // The last sink pin found wins, and its data flow decides whether this is a capture or a
    // render stream.
    for (ULONG i = 0; i < filter_->PinCount(); ++i) {
        if (filter_->PinDescriptor(i).KsPinDescriptor.Communication == KSPIN_COMMUNICATION_SINK) pinId = i;
    }
    if (pinId == ULONG(-1)) return STATUS_NOT_FOUND;
    capture_side_ = filter_->PinDescriptor(pinId).KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    // Events are enabled only on the first open, when no change has fired or been handled yet. On
    // a reopen they stay enabled, and the current fired count is recorded as handled.
    if (formatChange_->fired.load() == 0 && formatChangeHandled_ == 0) {
        filter_->DisableEvents();
        NTSTATUS status =
            filter_->EnableEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, pinId, formatChange_);
        if (!NT_SUCCESS(status)) return status;
    }
    formatChangeHandled_ = formatChange_->fired.load();

    // What the engine asks for: any PCM at any rate, in a WAVEFORMATEX specifier.
    KSDATARANGE_AUDIO client{};
    client.DataRange.FormatSize = sizeof client;
    client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    client.MaximumChannels = 2;
    client.MinimumBitsPerSample = 16;
    client.MaximumBitsPerSample = 32;
    client.MinimumSampleFrequency = 8000;
    client.MaximumSampleFrequency = 384000;
    std::vector<uint8_t> format;
    NTSTATUS status = STATUS_SUCCESS;
    // Exclusive mode proposes the application's format as given and takes its bit depth. Shared
    // mode asks the filter to intersect the client range with the pin's ranges.
    if (options_.exclusive) {
        format = ExclusiveFormat(options_.format);
        options_.bitsPerSample = options_.format.Format.wBitsPerSample;
    } else {
        status = filter_->Intersect(pinId, &client.DataRange, &format);
    }
    if (!NT_SUCCESS(status)) return status;
    // wave points into format itself, so the edits below change the bytes proposed to the pin.
    auto* proposed = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data());
    WAVEFORMATEXTENSIBLE& wave = proposed->WaveFormatExt;
    // Shared 16-bit forces 4-byte frames; for example, at 48000 Hz nAvgBytesPerSec becomes 192000.
    if (!options_.exclusive && options_.bitsPerSample == 16) {
        wave.Format.wBitsPerSample = 16;
        wave.Samples.wValidBitsPerSample = 16;
        wave.Format.nBlockAlign = 4;
        wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * 4;
    }
    ULONG size = static_cast<ULONG>(format.size());
    status = filter_->PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, pinId,
                                  format.data(), &size);
    if (!NT_SUCCESS(status)) return status;
    rate_ = wave.Format.nSamplesPerSec;
    frameBytes_ = wave.Format.nBlockAlign;
    status = filter_->CreatePin(pinId, &proposed->DataFormat, &pin_);
    if (!NT_SUCCESS(status)) return status;

    // Worked example: 48000 Hz, bufferMs 10, 4 notifications and 4-byte frames give 480 frames,
    // 120 per packet, periodBytes_ 480 and a 1920-byte buffer. Integer division can make the
    // buffer slightly smaller than bufferMs.
    const ULONG frames = rate_ * options_.bufferMs / 1000;
    const ULONG notifications = options_.pull ? 1 : options_.notifications;
    const ULONG framesPerPacket = frames / notifications;
    periodBytes_ = framesPerPacket * frameBytes_;
    status = pin_->SetState(KSSTATE_ACQUIRE);
    // Pull mode asks for 0 notifications and registers no event.
    if (NT_SUCCESS(status)) status = pin_->AllocateBuffer(options_.pull ? 0 : notifications, periodBytes_ * notifications);
    if (NT_SUCCESS(status) && !options_.pull) status = pin_->RegisterEvent(&event_);
    if (NT_SUCCESS(status)) status = Prime();
    // Any failure after CreatePin drops the pin, so OpenPin never leaves a partly set-up pin.
    if (!NT_SUCCESS(status)) {
        ClosePin();
        return status;
    }
    return STATUS_SUCCESS;
}

// In PAUSE from STOP: positions start at 0 and the render buffer is written
// whole before the stream runs.
NTSTATUS EngineStream::Prime()
{
    NTSTATUS status = pin_->SetState(KSSTATE_PAUSE);
    if (!NT_SUCCESS(status)) return status;
    // The counters restart together with the pin's offsets, which begin at 0 in PAUSE from STOP,
    // so Unwrap starts from offset 0.
    consumed_ = 0;
    written_ = 0;
    position_ = 0;
    engineBytes_ = 0;
    KeClearEvent(&event_);
    // Pull render fills the whole buffer and records engineBytes_ as one buffer ahead. Push render
    // writes every packet, leaving written_ equal to notifications. Capture has nothing to prime.
    if (!capture_side_) {
        if (options_.pull) {
            WriteFrames(0, pin_->BufferBytes() / frameBytes_);
            engineBytes_ = pin_->BufferBytes();
        } else {
            for (ULONG packet = 0; packet < options_.notifications; ++packet) WritePacket(packet);
            pin_->SetWritePacket(0);
        }
    }
    primed_ = true;
    return STATUS_SUCCESS;
}

NTSTATUS EngineStream::Stop()
{
    // Clearing primed_ makes the next Run prime again, since STOP resets the pin's positions.
    primed_ = false;
    return pin_->SetState(KSSTATE_STOP);
}

void EngineStream::ClosePin()
{
    pin_.reset();
}

NTSTATUS EngineStream::Run()
{
    if (!primed_) {
        const NTSTATUS status = Prime();
        if (!NT_SUCCESS(status)) return status;
    }
    return pin_->SetState(KSSTATE_RUN);
}

// Frames of the source at a linear byte offset of the cyclic buffer, wrapping.
void EngineStream::WriteFrames(uint64_t byteOffset, ULONG frames)
{
    const ULONG bytes = pin_->BufferBytes();
    // scratch_ is zeroed, so silence goes out when no render_ callback is set.
    scratch_.assign(size_t{frames} * 2, 0);
    if (render_) render_(scratch_.data(), frames);
    for (ULONG i = 0; i < frames; ++i) {
        // Offsets wrap at the buffer size. For example, with a 1920-byte buffer, offset 1900 and
        // 4-byte frames, frame 5 lands at (1900+20)%1920 = 0.
        uint8_t* slot = pin_->Buffer() + (byteOffset + uint64_t{i} * frameBytes_) % bytes;
        // 16-bit output keeps the top half of each 32-bit sample; otherwise a frame's two samples
        // are copied as 8 bytes.
        if (options_.bitsPerSample == 16) {
            const int16_t pair[2] = {static_cast<int16_t>(scratch_[2 * i] >> 16),
                                     static_cast<int16_t>(scratch_[2 * i + 1] >> 16)};
            std::memcpy(slot, pair, sizeof pair);
        } else {
            std::memcpy(slot, &scratch_[2 * i], 8);
        }
    }
    frames_ += frames;
}

void EngineStream::ReadFrames(uint64_t byteOffset, ULONG frames)
{
    const ULONG bytes = pin_->BufferBytes();
    scratch_.assign(size_t{frames} * 2, 0);
    for (ULONG i = 0; i < frames; ++i) {
        const uint8_t* slot = pin_->Buffer() + (byteOffset + uint64_t{i} * frameBytes_) % bytes;
        if (options_.bitsPerSample == 16) {
            int16_t pair[2];
            std::memcpy(pair, slot, sizeof pair);
            // Multiplying by 65536 puts each 16-bit sample in the top half, the inverse of the
            // shift in WriteFrames.
            scratch_[2 * i] = int32_t{pair[0]} * 65536;
            scratch_[2 * i + 1] = int32_t{pair[1]} * 65536;
        } else {
            std::memcpy(&scratch_[2 * i], slot, 8);
        }
    }
    frames_ += frames;
    if (capture_) capture_(scratch_.data(), frames);
}

void EngineStream::WritePacket(ULONG packet)
{
    WriteFrames(uint64_t{packet} * periodBytes_, periodBytes_ / frameBytes_);
    // Packet indices grow without bound and WriteFrames wraps the offset; written_ stays one past
    // the last packet written.
    written_ = packet + 1;
}

// The position as a byte count since STOP, from its offset in the buffer. A
// step back shows up as nearly a whole buffer forward.
uint64_t EngineStream::Unwrap(ULONG offset)
{
    const ULONG bytes = pin_->BufferBytes();
    // Worked example: buffer 1920, position_ 3800 (offset 1880), new offset 40 gives step
    // (40+1920-1880)%1920 = 80, so position_ becomes 3880. An offset of 1800 gives a step of 1840,
    // over half the buffer, so the position is kept.
    const uint64_t step = (offset + bytes - position_ % bytes) % bytes;
    if (step > bytes / 2) {
        ++queryErrors_;  // backwards, or further than a query a millisecond can explain
        return position_;
    }
    position_ += step;
    return position_;
}

void EngineStream::Query()
{
    // The early return also keeps Unwrap from dividing by a zero buffer size.
    if (pin_ == nullptr || pin_->State() < KSSTATE_PAUSE || pin_->BufferBytes() == 0) return;
    ++queries_;
    KSAUDIO_POSITION position{};
    if (!NT_SUCCESS(pin_->GetPosition(&position))) {
        ++queryErrors_;
        return;
    }
    const uint64_t played = Unwrap(position.PlayOffset);
    // The position lies within the block the stream last moved, whose end is the write offset.
    const ULONG bytes = pin_->BufferBytes();
    // The write offset minus the play offset, wrapped. In pull mode the block is 11 ms of frames;
    // for example, 48000 Hz with 4-byte frames gives 528*4 = 2112 bytes.
    const uint64_t ahead = (position.WriteOffset + bytes - position.PlayOffset) % bytes;
    const uint64_t block = options_.pull ? uint64_t{rate_} * 11 / 1000 * frameBytes_ : periodBytes_;
    if (ahead > block) ++queryErrors_;
    if (capture_side_ || options_.pull) return;
    ULONG packets = 0;
    KSAUDIO_PRESENTATION_POSITION presentation{};
    if (!NT_SUCCESS(pin_->GetPacketCount(&packets)) || !NT_SUCCESS(pin_->GetPresentationPosition(&presentation))) {
        ++queryErrors_;
        return;
    }
    // A packet counted is one the stream took: at most one not yet serviced.
    if (packets < consumed_ || packets > consumed_ + 1) ++queryErrors_;
    // Bytes played cannot pass the end of the packets the stream has taken.
    if (played > uint64_t{packets} * periodBytes_) ++queryErrors_;
    // Asked at the same moment of the machine's clock, both positions are one.
    if (presentation.u64PositionInBlocks * frameBytes_ != played) ++queryErrors_;
}

void EngineStream::ServicePull()
{
    KSAUDIO_POSITION position{};
    if (!NT_SUCCESS(pin_->GetPosition(&position))) return;
    const uint64_t at = Unwrap(position.PlayOffset);
    if (!capture_side_) {
        // Everything before the position has been taken: the buffer may be refilled up to it.
        const uint64_t until = at + pin_->BufferBytes();
        // engineBytes_ is the linear byte count already filled for render or already read for
        // capture; it only moves forward.
        if (until > engineBytes_) {
            WriteFrames(engineBytes_, static_cast<ULONG>((until - engineBytes_) / frameBytes_));
            engineBytes_ = until;
        }
        return;
    }
    // Capture reads everything between engineBytes_ and the position.
    if (at > engineBytes_) {
        ReadFrames(engineBytes_, static_cast<ULONG>((at - engineBytes_) / frameBytes_));
        engineBytes_ = at;
    }
}

void EngineStream::Service()
{
    if (pin_ == nullptr || pin_->State() != KSSTATE_RUN) return;
    if (options_.pull) {
        ServicePull();
        return;
    }
    if (!capture_side_) {
        // In push render each signalled event is one packet played, counted in consumed_.
        if (KeReadStateEvent(&event_) == 0) return;
        KeClearEvent(&event_);
        ++consumed_;
        ++packets_;
        // The slot of the packet just played takes the next one.
        if (written_ < consumed_ + 1) ++glitches_;
        // The next packet is written at written_ even after a glitch, so written_ never falls
        // further behind.
        WritePacket(written_);
        if (!NT_SUCCESS(pin_->SetWritePacket(consumed_ + 1))) ++glitches_;
        return;
    }
    // Capture: each notification is one more packet to read.
    if (KeReadStateEvent(&event_) == 0) return;
    KeClearEvent(&event_);
    ULONG packet = 0, flags = 0;
    ULONG64 qpc = 0;
    BOOL more = FALSE;
    if (!NT_SUCCESS(pin_->GetReadPacket(&packet, &flags, &qpc, &more))) return;
    // Worked example: with consumed_ 3 and packet 5, glitches_ rises by 2 and consumed_ becomes 6.
    if (packet != consumed_) glitches_ += packet - consumed_;  // packets that went by unread
    consumed_ = packet + 1;
    ++packets_;
    ReadFrames(uint64_t{packet} * periodBytes_, periodBytes_ / frameBytes_);
}

// OpenPin then sees fired and formatChangeHandled_ differ, leaves the events enabled, records the
// change as handled and negotiates the format again.
NTSTATUS EngineStream::Renegotiate()
{
    ClosePin();
    return OpenPin();
}

}  // namespace pcm
