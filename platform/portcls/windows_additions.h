// Windows build only: PortCls, kernel streaming and the KMDF miniport-mode
// calls from the mingw-w64 headers, and what those headers lack, declared
// from the documentation (the WaveRT packet interfaces, the signal-processing
// modes, the ETW helper, the pin-capability event, the KMDF calls).
#pragma once

// mingw-w64's kernel COM header (punknown.h) uses these two; only the Win32
// headers define them.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW __attribute__((nothrow))
#endif
// ksmedia.h has one structure with a TCHAR member; kernel code is Unicode.
typedef WCHAR TCHAR;

// ks.h needs the kernel IUnknown before it, and portcls.h's WaveRT stream
// interface needs the two real-time audio structures ks headers of this
// version do not have.
#include <punknown.h>
#include <ks.h>
#include <ksmedia.h>

typedef struct {
    ULONG FifoSize;      // bytes the hardware FIFO holds
    ULONG ChipsetDelay;  // 100-ns units
    ULONG CodecDelay;    // 100-ns units
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;

typedef struct {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;

#include <portcls.h>

typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "format layout");

typedef struct {
    ULONGLONG u64PositionInBlocks;
    ULONGLONG u64QPCPosition;
} KSAUDIO_PRESENTATION_POSITION, *PKSAUDIO_PRESENTATION_POSITION;

// The pin property that returns a signal-processing mode's default format,
// after PROPOSEDATAFORMAT (14) in the pin property set.
#define KSPROPERTY_PIN_PROPOSEDATAFORMAT2 ((KSPROPERTY_PIN)15)

// Fired on a pin when the formats it supports change.
inline constexpr GUID KSEVENTSETID_PinCapsChange = {
    0xdd4f192e, 0x3b78, 0x49ad, {0xa5, 0x34, 0x2c, 0x31, 0x5b, 0x82, 0x20, 0x00}};
typedef enum { KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_PINCAPS_JACKINFOCHANGE } KSEVENT_PINCAPS_CHANGENOTIFICATIONS;

// Signal-processing modes and the attribute that names one in a proposal.
inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = {
    0xe1f89eb5, 0x5f46, 0x419b, {0x96, 0x7b, 0xff, 0x67, 0x70, 0xb9, 0x84, 0x01}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xc18e2f7e, 0x933d, 0x4965, {0xb7, 0xd1, 0x1e, 0xef, 0x22, 0x8d, 0x2a, 0xf3}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9e90ea20, 0xb493, 0x4fd1, {0xa1, 0xa8, 0x7e, 0x13, 0x61, 0xa9, 0x56, 0xcf}};

// ---- interfaces the headers lack (methods in their documented order) ----------

inline constexpr GUID IID_IMiniportWaveRTInputStream = {
    0xcd8e756a, 0x5fc7, 0x4624, {0x98, 0x4b, 0x2a, 0xf0, 0x29, 0x25, 0xb9, 0x1f}};
inline constexpr GUID IID_IMiniportWaveRTOutputStream = {
    0x831fc7bc, 0x6347, 0x44bc, {0xb4, 0x7b, 0xc0, 0xc6, 0x57, 0xb5, 0xbf, 0x73}};
inline constexpr GUID IID_IMiniportAudioSignalProcessing = {
    0xb532678c, 0xbe50, 0x472d, {0x99, 0x73, 0x8a, 0x6f, 0x16, 0x59, 0x49, 0x89}};
inline constexpr GUID IID_IPortClsEtwHelper = {
    0x80ef6667, 0xe8b1, 0x4252, {0xab, 0x09, 0x8f, 0x6d, 0x5e, 0xbb, 0xd1, 0x9f}};

#undef INTERFACE
#define INTERFACE IMiniportWaveRTInputStream
DECLARE_INTERFACE_(IMiniportWaveRTInputStream, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetReadPacket)(THIS_ ULONG* PacketNumber, DWORD* Flags, ULONG64* PerformanceCounterValue,
                                        BOOL* MoreData) PURE;
};
typedef IMiniportWaveRTInputStream* PMINIPORTWAVERTINPUTSTREAM;

