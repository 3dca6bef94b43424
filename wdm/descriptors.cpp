// The filters PortCls builds for each endpoint (render and capture, each a
// topology filter and a WaveRT filter), the streaming pins' format tables and
// signal-processing modes, and the endpoint table the adapter installs from.
#include "wdm/private.h"

namespace nodral::wdm {
namespace {

// The format identifiers' values for the static tables below: the platform
// headers declare the GUIDs as objects defined elsewhere, which a constant
// initializer cannot read.
constexpr GUID kTypeAudio = {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)};
constexpr GUID kSubtypePcm = {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)};
constexpr GUID kSubtypeAnalog = {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)};
constexpr GUID kSpecifierWaveFormatEx = {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)};
constexpr GUID kSpecifierNone = {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)};

constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format(ULONG rate, USHORT bits, USHORT validBits)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    // The stream formats are all stereo, and the data format's size covers the whole extensible
    // structure so that the format's wave part is read after it.
    f.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    f.DataFormat.MajorFormat = kTypeAudio;
    f.DataFormat.SubFormat = kSubtypePcm;
    f.DataFormat.Specifier = kSpecifierWaveFormatEx;
    f.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.WaveFormatExt.Format.nChannels = 2;
    f.WaveFormatExt.Format.nSamplesPerSec = rate;
    // Block size and byte rate use the container width, not the valid bits. For example, (48000,
    // 16, 16) gives 2*16/8 = 4 bytes per block and 48000*4 = 192000 bytes per second. (192000, 32,
    // 24) gives 8 bytes per block and 1536000 bytes per second.
    f.WaveFormatExt.Format.nBlockAlign = static_cast<USHORT>(2 * bits / 8);
    f.WaveFormatExt.Format.nAvgBytesPerSec = rate * 2 * bits / 8;
    f.WaveFormatExt.Format.wBitsPerSample = bits;
    // 22 is the size of the extensible fields that follow WAVEFORMATEX: valid bits, channel mask
    // and subformat.
    f.WaveFormatExt.Format.cbSize = 22;
    f.WaveFormatExt.Samples.wValidBitsPerSample = validBits;
    f.WaveFormatExt.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.WaveFormatExt.SubFormat = kSubtypePcm;
    return f;
}

// Six rates at 16-bit, then the same six at 24 valid bits in a 32-bit container. Both streaming
// pins share this one table.
constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE kStreamFormats[] = {
    Format(44100, 16, 16),  Format(48000, 16, 16),  Format(88200, 16, 16),  Format(96000, 16, 16),
    Format(176400, 16, 16), Format(192000, 16, 16), Format(44100, 32, 24),  Format(48000, 32, 24),
    Format(88200, 32, 24),  Format(96000, 32, 24),  Format(176400, 32, 24), Format(192000, 32, 24)};
// The count is computed from the array, so adding a format updates both pin tables below.
constexpr ULONG kStreamFormatCount = sizeof kStreamFormats / sizeof kStreamFormats[0];

// The mode count given for a pin in the pin tables below (1 for render, 2 for capture) must equal
// the length of its mode array.
constexpr ModeEntry kRenderModes[] = {{&AUDIO_SIGNALPROCESSINGMODE_RAW, nullptr}};
constexpr ModeEntry kCaptureModes[] = {{&AUDIO_SIGNALPROCESSINGMODE_RAW, nullptr},
                                       {&AUDIO_SIGNALPROCESSINGMODE_RAW, nullptr}};

// Entries are listed in the same pin order as the wave filters' pin descriptors below. Render has
// streaming first and bridge second; capture has bridge first and streaming second. Bridge pins
// carry no formats or modes.
constexpr PinFormatTable kRenderWavePins[] = {
    {kPinRenderStreaming, kStreamFormats, kStreamFormatCount, kRenderModes, 1},
    {kPinBridge, nullptr, 0, nullptr, 0}};
constexpr PinFormatTable kCaptureWavePins[] = {
    {kPinBridge, nullptr, 0, nullptr, 0},
    {kPinCaptureStreaming, kStreamFormats, kStreamFormatCount, kCaptureModes, 2}};

// Data ranges. A range flagged with attributes is followed in the pin's range
// list by its attribute list.
struct AttributeList {
    KSMULTIPLE_ITEM header;
    KSATTRIBUTE mode;
};
// The list header's size covers the header and its one attribute. The attribute has no flags, so
// it is not marked required.
AttributeList g_modeAttributes = {{sizeof(AttributeList), 1},
                                  {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}};

