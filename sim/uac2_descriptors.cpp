/*
 * Builds the device's descriptors as little-endian byte vectors. A small Builder appends bytes,
 * words and dwords, and lets a length field be patched once the size of what follows is known. The
 * configuration is assembled in order: configuration header, interface association, the audio
 * control interface with its clock, terminals and units, then each streaming interface with its
 * settings and endpoints. Device and configuration bytes are built on first use and kept in
 * function-local statics. String descriptors are built afresh for each request.
 */
#include "sim/uac2_descriptors.h"

#include <initializer_list>

namespace sim {
namespace {

// UAC 2.0 codes used below.
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControlSubclass = 0x01;
constexpr uint8_t kAudioStreamingSubclass = 0x02;
constexpr uint8_t kProtocolUac2 = 0x20;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

class Builder {
  public:
    Builder& Bytes(std::initializer_list<uint8_t> bytes)
    {
        out_.insert(out_.end(), bytes);
        return *this;
    }
    // Low byte first, as every multi-byte descriptor field is little-endian.
    Builder& Word(uint16_t value) { return Bytes({uint8_t(value), uint8_t(value >> 8)}); }
    // Two words, the low half first: 0x00000003 becomes 03 00 00 00.
    Builder& Dword(uint32_t value) { return Word(uint16_t(value)).Word(uint16_t(value >> 16)); }
    size_t Size() const { return out_.size(); }
    // Overwrites a word already appended, so `at + 1` must lie inside what is written. It fills in
    // total-length fields left as 0.
    void PatchWord(size_t at, uint16_t value)
    {
        out_[at] = uint8_t(value);
        out_[at + 1] = uint8_t(value >> 8);
    }
    // Moving out leaves the builder empty, so it is called once, last.
    std::vector<uint8_t> Take() { return std::move(out_); }

