// Model of the port class driver (PortCls) as an audio adapter driver sees it:
// the COM-style interfaces of ports, miniports and streams (abstract classes
// whose virtual functions are in the documented vtable order), the filter
// descriptors, the Pc* calls, and the two KMDF calls of a driver in miniport
// mode. Written from the documented behaviour. No C++ standard library: this
// header is included by kernel code.
#pragma once

#include "platform/portcls/ks.h"

// ---- COM basics -------------------------------------------------------------------

#define STDMETHODCALLTYPE
// Interfaces are structs, so their members are public; DECLARE_INTERFACE_ derives publicly, which
// places the base's virtual functions first in the vtable and the new ones after them, in
// declaration order.
#define DECLARE_INTERFACE(name) struct name
#define DECLARE_INTERFACE_(name, base) struct name : public base

// Returns NTSTATUS, as kernel COM does; AddRef and Release return the new reference count.
class IUnknown {
  public:
    virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
using PUNKNOWN = IUnknown*;

// A non-delegating IUnknown, as aggregatable kernel COM objects implement it.
class INonDelegatingUnknown {
  public:
    // For aggregated objects: the outer object's IUnknown forwards here, and these calls answer
    // for the inner object alone.
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
};

// Declared without a body, so only pointers to it can be used here.
struct IResourceList;
using PRESOURCELIST = IResourceList*;

// ---- interface and class identifiers ------------------------------------------------

// The model's values; the Windows build takes the SDK's.
#define NODRAL_PC_GUID(name, d1)                                                                 \
    inline constexpr GUID name = {d1, 0x0e2a, 0x4d7c, {0x9b, 0x61, 0x5f, 0x3a, 0x70, 0x10, 0x00, \
                                                     static_cast<unsigned char>(d1 & 0xff)}}
// The macro fixes Data2, Data3 and the first seven bytes of Data4, and copies d1's low byte into
// the last byte, so two ids are equal exactly when their d1 values are; each name needs its own
// d1.
NODRAL_PC_GUID(IID_IUnknown, 0x00000000u);
NODRAL_PC_GUID(IID_IPort, 0xb4c90a25u);
NODRAL_PC_GUID(IID_IMiniport, 0xb4c90a24u);
NODRAL_PC_GUID(IID_IPortTopology, 0xb4c90a30u);
NODRAL_PC_GUID(IID_IMiniportTopology, 0xb4c90a31u);
NODRAL_PC_GUID(IID_IPortWaveRT, 0x339ff909u);
NODRAL_PC_GUID(IID_IPortWaveRTStream, 0x1809ce5au);
NODRAL_PC_GUID(IID_IMiniportWaveRT, 0x0f9fc4d6u);
NODRAL_PC_GUID(IID_IMiniportWaveRTStream, 0x000ac9abu);
NODRAL_PC_GUID(IID_IMiniportWaveRTStreamNotification, 0x23759128u);
NODRAL_PC_GUID(IID_IMiniportWaveRTInputStream, 0xb4ff3e6au);
NODRAL_PC_GUID(IID_IMiniportWaveRTOutputStream, 0x7cb84a1fu);
NODRAL_PC_GUID(IID_IMiniportAudioSignalProcessing, 0x6acd7f28u);
NODRAL_PC_GUID(IID_IPortEvents, 0xa80f29c4u);
NODRAL_PC_GUID(IID_IDrmPort, 0x286d3df8u);
NODRAL_PC_GUID(IID_IDrmPort2, 0x1acce59cu);
NODRAL_PC_GUID(IID_IDrmAudioStream, 0x1915c967u);
NODRAL_PC_GUID(IID_IPortClsEtwHelper, 0x4bd0a2d2u);
NODRAL_PC_GUID(IID_IUnregisterSubdevice, 0x16738177u);
NODRAL_PC_GUID(IID_IUnregisterPhysicalConnection, 0x6c38e231u);
NODRAL_PC_GUID(IID_IAdapterPowerManagement, 0x793417d0u);
// Class ids passed to PcNewPort to choose the kind of port.
NODRAL_PC_GUID(CLSID_PortTopology, 0xb4c90a32u);
NODRAL_PC_GUID(CLSID_PortWaveRT, 0xcc9be57au);
#undef NODRAL_PC_GUID

// ---- descriptors ----------------------------------------------------------------

struct PCPROPERTY_REQUEST;
struct PCEVENT_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PPCEVENT_REQUEST = PCEVENT_REQUEST*;
// Handler signatures: a property or event item's handler receives the request that PortCls built
// for it.
typedef NTSTATUS PCPFNPROPERTY_HANDLER(PPCPROPERTY_REQUEST PropertyRequest);
typedef PCPFNPROPERTY_HANDLER* PCPFNPROPERTY_HANDLER_PTR;
typedef NTSTATUS PCPFNEVENT_HANDLER(PPCEVENT_REQUEST EventRequest);
typedef PCPFNEVENT_HANDLER* PCPFNEVENT_HANDLER_PTR;

// Requests are matched to an item by Set and Id, as model.h describes the automation-table lookup;
// Flags lists the verbs the item accepts, as PCPROPERTY_ITEM_FLAG_* bits.
struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER_PTR Handler;
};
struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER_PTR Handler;
};
struct PCMETHOD_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PVOID Handler;
};
struct PCAUTOMATION_TABLE {
    // The ItemSize fields give each array's stride, so item structs may be larger than these; code
    // walking the arrays steps by the stride, not by sizeof the item.
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};
using PPCAUTOMATION_TABLE = const PCAUTOMATION_TABLE*;

