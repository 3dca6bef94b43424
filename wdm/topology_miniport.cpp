// The topology miniport of an endpoint: no controls, only the description of
// the bridge pins that tell Windows what kind of endpoint this is.
#include "wdm/private.h"

namespace nodral::wdm {
namespace {

// The descriptor's pin array is const to PortCls; the driver's own pin tables
// behind it are writable globals, renamed per endpoint.
PCPIN_DESCRIPTOR* WritablePins(PCFILTER_DESCRIPTOR& filter)
{
    // The cast drops only the const that PortCls's descriptor type puts on the pin array; the
    // array itself is one of the driver's global pin tables, so a write through it changes what
    // every later caller of GetDescription sees.
    return const_cast<PCPIN_DESCRIPTOR*>(filter.Pins);
}

// The topology miniport of one endpoint. From Init until its destruction it holds one reference on
// the adapter's private interface and one on the port's event interface, and GetDescription
// answers from the two global topology filters.
class TopologyMiniport final : public IMiniportTopology {
  public:
    explicit TopologyMiniport(const EndpointDescriptor* endpoint)
    {
        // The copy is used only by GetDescription, which reads the categories of pins 0 and 1, so
        // the endpoint's topology filter must have at least two pins.
        filter_ = *endpoint->topologyFilter;
        maxChannels_ = endpoint->maxChannels;
        kind_ = endpoint->kind;
        // This stays 100 until Init reads the control driver's instance number, so pin renaming in
        // GetDescription only happens for instance 0 after Init has succeeded.
        endpointIndex_ = 100;
    }
    ~TopologyMiniport()
    {
        if (portEvents_ != nullptr) portEvents_->Release();
        if (adapter_ != nullptr) adapter_->Release();
    }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
            IsEqualGUID(iid, IID_IMiniportTopology)) {
            *object = static_cast<IMiniportTopology*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    // The count starts at 1 from construction, so the last Release frees the pool block, and the
    // destructor first drops whatever Init obtained.
    ULONG Release() override
    {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) DeleteObject(this, kTopologyTag);
        return static_cast<ULONG>(left);
    }

    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) override
    {
        PASSIVE_CODE();
        // On failure the pointer is reset, so the destructor does not release a reference that was
        // never taken.
        NTSTATUS status = adapter->QueryInterface(kAdapterPrivateInterfaceGuid, reinterpret_cast<PVOID*>(&adapter_));
        if (!NT_SUCCESS(status)) {
            adapter_ = nullptr;
            return status;
        }
        endpointIndex_ = ControlOf(adapter_)->instanceNumber;
        status = port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&portEvents_));
        if (!NT_SUCCESS(status)) {
            portEvents_ = nullptr;
            // A failed Init holds nothing: the adapter reference taken above is dropped again
            // before returning.
            adapter_->Release();
            adapter_ = nullptr;
        }
        return status;
    }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        const GUID* pin0 = filter_.Pins[0].KsPinDescriptor.Category;
        const GUID* pin1 = filter_.Pins[1].KsPinDescriptor.Category;
        // A speaker bridge on pin 1 marks the render filter. A microphone-array pin 0 marks the
        // capture filter.
        if (IsEqualGUID(*pin0, KSCATEGORY_AUDIO) && IsEqualGUID(*pin1, KSNODETYPE_SPEAKER)) {
            if (endpointIndex_ == 0) {
                // These writes go to the shared global filter, so the speaker category and the
                // render name then apply to every endpoint described through it.
                WritablePins(g_renderTopologyFilter)[1].KsPinDescriptor.Category = &KSNODETYPE_SPEAKER;
                WritablePins(g_renderTopologyFilter)[1].KsPinDescriptor.Name = &kRenderPinNameGuid;
            }
            *description = &g_renderTopologyFilter;
        } else if (IsEqualGUID(*pin0, KSNODETYPE_MICROPHONE_ARRAY) && IsEqualGUID(*pin1, KSCATEGORY_AUDIO)) {
            // Capture's pin 0 category is replaced by the line connector on every call. Only
            // instance 0 also gets the capture pin name.
            WritablePins(g_captureTopologyFilter)[0].KsPinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
            if (endpointIndex_ == 0)
                WritablePins(g_captureTopologyFilter)[0].KsPinDescriptor.Name = &kCapturePinNameGuid;
            *description = &g_captureTopologyFilter;
        } else {
            // Not one of the two known filters: nothing to describe.
            *description = nullptr;
            return STATUS_INVALID_DEVICE_STATE;
        }
        return STATUS_SUCCESS;
    }

    // Topology pins carry no data ranges this miniport intersects, so every pin reports not
    // implemented.
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

  private:
    volatile LONG refs_ = 1;
    IAdapterPrivate* adapter_ = nullptr;
    PCFILTER_DESCRIPTOR filter_ = {};
    PPORTEVENTS portEvents_ = nullptr;
    USHORT maxChannels_ = 0;
    EndpointKind kind_ = kRender;
    ULONG endpointIndex_ = 100;
};

}  // namespace

NTSTATUS CreateTopologyMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE, PUNKNOWN, PVOID,
                                const EndpointDescriptor* endpoint)
{
    PASSIVE_CODE();
    *unknown = nullptr;
    if (outer != nullptr) return STATUS_INVALID_PARAMETER;
    // The object is built with a reference count of 1, and that count is owned by the pointer
    // handed back in unknown.
    TopologyMiniport* miniport = NewObject<TopologyMiniport>(kTopologyTag, endpoint);
    if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = static_cast<IMiniportTopology*>(miniport);
    return STATUS_SUCCESS;
}

}  // namespace nodral::wdm