  private:
    std::vector<uint8_t> out_;
};

void Interface(Builder& b, uint8_t number, uint8_t setting, uint8_t endpoints, uint8_t subclass)
{
    // Standard interface descriptor: 9 bytes, type 4, class audio, protocol UAC 2.0, no string.
    b.Bytes({9, 0x04, number, setting, endpoints, kAudioClass, subclass, kProtocolUac2, 0});
}

void Endpoint(Builder& b, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval)
{
    // Standard endpoint descriptor: 7 bytes, type 5, with wMaxPacketSize between attributes and
    // interval.
    b.Bytes({7, 0x05, address, attributes}).Word(maxPacket).Bytes({interval});
}

// Class-specific streaming descriptors: general (terminal link, PCM, 2
// channels front left/right) and format type I with 3-byte subslots.
void StreamingFormat(Builder& b, uint8_t terminalLink)
{
    // AS general fields: terminal link, controls 0, format type I, formats bitmap 1 for PCM, 2
    // channels, channel configuration 3, no channel names.
    b.Bytes({16, kCsInterface, 0x01, terminalLink, 0x00, 0x01})
        .Dword(0x00000001)
        .Bytes({2})
        .Dword(0x00000003)
        .Bytes({0});
    // Format type I: subslot of 3 bytes with 24 bits used.
    b.Bytes({6, kCsInterface, 0x02, 0x01, 3, 24});
}

void IsoDataEndpointExtras(Builder& b)
{
    // Class-specific isochronous endpoint with no controls and a lock delay of 0.
    b.Bytes({8, kCsEndpoint, 0x01, 0x00, 0x00, 0x00}).Word(0);
}

// Feature unit with master mute and per-channel volume, both host-programmable.
void FeatureUnit(Builder& b, uint8_t id, uint8_t source)
{
    // bmaControls hold 2 bits per control: 0x3 on the master makes mute host-programmable, and 0xC
    // on channels 1 and 2 does the same for volume.
    b.Bytes({18, kCsInterface, 0x06, id, source}).Dword(0x00000003).Dword(0x0000000C).Dword(0x0000000C).Bytes({0});
}

std::vector<uint8_t> BuildConfiguration()
{
    Builder b;
    // wTotalLength starts as 0 and is patched last. The fields are 3 interfaces, configuration
    // value 1, no string, attributes 0x80 and bMaxPower 50 in 2 mA units.
    b.Bytes({9, 0x02}).Word(0).Bytes({3, 1, 0, 0x80, 50});  // bus powered, 100 mA
    // Interface association: the three interfaces form one audio function.
    b.Bytes({8, 0x0B, 0, 3, kAudioClass, 0x00, kProtocolUac2, 0});

    Interface(b, kControlInterface, 0, 0, kAudioControlSubclass);
    // Marks where the audio control class header starts, so its wTotalLength (at offset 6) can
    // cover every entity that follows.
    const size_t header = b.Size();
    b.Bytes({9, kCsInterface, 0x01}).Word(0x0200).Bytes({0x0A}).Word(0).Bytes({0x00});  // pro-audio
    // Controls 0x07: sampling frequency host-programmable, validity read-only.
    b.Bytes({8, kCsInterface, 0x0A, kClockSourceId, 0x03, 0x07, 0, 0});                 // internal programmable clock
    // Playback path: USB streaming input terminal 2 -> unit A -> speaker output terminal 3.
    b.Bytes({17, kCsInterface, 0x02, 2})
        .Word(0x0101)
        .Bytes({0, kClockSourceId, 2})
        .Dword(3)
        .Bytes({0})
        .Word(0)
        .Bytes({0});
    FeatureUnit(b, kPlaybackFeatureUnitId, 2);
    b.Bytes({12, kCsInterface, 0x03, 3})
        .Word(0x0301)
        .Bytes({0, kPlaybackFeatureUnitId, kClockSourceId})
        .Word(0)
        .Bytes({0});
    // Capture path: line input terminal 4 -> unit B -> USB streaming output terminal 5.
    b.Bytes({17, kCsInterface, 0x02, 4})
        .Word(0x0603)
        .Bytes({0, kClockSourceId, 2})
        .Dword(3)
        .Bytes({0})
        .Word(0)
        .Bytes({0});
    FeatureUnit(b, kCaptureFeatureUnitId, 4);
    b.Bytes({12, kCsInterface, 0x03, 5})
        .Word(0x0101)
        .Bytes({0, kCaptureFeatureUnitId, kClockSourceId})
        .Word(0)
        .Bytes({0});
    // Patched after the last terminal, so the length spans the header itself and every clock, unit
    // and terminal.
    b.PatchWord(header + 6, uint16_t(b.Size() - header));

    // Each streaming interface appears twice: setting 0 without endpoints, then setting 1 with the
    // format and its endpoints.
    Interface(b, kPlaybackInterface, kZeroBandwidthSetting, 0, kAudioStreamingSubclass);
    Interface(b, kPlaybackInterface, kActiveSetting, 2, kAudioStreamingSubclass);
    StreamingFormat(b, 2);
    Endpoint(b, kPlaybackEndpoint, 0x05, kDataMaxPacketSize, 1);  // isochronous, asynchronous, every microframe
    IsoDataEndpointExtras(b);
    // At high speed bInterval is an exponent: 2^(1-1) = 1 microframe for data, 2^(4-1) = 8 for
    // feedback.
    Endpoint(b, kFeedbackEndpoint, 0x11, kFeedbackMaxPacketSize, 4);  // isochronous feedback, every 8 microframes

    Interface(b, kCaptureInterface, kZeroBandwidthSetting, 0, kAudioStreamingSubclass);
    Interface(b, kCaptureInterface, kActiveSetting, 1, kAudioStreamingSubclass);
    StreamingFormat(b, 5);
    Endpoint(b, kCaptureEndpoint, 0x05, kDataMaxPacketSize, 1);
    IsoDataEndpointExtras(b);

    // The total length of the whole configuration, patched once every descriptor is in.
    b.PatchWord(2, uint16_t(b.Size()));
    return b.Take();
}

std::vector<uint8_t> BuildDevice()
{
    Builder b;
    // bcdUSB 2.0, class EF/02/01 for interface association, and 64-byte packets on endpoint 0.
    b.Bytes({18, 0x01}).Word(0x0200).Bytes({0xEF, 0x02, 0x01, 64});  // composite with interface association
    b.Word(kVendorId).Word(kProductId).Word(0x0100);
    // No serial number string and one configuration.
    b.Bytes({kManufacturerStringIndex, kProductStringIndex, 0, 1});
    return b.Take();
}

std::vector<uint8_t> StringBytes(const char16_t* text)
{
    Builder b;
    b.Bytes({0, 0x03});
    for (const char16_t* c = text; *c; ++c) b.Word(uint16_t(*c));
    std::vector<uint8_t> bytes = b.Take();
    // bLength is set once the UTF-16 code units are in: 2 header bytes plus 2 per character.
    bytes[0] = uint8_t(bytes.size());
    return bytes;
}

}  // namespace

std::u16string HardwareId()
{
    const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string id = u"USB\\VID_";
    // Four uppercase hex digits per ID, top nibble first: 0x4E25 gives 4, E, 2, 5.
    for (int shift = 12; shift >= 0; shift -= 4) id += hex[(kVendorId >> shift) & 0xF];
    id += u"&PID_";
    for (int shift = 12; shift >= 0; shift -= 4) id += hex[(kProductId >> shift) & 0xF];
    return id;
}

const std::vector<uint8_t>& DeviceDescriptorBytes()
{
    // A function-local static is initialised once, even if the first callers arrive together.
    static const std::vector<uint8_t> bytes = BuildDevice();
    return bytes;
}

const std::vector<uint8_t>& ConfigurationDescriptorBytes()
{
    static const std::vector<uint8_t> bytes = BuildConfiguration();
    return bytes;
}

std::vector<uint8_t> StringDescriptorBytes(uint8_t index)
{
    switch (index) {
        case 0:
            // Index 0 lists the one supported LANGID, low byte first.
            return {4, 0x03, uint8_t(kLanguageEnglishUs), uint8_t(kLanguageEnglishUs >> 8)};
        case kManufacturerStringIndex:
            return StringBytes(kManufacturerName);
        case kProductStringIndex:
            return StringBytes(kProductName);
        default:
            // Unknown indexes return empty bytes, which GetDescriptor answers with a stall.
            return {};
    }
}

}  // namespace sim