// The item flags reuse the KS verb bits, so a request's verb can be checked against an item's
// Flags with a mask.
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
inline constexpr ULONG PCEVENT_ITEM_FLAG_ENABLE = KSEVENT_TYPE_ENABLE;
inline constexpr ULONG PCEVENT_ITEM_FLAG_BASICSUPPORT = KSEVENT_TYPE_BASICSUPPORT;

struct PCPIN_DESCRIPTOR {
    // Limits on how many pins may be created from this pin id, counted across all filters and
    // within one filter.
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    PPCAUTOMATION_TABLE AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};
struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    PPCAUTOMATION_TABLE AutomationTable;
    const GUID* Type;
    const GUID* Name;
};
// Stands for the filter itself in a connection's FromNode or ToNode; it equals ULONG_MAX, the node
// a filter property request carries.
inline constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;
struct PCCONNECTION_DESCRIPTOR {
    // A connection from FromNode's FromNodePin to ToNode's ToNodePin; when a node is
    // PCFILTER_NODE, its pin number is a filter pin id.
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
struct PCFILTER_DESCRIPTOR {
    // What IMiniport::GetDescription hands back; PinCount and NodeCount size the Pins and Nodes
    // arrays, and PinSize and NodeSize are their strides.
    ULONG Version;
    PPCAUTOMATION_TABLE AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

struct PCPROPERTY_REQUEST {
    // Node is ULONG_MAX for a property on the filter. ValueSize holds the value buffer's size on
    // entry, and the handler writes back the size it reports, which Filter::Property returns
    // through valueSize.
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

// Event verbs are distinct bits: ADD enables an event, REMOVE disables it, and SUPPORT asks
// whether it is supported.
inline constexpr ULONG PCEVENT_VERB_NONE = 0;
inline constexpr ULONG PCEVENT_VERB_ADD = 1;
inline constexpr ULONG PCEVENT_VERB_REMOVE = 2;
inline constexpr ULONG PCEVENT_VERB_SUPPORT = 4;
// EventEntry is the entry PortCls owns; on ADD the handler can queue it with
// IPortEvents::AddEventToEventList so that GenerateEventList fires it later.
struct PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// ---- DMA description ------------------------------------------------------------

enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, Isa = 1, Eisa = 2, MicroChannel = 3, PCIBus = 5 };
enum DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth };
enum DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed };
// Filled in by IMiniportWaveRT::GetDeviceDescription to describe the device's DMA abilities, such
// as addressing width and scatter-gather.
struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
};

// ---- DRM --------------------------------------------------------------------------

using BOOL = int;
// Rights on a piece of content; a nonzero CopyProtect or DigitalOutputDisable asks for the output
// to be restricted.
struct DRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
};
using PDRMRIGHTS = DRMRIGHTS*;
using PCDRMRIGHTS = const DRMRIGHTS*;

// ---- ports ------------------------------------------------------------------------

DECLARE_INTERFACE_(IPort, IUnknown) {
    // Init binds the port to its miniport and adapter, with the resources of the start request.
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList) = 0;
    virtual NTSTATUS GetDeviceProperty(ULONG DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                                       PULONG ResultLength) = 0;
    virtual NTSTATUS NewRegistryKey(PVOID* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                                    ACCESS_MASK DesiredAccess, PVOID ObjectAttributes, ULONG CreateOptions,
                                    PULONG Disposition) = 0;
};
using PPORT = IPort*;

