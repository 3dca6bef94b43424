// nodral play FILE.wav / nodral record FILE.wav: one WAV file through the
// speaker endpoint to the simulated device, or the device's capture through
// the microphone endpoint into a WAV file. The endpoints are Nodral25WDM's on
// the child of NODRALDRV, driven by the port-class model's audio engine as
// Windows' audio engine drives them; time is virtual, so a minute of audio
// takes seconds.
//
// play checks what the device received against the file, frame by frame;
// record checks the device's counter ramp (or plays --source FILE.wav into the
// device's input) and writes what the endpoint delivered, 24-bit stereo.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/portcls/audio_engine.h"
#include "sim/audio_source.h"
#include "sim/machine.h"
#include "tools/arguments.h"
#include "tools/tool_support.h"

namespace {

constexpr uint32_t kDeviceRate = 96000;
constexpr uint64_t kTailMs = 50;  // lets the last packets reach the device

struct EndpointSession {
    explicit EndpointSession(sim::Machine& machine) : machine(machine) {}

    // Opens one endpoint's stream; prints why not.
    bool Open(const char16_t* filter, USHORT bits)
    {
        if (machine.EndpointDevice() == nullptr) {
            std::fprintf(stderr, "nodral: the endpoint driver did not start\n");
            return false;
        }
        pcm::EngineOptions options;
        options.filter = filter;
        options.bitsPerSample = bits;
        const NTSTATUS status = pcm::EngineStream::Open(machine.EndpointDevice(), options, &stream);
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "nodral: the endpoint refused the stream (0x%08X)\n", unsigned(status));
            return false;
        }
        return true;
    }

    void RunFor(uint64_t milliseconds)
    {
        for (uint64_t ms = 0; ms < milliseconds; ++ms) {
            machine.AdvanceMs(1);
            stream->Service();
        }
    }

    // Closes the stream, pulls the device out and says whether the drivers
    // kept the rules and gave back their memory.
    bool CloseAndCheck()
    {
        const uint64_t glitches = stream->Glitches();
        stream.reset();
        machine.Unplug();
        machine.AdvanceMs(5);
        const uint64_t poolLeft = DriverPoolBlocks(machine);
        const std::vector<std::string> failures = machine.VerifierFailures();
        std::printf("audio engine glitches %llu; verifier failures %zu; pool blocks left %llu\n",
                    (unsigned long long)glitches, failures.size(), (unsigned long long)poolLeft);
        for (const std::string& failure : failures) std::printf("  %s\n", failure.c_str());
        return glitches == 0 && failures.empty() && poolLeft == 0;
    }

    sim::Machine& machine;
    std::unique_ptr<pcm::EngineStream> stream;
};

std::unique_ptr<sim::WavSource> LoadWav(const std::string& path)
{
    std::string error;
    std::unique_ptr<sim::WavSource> wav = sim::WavSource::FromFile(path, false, &error);
    if (wav == nullptr) {
        std::fprintf(stderr, "nodral: %s: %s\n", path.c_str(), error.c_str());
        return nullptr;
    }
    if (wav->SampleRate() != kDeviceRate) {
        std::fprintf(stderr, "nodral: %s is at %u Hz; the device runs at %u Hz (convert it with sox)\n",
                     path.c_str(), wav->SampleRate(), kDeviceRate);
        return nullptr;
    }
    return wav;
}

sim::MachineOptions EndpointMachine()
{
    sim::MachineOptions options;
    options.endpointDriver = true;
    return options;
}

struct SourceMatch {
    int64_t leadingSilence = -1;  // frames before the source's first; -1: not found
    uint64_t compared = 0;
    uint64_t wrong = 0;
};

// A recording of a file played into the device's input: silence while the
// stream starts, then the file from its first frame on, bit-exact, then
// silence. The file's first sound and the recording's line the two up.
SourceMatch MatchSource(const std::vector<int32_t>& recorded, const sim::WavSource& source)
{
    SourceMatch match;
    const size_t frames = recorded.size() / 2;
    auto at = [&](size_t i) { return sim::Frame{recorded[2 * i] >> 8, recorded[2 * i + 1] >> 8}; };
    size_t firstSound = 0;
    while (firstSound < source.FrameCount() && source.At(firstSound) == sim::Frame{}) ++firstSound;
    size_t firstRecorded = 0;
    while (firstRecorded < frames && at(firstRecorded) == sim::Frame{}) ++firstRecorded;
    if (firstSound == source.FrameCount()) firstSound = firstRecorded = 0;  // a silent file: nothing to line up
    if (firstRecorded < firstSound || (firstRecorded == frames && firstSound < source.FrameCount())) return match;
    match.leadingSilence = int64_t(firstRecorded - firstSound);
    for (size_t i = size_t(match.leadingSilence); i < frames; ++i, ++match.compared) {
        if (at(i) != source.At(i - size_t(match.leadingSilence))) ++match.wrong;
    }
    return match;
}

}  // namespace