constexpr KSDATARANGE_AUDIO StreamRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate)
{
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = 88;
    // KSDATARANGE_ATTRIBUTES makes KS read the next entry of the pin's range list as an attribute
    // list. That is why each stream range list below has g_modeAttributes second and a range count
    // of 2.
    r.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    r.DataRange.MajorFormat = kTypeAudio;
    r.DataRange.SubFormat = kSubtypePcm;
    r.DataRange.Specifier = kSpecifierWaveFormatEx;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}
KSDATARANGE_AUDIO g_renderStreamRange = StreamRange(0, 0, 0, 0, 0);
// Capture advertises 2 channels, 16 to 24 bits, and only 96000 Hz.
KSDATARANGE_AUDIO g_captureStreamRange = StreamRange(2, 16, 24, 96000, 96000);
// The analog range has no sample size and the none specifier. It is used by every bridge pin, on
// wave and topology filters alike.
KSDATARANGE g_analogRange = {sizeof(KSDATARANGE), 0, 0, 0, kTypeAudio, kSubtypeAnalog, kSpecifierNone};

// The attribute list is not a data range and is cast only to fit in the pointer array. Both lists
// share the one g_modeAttributes object.
PKSDATARANGE g_renderStreamRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_renderStreamRange),
                                       reinterpret_cast<PKSDATARANGE>(&g_modeAttributes)};
PKSDATARANGE g_captureStreamRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_captureStreamRange),
                                        reinterpret_cast<PKSDATARANGE>(&g_modeAttributes)};
PKSDATARANGE g_analogRanges[] = {&g_analogRange};

// Automation of the wave filters.
const PCPROPERTY_ITEM kRenderWaveProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     WavePinPropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     WavePinPropertyHandler}};
// Capture also answers the component-ID get. Every property of both wave filters goes to
// WavePinPropertyHandler.
const PCPROPERTY_ITEM kCaptureWaveProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     WavePinPropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     WavePinPropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     WavePinPropertyHandler}};
const PCEVENT_ITEM kWaveEvents[] = {{&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE,
                                     KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT, WaveEventHandler}};
// The property counts (2 here, 3 for capture) and the event count must match their arrays. The
// method table is empty, and the final zero is the reserved field.
const PCAUTOMATION_TABLE kRenderWaveAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, kRenderWaveProperties, sizeof(PCMETHOD_ITEM), 0, nullptr,
    sizeof(PCEVENT_ITEM),    1, kWaveEvents,           0};
const PCAUTOMATION_TABLE kCaptureWaveAutomation = {
    sizeof(PCPROPERTY_ITEM), 3, kCaptureWaveProperties, sizeof(PCMETHOD_ITEM), 0, nullptr,
    sizeof(PCEVENT_ITEM),    1, kWaveEvents,            0};

constexpr KSPIN_DESCRIPTOR KsPin(ULONG rangeCount, const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                                 KSPIN_COMMUNICATION communication, const GUID* category, const GUID* name)
{
    // Set by name: the platform header ends the structure with a union.
    KSPIN_DESCRIPTOR pin{};
    pin.DataRangesCount = rangeCount;
    pin.DataRanges = ranges;
    pin.DataFlow = flow;
    pin.Communication = communication;
    pin.Category = category;
    pin.Name = name;
    return pin;
}

// The streaming pin allows one instance per filter and one globally, with none required. The
// bridge pin's zero counts mean it is never instantiated.
PCPIN_DESCRIPTOR g_renderWavePins[] = {
    {1, 1, 0, nullptr,
     KsPin(2, g_renderStreamRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr)},
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr)}};
// Without nodes, render audio runs straight from filter pin 0 to filter pin 1.
const PCCONNECTION_DESCRIPTOR kRenderWaveConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

PCPIN_DESCRIPTOR g_captureWavePins[] = {
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr)},
    {1, 1, 0, nullptr,
     KsPin(2, g_captureStreamRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
           &KSAUDFNAME_RECORDING_CONTROL)}};
// One ADC node with no automation and no name.
const PCNODE_DESCRIPTOR kCaptureWaveNodes[] = {{0, nullptr, &KSNODETYPE_ADC, nullptr}};
// Capture path: filter pin 0 enters the ADC node at its input pin (1), and the node's output pin
// (0) leads to filter pin 1.
const PCCONNECTION_DESCRIPTOR kCaptureWaveConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};

