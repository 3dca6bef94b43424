// The WAV reader against libsndfile: hand-made chunk layouts, files written by
// sox and the fuzz target's committed inputs. Wherever the reader accepts a
// file, both must read the same rate and the same frames; a refusal names why.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/audio_source.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low `bytes` bytes of value, least significant first; 96000 with 4 bytes gives 00 77
// 01 00.
void PutLe(Bytes* out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(value >> (8 * i)));
}

// A RIFF chunk: four-byte id, 32-bit body size that excludes padding, the body, and a pad byte
// after an odd body unless pad is false. A 3-byte body yields 12 bytes whose size field says 3.
Bytes Chunk(const char* id, const Bytes& body, bool pad = true)
{
    Bytes out(id, id + 4);
    PutLe(&out, uint32_t(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    if (pad && (body.size() & 1)) out.push_back(0);
    return out;
}

// A 16-byte PCM fmt body fixed at 96000 Hz. Block align defaults to channels * bits / 8, 4 for
// 16-bit stereo, making the byte rate 384000; an explicit value lets cases declare a block align
// that disagrees with the bits.
Bytes Fmt(uint16_t format, uint16_t channels, uint16_t bits, uint16_t blockAlign = 0)
{
    if (blockAlign == 0) blockAlign = uint16_t(channels * bits / 8);
    Bytes body;
    PutLe(&body, format, 2);
    PutLe(&body, channels, 2);
    PutLe(&body, 96000, 4);
    PutLe(&body, 96000u * blockAlign, 4);
    PutLe(&body, blockAlign, 2);
    PutLe(&body, bits, 2);
    return body;
}

// WAVE_FORMAT_EXTENSIBLE with `code` as the sub-format's first word.
Bytes FmtExtensible(uint16_t code, uint16_t channels, uint16_t bits, uint16_t validBits)
{
    // Extends the plain body with a 22-byte extension: valid bits, a channel mask that differs for
    // mono, and the 16-byte sub-format whose first word is `code`, for 40 bytes in all.
    Bytes body = Fmt(0xFFFE, channels, bits);
    PutLe(&body, 22, 2);
    PutLe(&body, validBits, 2);
    PutLe(&body, channels == 1 ? 0x4 : 0x3, 4);
    PutLe(&body, code, 2);
    for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        body.push_back(b);
    return body;
}

// The outer chunk takes no pad; its size counts "WAVE" plus every inner chunk, pads included.
Bytes Riff(const std::vector<Bytes>& chunks)
{
    Bytes body = {'W', 'A', 'V', 'E'};
    for (const Bytes& chunk : chunks) body.insert(body.end(), chunk.begin(), chunk.end());
    return Chunk("RIFF", body, false);
}

// Bytes run i * 37 + 11 modulo 256, so neighbours always differ and a read shifted by even one
// byte gives different frames.
Bytes Samples(size_t count, int bytesPerSample)
{
    Bytes out;
    for (size_t i = 0; i < count * size_t(bytesPerSample); ++i) out.push_back(uint8_t(i * 37 + 11));
    return out;
}

// Read cursor over a byte vector for the virtual IO callbacks; `at` stays within [0, size].
struct Memory {
    const Bytes* bytes;
    sf_count_t at = 0;
};

// libsndfile's reading of the same bytes: rate and frames as 24-bit samples,
// mono copied to both channels as the reader does. False if it refuses.
bool ReadWithLibsndfile(const Bytes& bytes, uint32_t* rate, std::vector<sim::Frame>* frames)
{
    // The callbacks are captureless lambdas, so they convert to the plain function pointers the
    // struct holds; all state goes through the user pointer.
    SF_VIRTUAL_IO io = {};
    io.get_filelen = [](void* user) { return sf_count_t(static_cast<Memory*>(user)->bytes->size()); };
    io.seek = [](sf_count_t offset, int whence, void* user) {
        auto* m = static_cast<Memory*>(user);
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : sf_count_t(m->bytes->size());
        // Clamping keeps the cursor inside the bytes, so the remaining count in read is never
        // negative.
        m->at = std::clamp<sf_count_t>(base + offset, 0, sf_count_t(m->bytes->size()));
        return m->at;
    };
    io.read = [](void* out, sf_count_t count, void* user) {
        auto* m = static_cast<Memory*>(user);
        // Reads stop at the end of the bytes; at the end they return 0, which libsndfile takes as
        // end of file.
        const sf_count_t n = std::min<sf_count_t>(count, sf_count_t(m->bytes->size()) - m->at);
        std::memcpy(out, m->bytes->data() + m->at, size_t(n));
        m->at += n;
        return n;
    };
    // Writes are refused, since the file is only opened for reading.
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t(0); };
    io.tell = [](void* user) { return static_cast<Memory*>(user)->at; };
    Memory memory{&bytes};
    // For reading, libsndfile expects a zeroed SF_INFO and fills in rate, channels and format
    // itself.
    SF_INFO info = {};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (!file) return false;
    *rate = uint32_t(info.samplerate);
    std::vector<int> samples(size_t(info.channels) * 4096);
    sf_count_t got;
    // sf_readf_int scales each sample to the full 32-bit range, so shifting right by 8 gives 24
    // bits: the 16-bit sample 0x1234 arrives as 0x12340000 and becomes 0x123400.
    while ((got = sf_readf_int(file, samples.data(), 4096)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) {
            const int* frame = &samples[size_t(i * info.channels)];
            // Channel 0 fills both sides of a mono frame; channels past the second are ignored.
            frames->push_back({frame[0] >> 8, frame[info.channels > 1 ? 1 : 0] >> 8});
        }
    }
    sf_close(file);
    return true;
}

// Reads `bytes` with both; returns the reader's verdict (empty when accepted).
std::string ReadBoth(const Bytes& bytes, const std::string& name)
{
    std::string error;
    auto source = sim::WavSource::FromBytes(bytes, false, &error);
    if (!source) {
        // A refusal must carry a reason, since the cases check its wording.
        EXPECT_FALSE(error.empty()) << name << ": refused without a reason";
        return error;
    }
    uint32_t rate = 0;
    std::vector<sim::Frame> expected;
    // Anything the reader accepts must also be accepted by libsndfile, with the same rate and
    // frames.
    EXPECT_TRUE(ReadWithLibsndfile(bytes, &rate, &expected)) << name << ": accepted, but libsndfile refuses it";
    EXPECT_EQ(source->SampleRate(), rate) << name;
    EXPECT_EQ(source->FrameCount(), expected.size()) << name;
    // Only the shared length is compared, and only the first differing frame is reported, so one
    // shift doesn't flood the output.
    for (size_t i = 0; i < std::min(source->FrameCount(), expected.size()); ++i) {
        if (source->At(i) == expected[i]) continue;
        ADD_FAILURE() << name << ": frame " << i << " differs";
        break;
    }
    return {};
}

Bytes ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses stop the declaration from parsing as a function; a file that fails to
    // open yields an empty vector.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct LayoutCase {
    const char* name;
    Bytes bytes;
    const char* refusal;  // part of the reason, or null when the file is read
};

