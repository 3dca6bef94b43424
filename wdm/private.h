// What the endpoint driver's files share: pool tags, the driver's part of the
// device extension, the adapter's private interface, the endpoint and pin
// format tables, the miniport factories and the message helper.
#pragma once

#include "platform/audio_kernel.h"
#include "shared/endpoint_interface.h"
#include "shared/guids.h"

namespace nodral::wdm {

constexpr ULONG MakeTag(const char (&text)[5])
{
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

inline constexpr ULONG kAdapterTag = MakeTag("KKK1");       // AudioAdapter
inline constexpr ULONG kRecordTag = MakeTag("KKK3");        // SubdeviceRecord
inline constexpr ULONG kRegistryPathTag = MakeTag("KKK4");  // copy of the registry path
inline constexpr ULONG kWaveMiniportTag = MakeTag("MNWR");  // WaveMiniport
inline constexpr ULONG kTopologyTag = MakeTag("MNTR");      // TopologyMiniport
inline constexpr ULONG kStreamTableTag = MakeTag("MNWT");   // a wave miniport's render-stream table
inline constexpr ULONG kStreamTag = MakeTag("MNWS");        // WaveStream
inline constexpr ULONG kRingTag = MakeTag("MNWB");          // a stream's frame ring memory
inline constexpr ULONG kEventEntryTag = MakeTag("MWRS");    // notification event list entries
inline constexpr ULONG kKmdfTag = MakeTag("SyAu");          // KMDF's pool tag for the driver
inline constexpr ULONG kBindTag = MakeTag("KKK5");          // the registry path kept for the KMDF unbind

inline constexpr ULONG kPoolTags[] = {kAdapterTag,     kRecordTag, kRegistryPathTag, kWaveMiniportTag, kTopologyTag,
                                      kStreamTableTag, kStreamTag, kRingTag,         kEventEntryTag,   kBindTag};

// Zeroed nonpaged allocation.
inline void* AllocateZeroed(SIZE_T bytes, ULONG tag)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, tag);
    if (memory != nullptr) RtlZeroMemory(memory, bytes);
    return memory;
}

class IAdapterPrivate;

// The driver's bytes after PortCls's part of the device extension: the
// direct-call interface the control driver fills, then the adapter slot. The
// slot is read by request dispatch and cleared by stop and removal, so it is
// read and changed under its own lock, and a reader takes a reference.
struct DriverArea {
    ControlInterface control;
    KSPIN_LOCK slotLock;
    IAdapterPrivate* adapter;  // counted reference; null when stopped or removed
};
inline constexpr ULONG kDriverAreaSize = sizeof(DriverArea);

