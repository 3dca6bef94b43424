// The WaveRT miniport of an endpoint: its filter description, format
// negotiation at the one rate the device runs at (asked from the control
// driver before every decision), stream creation and counting, the pin
// property and event handlers, and the DRM bookkeeping of its render streams.
#include "wdm/wave.h"

namespace nodral::wdm {
namespace {

// Every proposed format is written in the extensible layout, and a caller that asks with a
// zero-length buffer is told this size.
inline constexpr ULONG kProposedFormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);  // 104

bool SameGuid(const GUID& a, const GUID& b)
{
    return IsEqualGUID(a, b);
}

// KS's wildcard format types are the null GUID.
constexpr GUID kWildcard = {};

}  // namespace

// Takes over the adapter reference obtained by the factory, which the destructor releases. It also
// caches the control driver's dispatch routine, engine and instance number, so later rate queries
// need no lookup.
WaveMiniport::WaveMiniport(IAdapterPrivate* adapter, const EndpointDescriptor* endpoint)
{
    adapter_ = adapter;
    endpoint_ = endpoint;
    kind_ = endpoint->kind;
    maxChannels_ = endpoint->maxChannels;
    ControlInterface* control = ControlOf(adapter);
    messageFunction_ = control->messageDispatch;
    engine_ = control->engine;
    endpointIndex_ = control->instanceNumber;
    // This is the starting value. The refresh below replaces it whenever the control driver is
    // present, and it stays 96000 only when the control driver is absent.
    rate_ = 96000;
    if (HasControl()) RefreshRate();
    filter_ = *endpoint->waveFilter;
    // Render streams use pin 0 and capture streams pin 1. That pin's instance limit sizes the
    // render stream table and caps the stream count in NewStream.
    const ULONG streamingPin = kind_ == kRender ? 0 : 1;
    maxStreams_ = endpoint->waveFilter->Pins[streamingPin].MaxFilterInstanceCount;
    KeInitializeSpinLock(&lock_);
}

WaveMiniport::~WaveMiniport()
{
    if (drmPort_ != nullptr) {
        // The mixed content made by RecomputeDrmRights is destroyed before the DRM port reference
        // is dropped.
        if (haveMixedContent_) drmPort_->DestroyContent(mixedContentId_);
        drmPort_->Release();
    }
    if (portEvents_ != nullptr) portEvents_->Release();
    if (renderStreams_ != nullptr) ExFreePoolWithTag(renderStreams_, kStreamTableTag);
    if (adapter_ != nullptr) adapter_->Release();
}

NTSTATUS CreateWaveMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE, PUNKNOWN adapterUnknown, PVOID,
                            const EndpointDescriptor* endpoint)
{
    PASSIVE_CODE();
    *unknown = nullptr;
    if (outer != nullptr) return STATUS_INVALID_PARAMETER;  // not aggregatable
    IAdapterPrivate* adapter = nullptr;
    // The reference obtained here passes to the miniport. It is released right here only when the
    // allocation fails.
    NTSTATUS status =
        adapterUnknown->QueryInterface(kAdapterPrivateInterfaceGuid, reinterpret_cast<PVOID*>(&adapter));
    if (!NT_SUCCESS(status)) return status;
    WaveMiniport* miniport = NewObject<WaveMiniport>(kWaveMiniportTag, adapter, endpoint);
    if (miniport == nullptr) {
        adapter->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<IMiniportWaveRT*>(miniport);
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::QueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT)) {
        *object = static_cast<IMiniportWaveRT*>(this);
    } else if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing)) {
        *object = static_cast<IMiniportAudioSignalProcessing*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG WaveMiniport::Release()
{
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) DeleteObject(this, kWaveMiniportTag);
    return static_cast<ULONG>(left);
}