// Adds no methods; only its IID sets it apart, and IMiniportTopology::Init receives it.
DECLARE_INTERFACE_(IPortTopology, IPort){};
using PPORTTOPOLOGY = IPortTopology*;
// Adds no methods; only its IID sets it apart, and IMiniportWaveRT::Init receives it.
DECLARE_INTERFACE_(IPortWaveRT, IPort){};
using PPORTWAVERT = IPortWaveRT*;

DECLARE_INTERFACE_(IPortWaveRTStream, IUnknown) {
    // Memory for a WaveRT buffer: allocate pages into an MDL, map them for the CPU, and undo both
    // in reverse order, unmapping before FreePagesFromMdl. GetPhysicalPageAddress takes an index
    // below GetPhysicalPagesCount.
    virtual PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) = 0;
    virtual PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                               SIZE_T TotalBytes) = 0;
    virtual PVOID MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) = 0;
    virtual void UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) = 0;
    virtual void FreePagesFromMdl(PMDL MemoryDescriptorList) = 0;
    virtual ULONG GetPhysicalPagesCount(PMDL MemoryDescriptorList) = 0;
    virtual PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) = 0;
};
using PPORTWAVERTSTREAM = IPortWaveRTStream*;

DECLARE_INTERFACE_(IPortEvents, IUnknown) {
    // The miniport queues an entry when an event is enabled, and later fires every queued entry
    // that matches Set and EventId, narrowed to PinId or NodeId when PinEvent or NodeEvent is
    // nonzero.
    virtual void AddEventToEventList(PKSEVENT_ENTRY EventEntry) = 0;
    virtual void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                   ULONG NodeId) = 0;
};
using PPORTEVENTS = IPortEvents*;

DECLARE_INTERFACE_(IDrmPort, IUnknown) {
    // CreateContentMixed combines cContentId ids into one mixed id, and DestroyContent releases an
    // id.
    virtual NTSTATUS CreateContentMixed(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) = 0;
    virtual NTSTATUS DestroyContent(ULONG ContentId) = 0;
    virtual NTSTATUS ForwardContentToFileObject(ULONG ContentId, PFILE_OBJECT FileObject) = 0;
    virtual NTSTATUS ForwardContentToInterface(ULONG ContentId, PUNKNOWN pUnknown, ULONG NumMethods) = 0;
    virtual NTSTATUS GetContentRights(ULONG ContentId, PDRMRIGHTS DrmRights) = 0;
};
DECLARE_INTERFACE_(IDrmPort2, IDrmPort) {
    virtual NTSTATUS AddContentHandlers(ULONG ContentId, PVOID* paHandlers, ULONG NumHandlers) = 0;
    virtual NTSTATUS ForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved, PVOID DrmForward) = 0;
};
using PDRMPORT2 = IDrmPort2*;

// MiniportIsTraceEnabled reports which of Flags are enabled; MiniportWriteEtwEvent records a type
// and four values, which the model lists per subdevice through EtwEvents.
DECLARE_INTERFACE_(IPortClsEtwHelper, IUnknown) {
    virtual ULONGLONG MiniportIsTraceEnabled(ULONGLONG Flags) = 0;
    virtual NTSTATUS MiniportWriteEtwEvent(ULONG MiniportEventType, ULONGLONG DataValue1, ULONGLONG DataValue2,
                                           ULONGLONG DataValue3, ULONGLONG DataValue4) = 0;
};
using PPORTCLSETWHELPER = IPortClsEtwHelper*;

// Undoes PcRegisterSubdevice for the port passed as Unknown, dropping its registration.
DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown) {
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;

DECLARE_INTERFACE_(IUnregisterPhysicalConnection, IUnknown) {
    virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                                  PUNKNOWN ToUnknown, ULONG ToPin) = 0;
    virtual NTSTATUS UnregisterPhysicalConnectionToInterface(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                             ULONG FromPin, PUNICODE_STRING ToString,
                                                             ULONG ToPin) = 0;
    virtual NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                                              PUNICODE_STRING FromString, ULONG FromPin,
                                                              PUNKNOWN ToUnknown, ULONG ToPin) = 0;
};
using PUNREGISTERPHYSICALCONNECTION = IUnregisterPhysicalConnection*;