inline DriverArea* AreaOf(PDEVICE_OBJECT device)
{
    return reinterpret_cast<DriverArea*>(static_cast<UCHAR*>(device->DeviceExtension) + PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// Sends a message to the control driver; nothing when the interface was not obtained.
inline bool SendMessage(MessageDispatchRoutine function, void* engine, uint32_t type, EndpointMessage* message)
{
    if (function == nullptr || engine == nullptr) return false;
    function(engine, type, message);
    return true;
}

enum EndpointKind : ULONG { kRender = 0, kCapture = 1 };
enum PinKind : ULONG { kPinNone = 0, kPinBridge = 1, kPinRenderStreaming = 2, kPinCaptureStreaming = 3 };

struct ModeEntry {
    const GUID* mode;
    KSDATAFORMAT* defaultFormat;
};

struct PinFormatTable {
    PinKind kind;
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* formats;
    ULONG formatCount;
    const ModeEntry* modes;
    ULONG modeCount;
};

struct EndpointLink {
    ULONG topologyPin;
    ULONG wavePin;
    ULONG direction;  // 0: topology pin feeds wave pin; 1: wave pin feeds topology pin
};

typedef NTSTATUS MiniportFactory(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_TYPE pool,
                                 PUNKNOWN adapter, PVOID deviceContext, const struct EndpointDescriptor* endpoint);

struct EndpointDescriptor {
    EndpointKind kind;
    PCWSTR topologyName;
    MiniportFactory* topologyFactory;
    PCFILTER_DESCRIPTOR* topologyFilter;
    PCWSTR waveName;
    MiniportFactory* waveFactory;
    PCFILTER_DESCRIPTOR* waveFilter;
    USHORT maxChannels;
    const PinFormatTable* pinFormats;
    ULONG pinFormatCount;
    const EndpointLink* links;
    ULONG linkCount;
    ULONG flags;
};

// The adapter's private interface.
class IAdapterPrivate : public IUnknown {
  public:
    virtual NTSTATUS Initialize(PDEVICE_OBJECT deviceObject) = 0;
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    virtual PDEVICE_OBJECT GetPhysicalDeviceObject() = 0;
    virtual DEVICE_POWER_STATE GetPowerState() = 0;
    virtual NTSTATUS WriteEtwEvent(ULONG type, ULONGLONG d1, ULONGLONG d2, ULONGLONG d3, ULONGLONG d4) = 0;
    virtual void SetEtwHelper(PPORTCLSETWHELPER helper) = 0;
    virtual NTSTATUS InstallEndpoint(PIRP irp, EndpointDescriptor* endpoint, PUNKNOWN* topologyPort,
                                     PUNKNOWN* wavePort) = 0;
    virtual void SignalFormatChange() = 0;
    virtual void ReleaseSubdevices() = 0;
};

NTSTATUS CreateAudioAdapter(PUNKNOWN* unknown);
// The driver's own entry, run once KMDF is bound (kmdf_binding.cpp).
NTSTATUS DriverMain(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// The device's adapter with a reference the caller releases; null when stopped or removed.
IAdapterPrivate* ReferenceAdapter(PDEVICE_OBJECT device);
// The control driver's interface as the adapter's device holds it.
ControlInterface* ControlOf(IAdapterPrivate* adapter);
extern WDFDRIVER g_wdfDriver;

// Endpoint tables (descriptors.cpp).
extern EndpointDescriptor g_renderEndpoints[];
extern EndpointDescriptor g_captureEndpoints[];
inline constexpr ULONG kRenderEndpointCount = 1;
inline constexpr ULONG kCaptureEndpointCount = 1;
extern PCFILTER_DESCRIPTOR g_renderWaveFilter;
extern PCFILTER_DESCRIPTOR g_captureWaveFilter;
extern PCFILTER_DESCRIPTOR g_renderTopologyFilter;
extern PCFILTER_DESCRIPTOR g_captureTopologyFilter;

// Factories and property/event handlers (miniports).
MiniportFactory CreateWaveMiniport;
MiniportFactory CreateTopologyMiniport;
NTSTATUS WavePinPropertyHandler(PPCPROPERTY_REQUEST request);
NTSTATUS WaveEventHandler(PPCEVENT_REQUEST request);

// The period routine registered with message 25.
void StreamTick(void* reserved, void* context, uint32_t frames);

// Placement of a constructed object in pool memory.
struct PlacementTag {};
}  // namespace nodral::wdm

inline void* operator new(SIZE_T, void* where, nodral::wdm::PlacementTag) noexcept
{
    return where;
}
inline void operator delete(void*, void*, nodral::wdm::PlacementTag) noexcept {}

namespace nodral::wdm {
// Allocates and constructs T in zeroed nonpaged pool; null on failure.
template <typename T, typename... Args>
T* NewObject(ULONG tag, Args... args)
{
    void* memory = AllocateZeroed(sizeof(T), tag);
    return memory != nullptr ? new (memory, PlacementTag{}) T(args...) : nullptr;
}
template <typename T>
void DeleteObject(T* object, ULONG tag)
{
    object->~T();
    ExFreePoolWithTag(object, tag);
}
}  // namespace nodral::wdm