int PlayMain(int argc, char** argv)
{
    const char kPlayUsage[] = "usage: nodral play FILE.wav\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kPlayUsage, stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(kPlayUsage, stderr);
        return 2;
    }
    std::shared_ptr<const sim::WavSource> wav = LoadWav(argv[1]);
    if (wav == nullptr) return 2;

    sim::Machine machine(EndpointMachine());
    machine.Device().SetPlaybackExpected(wav);
    machine.PlugIn();
    EndpointSession session(machine);
    // The 32-bit container carries any file bit-exact; 16-bit streams are the
    // other format the endpoint offers.
    if (!session.Open(u"WaveSpeaker1", 32)) return 1;
    uint64_t next = 0;
    session.stream->SetRenderSource(
        [&](int32_t* samples, ULONG frames) { sim::FillContainers(*wav, &next, samples, frames); });
    if (!NT_SUCCESS(session.stream->Run())) return 1;
    session.RunFor(wav->FrameCount() * 1000 / kDeviceRate + kTailMs);

    const sim::SinkReport sink = machine.Device().PlaybackReport();
    std::printf("played %s: %zu frames; the device compared %llu: sample errors %llu, slips %llu, underruns %llu\n",
                argv[1], wav->FrameCount(), (unsigned long long)sink.comparedFrames,
                (unsigned long long)sink.sampleErrors, (unsigned long long)sink.slips,
                (unsigned long long)sink.underrunEvents);
    const bool whole = sink.comparedFrames >= wav->FrameCount();
    const bool exact = whole && sink.sampleErrors == 0 && sink.slips == 0 && sink.underrunEvents == 0;
    const bool kept = session.CloseAndCheck();
    std::printf("verdict: %s\n", exact && kept ? "bit-exact" : "NOT CLEAN");
    return exact && kept ? 0 : 1;
}

int RecordMain(int argc, char** argv)
{
    const char kRecordUsage[] = "usage: nodral record FILE.wav [--seconds N] [--source INPUT.wav]\n";
    std::string path, sourcePath;
    double seconds = 5.0;
    bool usable = true;
    for (int i = 1; i < argc && usable; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kRecordUsage, stdout);
            return 0;
        } else if (arg == "--seconds" && i + 1 < argc && tool::ParseSeconds(argv[i + 1], 3600, &seconds)) {
            ++i;
        } else if (arg == "--source" && i + 1 < argc) {
            sourcePath = argv[++i];
        } else if (path.empty() && arg.rfind("-", 0) != 0) {
            path = arg;
        } else {
            usable = false;
        }
    }
    if (!usable || path.empty()) {
        std::fputs(kRecordUsage, stderr);
        return 2;
    }
    std::string error;
    if (!tool::CheckOutputFile(path, &error)) {
        std::fprintf(stderr, "nodral: cannot write %s\n", error.c_str());
        return 2;
    }
    std::shared_ptr<const sim::WavSource> source;
    if (!sourcePath.empty() && (source = LoadWav(sourcePath)) == nullptr) return 2;

    const uint64_t wanted = uint64_t(seconds * kDeviceRate + 0.5);
    sim::Machine machine(EndpointMachine());
    if (source) machine.Device().SetCaptureSource(nullptr);  // silence until the recording starts
    machine.PlugIn();
    EndpointSession session(machine);
    if (!session.Open(u"WaveMic1", 32)) return 1;
    std::vector<int32_t> recorded;
    sim::RampCheck ramp;
    session.stream->SetCaptureSink([&](const int32_t* samples, ULONG frames) {
        recorded.insert(recorded.end(), samples, samples + size_t(frames) * 2);
        if (!source) ramp.Check(samples, frames);
    });
    if (!NT_SUCCESS(session.stream->Run())) return 1;
    // Exactly the frames asked for: the stream's start-up takes a few
    // milliseconds, so it runs until they are there (a second more at most).
    const uint64_t limitMs = uint64_t(seconds * 1000.0) + 1000;
    uint64_t ms = 0;
    if (source) {
        // The control driver switches the stream's channel on a tick after
        // RUN; the file plays into the device's input once audio flows, its
        // first frame included.
        for (; recorded.empty() && ms < limitMs; ++ms) session.RunFor(1);
        machine.Device().SetCaptureSource(std::make_shared<sim::StartingAt>(source, machine.Device().ClockFramesMade()));
    }
    for (; recorded.size() / 2 < wanted && ms < limitMs; ++ms) session.RunFor(1);
    const bool whole = recorded.size() / 2 >= wanted;
    if (whole) recorded.resize(size_t(wanted) * 2);

    bool clean = sim::WriteWavFile(path, recorded, kDeviceRate) && whole;
    if (!whole) std::fprintf(stderr, "nodral: the microphone delivered %zu of %llu frames\n", recorded.size() / 2,
                             (unsigned long long)wanted);
    std::printf("recorded %zu frames into %s", recorded.size() / 2, path.c_str());
    if (!source) {
        std::printf(" (counter ramp: %llu breaks)", (unsigned long long)ramp.Errors());
        clean = clean && ramp.Errors() == 0;
    } else {
        const SourceMatch match = MatchSource(recorded, *source);
        std::printf(" (the source after %lld frames of start-up silence: %llu frames compared, %llu wrong)",
                    (long long)match.leadingSilence, (unsigned long long)match.compared,
                    (unsigned long long)match.wrong);
        clean = clean && match.leadingSilence >= 0 && match.wrong == 0;
    }
    std::printf("\n");
    clean = session.CloseAndCheck() && clean;
    std::printf("verdict: %s\n", clean ? "clean" : "NOT CLEAN");
    return clean ? 0 : 1;
}
