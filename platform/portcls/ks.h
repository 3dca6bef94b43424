// Model of the kernel-streaming and audio format declarations an audio
// adapter driver uses: identifiers, data formats and ranges, pin and event
// structures, stream states and positions. Written from the documented
// layouts. No C++ standard library: this header is included by kernel code.
#pragma once

#include "platform/km/km.h"
#include "platform/model/guiddef.h"

// ---- identifiers ------------------------------------------------------------

struct KSIDENTIFIER {
    // Set is the property, event or method set; Id picks the item within it; Flags carries the
    // KSPROPERTY_TYPE_* or KSEVENT_TYPE_* verb bits defined below.
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using PKSIDENTIFIER = KSIDENTIFIER*;
using PKSPROPERTY = KSPROPERTY*;
using PKSEVENT = KSEVENT*;
// 16 bytes of GUID plus two 4-byte ULONGs make 24; properties and events share this one layout, so
// a request of either kind can be read through KSIDENTIFIER.
static_assert(sizeof(KSIDENTIFIER) == 24);

// Verb bits for KSIDENTIFIER::Flags; each is a distinct bit, so they can be combined and tested
// with a mask.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
// The event verbs mirror the property ones: ENABLE uses the same bit as GET, and BASICSUPPORT uses
// the same bit as the property BASICSUPPORT.
inline constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
inline constexpr ULONG KSEVENT_TYPE_BASICSUPPORT = 0x00000200;

// A pin property's instance: the property followed by the pin id.
struct KSP_PIN {
    // Property comes first, so a KSP_PIN can be passed where a KSPROPERTY instance is expected;
    // PinId names the pin the request is about.
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
};
using PKSP_PIN = KSP_PIN*;

struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};
using PKSPROPERTY_DESCRIPTION = KSPROPERTY_DESCRIPTION*;
// 4 + 4 + 24 + 4 + 4 = 40 bytes.
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

// ---- data formats -------------------------------------------------------------

struct KSDATAFORMAT {
    // FormatSize is the size of the whole format, including what follows this header (such as a
    // WAVEFORMATEX), so a copy must use it rather than sizeof(KSDATAFORMAT).
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
// Four ULONGs (16 bytes) plus three GUIDs (48 bytes) make 64; KSDATARANGE reuses the layout, so a
// range and a format share one header.
static_assert(sizeof(KSDATAFORMAT) == 64);

// A bit for Flags, set when a KSMULTIPLE_ITEM list of KSATTRIBUTE entries follows the format or
// range.
inline constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x00000002;
inline constexpr ULONG KSDATARANGE_ATTRIBUTES = 0x00000002;

struct KSDATARANGE_AUDIO {
    // The channel, bit-depth and frequency limits bound what a DataRangeIntersection may pick
    // inside this range.
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
// The 64-byte header plus five ULONGs is 84 bytes.
static_assert(sizeof(KSDATARANGE_AUDIO) == 84);

struct KSATTRIBUTE {
    // Size is this attribute's size in bytes; Attribute identifies it, for example
    // KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE.
    ULONG Size;
    ULONG Flags;
    GUID Attribute;
};
using PKSATTRIBUTE = KSATTRIBUTE*;

struct KSMULTIPLE_ITEM {
    // Size counts this header and every item after it; Count is the number of items, which start
    // right after the header.
    ULONG Size;
    ULONG Count;
};
using PKSMULTIPLE_ITEM = KSMULTIPLE_ITEM*;

#pragma pack(push, 1)
// Packed to one byte because the natural layout would round the struct from 18 to 20 bytes: the
// last USHORT ends at offset 18, and 4-byte alignment from the ULONGs would pad it.
struct WAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize;
};
// Samples is a union; PCM formats read it as wValidBitsPerSample, for example 24 valid bits in a
// 32-bit container.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    ULONG dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
using PWAVEFORMATEX = WAVEFORMATEX*;
// 2 + 2 + 4 + 4 + 2 + 2 + 2 = 18 bytes, with no padding.
static_assert(sizeof(WAVEFORMATEX) == 18);
// 18 + 2 (Samples) + 4 (dwChannelMask) + 16 (SubFormat) = 40, so the part after WAVEFORMATEX is 22
// bytes.
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// A WAVE_FORMAT_EXTENSIBLE tag means a WAVEFORMATEXTENSIBLE follows, and its cbSize counts the 22
// extra bytes.
inline constexpr USHORT WAVE_FORMAT_PCM = 0x0001;
inline constexpr USHORT WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// Channel mask bits; a two-channel front pair sets both, giving 0x3.
inline constexpr ULONG SPEAKER_FRONT_LEFT = 0x1;
inline constexpr ULONG SPEAKER_FRONT_RIGHT = 0x2;

struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};
#pragma pack(push, 1)
// Packed so that WaveFormatExt begins right after the 64-byte header, with no gap.
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
#pragma pack(pop)
// 64 + 40 = 104.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// ---- pins ---------------------------------------------------------------------

enum KSPIN_DATAFLOW { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4
};

struct KSPIN_INTERFACE;
struct KSPIN_MEDIUM;
// DataRanges points at DataRangesCount range pointers; Filter::Intersect goes over them for a pin.
struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    ULONG ConstrainedDataRangesCount;
    PKSDATARANGE* ConstrainedDataRanges;
};

