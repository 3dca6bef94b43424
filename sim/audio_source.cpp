/*
 * Produces and checks the 24-bit stereo frames the simulation moves through its endpoints. Each
 * source maps a frame index to a Frame. CounterRamp writes the index into its samples so that
 * RampCheck can recover it from captured 32-bit containers, and Sine computes each frame from its
 * phase. WavSource decodes a whole PCM file into a frame vector up front: FromFile only gathers
 * bytes, and FromBytes walks the chunks with WalkChunks, checks the format and converts each
 * sample with ToSample24. FillContainers, PackFrame and UnpackFrame convert frames to the
 * left-justified container form and the 3-byte wire form, and WriteWavFile writes captured
 * containers out as 24-bit PCM.
 */
#include "sim/audio_source.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>

namespace sim {

Frame CounterRamp::At(uint64_t frameIndex) const
{
    // Example: frame 5 gives 10 and 11, and frame 0x400000 wraps back to 0 and 1. Left is even and
    // below kWrap, so right never exceeds 0x7FFFFF.
    const int32_t left = static_cast<int32_t>((frameIndex * 2) % kWrap);
    return {left, left + 1};
}

int64_t CounterRamp::IndexOf(const Frame& frame)
{
    // Accepts only what At can produce, so silence {0, 0} returns -1 because its right sample is
    // not 1.
    if (frame.left < 0 || frame.left >= kWrap || (frame.left & 1) != 0 || frame.right != frame.left + 1) return -1;
    return frame.left / 2;
}

void FillContainers(const AudioSource& source, uint64_t* next, int32_t* interleaved, uint64_t frames)
{
    for (uint64_t i = 0; i < frames; ++i) {
        const Frame frame = source.At((*next)++);
        // Shifting as uint32_t left-justifies the sample without signed overflow: 1 becomes
        // 0x00000100 and -1 becomes 0xFFFFFF00.
        interleaved[2 * i] = int32_t(uint32_t(frame.left) << 8);
        interleaved[2 * i + 1] = int32_t(uint32_t(frame.right) << 8);
    }
}

void RampCheck::Check(const int32_t* interleaved, uint64_t frames)
{
    for (uint64_t i = 0; i < frames; ++i, ++frames_) {
        const int32_t left = interleaved[2 * i];
        const int32_t right = interleaved[2 * i + 1];
        // The arithmetic shift undoes the container shift and keeps the sign.
        const int64_t index = CounterRamp::IndexOf({left >> 8, right >> 8});
        const bool lowBytesClear = ((left | right) & 0xFF) == 0;
        // The expected successor wraps at kWrap / 2, as At does. last_ takes the frame's index
        // even after a mismatch, and -1 for an invalid frame, which skips the next comparison, so
        // each break costs one error.
        if (index < 0 || !lowBytesClear || (last_ >= 0 && index != (last_ + 1) % (CounterRamp::kWrap / 2))) ++errors_;
        last_ = index;
    }
}

// Phase advance per frame in radians: 1000 Hz at 48000 Hz gives 2π/48, about 0.131.
Sine::Sine(double frequencyHz, double sampleRate, double amplitude)
    : step_(2.0 * std::numbers::pi * frequencyHz / sampleRate), amplitude_(amplitude)
{
}

Frame Sine::At(uint64_t frameIndex) const
{
    // Scaled to the 24-bit full scale, so the default amplitude 0.5 peaks near 0x400000. Both
    // channels carry the same value.
    const auto value = static_cast<int32_t>(std::lround(std::sin(step_ * double(frameIndex)) * amplitude_ * 0x7FFFFF));
    return {value, value};
}

namespace {

uint32_t ReadLe(const uint8_t* p, int bytes)
{
    uint32_t value = 0;
    // Runs from the highest byte down so that p[0] ends up least significant (little-endian).
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// One sample of `bits` width to 24-bit signed.
int32_t ToSample24(const uint8_t* p, int bits)
{
    switch (bits) {
        case 8:
            return (int32_t(p[0]) - 128) << 16;  // 8-bit WAV is unsigned
        case 16:
            return int32_t(int16_t(ReadLe(p, 2))) << 8;
        case 24:
            // Moves bit 23 to the top and shifts back arithmetically to sign-extend: bytes FF FF
            // FF give -1.
            return int32_t(ReadLe(p, 3) << 8) >> 8;
        default:
            // A 32-bit sample keeps its upper 24 bits and drops its lowest byte.
            return int32_t(ReadLe(p, 4)) >> 8;
    }
}

}  // namespace

namespace {

// What the chunk walk found; sizes and offsets are checked against the file.
struct WavLayout {
    const uint8_t* fmt = nullptr;
    size_t fmtSize = 0;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
};

// Walks the RIFF chunks; other chunks may come anywhere. A chunk that claims more than the file
// holds ends the walk: a truncated data chunk keeps what it has, anything
// else truncated is refused. The pad byte after an odd-sized chunk may be
// missing at the end of the file.
const char* WalkChunks(const std::vector<uint8_t>& bytes, WavLayout* layout)
{
    // Starts after the 12-byte RIFF header and ignores its size field. pos never passes
    // bytes.size(), so the subtraction in the loop test cannot wrap, and fewer than 8 trailing
    // bytes are ignored.
    size_t pos = 12;
    while (bytes.size() - pos >= 8) {
        const uint8_t* chunk = bytes.data() + pos;
        const size_t size = ReadLe(chunk + 4, 4);
        const size_t available = bytes.size() - pos - 8;
        const bool truncated = size > available;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (layout->fmt) return "more than one fmt chunk";
            // The format defines fmt before data, and libsndfile and sox
            // refuse the other order too.
            if (layout->data) return "fmt chunk after the data chunk";
            if (truncated) return "truncated fmt chunk";
            layout->fmt = chunk + 8;
            layout->fmtSize = size;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (layout->data) return "more than one data chunk";
            layout->data = chunk + 8;
            // FromBytes then drops a partial final frame.
            layout->dataSize = truncated ? available : size;
        }
        if (truncated) break;
        pos += 8 + size;
        // Skips the pad byte only when one remains, which keeps pos within the file.
        if (size & 1) pos += pos < bytes.size() ? 1 : 0;
    }
    return nullptr;
}

// The GUID that follows a format code in WAVE_FORMAT_EXTENSIBLE's sub-format.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint16_t kFormatPcm = 1, kFormatFloat = 3, kFormatExtensible = 0xFFFE;

}  // namespace

std::unique_ptr<WavSource> WavSource::FromBytes(const std::vector<uint8_t>& bytes, bool loop, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return std::unique_ptr<WavSource>();
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail("not a RIFF WAVE file");
    WavLayout layout;
    if (const char* why = WalkChunks(bytes, &layout)) return fail(why);
    if (!layout.fmt) return fail("no fmt chunk");
    if (layout.fmtSize < 16) return fail("fmt chunk too short");

    // WAVEFORMATEX offsets: tag 0, channels 2, rate 4, block align 12, bits 14. The byte rate at
    // offset 8 is not checked.
    uint16_t format = uint16_t(ReadLe(layout.fmt, 2));
    const uint16_t channels = uint16_t(ReadLe(layout.fmt + 2, 2));
    const uint32_t rate = ReadLe(layout.fmt + 4, 4);
    const uint16_t blockAlign = uint16_t(ReadLe(layout.fmt + 12, 2));
    const uint16_t bits = uint16_t(ReadLe(layout.fmt + 14, 2));
    // In the extensible form, the first two bytes of the sub-format GUID at offset 24 carry the
    // real format code, and the other 14 must match kSubFormatTail.
    if (format == kFormatExtensible) {
        if (layout.fmtSize < 40) return fail("extensible fmt chunk too short");
        if (std::memcmp(layout.fmt + 26, kSubFormatTail, sizeof kSubFormatTail) != 0) return fail("unknown sub-format");
        format = uint16_t(ReadLe(layout.fmt + 24, 2));
    }
    if (format == kFormatFloat) return fail("floating-point samples (only integer PCM is read)");
    if (format != kFormatPcm) return fail("format " + std::to_string(format) + " is not integer PCM");
    if (channels != 1 && channels != 2) return fail(std::to_string(channels) + " channels (only mono or stereo)");
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail(std::to_string(bits) + "-bit samples (only 8, 16, 24 or 32)");
    const size_t sampleBytes = bits / 8;
    const size_t frameBytes = sampleBytes * channels;
    // Example: 16-bit stereo needs a block align of 4.
    if (blockAlign != frameBytes) return fail("block align " + std::to_string(blockAlign) + " does not match the format");
    if (rate == 0) return fail("sample rate 0");
    if (!layout.data) return fail("no data chunk");

    auto source = std::unique_ptr<WavSource>(new WavSource());
    source->sampleRate_ = rate;
    source->loop_ = loop;
    source->frames_.reserve(layout.dataSize / frameBytes);
    // Whole frames only: a 10-byte data chunk of 16-bit stereo yields 2 frames, and its last 2
    // bytes are ignored.
    for (size_t at = 0; at + frameBytes <= layout.dataSize; at += frameBytes) {
        const int32_t left = ToSample24(layout.data + at, bits);
        const int32_t right = channels == 2 ? ToSample24(layout.data + at + sampleBytes, bits) : left;
        source->frames_.push_back({left, right});
    }
    return source;
}

std::unique_ptr<WavSource> WavSource::FromFile(const std::string& path, bool loop, std::string* error)
{
    // A directory or device opens as a stream and fails only when read (with
    // an exception from the stream buffer), so only regular files are read.
    std::error_code status;
    if (!std::filesystem::is_regular_file(path, status)) {
        if (error) *error = std::filesystem::exists(path, status) ? "not a regular file" : "no such file";
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        if (error) *error = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    uint8_t block[1 << 16];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    // errno is captured before fclose can change it.
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readError != 0) {
        if (error) *error = std::string("cannot read: ") + std::strerror(readError);
        return nullptr;
    }
    return FromBytes(bytes, loop, error);
}

Frame WavSource::At(uint64_t frameIndex) const
{
    // A file with no frames plays silence at every index, and the check also keeps the modulo
    // below from dividing by zero.
    if (frames_.empty()) return {};
    if (loop_) return frames_[frameIndex % frames_.size()];
    return frameIndex < frames_.size() ? frames_[frameIndex] : Frame{};
}

void PackFrame(const Frame& frame, uint8_t* out)
{
    for (int channel = 0; channel < 2; ++channel) {
        const uint32_t sample = uint32_t(channel == 0 ? frame.left : frame.right);
        // Stores the low three bytes little-endian, so bits above 23 are dropped. UnpackFrame
        // sign-extends them back.
        out[channel * 3 + 0] = uint8_t(sample);
        out[channel * 3 + 1] = uint8_t(sample >> 8);
        out[channel * 3 + 2] = uint8_t(sample >> 16);
    }
}

Frame UnpackFrame(const uint8_t* in)
{
    return {ToSample24(in, 24), ToSample24(in + 3, 24)};
}

namespace {

void PutLittleEndian(std::vector<uint8_t>* out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

bool WriteWavFile(const std::string& path, const std::vector<int32_t>& interleaved, uint32_t sampleRate)
{
    constexpr uint32_t kChannels = 2, kBytesPerSample = 3;
    // Three bytes per interleaved sample: 1000 stereo frames are 2000 samples, which take 6000
    // bytes.
    const uint32_t dataBytes = uint32_t(interleaved.size()) * kBytesPerSample;
    std::vector<uint8_t> bytes;
    bytes.reserve(44 + dataBytes);
    bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts everything after its own field: 4 bytes for WAVE, 24 for the fmt chunk
    // and 8 for the data header, so 36 plus the data.
    PutLittleEndian(&bytes, 36 + dataBytes, 4);
    bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLittleEndian(&bytes, 16, 4);
    PutLittleEndian(&bytes, 1, 2);  // PCM
    PutLittleEndian(&bytes, kChannels, 2);
    PutLittleEndian(&bytes, sampleRate, 4);
    // Byte rate: at 48000 Hz this is 48000 × 2 × 3 = 288000.
    PutLittleEndian(&bytes, sampleRate * kChannels * kBytesPerSample, 4);
    PutLittleEndian(&bytes, kChannels * kBytesPerSample, 2);
    PutLittleEndian(&bytes, kBytesPerSample * 8, 2);
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    PutLittleEndian(&bytes, dataBytes, 4);
    // The logical shift keeps each container's upper three bytes, the layout FillContainers
    // produces.
    for (int32_t sample : interleaved) PutLittleEndian(&bytes, uint32_t(sample) >> 8, 3);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // False when the open or the write failed.
    return bool(out);
}

}  // namespace sim