// QueryPowerChangeState lets the adapter refuse a state before PowerChangeState moves it there;
// the adapter registers for these calls with PcRegisterAdapterPowerManagement.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

// ---- miniports and streams ----------------------------------------------------------

DECLARE_INTERFACE_(IMiniport, IUnknown) {
    // GetDescription gives back a pointer to the miniport's PCFILTER_DESCRIPTOR; the filter keeps
    // that pointer and reads its pins, nodes and automation tables from it.
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    // From a client DataRange and one of the pin's MatchingDataRange, writes a format that fits
    // both into ResultantFormat and its size into ResultantFormatLength; Filter::Intersect calls
    // it over the pin's ranges.
    virtual NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                           ULONG OutputBufferLength, PVOID ResultantFormat,
                                           PULONG ResultantFormatLength) = 0;
};
using PMINIPORT = IMiniport*;

DECLARE_INTERFACE_(IMiniportTopology, IMiniport) {
    // Init receives the topology port this miniport is bound to.
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) = 0;
};
using PMINIPORTTOPOLOGY = IMiniportTopology*;

DECLARE_INTERFACE_(IMiniportWaveRTStream, IUnknown) {
    // SetState is called once for each step, so a driver sees every intermediate KSSTATE;
    // GetPosition fills in play and write byte offsets within the cyclic buffer.
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    virtual NTSTATUS GetPosition(PKSAUDIO_POSITION Position) = 0;
    // Returns the buffer's MDL, its ActualSize (which may differ from RequestedSize), where the
    // data starts in the first page, and the caching type; FreeAudioBuffer takes back the same MDL
    // and size.
    virtual NTSTATUS AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                         ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) = 0;
    virtual void FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) = 0;
    virtual void GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency) = 0;
    virtual NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER Register) = 0;
    virtual NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER Register) = 0;
};
using PMINIPORTWAVERTSTREAM = IMiniportWaveRTStream*;

DECLARE_INTERFACE_(IMiniportWaveRTStreamNotification, IMiniportWaveRTStream) {
    // NotificationCount events per pass through the buffer: with the engine's defaults, 2
    // notifications on a 10 ms buffer signal every 5 ms. The event set on each notification is the
    // one given to RegisterNotificationEvent, and the matching free is FreeBufferWithNotification.
    virtual NTSTATUS AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                    PMDL* AudioBufferMdl, ULONG* ActualSize,
                                                    ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) = 0;
    virtual void FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) = 0;
    virtual NTSTATUS RegisterNotificationEvent(PKEVENT NotificationEvent) = 0;
    virtual NTSTATUS UnregisterNotificationEvent(PKEVENT NotificationEvent) = 0;
};
using PMINIPORTWAVERTSTREAMNOTIFICATION = IMiniportWaveRTStreamNotification*;

DECLARE_INTERFACE_(IMiniportWaveRTInputStream, IUnknown) {
    // Names the latest packet the capture stream has filled, with its performance-counter time;
    // MoreData reports whether another packet is already waiting.
    virtual NTSTATUS GetReadPacket(ULONG* PacketNumber, ULONG* Flags, ULONG64* PerformanceCounterValue,
                                   BOOL* MoreData) = 0;
};
using PMINIPORTWAVERTINPUTSTREAM = IMiniportWaveRTInputStream*;

DECLARE_INTERFACE_(IMiniportWaveRTOutputStream, IUnknown) {
    // SetWritePacket tells the render stream which packet has just been written; with
    // KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM in Flags, EosPacketLength gives the valid bytes in that
    // last packet. GetPacketCount reports how many packets the stream has taken.
    virtual NTSTATUS SetWritePacket(ULONG PacketNumber, ULONG Flags, ULONG EosPacketLength) = 0;
    virtual NTSTATUS GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION pPresentationPosition) = 0;
    virtual NTSTATUS GetPacketCount(ULONG* pPacketCount) = 0;
};
using PMINIPORTWAVERTOUTPUTSTREAM = IMiniportWaveRTOutputStream*;

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown) {
    // Applies a content id and its rights to this stream.
    virtual NTSTATUS SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) = 0;
};

DECLARE_INTERFACE_(IMiniportWaveRT, IMiniport) {
    // NewStream makes the stream for one pin with the negotiated format, and Filter::CreatePin
    // reaches it; Capture tells which direction the pin carries.
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) = 0;
    virtual NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                               BOOLEAN Capture, PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* DeviceDescription) = 0;
};
using PMINIPORTWAVERT = IMiniportWaveRT*;