// Topology filters as PortCls sees them.
PCPIN_DESCRIPTOR g_renderTopologyPins[] = {
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr)},
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
           &kRenderPinNameGuid)}};
// The capture topology's input is a line connector named by kCapturePinNameGuid. Its output is the
// bridge to the capture wave filter.
PCPIN_DESCRIPTOR g_captureTopologyPins[] = {
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR,
           &kCapturePinNameGuid)},
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr)}};
// Both topology filters, and both key filters, use this single pass-through connection.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

// The endpoint table's own copies of the topology filters, by which a
// topology miniport recognises which filter it is.
constexpr GUID kMicrophoneArrayPinName = {
    0x4a3bd8b5, 0x1d0f, 0x4e0b, {0x8a, 0x61, 0x3c, 0x52, 0x0e, 0x7d, 0x91, 0x22}};
// This differs from g_renderTopologyPins only in that the speaker pin has no name.
PCPIN_DESCRIPTOR g_renderTopologyKeyPins[] = {
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr)},
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, nullptr)}};
// Unlike the installed capture topology, this has a microphone-array input with its own name GUID.
PCPIN_DESCRIPTOR g_captureTopologyKeyPins[] = {
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_MICROPHONE_ARRAY,
           &kMicrophoneArrayPinName)},
    {0, 0, 0, nullptr,
     KsPin(1, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr)}};

// The pin count is fixed at 2, so each pin array passed here must hold exactly two entries; all
// six shown do. The filter lists no categories.
constexpr PCFILTER_DESCRIPTOR Filter(const PCAUTOMATION_TABLE* automation, PCPIN_DESCRIPTOR* pins,
                                     ULONG nodeCount, const PCNODE_DESCRIPTOR* nodes, ULONG connectionCount,
                                     const PCCONNECTION_DESCRIPTOR* connections)
{
    return PCFILTER_DESCRIPTOR{0,     automation,    sizeof(PCPIN_DESCRIPTOR), 2,
                               pins,  sizeof(PCNODE_DESCRIPTOR), nodeCount,    nodes,
                               connectionCount, connections, 0,            nullptr};
}

// Key filters have no automation and no nodes.
PCFILTER_DESCRIPTOR g_renderTopologyKey = Filter(nullptr, g_renderTopologyKeyPins, 0, nullptr, 1, kTopologyConnections);
PCFILTER_DESCRIPTOR g_captureTopologyKey =
    Filter(nullptr, g_captureTopologyKeyPins, 0, nullptr, 1, kTopologyConnections);

constexpr EndpointLink kRenderLinks[] = {{0, 1, 1}};
constexpr EndpointLink kCaptureLinks[] = {{1, 0, 0}};

}  // namespace

// These descriptors have external linkage, unlike the tables above. Render wave has no nodes and
// one connection; capture wave has the ADC node and two connections.
PCFILTER_DESCRIPTOR g_renderWaveFilter =
    Filter(&kRenderWaveAutomation, g_renderWavePins, 0, nullptr, 1, kRenderWaveConnections);
PCFILTER_DESCRIPTOR g_captureWaveFilter =
    Filter(&kCaptureWaveAutomation, g_captureWavePins, 1, kCaptureWaveNodes, 2, kCaptureWaveConnections);
// These topology filters differ from the key copies in their pin names and pin categories.
PCFILTER_DESCRIPTOR g_renderTopologyFilter =
    Filter(nullptr, g_renderTopologyPins, 0, nullptr, 1, kTopologyConnections);
PCFILTER_DESCRIPTOR g_captureTopologyFilter =
    Filter(nullptr, g_captureTopologyPins, 0, nullptr, 1, kTopologyConnections);

// The tables are writable because InstallEndpoints stores each entry's topologyName and waveName,
// from its formatted names, before installing that entry. The 2 beside kRenderWavePins is that
// table's length.
EndpointDescriptor g_renderEndpoints[kRenderEndpointCount] = {
    {kRender, nullptr, CreateTopologyMiniport, &g_renderTopologyKey, nullptr, CreateWaveMiniport,
     &g_renderWaveFilter, 2, kRenderWavePins, 2, kRenderLinks, 1, 0}};
EndpointDescriptor g_captureEndpoints[kCaptureEndpointCount] = {
    {kCapture, nullptr, CreateTopologyMiniport, &g_captureTopologyKey, nullptr, CreateWaveMiniport,
     &g_captureWaveFilter, 2, kCaptureWavePins, 2, kCaptureLinks, 1, 0}};

}  // namespace nodral::wdm