// The values rise from STOP to RUN, so a change can move one value at a time; Pin::SetState passes
// through ACQUIRE and PAUSE on the way between STOP and RUN, in either direction.
enum KSSTATE { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };

struct KSAUDIO_POSITION {
    // Byte offsets within the cyclic buffer, so they wrap at the buffer's size.
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
using PKSAUDIO_POSITION = KSAUDIO_POSITION*;

struct KSAUDIO_PRESENTATION_POSITION {
    // A position counted in blocks (frames), paired with the performance-counter time it refers
    // to.
    ULONGLONG u64PositionInBlocks;
    ULONGLONG u64QPCPosition;
};
using PKSAUDIO_PRESENTATION_POSITION = KSAUDIO_PRESENTATION_POSITION*;

struct KSRTAUDIO_HWLATENCY {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
};
using PKSRTAUDIO_HWLATENCY = KSRTAUDIO_HWLATENCY*;

struct KSRTAUDIO_HWREGISTER {
    // Register points at a hardware register of Width bits that the client reads directly.
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
};
using PKSRTAUDIO_HWREGISTER = KSRTAUDIO_HWREGISTER*;

inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

// An enabled event; PortCls owns it and queues it on a port's event list.
struct KSEVENT_ENTRY;
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;

// ---- identifiers' values ------------------------------------------------------

// Static tables take a GUID's value through its initializer list, since the
// platform headers' GUIDs are objects defined elsewhere, not constants.
#define STATICGUIDOF(guid) STATIC_##guid

// Each STATIC_ macro is a bare comma list; the constant below wraps it in braces, and brace
// elision spreads its last eight values over Data4. STATICGUIDOF works only for names that have a
// STATIC_ macro.
#define STATIC_KSDATAFORMAT_TYPE_AUDIO 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {STATIC_KSDATAFORMAT_TYPE_AUDIO};
#define STATIC_KSDATAFORMAT_SUBTYPE_PCM 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
#define STATIC_KSDATAFORMAT_SUBTYPE_ANALOG 0x6dba3190, 0x67bd, 0x11cf, 0xa0, 0xf7, 0x00, 0x20, 0xaf, 0xd1, 0x56, 0xe4
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {STATIC_KSDATAFORMAT_SUBTYPE_ANALOG};
#define STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX 0x05589f81, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
#define STATIC_KSDATAFORMAT_SPECIFIER_NONE 0x0f6417d6, 0xc318, 0x11d0, 0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {STATIC_KSDATAFORMAT_SPECIFIER_NONE};
// These have no STATIC_ form, so STATICGUIDOF cannot name them.
inline constexpr GUID KSCATEGORY_AUDIO = {
    0x6994ad04, 0x93ef, 0x11d0, {0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_SPEAKER = {
    0xdff21ce1, 0xf70f, 0x11d0, {0xb9, 0x17, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_MICROPHONE_ARRAY = {
    0xdff21be5, 0xf70f, 0x11d0, {0xb9, 0x17, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {
    0xdff21fe3, 0xf70f, 0x11d0, {0xb9, 0x17, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_ADC = {
    0x4d837fe0, 0xc555, 0x11d0, {0x8a, 0x2b, 0x00, 0xa0, 0xc9, 0x25, 0x5a, 0xc1}};
inline constexpr GUID KSAUDFNAME_RECORDING_CONTROL = {
    0x185fedfa, 0x9905, 0x11d1, {0x95, 0xa9, 0x00, 0xc0, 0x4f, 0xb9, 0x25, 0xd3}};
inline constexpr GUID KSPROPSETID_Pin = {
    0x8c134960, 0x51ad, 0x11cf, {0x87, 0x8a, 0x94, 0xf8, 0x01, 0xc1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_General = {
    0x1464eda5, 0x6a8f, 0x11d1, {0x9a, 0xa7, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSEVENTSETID_PinCapsChange = {
    0xdd4f192e, 0x3b78, 0x49ad, {0xa5, 0x34, 0x2c, 0x31, 0x5b, 0x82, 0x20, 0x00}};
inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = {
    0xe1f89eb5, 0x5f46, 0x419b, {0x96, 0x7b, 0xff, 0x67, 0x70, 0xb9, 0x84, 0x01}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xc18e2f7e, 0x933d, 0x4965, {0xb7, 0xd1, 0x1e, 0xef, 0x22, 0x8d, 0x2a, 0xf3}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9e90ea20, 0xb493, 0x4fd1, {0xa1, 0xa8, 0x7e, 0x13, 0x61, 0xa9, 0x56, 0xcf}};
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

inline constexpr ULONG KSPROPERTY_GENERAL_COMPONENTID = 0;
// Ids within KSPROPSETID_Pin; PROPOSEDATAFORMAT asks a pin whether it accepts a format, the step
// that follows DataRangeIntersection.
inline constexpr ULONG KSPROPERTY_PIN_PROPOSEDATAFORMAT = 19;
inline constexpr ULONG KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 23;
// An id in KSEVENTSETID_PinCapsChange; this is the filter event the engine subscribes to for
// format changes.
inline constexpr ULONG KSEVENT_PINCAPS_FORMATCHANGE = 0;
