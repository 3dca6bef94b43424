// The simulated high-speed USB Audio Class 2.0 device: its control endpoint
// (standard requests, the clock and feature-unit class requests), its state,
// and its isochronous endpoints as the host controller reaches them once per
// microframe. Every public method may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/audio_source.h"
#include "sim/device_clock.h"
#include "sim/fault_injector.h"
#include "sim/playback_sink.h"

namespace sim {

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

struct ControlResult {
    bool stalled = false;
    size_t length = 0;  // bytes returned (IN) or accepted (OUT)
};

// One class request as it crossed the bus.
struct ClassRequestRecord {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    std::vector<uint8_t> data;  // sent (OUT) or returned (IN)
    bool stalled = false;
};

// Mute and volume of one feature unit; index 0 is the master channel.
struct FeatureUnitState {
    std::array<uint8_t, 3> mute{};
    std::array<int16_t, 3> volume{};  // 1/256 dB
};

struct CaptureReport {
    uint64_t framesSent = 0;
    uint64_t framesLost = 0;  // made while the capture interface was active but no packet was scheduled
    uint64_t packets = 0;
};

class Uac2Device {
  public:
    static constexpr std::array<uint32_t, 4> kSupportedRates = {44100, 48000, 88200, 96000};

    Uac2Device();

    FaultInjector& Faults() { return faults_; }

    // The configuration descriptor the device reports (its own by default).
    // Replace it before the device is plugged in: the host controller builds
    // its pipes from it, so a test can present other or malformed layouts.
    void SetConfigurationDescriptor(std::vector<uint8_t> bytes) { configDescriptor_ = std::move(bytes); }
    const std::vector<uint8_t>& ConfigurationDescriptor() const { return configDescriptor_; }
    // Every feedback packet carries this value instead of the clock's (a
    // hostile or broken device); nullopt returns to the clock.
    void SetFeedbackOverride(std::optional<uint32_t> value);

    // A bus reset, as when the device is plugged in: unconfigured, every
    // interface at setting 0, no halted endpoint. The clock keeps running.
    void BusReset();

    // ---- the control endpoint; `data` holds wLength bytes
    ControlResult Control(const SetupPacket& setup, uint8_t* data);

    // ---- state
    uint8_t Configuration() const;
    uint8_t AlternateSetting(uint8_t interfaceNumber) const;
    bool EndpointHalted(uint8_t endpoint) const;
    // A stall as the device signals it: the endpoint stays halted until the
    // host clears the halt (reset pipe).
    void HaltEndpoint(uint8_t endpoint);
    uint32_t SampleRate() const;
    FeatureUnitState FeatureUnit(uint8_t unitId) const;
    std::vector<ClassRequestRecord> ClassRequests() const;
    void ClearClassRequestLog();

    // ---- audio
    // Configure the clock before streaming or with the device locked.
    void SetClockOffsetPpm(double ppm);
    void SetClockDriftPpmPerSecond(double ppmPerSecond);
    uint64_t ClockFramesMade() const;
    void SetCaptureSource(std::shared_ptr<const AudioSource> source);
    // Loopback: the capture carries what the playback side played (a cable
    // from the outputs to the inputs) instead of the capture source: the frame
    // played as device frame t is captured as frame t + kLoopbackDelayFrames,
    // whatever either side did before. More than one microframe's frames, so
    // a frame has played before the capture takes it.
    static constexpr uint32_t kLoopbackDelayFrames = 24;
    void SetCaptureLoopback(bool on);
    void SetPlaybackExpected(std::shared_ptr<const AudioSource> expected);
    SinkReport PlaybackReport() const;
    std::vector<Frame> PlaybackRecording() const;
    // Keeps the last `frames` frames played in PlaybackRecording(); before streaming (it allocates).
    void SetPlaybackRecordLimit(size_t frames);
    CaptureReport CaptureCounts() const;

    // ---- the isochronous endpoints, driven by the host controller
    // Starts a microframe: the clock makes its frames.
    void BeginMicroframe();
    // One packet of an IN endpoint: fills at most `room` bytes and returns how
    // many (capture: this microframe's frames, those that do not fit are lost;
    // feedback: 4 bytes of 16.16 frames per microframe).
    size_t IsoInPacket(uint8_t endpoint, uint8_t* out, size_t room);
    void IsoOutPacket(uint8_t endpoint, const uint8_t* data, size_t bytes);
    void EndMicroframe();

  private:
    ControlResult Standard(const SetupPacket& setup, uint8_t* data);
    ControlResult GetDescriptor(const SetupPacket& setup, uint8_t* data);
    ControlResult Class(const SetupPacket& setup, uint8_t* data);
    ControlResult ClockRequest(const SetupPacket& setup, uint8_t* data);
    ControlResult FeatureUnitRequest(FeatureUnitState& unit, const SetupPacket& setup, uint8_t* data);
    bool EndpointExists(uint8_t endpoint) const;
    size_t CapturePacket(uint8_t* out, size_t room);
    size_t FeedbackPacket(uint8_t* out, size_t room);

    mutable std::mutex mutex_;
    FaultInjector faults_;
    std::vector<uint8_t> configDescriptor_;
    std::optional<uint32_t> feedbackOverride_;
    uint8_t configuration_ = 0;
    std::array<uint8_t, 3> alternateSetting_{};
    std::vector<uint8_t> haltedEndpoints_;
    FeatureUnitState playbackUnit_;
    FeatureUnitState captureUnit_;
    std::vector<ClassRequestRecord> classLog_;

    DeviceClock clock_;
    std::shared_ptr<const AudioSource> captureSource_;
    PlaybackSink sink_;
    CaptureReport capture_;
    uint64_t captureFrameIndex_ = 0;  // index into the source of the next frame made
    bool loopback_ = false;
    // What played as each recent device frame, at that frame's index modulo
    // its size (sized once); silence where nothing played.
    std::vector<Frame> loopLine_;
    uint32_t framesThisMicroframe_ = 0;
    bool capturedThisMicroframe_ = false;
    bool playbackThisMicroframe_ = false;
};

}  // namespace sim