// Message 6: the rate the control driver runs the device at; 0 without it.
ULONG WaveMiniport::RefreshRate()
{
    ULONG rate = 0;
    if (HasControl()) {
        EndpointMessage message = {};
        // The routine fills currentRate in the zeroed message, so a routine that leaves it
        // untouched yields a rate of 0.
        SendMessage(messageFunction_, engine_, kMessageQueryRate, &message);
        rate = message.currentRate;
    }
    // Even a rate of 0 is stored, so every later format comparison fails until a real rate comes
    // back.
    rate_ = rate;
    return rate;
}

NTSTATUS WaveMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT port)
{
    PASSIVE_CODE();
    streamCount_ = 0;
    if (kind_ == kRender) {
        // A render filter that allows no pin instances could never register a stream, so Init
        // fails.
        if (maxStreams_ == 0) return STATUS_INVALID_DEVICE_STATE;
        renderStreams_ =
            static_cast<WaveStream**>(AllocateZeroed(sizeof(WaveStream*) * maxStreams_, kStreamTableTag));
        if (renderStreams_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // The DRM port is optional. Without it RecomputeDrmRights returns unsuccessful and no
        // mixed content is ever made.
        if (!NT_SUCCESS(port->QueryInterface(IID_IDrmPort2, reinterpret_cast<PVOID*>(&drmPort_)))) drmPort_ = nullptr;
    }
    // The event interface is optional too. Without it Event refuses to add format-change events.
    if (!NT_SUCCESS(port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&portEvents_)))) {
        portEvents_ = nullptr;
    }
    return STATUS_SUCCESS;
}

// The global filter is handed out, not the copy in filter_; the copy only bounds pin numbers in
// the checks below.
NTSTATUS WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description)
{
    *description = kind_ == kRender ? &g_renderWaveFilter : &g_captureWaveFilter;
    return STATUS_SUCCESS;
}

// The client's range intersected with the formats this pin can run at the
// device's current rate: the 24-in-32 format if the client takes it, else
// the 16-bit one; no match without the control driver (no rate) or when the
// client's limits leave nothing. A KSDATARANGE without the audio limits, or
// with wildcard types (GUID_NULL), limits nothing.
NTSTATUS WaveMiniport::DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                             ULONG outputLength, PVOID format, PULONG formatLength)
{
    PASSIVE_CODE();
    // Only ranges with the WAVEFORMATEX specifier are handled; anything else is reported as not
    // implemented.
    if (!SameGuid(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return STATUS_NOT_IMPLEMENTED;
    // The pin must lie within both the filter's pins and the endpoint's format tables before any
    // table is read.
    if (pin >= filter_.PinCount || pin >= endpoint_->pinFormatCount) return STATUS_NO_MATCH;
    if (!SameGuid(clientRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) && !SameGuid(clientRange->MajorFormat, kWildcard)) {
        return STATUS_NO_MATCH;
    }
    if (!SameGuid(clientRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) && !SameGuid(clientRange->SubFormat, kWildcard)) {
        return STATUS_NO_MATCH;
    }
    if (!HasControl()) return STATUS_NO_MATCH;
    // The rate is asked afresh on every intersection, so a rate change made by the control driver
    // shows up at once.
    const ULONG rate = RefreshRate();
    // The client range is read as a KSDATARANGE_AUDIO only when its size covers one. A shorter
    // range sets no limits on channels, bits or rate.
    const auto* audio = clientRange->FormatSize >= sizeof(KSDATARANGE_AUDIO)
                            ? reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange)
                            : nullptr;
    const PinFormatTable& table = endpoint_->pinFormats[pin];
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* chosen = nullptr;
    const USHORT preferred[] = {32, 16};
    // Example: at a rate of 48000 with a client maximum of 24 bits, the 32-bit pass is skipped.
    // The 16-bit pass then picks the first table entry at 48000 Hz with 16 bits and no more than
    // maxChannels_ channels. The client must allow at least two channels.
    for (USHORT bits : preferred) {
        if (audio != nullptr &&
            (audio->MaximumChannels < 2 || bits < audio->MinimumBitsPerSample || bits > audio->MaximumBitsPerSample ||
             rate < audio->MinimumSampleFrequency || rate > audio->MaximumSampleFrequency)) {
            continue;
        }
        for (ULONG i = 0; i < table.formatCount && chosen == nullptr; ++i) {
            const WAVEFORMATEX& entry = table.formats[i].WaveFormatExt.Format;
            if (entry.nSamplesPerSec == rate && entry.wBitsPerSample == bits && entry.nChannels <= maxChannels_) {
                chosen = &table.formats[i];
            }
        }
        if (chosen != nullptr) break;
    }
    if (chosen == nullptr) return STATUS_NO_MATCH;
    // A zero-length output buffer is a size query, answered with the size and an overflow status.
    if (outputLength == 0) {
        *formatLength = kProposedFormatSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < kProposedFormatSize) return STATUS_BUFFER_TOO_SMALL;
    auto* result = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format);
    *result = *chosen;
    // The header is taken from myRange, the driver's own range, and its size, sample size and
    // flags are then set to describe the full extensible format.
    RtlCopyMemory(&result->DataFormat, myRange, sizeof(KSDATAFORMAT));
    result->DataFormat.FormatSize = kProposedFormatSize;
    result->DataFormat.SampleSize = chosen->WaveFormatExt.Format.nBlockAlign;
    result->DataFormat.Flags = 0;
    *formatLength = kProposedFormatSize;
    return STATUS_SUCCESS;
}

