/*
 * Plays the device side of the USB audio function. Control requests, isochronous packets and clock
 * steps each enter through a public method that takes mutex_, then call private helpers that
 * assume the lock is held. Control serves standard requests (descriptors, configuration, alternate
 * settings, endpoint halt) and class requests to the clock source and the two feature units, and
 * logs each class request with its data and outcome. Every microframe runs BeginMicroframe, any
 * packets, then EndMicroframe. With loopback, frames played on the playback side return on capture
 * a fixed delay later.
 */
#include "sim/uac2_device.h"

#include <algorithm>
#include <cstring>

#include "platform/usb/usb_descriptors.h"
#include "sim/uac2_descriptors.h"

namespace sim {
namespace {

// bmRequestType: bit 7 is the direction, bits 6..5 the type, bits 4..0 the recipient.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

// UAC 2.0 request codes and control selectors.
constexpr uint8_t kRequestCur = 0x01;
constexpr uint8_t kRequestRange = 0x02;
constexpr uint8_t kClockSamplingFrequency = 0x01;
constexpr uint8_t kClockValid = 0x02;
constexpr uint8_t kFeatureMute = 0x01;
constexpr uint8_t kFeatureVolume = 0x02;
// Volume is in 1/256 dB: -127 dB up to 0 dB in 1 dB steps.
constexpr int16_t kVolumeMin = -127 * 256;
constexpr int16_t kVolumeMax = 0;
constexpr int16_t kVolumeResolution = 256;

// The one reply for every refused request: stalled, no data.
constexpr ControlResult kStall{true, 0};

bool IsIn(const SetupPacket& setup)
{
    return (setup.bmRequestType & kDirectionIn) != 0;
}

void PutLe(uint8_t* out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint32_t GetLe(const uint8_t* in, int bytes)
{
    uint32_t value = 0;
    // Reads from the highest byte down, so the first byte ends up lowest: bytes 01 02 give 0x0201.
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// Answers an IN request with `bytes`, cut to what the host asked for.
ControlResult Reply(const std::vector<uint8_t>& bytes, const SetupPacket& setup, uint8_t* data)
{
    // At most wLength bytes are written to `data`, so the caller's buffer needs only that much
    // room; a descriptor shorter than wLength gives a short reply.
    const size_t length = std::min<size_t>(bytes.size(), setup.wLength);
    if (length > 0) std::memcpy(data, bytes.data(), length);
    return {false, length};
}

// Which interface an endpoint of the active settings belongs to.
int InterfaceOfEndpoint(uint8_t endpoint)
{
    // The feedback endpoint belongs to the playback interface, so its halt state and existence
    // follow playback's setting.
    if (endpoint == kPlaybackEndpoint || endpoint == kFeedbackEndpoint) return kPlaybackInterface;
    if (endpoint == kCaptureEndpoint) return kCaptureInterface;
    return -1;
}

}  // namespace

// Capture starts with a counter ramp until SetCaptureSource replaces it.
Uac2Device::Uac2Device() : configDescriptor_(ConfigurationDescriptorBytes()) { captureSource_ = std::make_shared<CounterRamp>(); }

void Uac2Device::BusReset()
{
    std::lock_guard lock(mutex_);
    // Back to unconfigured with every interface at setting 0. Feature unit values, the clock rate
    // and the class request log are kept.
    configuration_ = 0;
    alternateSetting_.fill(0);
    haltedEndpoints_.clear();
    sink_.StreamStopped();
}

ControlResult Uac2Device::Control(const SetupPacket& setup, uint8_t* data)
{
    std::lock_guard lock(mutex_);
    // Vendor and reserved request types stall.
    switch (setup.bmRequestType & kTypeMask) {
        case kTypeStandard:
            return Standard(setup, data);
        case kTypeClass:
            return Class(setup, data);
        default:
            return kStall;
    }
}

ControlResult Uac2Device::Standard(const SetupPacket& setup, uint8_t* data)
{
    const uint8_t recipient = setup.bmRequestType & kRecipientMask;
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR:
            // Only device-recipient IN requests; for strings, the language in wIndex is not
            // checked.
            if (!IsIn(setup) || recipient != kRecipientDevice) return kStall;
            return GetDescriptor(setup, data);
        case USB_REQUEST_SET_CONFIGURATION:
            // Value 0 unconfigures and 1 is the only configuration. Either one resets every
            // setting and halt and stops the playback stream.
            if (setup.wValue > 1) return kStall;
            configuration_ = uint8_t(setup.wValue);
            alternateSetting_.fill(0);
            haltedEndpoints_.clear();
            sink_.StreamStopped();
            return {};
        case USB_REQUEST_GET_CONFIGURATION:
            return Reply({configuration_}, setup, data);
        case USB_REQUEST_SET_INTERFACE: {
            const uint16_t number = setup.wIndex;
            // The control interface has only setting 0; the streaming interfaces have 0 and 1.
            if (configuration_ == 0 || number >= alternateSetting_.size()) return kStall;
            if (setup.wValue > (number == kControlInterface ? 0 : 1)) return kStall;
            // An injected failure stalls before anything changes, so the old setting stays.
            if (faults_.TakeSelectInterfaceFailure(uint8_t(number))) return kStall;
            alternateSetting_[number] = uint8_t(setup.wValue);
            // A new setting starts its endpoints afresh.
            std::erase_if(haltedEndpoints_, [&](uint8_t ep) { return InterfaceOfEndpoint(ep) == number; });
            // Only a return to zero bandwidth ends the sink's stream. Selecting setting 1 leaves
            // streaming to begin with the next packet of audio.
            if (number == kPlaybackInterface && setup.wValue == kZeroBandwidthSetting) sink_.StreamStopped();
            return {};
        }
        case USB_REQUEST_GET_INTERFACE:
            if (configuration_ == 0 || setup.wIndex >= alternateSetting_.size()) return kStall;
            return Reply({alternateSetting_[setup.wIndex]}, setup, data);
        case USB_REQUEST_CLEAR_FEATURE:
        case USB_REQUEST_SET_FEATURE: {
            // Only ENDPOINT_HALT on an endpoint; device and interface features stall.
            if (recipient != kRecipientEndpoint || setup.wValue != USB_FEATURE_ENDPOINT_STALL) return kStall;
            const uint8_t endpoint = uint8_t(setup.wIndex);
            // An endpoint exists only while its interface is at the active setting.
            if (!EndpointExists(endpoint)) return kStall;
            // Erasing first keeps at most one entry per endpoint: SET adds it back, CLEAR leaves
            // it out.
            std::erase(haltedEndpoints_, endpoint);
            if (setup.bRequest == USB_REQUEST_SET_FEATURE) haltedEndpoints_.push_back(endpoint);
            return {};
        }
        case USB_REQUEST_GET_STATUS: {
            uint16_t status = 0;
            if (recipient == kRecipientEndpoint)
                status = std::ranges::count(haltedEndpoints_, uint8_t(setup.wIndex)) ? 1 : 0;
            return Reply({uint8_t(status), uint8_t(status >> 8)}, setup, data);
        }
        default:
            return kStall;
    }
}

ControlResult Uac2Device::GetDescriptor(const SetupPacket& setup, uint8_t* data)
{
    // wValue holds the descriptor type in its high byte and the index in its low byte.
    const uint8_t type = uint8_t(setup.wValue >> 8);
    const uint8_t index = uint8_t(setup.wValue);
    std::vector<uint8_t> bytes;
    switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            bytes = DeviceDescriptorBytes();
            break;
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            // Only configuration index 0 exists; any other leaves the bytes empty, which stalls.
            if (index == 0) bytes = configDescriptor_;
            break;
        case USB_STRING_DESCRIPTOR_TYPE:
            bytes = StringDescriptorBytes(index);
            break;  // any language
        default:
            break;
    }
    // Unknown types and indexes stall before any injected fault is looked at.
    if (bytes.empty()) return kStall;

