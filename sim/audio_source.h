// Audio the simulated device plays into its capture endpoint, and the
// expected streams its playback sink compares against. A source is a pure
// function of the frame index, so any frame can be checked after the fact.
// Samples are 24-bit signed values (-0x800000 .. 0x7FFFFF).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct Frame {
    int32_t left = 0;
    int32_t right = 0;
    bool operator==(const Frame&) const = default;
};

class AudioSource {
  public:
    virtual ~AudioSource() = default;
    virtual Frame At(uint64_t frameIndex) const = 0;
};

// Every sample carries its own position: frame n holds 2n (left) and 2n + 1
// (right), wrapping within the positive 23-bit range.
class CounterRamp final : public AudioSource {
  public:
    static constexpr int32_t kWrap = 0x800000;
    Frame At(uint64_t frameIndex) const override;
    // The frame index (modulo kWrap / 2) a valid ramp frame came from, or -1.
    static int64_t IndexOf(const Frame& frame);
};

// Frames `*next`, `*next + 1`, ... of `source` as left-justified 32-bit
// container samples (interleaved stereo); advances `*next`.
void FillContainers(const AudioSource& source, uint64_t* next, int32_t* interleaved, uint64_t frames);

// Checks a stream of 32-bit container frames (24-bit left-justified) against
// the ramp: each frame must be a ramp frame with clear low bytes and follow
// the previous one. A break counts once, then the check follows the stream.
class RampCheck {
  public:
    void Check(const int32_t* interleaved, uint64_t frames);
    uint64_t Frames() const { return frames_; }
    uint64_t Errors() const { return errors_; }

  private:
    int64_t last_ = -1;
    uint64_t frames_ = 0;
    uint64_t errors_ = 0;
};

class Sine final : public AudioSource {
  public:
    Sine(double frequencyHz, double sampleRate, double amplitude = 0.5);
    Frame At(uint64_t frameIndex) const override;

  private:
    double step_;
    double amplitude_;
};

class Silence final : public AudioSource {
  public:
    Frame At(uint64_t) const override { return {}; }
};

// `source` from its first frame on, starting at frame `start` of the stream
// it feeds; silence before. A file fed into the device's input plays from
// the moment a recording starts, not from the device's power-on.
class StartingAt final : public AudioSource {
  public:
    StartingAt(std::shared_ptr<const AudioSource> source, uint64_t start) : source_(std::move(source)), start_(start) {}
    Frame At(uint64_t frameIndex) const override
    {
        return frameIndex < start_ ? Frame{} : source_->At(frameIndex - start_);
    }

  private:
    std::shared_ptr<const AudioSource> source_;
    uint64_t start_;
};

// A PCM WAV file (8/16/24/32-bit integer, plain or extensible, 1 or 2
// channels; mono is copied to both channels), played once and then silence,
// or looped. Chunks other than fmt and data may come anywhere; a truncated
// data chunk keeps its whole frames.
class WavSource final : public AudioSource {
  public:
    // Null with `error` naming the reason if the bytes are not a readable PCM
    // WAV file (or the path not a readable regular file).
    static std::unique_ptr<WavSource> FromBytes(const std::vector<uint8_t>& bytes, bool loop, std::string* error);
    static std::unique_ptr<WavSource> FromFile(const std::string& path, bool loop, std::string* error);
    Frame At(uint64_t frameIndex) const override;
    uint32_t SampleRate() const { return sampleRate_; }
    size_t FrameCount() const { return frames_.size(); }

  private:
    std::vector<Frame> frames_;
    uint32_t sampleRate_ = 0;
    bool loop_ = false;
};

// Writes stereo 24-bit PCM, the samples taken from the upper three bytes of
// each 32-bit container sample. False if the file cannot be written.
bool WriteWavFile(const std::string& path, const std::vector<int32_t>& interleaved, uint32_t sampleRate);

// 24-bit little-endian packed stereo, the wire format of both data endpoints.
void PackFrame(const Frame& frame, uint8_t* out);
Frame UnpackFrame(const uint8_t* in);

}  // namespace sim
