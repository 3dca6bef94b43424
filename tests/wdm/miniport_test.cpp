// The wave miniport: format negotiation at the device's rate, stream counting,
// the pin property and event handlers, the signal-processing modes.
#include <cstring>

#include "tests/wdm/stream_fixture.h"

namespace wdmtest {
namespace {

// Expected CreatePin status for one format choice, kept separately for the render streaming pin
// and the capture streaming pin.
struct FormatCase {
    const char* name;
    WaveFormatChoice choice;
    NTSTATUS render;
    NTSTATUS capture;
};

TEST_F(StreamFixture, FormatsAcceptedAtTheDeviceRate)
{
    // Every accepted case below is written at 96000 Hz, so the table only means something at that
    // device rate.
    ASSERT_EQ(DeviceRate(), 96000u);
    const FormatCase cases[] = {
        {"32-bit extensible", {}, STATUS_SUCCESS, STATUS_SUCCESS},
        {"16-bit extensible", {96000, 16, 16}, STATUS_SUCCESS, STATUS_SUCCESS},
        {"16-bit WAVE_FORMAT_PCM", {96000, 16, 16, 2, 0, false}, STATUS_SUCCESS, STATUS_SUCCESS},
        {"other rate", {48000}, STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"one channel", {96000, 32, 24, 1}, STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"four channels", {96000, 32, 24, 4}, STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"24 valid bits in 16", {96000, 16, 24}, STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"block align off", {96000, 32, 24, 2, 16}, STATUS_NO_MATCH, STATUS_NO_MATCH},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpenPin(false, c.choice, c.render);
        OpenPin(true, c.choice, c.capture);
        // Clearing after each case releases the stream. Otherwise the next case's open would be
        // refused with STATUS_INSUFFICIENT_RESOURCES (see OneStreamPerStreamingPin) before its
        // format is ever checked.
        pins.clear();
        filters.clear();
    }
}

// What an exclusive-mode application may propose (IsFormatSupported, then
// the pin): every container, valid width and channel count, and the accepted
// formats with one field wrong. Exactly the pins' own formats are taken; a
// format "close" to them would make the stream size its frames wrongly.
struct Proposal {
    // Label passed to SCOPED_TRACE when a proposal's check fails.
    std::string name;
    WAVEFORMATEXTENSIBLE wave;
};

// Builds a self-consistent format: nBlockAlign is channels times container bytes, and
// nAvgBytesPerSec follows from it. For example, Wave(32, 24, 2) gives nBlockAlign 8,
// nAvgBytesPerSec 768000 and mask 3. Integer division truncates odd widths, so 20 bits in one
// channel gives nBlockAlign 2. With extensible false, cbSize and the extensible tail stay zero,
// which SameProposal's byte comparison depends on.
WAVEFORMATEXTENSIBLE Wave(USHORT bits, USHORT valid, USHORT channels, ULONG rate = 96000, bool extensible = true)
{
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
    w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
    w.Format.wBitsPerSample = bits;
    if (extensible) {
        // 22 is the size of the fields WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
        w.Format.cbSize = 22;
        w.Samples.wValidBitsPerSample = valid;
        // One mask bit per channel, lowest first. The guard avoids shifting a 32-bit unsigned by
        // 32 or more, which is undefined.
        w.dwChannelMask = channels >= 32 ? 0xFFFFFFFF : (1u << channels) - 1;
        w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return w;
}

// Every container and valid-width pair at one to eight channels, both as extensible and as plain
// PCM. Then the 32/24 stereo format with one field altered at a time, the 32/24 and PCM 16 stereo
// formats at other rates, and a float tag.
std::vector<Proposal> ExclusiveProposals()
{
    std::vector<Proposal> all;
    auto name = [](const char* kind, int bits, int valid, int channels) {
        return std::string(kind) + " " + std::to_string(bits) + "/" + std::to_string(valid) + " bits, " +
               std::to_string(channels) + " channels";
    };
    for (USHORT bits : {8, 16, 20, 24, 32, 64}) {
        for (USHORT valid : {8, 16, 20, 24, 32}) {
            // A valid width wider than its container is never proposed. For example, 16-bit
            // containers yield only 16/8 and 16/16.
            if (valid > bits) continue;
            for (USHORT channels = 1; channels <= 8; ++channels) {
                all.push_back({name("extensible", bits, valid, channels), Wave(bits, valid, channels)});
            }
        }
        for (USHORT channels = 1; channels <= 8; ++channels) {
            all.push_back({name("PCM", bits, bits, channels), Wave(bits, bits, channels, 96000, false)});
        }
    }
    // Each variant starts from the accepted 32/24 stereo format, so it is wrong in exactly one
    // field.
    const WAVEFORMATEXTENSIBLE base = Wave(32, 24, 2);
    auto with = [&](const char* what, auto change) {
        WAVEFORMATEXTENSIBLE w = base;
        change(w);
        all.push_back({std::string("32/24 with ") + what, w});
    };
    with("nBlockAlign 16", [](auto& w) { w.Format.nBlockAlign = 16; });
    // 6 bytes would suit 24 packed bits in two channels, but the container still says 32 bits.
    with("nBlockAlign 6", [](auto& w) { w.Format.nBlockAlign = 6; });
    with("nAvgBytesPerSec doubled", [](auto& w) { w.Format.nAvgBytesPerSec *= 2; });
    // Halved to 384000, the byte rate of 16-bit stereo, while every other field still describes
    // 32-bit containers.
    with("nAvgBytesPerSec of 16 bits", [](auto& w) { w.Format.nAvgBytesPerSec /= 2; });
    with("channel mask 0", [](auto& w) { w.dwChannelMask = 0; });
    with("channel mask 5.1", [](auto& w) { w.dwChannelMask = 0x3F; });
    with("cbSize 0", [](auto& w) { w.Format.cbSize = 0; });
    with("IEEE float", [](auto& w) {
        w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        // Only Data1 differs from the PCM subtype GUID; its remaining bytes are kept.
        w.SubFormat.Data1 = 3;
    });
    // 32/32 stereo also comes out of the loop above; both copies must be refused.
    with("32 valid bits", [](auto& w) { w.Samples.wValidBitsPerSample = 32; });
    for (ULONG rate : {44100u, 48000u, 192000u}) {
        WAVEFORMATEXTENSIBLE w = Wave(32, 24, 2, rate);
        all.push_back({"32/24 at " + std::to_string(rate), w});
        w = Wave(16, 16, 2, rate, false);
        all.push_back({"PCM 16 at " + std::to_string(rate), w});
    }
    // Built as plain PCM so the tail stays zero, then only the tag changes.
    WAVEFORMATEXTENSIBLE floatTag = Wave(32, 32, 2, 96000, false);
    floatTag.Format.wFormatTag = 3;
    all.push_back({"WAVE_FORMAT_IEEE_FLOAT tag", floatTag});
    return all;
}

// Compares every byte of the structure. A PCM format and an extensible one with the same rate,
// width and channels still differ in cbSize and the tail. Nothing is normalised first.
bool SameProposal(const WAVEFORMATEXTENSIBLE& a, const WAVEFORMATEXTENSIBLE& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(WdmFixture, ExclusiveModeProposalsAcceptExactlyThePinsFormats)
{
    Plug();
    // The three formats the pins take. Every other proposal, near misses included, must be refused
    // on both filters.
    const WAVEFORMATEXTENSIBLE accepted[] = {Wave(32, 24, 2), Wave(16, 16, 2), Wave(16, 16, 2, 96000, false)};
    for (const Proposal& proposal : ExclusiveProposals()) {
        bool expected = false;
        // expected is true only for an exact byte copy of one of the accepted formats.
        for (const auto& a : accepted) expected |= SameProposal(a, proposal.wave);
        for (const char16_t* filter : {u"WaveSpeaker1", u"WaveMic1"}) {
            // filter[4] is 'S' in WaveSpeaker1 and 'M' in WaveMic1.
            SCOPED_TRACE(proposal.name + (filter[4] == u'S' ? " on the speaker" : " on the microphone"));
            pcm::EngineOptions options;
            options.filter = filter;
            options.exclusive = true;
            options.format = proposal.wave;
            std::unique_ptr<pcm::EngineStream> engine;
            const NTSTATUS status = pcm::EngineStream::Open(Fdo(), options, &engine);
            EXPECT_EQ(status, expected ? STATUS_SUCCESS : STATUS_NO_MATCH);
            // Refused formats are not streamed. Neither are accepted ones that failed to open,
            // which the EXPECT above has already reported.
            if (!expected || status != STATUS_SUCCESS) continue;
            ASSERT_EQ(engine->Run(), STATUS_SUCCESS);
            // A format that opens but sizes its frames wrongly would show up here as no packets or
            // as glitches.
            Run(30, {engine.get()});
            EXPECT_GT(engine->Packets(), 0u);
            EXPECT_EQ(engine->Glitches(), 0u);
        }
    }
}

// A PCM client range with the WAVEFORMATEX specifier. FormatSize covers the whole audio range, so
// the channel, bit and rate limits are read. Zero arguments become zero limits, not wildcards.
KSDATARANGE_AUDIO ClientRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate)
{
    KSDATARANGE_AUDIO client{};
    client.DataRange.FormatSize = sizeof client;
    client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    client.MaximumChannels = channels;
    client.MinimumBitsPerSample = minBits;
    client.MaximumBitsPerSample = maxBits;
    client.MinimumSampleFrequency = minRate;
    client.MaximumSampleFrequency = maxRate;
    return client;
}

// The intersection offers what both the client's range and the pin allow at
// the device's rate, or nothing.
TEST_F(StreamFixture, IntersectionHonoursTheClientsRange)
{
    struct Case {
        const char* name;
        KSDATARANGE_AUDIO client;
        NTSTATUS status;
        // Checked only when status is STATUS_SUCCESS.
        USHORT bits;  // of the format offered
    };
    KSDATARANGE_AUDIO floatRange = ClientRange(2, 32, 32, 8000, 192000);
    floatRange.DataRange.SubFormat.Data1 = 3;
    KSDATARANGE_AUDIO wildcard = ClientRange(0, 0, 0, 0, 0);
    // A bare KSDATARANGE with null GUIDs carries no audio limits, so the intersection goes by the
    // pin's own range and offers its 32-bit format.
    wildcard.DataRange.FormatSize = sizeof(KSDATARANGE);
    wildcard.DataRange.MajorFormat = GUID_NULL;
    wildcard.DataRange.SubFormat = GUID_NULL;
    KSDATARANGE_AUDIO noSpecifier = ClientRange(2, 16, 32, 8000, 192000);
    noSpecifier.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    // Where a range allows both 32 and 16 bits, the 32-bit container is offered. Only-24-bit
    // containers match neither format the pins take, and a maximum of 48000 Hz excludes the
    // device's rate.
    const Case cases[] = {
        {"anything PCM", ClientRange(8, 8, 64, 8000, 384000), STATUS_SUCCESS, 32},
        {"16 bits only", ClientRange(2, 16, 16, 8000, 192000), STATUS_SUCCESS, 16},
        {"24-bit containers only", ClientRange(2, 24, 24, 8000, 192000), STATUS_NO_MATCH, 0},
        {"rates below the device's", ClientRange(2, 16, 32, 8000, 48000), STATUS_NO_MATCH, 0},
        {"one channel", ClientRange(1, 16, 32, 8000, 192000), STATUS_NO_MATCH, 0},
        {"no limits at all", ClientRange(0, 0, 0, 0, 0), STATUS_NO_MATCH, 0},
        {"IEEE float", floatRange, STATUS_NO_MATCH, 0},
        {"wildcard KSDATARANGE", wildcard, STATUS_SUCCESS, 32},
        {"another specifier", noSpecifier, STATUS_NO_MATCH, 0},  // PortCls's own intersection, not modelled
    };
    for (const Case& c : cases) {
        for (bool capture : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (capture ? " on the microphone" : " on the speaker"));
            auto filter = OpenFilter(capture ? u"WaveMic1" : u"WaveSpeaker1");
            std::vector<uint8_t> format;
            // Pin 1 is the capture filter's streaming pin, and pin 0 the render filter's.
            ASSERT_EQ(filter->Intersect(capture ? 1 : 0, &c.client.DataRange, &format), c.status);
            if (c.status != STATUS_SUCCESS) continue;
            // 104 bytes is a KSDATAFORMAT followed by a WAVEFORMATEXTENSIBLE.
            ASSERT_EQ(format.size(), 104u);
            const auto* offered = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data());
            EXPECT_EQ(offered->WaveFormatExt.Format.nSamplesPerSec, 96000u);
            EXPECT_EQ(offered->WaveFormatExt.Format.wBitsPerSample, c.bits);
            // What the intersection offers, the pin takes.
            std::unique_ptr<pcm::Pin> pin;
            // The pin and the local filter go out of scope each iteration, so the stream count
            // never refuses the next one.
            EXPECT_EQ(filter->CreatePin(capture ? 1 : 0, &offered->DataFormat, &pin), STATUS_SUCCESS);
        }
    }
}

TEST_F(StreamFixture, AfterARateChangeOnlyTheNewRateIsOffered)
{
    SetDeviceRate(48000);
    ASSERT_EQ(DeviceRate(), 48000u);
    OpenPin(false, {48000, 16, 16}, STATUS_SUCCESS);
    // Releasing the first stream makes the 96000 Hz open fail for its rate, not for the stream
    // count.
    pins.clear();
    OpenPin(false, {96000, 16, 16}, STATUS_NO_MATCH);

    auto filter = OpenFilter(u"WaveSpeaker1");
    KSDATARANGE_AUDIO client = ClientRange(2, 16, 32, 8000, 192000);
    std::vector<uint8_t> format;
    ASSERT_EQ(filter->Intersect(0, &client.DataRange, &format), STATUS_SUCCESS);
    ASSERT_EQ(format.size(), 104u);
    const auto* proposed = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data());
    EXPECT_EQ(proposed->WaveFormatExt.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(proposed->WaveFormatExt.Format.wBitsPerSample, 32u);
    EXPECT_EQ(proposed->WaveFormatExt.Samples.wValidBitsPerSample, 24u);
    // 48000 frames a second times 8 bytes: two channels of 32-bit containers.
    EXPECT_EQ(proposed->WaveFormatExt.Format.nAvgBytesPerSec, 48000u * 8);
    EXPECT_EQ(proposed->WaveFormatExt.dwChannelMask, 3u);
}

TEST_F(StreamFixture, OneStreamPerStreamingPin)
{
    ASSERT_NE(OpenPin(false), nullptr);
    // A second filter instance reaches the miniport, which counts streams per filter.
    OpenPin(false, {}, STATUS_INSUFFICIENT_RESOURCES);
    // The other direction and bridge pins are no render streaming pins.
    auto filter = OpenFilter(u"WaveSpeaker1");
    auto format = MakeFormat({});
    std::unique_ptr<pcm::Pin> pin;
    // The first render stream is still open. The refusal is still STATUS_INVALID_DEVICE_REQUEST,
    // so the non-streaming pin is reported rather than a resources error.
    EXPECT_EQ(filter->CreatePin(1, &format.DataFormat, &pin), STATUS_INVALID_DEVICE_REQUEST);
    pins.clear();
    EXPECT_NE(OpenPin(false), nullptr);  // the count went down with the stream
}

// Forwards to the pin property set, ordering the arguments so call sites read verb, pin, buffer,
// size, property id.
NTSTATUS Propose(pcm::Filter& filter, ULONG verb, ULONG pin, void* value, ULONG* size, ULONG id)
{
    return filter.PinProperty(KSPROPSETID_Pin, id, verb, pin, value, size);
}

TEST_F(StreamFixture, ProposeDataFormat)
{
    auto render = OpenFilter(u"WaveSpeaker1");
    auto capture = OpenFilter(u"WaveMic1");
    auto format = MakeFormat({});
    ULONG size = sizeof format;
    const ULONG set = KSPROPERTY_TYPE_SET, support = KSPROPERTY_TYPE_BASICSUPPORT;
    const ULONG one = KSPROPERTY_PIN_PROPOSEDATAFORMAT, two = KSPROPERTY_PIN_PROPOSEDATAFORMAT2;

    EXPECT_EQ(Propose(*render, set, 0, &format, &size, one), STATUS_SUCCESS);
    EXPECT_EQ(Propose(*capture, set, 1, &format, &size, one), STATUS_SUCCESS);
    EXPECT_EQ(Propose(*render, set, 1, &format, &size, one), STATUS_NOT_SUPPORTED);  // bridge pin
    // A pin the filter does not have is refused before any table is read.
    EXPECT_EQ(Propose(*render, set, 2, &format, &size, one), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Propose(*render, set, 0x7FFFFFFF, &format, &size, one), STATUS_INVALID_PARAMETER);
    auto other = MakeFormat({48000});
    // A well-formed format is refused only because its rate is not the device's 96000.
    EXPECT_EQ(Propose(*render, set, 0, &other, &size, one), STATUS_NO_MATCH);

    size = 0;
    // With a zero-length buffer, the handler writes the 104 bytes it needs into size and returns
    // STATUS_BUFFER_OVERFLOW.
    EXPECT_EQ(Propose(*render, set, 0, &format, &size, one), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 104u);
    size = 50;
    // A nonzero buffer shorter than 104 bytes gets STATUS_BUFFER_TOO_SMALL instead.
    EXPECT_EQ(Propose(*render, set, 0, &format, &size, one), STATUS_BUFFER_TOO_SMALL);

    // Basic support: nothing, the access flags, or a whole description.
    uint8_t description[64] = {};
    const struct {
        ULONG size;
        NTSTATUS status;
        ULONG written;
    } supports[] = {{3, STATUS_BUFFER_TOO_SMALL, 0}, {4, STATUS_SUCCESS, 4}, {39, STATUS_SUCCESS, 4}, {40, STATUS_SUCCESS, 40}};
    for (const auto& s : supports) {
        size = s.size;
        EXPECT_EQ(Propose(*render, support, 0, description, &size, one), s.status) << s.size;
        EXPECT_EQ(size, s.written) << s.size;
        if (s.written >= 4) {
            // Only set and basic support are advertised; GET is not.
            EXPECT_EQ(*reinterpret_cast<ULONG*>(description), set | support);
        }
    }

    // PROPOSEDATAFORMAT2: no mode has a default format.
    size = sizeof format;
    for (ULONG pin : {0u, 1u}) {
        // Streaming and bridge pins of both filters alike.
        EXPECT_EQ(Propose(*render, KSPROPERTY_TYPE_GET, pin, &format, &size, two), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Propose(*capture, KSPROPERTY_TYPE_GET, pin, &format, &size, two), STATUS_NOT_SUPPORTED);
    }
    EXPECT_EQ(Propose(*render, KSPROPERTY_TYPE_GET, 2, &format, &size, two), STATUS_INVALID_PARAMETER);
    // The component id is listed on the capture filter but not answered.
    ULONG component[16];
    size = sizeof component;
    // No instance data and a 64-byte buffer. The GET is refused outright rather than answered as a
    // short buffer.
    EXPECT_EQ(capture->Property(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, nullptr, 0,
                                component, &size),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(StreamFixture, SignalProcessingModes)
{
    for (bool capture : {false, true}) {
        auto filter = OpenFilter(capture ? u"WaveMic1" : u"WaveSpeaker1");
        IMiniportAudioSignalProcessing* modes = nullptr;
        // Called inside AsDriver so the miniport runs in the driver's context. The reference it
        // hands back is released at the end of each pass.
        filter->AsDriver("QueryInterface", [&] {
            filter->Miniport()->QueryInterface(IID_IMiniportAudioSignalProcessing, reinterpret_cast<PVOID*>(&modes));
        });
        ASSERT_NE(modes, nullptr);
        const ULONG streaming = capture ? 1 : 0;
        // The render streaming pin reports one mode and the capture one two, RAW first in both.
        const ULONG expected = capture ? 2 : 1;
        GUID buffer[4];
        ULONG count = 0;
        NTSTATUS status;
        // With count 0 the call returns STATUS_BUFFER_TOO_SMALL and writes the number of modes it
        // needs.
        filter->AsDriver("GetModes", [&] { status = modes->GetModes(streaming, buffer, &count); });
        EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, expected);
        count = 4;
        filter->AsDriver("GetModes", [&] { status = modes->GetModes(streaming, buffer, &count); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(count, expected);
        EXPECT_TRUE(IsEqualGUID(buffer[0], AUDIO_SIGNALPROCESSINGMODE_RAW));
        // count holds the mode count from the previous call, so it is reset to the buffer's
        // capacity.
        count = 4;
        // 1 - streaming is the filter's other pin, which has no modes.
        filter->AsDriver("GetModes", [&] { status = modes->GetModes(1 - streaming, buffer, &count); });
        EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
        // Neither filter has a pin 2.
        filter->AsDriver("GetModes", [&] { status = modes->GetModes(2, buffer, &count); });
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        filter->AsDriver("Release", [&] { modes->Release(); });
    }
}

TEST_F(StreamFixture, FormatChangeEventsAreOnlyForTheFormatChangeId)
{
    auto filter = OpenFilter(u"WaveSpeaker1");
    auto sink = std::make_shared<pcm::EventSink>();
    EXPECT_EQ(filter->EnableEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, sink), STATUS_SUCCESS);
    EXPECT_EQ(filter->EnableEvent(KSEVENTSETID_PinCapsChange, 1, 0, sink), STATUS_NOT_FOUND);  // not in the table
}

TEST_F(StreamFixture, AStreamWithAttributesNamesItsModeCorrectly)
{
    // Laid out so the attributes follow the format: the KSDATAFORMAT_WAVEFORMATEXTENSIBLE, a
    // KSMULTIPLE_ITEM header, then one 40-byte KSATTRIBUTE item.
    struct {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        KSMULTIPLE_ITEM list;
        uint8_t item[40];
    } attributed{};
    attributed.format = MakeFormat({});
    // This flag makes CreatePin look for the attribute list after the format.
    attributed.format.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
    // Size counts the header plus the item, 8 + 40 = 48 bytes, with a count of one.
    attributed.list = {sizeof(KSMULTIPLE_ITEM) + 40, 1};
    auto* attribute = reinterpret_cast<KSATTRIBUTE*>(attributed.item);
    attribute->Size = 40;
    attribute->Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    // KSATTRIBUTE takes 24 bytes, so the mode GUID fills bytes 24 to 39 of the item.
    std::memcpy(attributed.item + sizeof(KSATTRIBUTE), &AUDIO_SIGNALPROCESSINGMODE_RAW, sizeof(GUID));
    auto filter = OpenFilter(u"WaveSpeaker1");
    std::unique_ptr<pcm::Pin> pin;
    EXPECT_EQ(filter->CreatePin(0, &attributed.format.DataFormat, &pin), STATUS_SUCCESS);
    // Releasing the first stream lets the later CreatePin calls reach the attribute checks.
    pin.reset();
    attribute->Size = 24;  // too short for a mode
    EXPECT_EQ(filter->CreatePin(0, &attributed.format.DataFormat, &pin), STATUS_INVALID_PARAMETER);
    attribute->Size = 40;
    attribute->Attribute = KSDATAFORMAT_SUBTYPE_PCM;  // not a mode attribute
    EXPECT_EQ(filter->CreatePin(0, &attributed.format.DataFormat, &pin), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace wdmtest