#undef INTERFACE
#define INTERFACE IMiniportWaveRTOutputStream
DECLARE_INTERFACE_(IMiniportWaveRTOutputStream, IUnknown)
{
    STDMETHOD_(NTSTATUS, SetWritePacket)(THIS_ ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) PURE;
    STDMETHOD_(NTSTATUS, GetOutputStreamPresentationPosition)(THIS_ KSAUDIO_PRESENTATION_POSITION* Position) PURE;
    STDMETHOD_(NTSTATUS, GetPacketCount)(THIS_ ULONG* PacketCount) PURE;
};
typedef IMiniportWaveRTOutputStream* PMINIPORTWAVERTOUTPUTSTREAM;

#undef INTERFACE
#define INTERFACE IMiniportAudioSignalProcessing
DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetModes)(THIS_ ULONG Pin, GUID* SignalProcessingModes, ULONG* NumSignalProcessingModes)
        PURE;
};

// The documented event type is an enumeration (EPcMiniportEngineEvent); it
// is passed as a 32-bit value, so ULONG carries it unchanged.
#undef INTERFACE
#define INTERFACE IPortClsEtwHelper
DECLARE_INTERFACE_(IPortClsEtwHelper, IUnknown)
{
    STDMETHOD_(NTSTATUS, MiniportWriteEtwEvent)(THIS_ ULONG MiniportEventType, ULONGLONG DataValue1,
                                                ULONGLONG DataValue2, ULONGLONG DataValue3, ULONGLONG DataValue4)
        PURE;
};
typedef IPortClsEtwHelper* PPORTCLSETWHELPER;
#undef INTERFACE

// Exported by portcls.sys; this header version does not declare it.
PORTCLASSAPI NTSTATUS NTAPI PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject,
                                                      PDEVICE_OBJECT* PhysicalDeviceObject);

// ---- KMDF in miniport mode ----------------------------------------------------
// The documented calls of a framework driver whose dispatch PortCls keeps.
// In a WDK build they are inline functions that call through the table the
// framework loader fills when the WDK's stub binds the driver; here they are
// plain functions that do the same (wdm/kmdf_binding.cpp).

DECLARE_HANDLE(WDFDRIVER);
DECLARE_HANDLE(WDFDEVICE);
typedef PVOID WDFOBJECT;
typedef struct _WDF_OBJECT_ATTRIBUTES WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;
#define WDF_NO_OBJECT_ATTRIBUTES NULL
#define WDF_NO_HANDLE NULL
#define WDF_NO_EVENT_CALLBACK NULL

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef enum {
    WdfDriverInitNonPnpDriver = 0x00000001,
    WdfDriverInitNoDispatchOverride = 0x00000002,
} WDF_DRIVER_INIT_FLAGS;

typedef struct {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd)
{
    RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device);
VOID WdfDriverMiniportUnload(WDFDRIVER Driver);
VOID WdfObjectDelete(WDFOBJECT Object);

// The framework loader's exports (WDFLDR.SYS), as the kit's stub library calls
// them: the bind record names the framework version and receives the
// framework's function table through FuncTable; the loader returns the
// driver's globals, which every framework function takes first.
typedef VOID (*WDFFUNC)(VOID);
typedef struct _WDF_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Build;
} WDF_VERSION;
typedef struct _WDF_BIND_INFO {
    ULONG Size;
    PWCHAR Component;
    WDF_VERSION Version;
    ULONG FuncCount;
    WDFFUNC* FuncTable;
    PVOID Module;
} WDF_BIND_INFO, *PWDF_BIND_INFO;
typedef PVOID WDF_COMPONENT_GLOBALS, *PWDF_COMPONENT_GLOBALS;
typedef struct _WDF_DRIVER_GLOBALS WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;
extern "C" NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                   PWDF_COMPONENT_GLOBALS* ComponentGlobals);
extern "C" NTSTATUS WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                     PWDF_COMPONENT_GLOBALS ComponentGlobals);