// Exactly the formats the pin's table describes. Every field the stream later
// sizes a copy from (bits, block alignment, channels) must equal the table's,
// and the rest must say the same thing: a format that is "close" is refused,
// because the stream would otherwise move frames of a size its ring does not
// hold. `available` is how many bytes of the format the caller holds.
NTSTATUS WaveMiniport::CheckFormat(ULONG pin, const KSDATAFORMAT* format, ULONG available)
{
    if (pin >= filter_.PinCount || pin >= endpoint_->pinFormatCount) return STATUS_INVALID_PARAMETER;
    // The format's size must be at least a plain WAVEFORMATEX and no more than the caller's bytes,
    // so the WAVEFORMATEX read below lies within what the caller holds.
    if (format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) || format->FormatSize > available) {
        return STATUS_NO_MATCH;
    }
    // The message goes out with no lock held; the rate is stored under it.
    ULONG rate = HasControl() ? RefreshRate() : 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    rate_ = rate;
    KeReleaseSpinLock(&lock_, irql);
    // The WAVEFORMATEX sits directly after the KSDATAFORMAT header.
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
    if (wave->nSamplesPerSec != rate) return STATUS_NO_MATCH;
    const bool extensible = wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (!extensible && wave->wFormatTag != WAVE_FORMAT_PCM) return STATUS_NO_MATCH;
    // An extensible format must be full-sized, and its cbSize must cover the 22 extension bytes
    // before the extension fields are read.
    if (extensible && (format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) ||
                       wave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))) {
        return STATUS_NO_MATCH;
    }
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
    const PinFormatTable& table = endpoint_->pinFormats[pin];
    for (ULONG i = 0; i < table.formatCount; ++i) {
        const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& entry = table.formats[i];
        const WAVEFORMATEXTENSIBLE& mine = entry.WaveFormatExt;
        if (!SameGuid(format->MajorFormat, entry.DataFormat.MajorFormat) ||
            !SameGuid(format->SubFormat, entry.DataFormat.SubFormat) ||
            !SameGuid(format->Specifier, entry.DataFormat.Specifier)) {
            continue;
        }
        // Example: 2 channels at 16 bits need a block alignment of 4, and at 48000 Hz an average
        // of 192000 bytes a second. Both the formulas and the table entry must agree.
        if (wave->nChannels != mine.Format.nChannels || wave->nChannels > maxChannels_) continue;
        if (wave->nSamplesPerSec != mine.Format.nSamplesPerSec) continue;
        if (wave->wBitsPerSample != mine.Format.wBitsPerSample) continue;
        if (wave->nBlockAlign != mine.Format.nBlockAlign ||
            ULONG{wave->nBlockAlign} != ULONG{wave->nChannels} * wave->wBitsPerSample / 8) {
            continue;
        }
        if (wave->nAvgBytesPerSec != mine.Format.nAvgBytesPerSec ||
            ULONGLONG{wave->nAvgBytesPerSec} != ULONGLONG{wave->nSamplesPerSec} * wave->nBlockAlign) {
            continue;
        }
        if (extensible) {
            if (ext->Samples.wValidBitsPerSample != mine.Samples.wValidBitsPerSample) continue;
            if (ext->dwChannelMask != mine.dwChannelMask) continue;
            if (!SameGuid(ext->SubFormat, mine.SubFormat)) continue;
        } else if (mine.Samples.wValidBitsPerSample != mine.Format.wBitsPerSample ||
                   !SameGuid(mine.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            // WAVE_FORMAT_PCM means every bit of the container is valid PCM.
            continue;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS WaveMiniport::NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                                 BOOLEAN capture, PKSDATAFORMAT format)
{
    PASSIVE_CODE();
    *stream = nullptr;
    // Example: with a FormatSize of 68, the attribute list starts at byte 72.
    if ((format->Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
        // The attribute list follows the format at its size rounded up to 8.
        const ULONG offset = (format->FormatSize + 7) & ~7u;
        const auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<const UCHAR*>(format) + offset);
        if (list->Size < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
        ULONG left = list->Size - sizeof(KSMULTIPLE_ITEM);
        const UCHAR* item = reinterpret_cast<const UCHAR*>(list + 1);
        // Each attribute must be the signal-processing-mode attribute and exactly 40 bytes long.
        // The walk steps by the size rounded up to 8, and the remaining length is clamped at 0, so
        // a further item then fails the size check.
        for (ULONG i = 0; i < list->Count; ++i) {
            if (left < sizeof(KSATTRIBUTE)) return STATUS_INVALID_PARAMETER;
            const auto* attribute = reinterpret_cast<const KSATTRIBUTE*>(item);
            if (!SameGuid(attribute->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) return STATUS_NOT_SUPPORTED;
            if (left < 40 || attribute->Size != 40) return STATUS_INVALID_PARAMETER;
            const ULONG step = (attribute->Size + 7) & ~7u;
            left = step >= left ? 0 : left - step;
            item += step;
        }
    }
    const PinKind kind = KindOf(pin);
    // The pin must be the streaming pin for the requested direction; bridge pins and pins outside
    // the table are refused.
    if (kind != (capture ? kPinCaptureStreaming : kPinRenderStreaming)) return STATUS_NOT_SUPPORTED;
    if (streamCount_ >= maxStreams_) return STATUS_INSUFFICIENT_RESOURCES;
    // The format's own size is what gets passed as the bytes available.
    NTSTATUS status = CheckFormat(pin, format, format->FormatSize);
    if (!NT_SUCCESS(status)) return status;
    return CreateWaveStream(this, portStream, pin, capture != FALSE, format, stream);
}

NTSTATUS WaveMiniport::GetDeviceDescription(DEVICE_DESCRIPTION* description)
{
    // Asks for a 32-bit PCI bus master with scatter-gather and the largest transfer length a ULONG
    // holds.
    RtlZeroMemory(description, sizeof *description);
    description->Master = TRUE;
    description->ScatterGather = TRUE;
    description->Dma32BitAddresses = TRUE;
    description->InterfaceType = PCIBus;
    description->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::GetModes(ULONG pin, GUID* modes, ULONG* count)
{
    PASSIVE_CODE();
    // The rate is refreshed before the pin is checked, so it happens even when the call fails.
    RefreshRate();
    if (pin >= filter_.PinCount || pin >= endpoint_->pinFormatCount) return STATUS_INVALID_PARAMETER;
    const PinFormatTable& table = endpoint_->pinFormats[pin];
    // A pin without modes reports not supported, and the second proposed-format property then
    // fails the same way.
    if (table.modeCount == 0) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    if (modes != nullptr) {
        // When the caller's array is too small, count is still set to the number needed. With no
        // array at all, only the count is returned.
        if (*count < table.modeCount) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            for (ULONG i = 0; i < table.modeCount; ++i) modes[i] = *table.modes[i].mode;
        }
    }
    *count = table.modeCount;
    return status;
}

NTSTATUS WaveMiniport::RegisterStream(WaveStream* stream, bool render)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    // Capture streams are only counted. A render stream also needs a free slot, and with none left
    // nothing is counted.
    if (render && renderStreams_ != nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG i = 0; i < maxStreams_; ++i) {
            if (renderStreams_[i] == nullptr) {
                renderStreams_[i] = stream;
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    if (NT_SUCCESS(status)) ++streamCount_;
    KeReleaseSpinLock(&lock_, irql);
    return status;
}

void WaveMiniport::UnregisterStream(WaveStream* stream, bool render)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // The count never goes below zero, even if a stream unregisters twice.
    if (streamCount_ > 0) --streamCount_;
    if (render && renderStreams_ != nullptr) {
        for (ULONG i = 0; i < maxStreams_; ++i) {
            // Every slot that holds this stream is cleared.
            if (renderStreams_[i] == stream) renderStreams_[i] = nullptr;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    // The DRM mix is recomputed after the lock is released, because RecomputeDrmRights takes the
    // same lock and runs at passive level.
    if (render) RecomputeDrmRights();
}

NTSTATUS WaveMiniport::RecomputeDrmRights()
{
    PASSIVE_CODE();
    if (drmPort_ == nullptr || renderStreams_ == nullptr) return STATUS_UNSUCCESSFUL;
    // At most four content IDs are gathered, so filled slots after the first four are left out of
    // the mix.
    ULONG ids[4];
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (ULONG i = 0; i < maxStreams_ && count < 4; ++i) {
        if (renderStreams_[i] != nullptr) ids[count++] = StreamContentId(renderStreams_[i]);
    }
    KeReleaseSpinLock(&lock_, irql);
    // With no render stream left, the previous mixed content and rights stay as they were.
    if (count == 0) return STATUS_UNSUCCESSFUL;
    ULONG mixed = 0;
    // The mixed content is created outside the spin lock, from the IDs copied while holding it.
    NTSTATUS status = drmPort_->CreateContentMixed(ids, count, &mixed);
    if (!NT_SUCCESS(status)) return status;
    DRMRIGHTS rights = {};
    status = drmPort_->GetContentRights(mixed, &rights);
    if (!NT_SUCCESS(status)) {
        drmPort_->DestroyContent(mixed);
        return status;
    }
    // The old content is destroyed only after the new content and its rights were both obtained,
    // so any failure leaves the previous mix in place.
    if (haveMixedContent_) drmPort_->DestroyContent(mixedContentId_);
    mixedContentId_ = mixed;
    mixedRights_ = rights;
    haveMixedContent_ = true;
    return STATUS_SUCCESS;
}

// ---- property and event handlers ------------------------------------------------------

NTSTATUS WaveMiniport::BasicSupport(PPCPROPERTY_REQUEST request)
{
    const ULONG access = request->PropertyItem->Flags;
    // A value too small for a ULONG gets size 0. One that fits a ULONG but not a full description
    // gets just the access flags. Anything larger gets a zeroed description carrying only the
    // access flags and its own size.
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<ULONG*>(request->Value) = access;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* description = static_cast<KSPROPERTY_DESCRIPTION*>(request->Value);
    RtlZeroMemory(description, sizeof *description);
    description->AccessFlags = access;
    description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::PinProperty(PPCPROPERTY_REQUEST request)
{
    const PCPROPERTY_ITEM* item = request->PropertyItem;
    if (!SameGuid(*item->Set, KSPROPSETID_Pin)) return STATUS_INVALID_DEVICE_REQUEST;
    if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
        // The instance must hold at least two ULONGs, and the first one is the pin number.
        if (request->InstanceSize < sizeof(ULONG) * 2) return STATUS_INVALID_PARAMETER;
        const ULONG pin = *static_cast<const ULONG*>(request->Instance);
        // The pin is checked against the filter before any table is read.
        if (pin >= filter_.PinCount) return STATUS_INVALID_PARAMETER;
        const PinKind kind = KindOf(pin);
        // Bridge pins are not supported. Any other pin that is not a streaming pin is an invalid
        // parameter.
        if (kind == kPinBridge) return STATUS_NOT_SUPPORTED;
        if (kind != kPinRenderStreaming && kind != kPinCaptureStreaming) return STATUS_INVALID_PARAMETER;
        if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return BasicSupport(request);
        if (request->ValueSize == 0) {
            request->ValueSize = kProposedFormatSize;
            return STATUS_BUFFER_OVERFLOW;
        }
        // A plain WAVEFORMATEX proposal is shorter than the extensible size
        // asked for above; the format's own size is checked against the value's.
        if (request->ValueSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_BUFFER_TOO_SMALL;
        // Getting a proposed format is refused, setting one runs the full format check, and any
        // other verb succeeds without checking.
        if (request->Verb & KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        if (request->Verb & KSPROPERTY_TYPE_SET) {
            // The check refreshes the rate first, so a rate that just changed is the one compared.
            return CheckFormat(pin, static_cast<const KSDATAFORMAT*>(request->Value), request->ValueSize);
        }
        return STATUS_SUCCESS;
    }
    if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT2) {
        // An instance shorter than eight bytes is refused.
        if (request->InstanceSize <= 7) return STATUS_INVALID_PARAMETER;
        const ULONG pin = *static_cast<const ULONG*>(request->Instance);
        if (pin >= filter_.PinCount) return STATUS_INVALID_PARAMETER;
        GUID modes[4];
        ULONG count = 4;
        // Room is left for four modes, so a pin with more modes fails here with buffer too small.
        NTSTATUS status = GetModes(pin, modes, &count);
        if (!NT_SUCCESS(status)) return status;
        // No mode of this driver has a default format.
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS WaveMiniport::Event(PPCEVENT_REQUEST request)
{
    // Only the pin-capabilities-change set is handled. An add needs the format-change event and
    // the port's event interface, while remove and support succeed without doing anything.
    if (!SameGuid(*request->EventItem->Set, KSEVENTSETID_PinCapsChange)) return STATUS_INVALID_PARAMETER;
    switch (request->Verb) {
    case PCEVENT_VERB_ADD:
        if (request->EventEntry == nullptr) return STATUS_UNSUCCESSFUL;
        if (request->EventItem->Id != KSEVENT_PINCAPS_FORMATCHANGE) return STATUS_INVALID_PARAMETER;
        if (portEvents_ == nullptr) return STATUS_UNSUCCESSFUL;
        portEvents_->AddEventToEventList(request->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS WavePinPropertyHandler(PPCPROPERTY_REQUEST request)
{
    if (request->MajorTarget == nullptr) return STATUS_INVALID_PARAMETER;
    // The target is taken to be the IMiniportWaveRT interface of a WaveMiniport, and the
    // static_cast from that base adjusts to the whole object.
    auto* miniport = static_cast<WaveMiniport*>(reinterpret_cast<IMiniportWaveRT*>(request->MajorTarget));
    // The extra reference keeps the miniport alive until the handler returns.
    miniport->AddRef();
    const NTSTATUS status = miniport->PinProperty(request);
    miniport->Release();
    return status;
}

NTSTATUS WaveEventHandler(PPCEVENT_REQUEST request)
{
    if (request->MajorTarget == nullptr) return STATUS_INVALID_PARAMETER;
    auto* miniport = static_cast<WaveMiniport*>(reinterpret_cast<IMiniportWaveRT*>(request->MajorTarget));
    miniport->AddRef();
    const NTSTATUS status = miniport->Event(request);
    miniport->Release();
    return status;
}

}  // namespace nodral::wdm