TEST(WavReader, ChunkLayoutsAgreeWithLibsndfile)
{
    // A LIST/INFO chunk with an odd 3-byte comment and its pad byte, 16 bytes of body in all;
    // placed around fmt and data, it must be skipped.
    const Bytes list = Chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T', 3, 0, 0, 0, 'h', 'i', '!', 0});
    // Ten 16-bit stereo frames, 40 bytes.
    const Bytes stereo16 = Samples(10, 4);
    // A refusal string must appear in the reader's reason; null means the reader must accept the
    // bytes and agree with libsndfile. A missing final pad byte is still accepted.
    std::vector<LayoutCase> cases = {
        {"plain 16-bit", Riff({Chunk("fmt ", Fmt(1, 2, 16)), Chunk("data", stereo16)}), nullptr},
        {"fmt after data", Riff({Chunk("data", stereo16), Chunk("fmt ", Fmt(1, 2, 16))}), "fmt chunk after the data"},
        {"LIST before fmt and after data",
         Riff({list, Chunk("fmt ", Fmt(1, 2, 16)), Chunk("data", stereo16), list}), nullptr},
        {"odd unknown chunk padded", Riff({Chunk("junk", {1, 2, 3}), Chunk("fmt ", Fmt(1, 2, 16)), Chunk("data", stereo16)}),
         nullptr},
        {"8-bit mono, odd data padded", Riff({Chunk("fmt ", Fmt(1, 1, 8)), Chunk("data", Samples(7, 1)), list}), nullptr},
        {"odd data, pad missing at the end", Riff({Chunk("fmt ", Fmt(1, 1, 8)), Chunk("data", Samples(7, 1), false)}),
         nullptr},
        {"24-bit in extensible", Riff({Chunk("fmt ", FmtExtensible(1, 2, 24, 24)), Chunk("data", Samples(6, 6))}), nullptr},
        {"24 valid bits in 32", Riff({Chunk("fmt ", FmtExtensible(1, 2, 32, 24)), Chunk("data", Samples(6, 8))}), nullptr},
        {"32-bit mono", Riff({Chunk("fmt ", Fmt(1, 1, 32)), Chunk("data", Samples(5, 4))}), nullptr},
        {"float", Riff({Chunk("fmt ", Fmt(3, 2, 32)), Chunk("data", Samples(4, 8))}), "floating-point"},
        {"float in extensible", Riff({Chunk("fmt ", FmtExtensible(3, 2, 32, 32)), Chunk("data", Samples(4, 8))}),
         "floating-point"},
        {"A-law", Riff({Chunk("fmt ", Fmt(6, 1, 8)), Chunk("data", Samples(4, 1))}), "not integer PCM"},
        {"three channels", Riff({Chunk("fmt ", Fmt(1, 3, 16)), Chunk("data", Samples(4, 6))}), "3 channels"},
        {"12-bit", Riff({Chunk("fmt ", Fmt(1, 2, 12, 4)), Chunk("data", Samples(4, 4))}), "12-bit"},
        {"block align too large", Riff({Chunk("fmt ", Fmt(1, 2, 16, 8)), Chunk("data", stereo16)}), "block align"},
        {"two fmt chunks", Riff({Chunk("fmt ", Fmt(1, 2, 16)), Chunk("fmt ", Fmt(1, 1, 8)), Chunk("data", stereo16)}),
         "more than one fmt"},
        {"no data", Riff({Chunk("fmt ", Fmt(1, 2, 16))}), "no data chunk"},
        {"no fmt", Riff({Chunk("data", stereo16)}), "no fmt chunk"},
        {"short fmt", Riff({Chunk("fmt ", Bytes(14, 1)), Chunk("data", stereo16)}), "fmt chunk too short"},
        {"not RIFF", Bytes(64, 'x'), "not a RIFF WAVE"},
    };
    // A data chunk cut inside a frame keeps its whole frames.
    Bytes truncated = Riff({Chunk("fmt ", Fmt(1, 2, 24)), Chunk("data", Samples(9, 6))});
    // Nine 24-bit stereo frames are 54 bytes; cutting 8 leaves 46, that is 7 whole frames plus 4
    // bytes, while the size field still says 54.
    truncated.resize(truncated.size() - 8);
    cases.push_back({"data cut mid-frame", truncated, nullptr});
    Bytes cutFmt = Riff({Chunk("fmt ", Fmt(1, 2, 16)), Chunk("data", stereo16)});
    // The RIFF header and fmt chunk header take 20 bytes, so only 10 of the 16 fmt bytes remain.
    cutFmt.resize(30);
    cases.push_back({"fmt cut", cutFmt, "truncated fmt"});

    for (const LayoutCase& c : cases) {
        const std::string refusal = ReadBoth(c.bytes, c.name);
        if (c.refusal)
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.name << ": " << refusal;
        else
            EXPECT_EQ(refusal, "") << c.name;
    }
}

