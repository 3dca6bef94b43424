#include "platform/portcls/audio_engine.h"

#include <cstring>

namespace pcm {

EngineStream::~EngineStream()
{
    ClosePin();
    filter_.reset();
    if (handle_ != nullptr) options_.process->CloseHandle(handle_);
}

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
    ks.DataFormat.FormatSize = extensible ? sizeof ks : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    ks.DataFormat.SampleSize = wave.Format.nBlockAlign;
    ks.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    ks.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (extensible) {
        ks.DataFormat.SubFormat = wave.SubFormat;
    } else {
        ks.DataFormat.SubFormat.Data1 = wave.Format.wFormatTag;
    }
    ks.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ks.WaveFormatExt = wave;
    if (!extensible) ks.WaveFormatExt.Format.cbSize = 0;
    std::vector<uint8_t> bytes(sizeof ks);
    std::memcpy(bytes.data(), &ks, sizeof ks);
    bytes.resize(ks.DataFormat.FormatSize);
    return bytes;
}

NTSTATUS EngineStream::OpenPin()
{
    ULONG pinId = ULONG(-1);
    for (ULONG i = 0; i < filter_->PinCount(); ++i) {
        if (filter_->PinDescriptor(i).KsPinDescriptor.Communication == KSPIN_COMMUNICATION_SINK) pinId = i;
    }
    if (pinId == ULONG(-1)) return STATUS_NOT_FOUND;
    capture_side_ = filter_->PinDescriptor(pinId).KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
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
    if (options_.exclusive) {
        format = ExclusiveFormat(options_.format);
        options_.bitsPerSample = options_.format.Format.wBitsPerSample;
    } else {
        status = filter_->Intersect(pinId, &client.DataRange, &format);
    }
    if (!NT_SUCCESS(status)) return status;
    auto* proposed = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data());
    WAVEFORMATEXTENSIBLE& wave = proposed->WaveFormatExt;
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

    const ULONG frames = rate_ * options_.bufferMs / 1000;
    const ULONG framesPerPacket = frames / options_.notifications;
    periodBytes_ = framesPerPacket * frameBytes_;
    status = pin_->SetState(KSSTATE_ACQUIRE);
    if (NT_SUCCESS(status)) status = pin_->AllocateBuffer(options_.notifications, periodBytes_ * options_.notifications);
    if (NT_SUCCESS(status)) status = pin_->RegisterEvent(&event_);
    if (NT_SUCCESS(status)) status = pin_->SetState(KSSTATE_PAUSE);
    if (!NT_SUCCESS(status)) {
        ClosePin();
        return status;
    }
    consumed_ = 0;
    written_ = 0;
    KeClearEvent(&event_);
    if (!capture_side_) {
        // The whole buffer is written before the stream runs.
        for (ULONG packet = 0; packet < options_.notifications; ++packet) WritePacket(packet);
        pin_->SetWritePacket(0);
    }
    return STATUS_SUCCESS;
}

void EngineStream::ClosePin()
{
    pin_.reset();
}

NTSTATUS EngineStream::Run()
{
    return pin_->SetState(KSSTATE_RUN);
}

void EngineStream::WritePacket(ULONG packet)
{
    const ULONG frames = periodBytes_ / frameBytes_;
    scratch_.assign(size_t{frames} * 2, 0);
    if (render_) render_(scratch_.data(), frames);
    uint8_t* slot = pin_->Buffer() + size_t{packet % options_.notifications} * periodBytes_;
    if (options_.bitsPerSample == 16) {
        auto* out = reinterpret_cast<int16_t*>(slot);
        for (size_t i = 0; i < scratch_.size(); ++i) out[i] = static_cast<int16_t>(scratch_[i] >> 16);
    } else {
        std::memcpy(slot, scratch_.data(), periodBytes_);
    }
    written_ = packet + 1;
    frames_ += frames;
}

void EngineStream::Service()
{
    if (pin_ == nullptr || pin_->State() != KSSTATE_RUN) return;
    if (!capture_side_) {
        if (KeReadStateEvent(&event_) == 0) return;
        KeClearEvent(&event_);
        ++consumed_;
        ++packets_;
        // The slot of the packet just played takes the next one.
        if (written_ < consumed_ + 1) ++glitches_;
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
    if (packet != consumed_) glitches_ += packet - consumed_;  // packets that went by unread
    consumed_ = packet + 1;
    ++packets_;
    const ULONG frames = periodBytes_ / frameBytes_;
    scratch_.assign(size_t{frames} * 2, 0);
    const uint8_t* block = pin_->Buffer() + size_t{packet % options_.notifications} * periodBytes_;
    if (options_.bitsPerSample == 16) {
        const auto* in = reinterpret_cast<const int16_t*>(block);
        for (size_t i = 0; i < scratch_.size(); ++i) scratch_[i] = int32_t{in[i]} * 65536;
    } else {
        std::memcpy(scratch_.data(), block, periodBytes_);
    }
    frames_ += frames;
    if (capture_) capture_(scratch_.data(), frames);
}

NTSTATUS EngineStream::Renegotiate()
{
    ClosePin();
    return OpenPin();
}

}  // namespace pcm