// Pairs a signal-processing mode with the format that mode uses by default.
struct MODE_AND_DEFAULT_FORMAT {
    GUID Mode;
    KSDATAFORMAT* DefaultFormat;
};

DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown) {
    // NumSignalProcessingModes is in and out: the room in SignalProcessingModes on entry, and the
    // pin's mode count on return.
    virtual NTSTATUS GetModes(ULONG Pin, GUID* SignalProcessingModes, ULONG* NumSignalProcessingModes) = 0;
};

// ---- PortCls calls -----------------------------------------------------------------

// The part of an adapter's device extension that PortCls keeps for itself.
inline constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(ULONG_PTR);

// Called when the device starts, with its resources; PcAddAdapterDevice stores it, and the model
// keeps it in DeviceContext::start.
typedef NTSTATUS PCPFNSTARTDEVICE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
typedef PCPFNSTARTDEVICE* PCPFNSTARTDEVICE_PTR;

// Sets up PortCls's handling of the driver object and records AddDevice.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// DeviceExtensionSize must include PORT_CLASS_DEVICE_EXTENSION_SIZE (64 pointers, which is 512
// bytes with an 8-byte ULONG_PTR) ahead of the driver's own part; the model keeps its
// DeviceContext pointer in the first slot of that reserved part.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE_PTR StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// Hands an IRP that the driver received over to PortCls's own processing.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* PhysicalDeviceObject);
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
// Name is what Filter::Open looks up later, and SubdeviceNames lists the names in registration
// order.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// FromPin and ToPin are filter pin ids; PhysicalConnections shows each connection as
// from:pin->to:pin by subdevice name.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
// Registers the IAdapterPowerManagement reached through Unknown, which the model keeps in
// DeviceContext::power.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID PowerContext);

// ---- KMDF in miniport mode -------------------------------------------------------------

struct WDFDRIVER__;
struct WDFDEVICE__;
struct WDFOBJECT__;
using WDFDRIVER = WDFDRIVER__*;
using WDFDEVICE = WDFDEVICE__*;
using WDFOBJECT = PVOID;
struct WDF_OBJECT_ATTRIBUTES;
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr
#define WDF_NO_EVENT_CALLBACK nullptr

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PVOID DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef void EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

// Bits for DriverInitFlags; NoDispatchOverride leaves the driver object's dispatch table to
// PortCls, as a driver in miniport mode needs.
inline constexpr ULONG WdfDriverInitNonPnpDriver = 0x00000001;
inline constexpr ULONG WdfDriverInitNoDispatchOverride = 0x00000002;

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;

// Zeroes the whole config, so EvtDriverUnload, DriverInitFlags and DriverPoolTag start at zero,
// then sets Size and the add-device callback.
inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd)
{
    RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// The driver's framework calls. A driver binds to the framework first (see
// below); these call through the framework's table with the driver's globals.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver);
// Wraps a device object the framework did not create (here the adapter's FDO) in a WDFDEVICE; the
// attached lower object and the PDO come from the device's creation.
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device);
// A driver in miniport mode calls this from its own unload routine.
void WdfDriverMiniportUnload(WDFDRIVER Driver);
void WdfObjectDelete(WDFOBJECT Object);

// The framework loader's interface (WDFLDR.SYS): a driver binds to a
// framework version and gets the framework's function table (written through
// FuncTable, which points at the driver's table pointer) and its globals.
using WDFFUNC = void (*)();
struct WDF_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Build;
};
// Component names the framework library, and FuncCount says how many entries the driver expects
// its table to hold.
struct WDF_BIND_INFO {
    ULONG Size;
    PWCHAR Component;
    WDF_VERSION Version;
    ULONG FuncCount;
    WDFFUNC* FuncTable;
    PVOID Module;
};
using PWDF_BIND_INFO = WDF_BIND_INFO*;
using WDF_COMPONENT_GLOBALS = PVOID;
using PWDF_COMPONENT_GLOBALS = PVOID*;
struct WDF_DRIVER_GLOBALS;
using PWDF_DRIVER_GLOBALS = WDF_DRIVER_GLOBALS*;
// C linkage keeps these names unmangled; Unbind takes the same BindInfo and the globals that Bind
// returned.
extern "C" NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                   PWDF_COMPONENT_GLOBALS* ComponentGlobals);
extern "C" NTSTATUS WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                     PWDF_COMPONENT_GLOBALS ComponentGlobals);