// sox writes the files users bring: plain and extensible headers, 8 to 32 bits.
TEST(WavReader, FilesWrittenBySoxAgreeWithLibsndfile)
{
    // Generated files go under the test temp directory, one subdirectory for this test.
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "wav_reader_sox";
    std::filesystem::create_directories(dir);
    struct SoxCase {
        const char* name;
        const char* options;
        bool read;
    };
    const SoxCase cases[] = {
        {"8-bit mono odd", "-c 1 -b 8 -e unsigned-integer", true},
        {"16-bit stereo", "-c 2 -b 16", true},
        {"24-bit stereo (extensible)", "-c 2 -b 24", true},
        {"24-bit stereo (plain)", "-c 2 -b 24 -t wavpcm", true},
        {"32-bit stereo", "-c 2 -b 32 -e signed-integer", true},
        {"32-bit float", "-c 2 -b 32 -e floating-point", false},
        {"four channels", "-c 4 -b 16", false},
    };
    int index = 0;
    for (const SoxCase& c : cases) {
        const std::filesystem::path file = dir / ("f" + std::to_string(index++) + ".wav");
        // The null input with "synth 1001s" makes 1001 samples per channel; the odd count gives
        // 8-bit mono an odd data chunk that needs a pad byte.
        const std::string command = std::string("sox -r 96000 -n -r 96000 ") + c.options + " " + file.string() +
                                    " synth 1001s sine 440 sine 1000 2>/dev/null";
        // The test needs sox on the PATH; a non-zero exit status fails it before any reading.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        Bytes bytes = ReadFileBytes(file);
        const std::string refusal = ReadBoth(bytes, c.name);
        EXPECT_EQ(refusal.empty(), c.read) << c.name << ": " << refusal;
        if (!c.read) continue;
        // The shortened file must still be accepted, with the same whole frames as libsndfile
        // reads.
        bytes.resize(bytes.size() - 5);  // a file cut short in the middle of a frame
        EXPECT_EQ(ReadBoth(bytes, std::string(c.name) + ", cut"), "");
    }
}

TEST(WavReader, FuzzInputsAgreeWithLibsndfile)
{
    // The seed directory is found relative to the source tree, not the build directory.
    const std::filesystem::path seeds = std::filesystem::path(NODRAL_SOURCE_DIR) / "fuzz/usb/seeds/fuzz_wav_source";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        // The verdict is ignored: a refusal just needs a reason, and ReadBoth checks agreement
        // whenever the reader accepts.
        ReadBoth(ReadFileBytes(entry.path()), entry.path().filename().string());
        ++files;
    }
    // At least one seed must exist, or an empty or wrong directory would pass with nothing
    // checked.
    EXPECT_GT(files, 0u);
}

TEST(WavReader, PathsThatAreNotFilesAreRefusedWithAReason)
{
    std::string error;
    EXPECT_FALSE(sim::WavSource::FromFile("/nonexistent.wav", false, &error));
    EXPECT_EQ(error, "no such file");
    // The temp directory exists but is a directory, so it gets the other reason.
    EXPECT_FALSE(sim::WavSource::FromFile(::testing::TempDir(), false, &error));
    EXPECT_EQ(error, "not a regular file");
}

}  // namespace