    if (const auto fault = faults_.TakeDescriptorFault()) {
        switch (*fault) {
            case DescriptorFault::Stall:
                return kStall;
            case DescriptorFault::WrongType:
                // `bytes` is a copy, so flipping bit 6 of bDescriptorType (0x02 becomes 0x42)
                // leaves the stored descriptors intact.
                bytes[1] ^= 0x40;
                break;
            case DescriptorFault::WrongLength: {
                ControlResult result = Reply(bytes, setup, data);
                // Drops the last byte of what would have been sent; an empty reply stays empty.
                if (result.length > 0) --result.length;
                return result;
            }
        }
    }
    return Reply(bytes, setup, data);
}

ControlResult Uac2Device::Class(const SetupPacket& setup, uint8_t* data)
{
    // OUT requests log the host's wLength bytes; IN requests log what was answered, filled in
    // below.
    ClassRequestRecord record{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, {}, false};
    if (!IsIn(setup)) record.data.assign(data, data + setup.wLength);

    ControlResult result = kStall;
    // For interface recipients, wIndex carries the entity ID in its high byte and the interface in
    // its low byte.
    const uint8_t entity = uint8_t(setup.wIndex >> 8);
    // The firmware routes by entity; it accepts the entity under either the
    // control interface or the first streaming interface number.
    const bool toInterface =
        (setup.bmRequestType & kRecipientMask) == kRecipientInterface && uint8_t(setup.wIndex) <= 1;
    // Requests while unconfigured, misaddressed, failed by injection or to an unknown entity stay
    // kStall, but are still logged.
    if (configuration_ != 0 && toInterface && !faults_.TakeClassRequestFailure()) {
        if (entity == kClockSourceId) {
            result = ClockRequest(setup, data);
        } else if (entity == kPlaybackFeatureUnitId) {
            result = FeatureUnitRequest(playbackUnit_, setup, data);
        } else if (entity == kCaptureFeatureUnitId) {
            result = FeatureUnitRequest(captureUnit_, setup, data);
        }
    }
    record.stalled = result.stalled;
    // A stalled IN request keeps empty data in the log.
    if (IsIn(setup) && !result.stalled) record.data.assign(data, data + result.length);
    classLog_.push_back(std::move(record));
    return result;
}

ControlResult Uac2Device::ClockRequest(const SetupPacket& setup, uint8_t* data)
{
    const uint8_t selector = uint8_t(setup.wValue >> 8);
    if (selector == kClockSamplingFrequency && setup.bRequest == kRequestCur) {
        if (IsIn(setup)) {
            std::vector<uint8_t> bytes(4);
            PutLe(bytes.data(), clock_.NominalRate(), 4);
            return Reply(bytes, setup, data);
        }
        // SET CUR needs exactly 4 bytes and a rate listed in kSupportedRates; otherwise it stalls
        // and the rate stays.
        if (setup.wLength != 4) return kStall;
        const uint32_t rate = GetLe(data, 4);
        if (std::ranges::find(kSupportedRates, rate) == kSupportedRates.end()) return kStall;
        clock_.SetNominalRate(rate);
        return {false, 4};
    }
    if (selector == kClockSamplingFrequency && setup.bRequest == kRequestRange && IsIn(setup)) {
        // RANGE layout: wNumSubRanges, then min, max and resolution as dwords for each rate. Min
        // and max are the rate itself and resolution stays 0, so n rates take 2 + 12n bytes.
        std::vector<uint8_t> bytes(2 + 12 * kSupportedRates.size());
        PutLe(bytes.data(), uint32_t(kSupportedRates.size()), 2);
        for (size_t i = 0; i < kSupportedRates.size(); ++i) {
            PutLe(&bytes[2 + 12 * i], kSupportedRates[i], 4);
            PutLe(&bytes[6 + 12 * i], kSupportedRates[i], 4);
        }
        return Reply(bytes, setup, data);
    }
    // Validity always reads as valid.
    if (selector == kClockValid && setup.bRequest == kRequestCur && IsIn(setup)) return Reply({1}, setup, data);
    return kStall;
}

ControlResult Uac2Device::FeatureUnitRequest(FeatureUnitState& unit, const SetupPacket& setup, uint8_t* data)
{
    const uint8_t selector = uint8_t(setup.wValue >> 8);
    const uint8_t channel = uint8_t(setup.wValue);
    // The descriptor offers mute on the master channel and volume on channels 1 and 2.
    if (selector == kFeatureMute && channel == 0 && setup.bRequest == kRequestCur) {
        if (IsIn(setup)) return Reply({unit.mute[0]}, setup, data);
        if (setup.wLength != 1) return kStall;
        unit.mute[0] = data[0] ? 1 : 0;
        return {false, 1};
    }
    if (selector == kFeatureVolume && channel >= 1 && channel <= 2) {
        if (setup.bRequest == kRequestCur) {
            if (IsIn(setup)) {
                // The signed 1/256 dB value goes out as its 16-bit pattern, low byte first.
                const auto value = uint16_t(unit.volume[channel]);
                return Reply({uint8_t(value), uint8_t(value >> 8)}, setup, data);
            }
            if (setup.wLength != 2) return kStall;
            unit.volume[channel] = int16_t(GetLe(data, 2));
            return {false, 2};
        }
        if (setup.bRequest == kRequestRange && IsIn(setup)) {
            std::vector<uint8_t> bytes(8);
            // One subrange: min, max and resolution, each as a 16-bit value.
            PutLe(&bytes[0], 1, 2);
            PutLe(&bytes[2], uint16_t(kVolumeMin), 2);
            PutLe(&bytes[4], uint16_t(kVolumeMax), 2);
            PutLe(&bytes[6], uint16_t(kVolumeResolution), 2);
            return Reply(bytes, setup, data);
        }
    }
    return kStall;
}

bool Uac2Device::EndpointExists(uint8_t endpoint) const
{
    const int number = InterfaceOfEndpoint(endpoint);
    // InterfaceOfEndpoint returns only 1, 2 or -1, so the index stays inside alternateSetting_.
    return number >= 0 && alternateSetting_[number] == kActiveSetting;
}

uint8_t Uac2Device::Configuration() const
{
    std::lock_guard lock(mutex_);
    return configuration_;
}

uint8_t Uac2Device::AlternateSetting(uint8_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    // Interface numbers out of range read as setting 0.
    return interfaceNumber < alternateSetting_.size() ? alternateSetting_[interfaceNumber] : 0;
}

bool Uac2Device::EndpointHalted(uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    return std::ranges::count(haltedEndpoints_, endpoint) != 0;
}

void Uac2Device::HaltEndpoint(uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    // Adds an endpoint only once, the same rule SET_FEATURE follows.
    if (!std::ranges::count(haltedEndpoints_, endpoint)) haltedEndpoints_.push_back(endpoint);
}

uint32_t Uac2Device::SampleRate() const
{
    std::lock_guard lock(mutex_);
    return clock_.NominalRate();
}

FeatureUnitState Uac2Device::FeatureUnit(uint8_t unitId) const
{
    std::lock_guard lock(mutex_);
    // Any ID other than the playback unit's returns the capture unit.
    return unitId == kPlaybackFeatureUnitId ? playbackUnit_ : captureUnit_;
}

std::vector<ClassRequestRecord> Uac2Device::ClassRequests() const
{
    std::lock_guard lock(mutex_);
    return classLog_;
}

void Uac2Device::ClearClassRequestLog()
{
    std::lock_guard lock(mutex_);
    classLog_.clear();
}

void Uac2Device::SetClockOffsetPpm(double ppm)
{
    std::lock_guard lock(mutex_);
    clock_.SetOffsetPpm(ppm);
}

void Uac2Device::SetClockDriftPpmPerSecond(double ppmPerSecond)
{
    std::lock_guard lock(mutex_);
    clock_.SetDriftPpmPerSecond(ppmPerSecond);
}

uint64_t Uac2Device::ClockFramesMade() const
{
    std::lock_guard lock(mutex_);
    return clock_.FramesMade();
}

void Uac2Device::SetCaptureSource(std::shared_ptr<const AudioSource> source)
{
    std::lock_guard lock(mutex_);
    // A null source becomes silence, so CapturePacket can dereference captureSource_ without a
    // check.
    captureSource_ = source ? std::move(source) : std::make_shared<Silence>();
}

void Uac2Device::SetCaptureLoopback(bool on)
{
    constexpr size_t kLineFrames = 256;  // the delay and a few microframes
    // The line must outlast the delay plus one microframe's writes, up to 32. Otherwise a write
    // could overwrite a frame that is still waiting to be read.
    static_assert(kLineFrames > kLoopbackDelayFrames + 32);
    std::lock_guard lock(mutex_);
    loopback_ = on;
    // Switching either way clears the line, so no frames from before come back.
    loopLine_.assign(kLineFrames, Frame{});
}

void Uac2Device::SetPlaybackExpected(std::shared_ptr<const AudioSource> expected)
{
    std::lock_guard lock(mutex_);
    sink_.SetExpected(std::move(expected));
}

SinkReport Uac2Device::PlaybackReport() const
{
    std::lock_guard lock(mutex_);
    return sink_.Report();
}

std::vector<Frame> Uac2Device::PlaybackRecording() const
{
    std::lock_guard lock(mutex_);
    return sink_.Recorded();
}

void Uac2Device::SetPlaybackRecordLimit(size_t frames)
{
    std::lock_guard lock(mutex_);
    sink_.SetRecordLimit(frames);
}

CaptureReport Uac2Device::CaptureCounts() const
{
    std::lock_guard lock(mutex_);
    return capture_;
}

void Uac2Device::BeginMicroframe()
{
    std::lock_guard lock(mutex_);
    // Taken before the tick, the frame count is the index of this microframe's first frame.
    // TickMicroframe then decides how many frames this microframe carries.
    captureFrameIndex_ = clock_.FramesMade();
    framesThisMicroframe_ = clock_.TickMicroframe();
    capturedThisMicroframe_ = false;
    playbackThisMicroframe_ = false;
}

size_t Uac2Device::IsoInPacket(uint8_t endpoint, uint8_t* out, size_t room)
{
    std::lock_guard lock(mutex_);
    if (endpoint == kCaptureEndpoint) return CapturePacket(out, room);
    if (endpoint == kFeedbackEndpoint) return FeedbackPacket(out, room);
    return 0;
}

void Uac2Device::IsoOutPacket(uint8_t endpoint, const uint8_t* data, size_t bytes)
{
    std::lock_guard lock(mutex_);
    // Packets to other endpoints, or while playback is at zero bandwidth, are dropped without
    // being counted.
    if (endpoint != kPlaybackEndpoint || alternateSetting_[kPlaybackInterface] != kActiveSetting) return;
    playbackThisMicroframe_ = true;
    sink_.ReceivePacket(data, bytes);
}

size_t Uac2Device::CapturePacket(uint8_t* out, size_t room)
{
    // One capture packet per microframe; later requests in the same microframe get zero bytes.
    if (alternateSetting_[kCaptureInterface] != kActiveSetting || capturedThisMicroframe_) return 0;
    capturedThisMicroframe_ = true;
    ++capture_.packets;
    // Limited by the host's room and by 13 frames: room 60 fits 10 frames, and with 12 due, 2
    // count as lost.
    const size_t fits = std::min<size_t>(room, kDataMaxPacketSize) / kBytesPerFrame;
    const size_t frames = std::min<size_t>(framesThisMicroframe_, fits);
    for (size_t i = 0; i < frames; ++i) {
        const uint64_t index = captureFrameIndex_ + i;
        Frame frame = captureSource_->At(index);
        if (loopback_) {
            // With loopback the source is ignored. Frame `index` is what played
            // kLoopbackDelayFrames earlier, and silence until that many frames have played.
            frame = index >= kLoopbackDelayFrames ? loopLine_[(index - kLoopbackDelayFrames) % loopLine_.size()]
                                                  : Frame{};
        }
        PackFrame(frame, out + i * kBytesPerFrame);
    }
    capture_.framesSent += frames;
    capture_.framesLost += framesThisMicroframe_ - frames;
    return frames * kBytesPerFrame;
}

void Uac2Device::SetFeedbackOverride(std::optional<uint32_t> value)
{
    std::lock_guard lock(mutex_);
    feedbackOverride_ = value;
}

size_t Uac2Device::FeedbackPacket(uint8_t* out, size_t room)
{
    // Needs playback active and 4 bytes of room. The clock's value is taken even when an override
    // replaces it.
    if (alternateSetting_[kPlaybackInterface] != kActiveSetting || room < kFeedbackMaxPacketSize) return 0;
    const uint32_t value = clock_.NextFeedbackValue();
    PutLe(out, feedbackOverride_.value_or(value), kFeedbackMaxPacketSize);
    return kFeedbackMaxPacketSize;
}

void Uac2Device::EndMicroframe()
{
    std::lock_guard lock(mutex_);
    // An active capture interface with no packet this microframe loses every frame the clock made.
    if (alternateSetting_[kCaptureInterface] == kActiveSetting && !capturedThisMicroframe_)
        capture_.framesLost += framesThisMicroframe_;
    // Room for any rate the clock runs at (96 kHz makes 12 frames a microframe).
    constexpr uint32_t kMaxFramesPerMicroframe = 32;
    Frame played[kMaxFramesPerMicroframe] = {};
    const uint32_t frames = std::min(framesThisMicroframe_, kMaxFramesPerMicroframe);
    // Played frames are kept only with loopback and only when the microframe fits the buffer.
    // Otherwise `played` stays silent, and the line receives silence.
    const bool keep = loopback_ && framesThisMicroframe_ <= kMaxFramesPerMicroframe;
    // While playback is at zero bandwidth the sink is not called, so its FIFO holds still and no
    // gap or underrun is counted.
    if (alternateSetting_[kPlaybackInterface] == kActiveSetting)
        sink_.EndMicroframe(playbackThisMicroframe_, framesThisMicroframe_, keep ? played : nullptr);
    // What played goes down the cable, silence included, each frame at its
    // own time.
    for (uint32_t i = 0; loopback_ && i < framesThisMicroframe_; ++i)
        loopLine_[(captureFrameIndex_ + i) % loopLine_.size()] = i < frames ? played[i] : Frame{};
}

}  // namespace sim
