// The WaveRT miniport and its streams, as the two see each other.
#pragma once

#include "shared/ring_formats.h"
#include "wdm/private.h"

namespace nodral::wdm {

class WaveStream;

// The WaveRT miniport, which also answers signal-processing mode queries. Its streams reach the
// adapter, the control driver and the stream table through the public helpers below, and they call
// RegisterStream and UnregisterStream to be counted and to take part in the DRM mix.
class WaveMiniport final : public IMiniportWaveRT, public IMiniportAudioSignalProcessing {
  public:
    WaveMiniport(IAdapterPrivate* adapter, const EndpointDescriptor* endpoint);
    ~WaveMiniport();

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG Release() override;

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange, ULONG outputLength,
                                   PVOID format, PULONG formatLength) override;
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port) override;
    NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
                       PKSDATAFORMAT format) override;
    NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) override;
    NTSTATUS GetModes(ULONG pin, GUID* modes, ULONG* count) override;

    NTSTATUS PinProperty(PPCPROPERTY_REQUEST request);
    NTSTATUS Event(PPCEVENT_REQUEST request);

    // For the streams.
    IAdapterPrivate* Adapter() const { return adapter_; }
    ULONG EndpointIndex() const { return endpointIndex_; }
    ControlInterface* Control() const { return ControlOf(adapter_); }
    // This is true only when the control driver filled both the dispatch routine and its engine,
    // which are cached at construction. Without them no rate is known and no format can match.
    bool HasControl() const { return messageFunction_ != nullptr && engine_ != nullptr; }
    PinKind KindOf(ULONG pin) const
    {
        // A pin beyond the endpoint's table reads as kPinNone instead of indexing past it.
        return pin < endpoint_->pinFormatCount ? endpoint_->pinFormats[pin].kind : kPinNone;
    }
    // Counts the stream. A render stream must also find a free slot in renderStreams_, or the call
    // fails with insufficient resources.
    NTSTATUS RegisterStream(WaveStream* stream, bool render);
    void UnregisterStream(WaveStream* stream, bool render);
    NTSTATUS RecomputeDrmRights();

  private:
    NTSTATUS CheckFormat(ULONG pin, const KSDATAFORMAT* format, ULONG available);
    ULONG RefreshRate();
    NTSTATUS BasicSupport(PPCPROPERTY_REQUEST request);

    volatile LONG refs_ = 1;
    // Changed only under lock_ by RegisterStream and UnregisterStream. NewStream compares it with
    // maxStreams_ without the lock.
    ULONG streamCount_ = 0;
    ULONG maxStreams_ = 0;
    // Holds maxStreams_ slots and is allocated by Init for render endpoints only; it stays null
    // for capture.
    WaveStream** renderStreams_ = nullptr;
    PCFILTER_DESCRIPTOR filter_ = {};
    KSPIN_LOCK lock_ = 0;
    USHORT maxChannels_ = 0;
    PDRMPORT2 drmPort_ = nullptr;
    DRMRIGHTS mixedRights_ = {};
    ULONG mixedContentId_ = 0;
    bool haveMixedContent_ = false;
    MessageDispatchRoutine messageFunction_ = nullptr;
    void* engine_ = nullptr;
    // The rate last asked of the control driver. Any refresh sets it to 0 when the control driver
    // is absent.
    volatile ULONG rate_ = 96000;
    ULONG endpointIndex_ = 0;
    IAdapterPrivate* adapter_ = nullptr;  // counted
    EndpointKind kind_ = kRender;
    PPORTEVENTS portEvents_ = nullptr;
    const EndpointDescriptor* endpoint_ = nullptr;
};

NTSTATUS CreateWaveStream(WaveMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, bool capture,
                          PKSDATAFORMAT format, PMINIPORTWAVERTSTREAM* out);
// The content ID of one stream, gathered by RecomputeDrmRights for the mixed content.
ULONG StreamContentId(WaveStream* stream);

}  // namespace nodral::wdm
