// nodral: the main job's runner.
//   nodral run --seconds N [--realtime] [--json FILE]
// Boots a machine with the simulated device, lets the PnP manager start
// NODRALDRV, streams a counter ramp both ways through a modelled endpoint
// stream for N seconds (virtual time unless --realtime), and reports what the
// engine and the device saw.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "drv/audio/ring_ops.h"
#include "drv/driver.h"
#include "drv/usb_audio_device.h"
#include "sim/endpoint_client.h"
#include "sim/machine.h"

namespace {

struct RunOptions {
    double seconds = 10.0;
    bool realtime = false;
    std::string jsonPath;
};

struct RingReport {
    const char* name;
    int64_t completed;
    int64_t failed;
};

struct Report {
    RunOptions options;
    bool started = false;
    RingReport rings[nodral::kRingRoles] = {{"feedback", 0, 0}, {"capture", 0, 0}, {"playback", 0, 0}};
    uint64_t capturedFrames = 0;
    uint64_t captureErrors = 0;
    uint32_t feedbackRaw = 0;
    uint32_t feedbackFramesPerSecond = 0;
    uint32_t feedbackRefused = 0;
    uint32_t bufferSize = 0;
    uint32_t capturePeriodsQueued = 0;
    uint32_t playbackPeriodsQueued = 0;
    uint32_t periodRingCapacity = 0;
    sim::SinkReport sink;
    std::vector<std::string> verifierFailures;
    uint64_t poolBlocksLeft = 0;

    int64_t TransferErrors() const
    {
        int64_t total = 0;
        for (const RingReport& ring : rings) total += ring.failed;
        return total;
    }
    bool Clean() const
    {
        return started && TransferErrors() == 0 && captureErrors == 0 && sink.underrunEvents == 0 &&
               sink.gapEvents == 0 && sink.sampleErrors == 0 && verifierFailures.empty() && poolBlocksLeft == 0;
    }
};

bool ParseArguments(int argc, char** argv, RunOptions* options)
{
    if (argc < 2 || std::strcmp(argv[1], "run") != 0) return false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            options->seconds = std::atof(argv[++i]);
            if (!(options->seconds > 0 && options->seconds <= 24 * 3600)) return false;
        } else if (arg == "--realtime") {
            options->realtime = true;
        } else if (arg == "--json" && i + 1 < argc) {
            options->jsonPath = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

void CaptureEngineState(sim::Machine& machine, Report* report)
{
    nodral::UsbAudioDevice* device = machine.Engine();
    if (device == nullptr) return;
    const nodral::StreamEngine& engine = device->engine;
    for (ULONG role = 0; role < nodral::kRingRoles; ++role) {
        report->rings[role].completed = engine.transfersCompleted[role];
        report->rings[role].failed = engine.transfersFailed[role];
    }
    report->feedbackRaw = engine.rate.lastFeedback;
    report->feedbackFramesPerSecond = engine.rate.framesPerMicroframe * nodral::kMicroframesPerSecond + engine.rate.remainder;
    report->feedbackRefused = engine.rate.refused;
    report->bufferSize = engine.periods.bufferSize;
    report->capturePeriodsQueued = nodral::FrameRingFill(&engine.periods.captureRing);
    report->playbackPeriodsQueued = nodral::FrameRingFill(&engine.periods.playbackRing);
    report->periodRingCapacity = engine.periods.captureRing.capacity;
}

Report Run(const RunOptions& options)
{
    Report report;
    report.options = options;
    sim::MachineOptions machineOptions;
    machineOptions.clockMode = options.realtime ? km::ClockMode::RealTime : km::ClockMode::Virtual;
    {
        sim::Machine machine(machineOptions);
        machine.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
        machine.PlugIn();
        report.started = machine.DeviceState() == km::NodeState::Started && machine.Engine() != nullptr;
        if (report.started) {
            sim::EndpointClient client(machine);
            client.FeedPlayback(4096);
            client.Start();
            const uint64_t milliseconds = uint64_t(options.seconds * 1000.0);
            for (uint64_t ms = 0; ms < milliseconds; ++ms) {
                machine.AdvanceMs(1);
                client.DrainCapture();
                client.FeedPlayback(4096);
            }
            CaptureEngineState(machine, &report);
            client.Stop();
            report.capturedFrames = client.CapturedFrames();
            report.captureErrors = client.CaptureErrors();
        }
        report.sink = machine.Device().PlaybackReport();
        machine.Kernel().Pnp().QueryAndRemove(machine.DeviceNode());
        report.poolBlocksLeft = machine.DriverPool().blocks;
        report.verifierFailures = machine.VerifierFailures();
    }
    return report;
}

void PrintReport(const Report& r)
{
    std::printf("Nodral run: %.1f s of %s time, device %s\n", r.options.seconds,
                r.options.realtime ? "real" : "virtual", r.started ? "started" : "FAILED TO START");
    std::printf("transfers completed / failed:");
    for (const RingReport& ring : r.rings) std::printf("  %s %lld / %lld", ring.name, (long long)ring.completed, (long long)ring.failed);
    std::printf("\nframes: captured %llu (ramp errors %llu), played %llu (compared %llu, sample errors %llu)\n",
                (unsigned long long)r.capturedFrames, (unsigned long long)r.captureErrors,
                (unsigned long long)r.sink.framesReceived, (unsigned long long)r.sink.comparedFrames,
                (unsigned long long)r.sink.sampleErrors);
    std::printf("feedback: 0x%08X = %u frames/s (refused %u); device sink measured %.1f frames/s\n", r.feedbackRaw,
                r.feedbackFramesPerSecond, r.feedbackRefused, r.sink.measuredRate);
    std::printf("period rings: %u frames per period, capacity %u, queued capture %u playback %u\n", r.bufferSize,
                r.periodRingCapacity, r.capturePeriodsQueued, r.playbackPeriodsQueued);
    std::printf("sink: underruns %llu, gaps %llu, malformed packets %llu\n", (unsigned long long)r.sink.underrunEvents,
                (unsigned long long)r.sink.gapEvents, (unsigned long long)r.sink.malformedPackets);
    std::printf("verifier failures %zu, pool blocks left %llu\n", r.verifierFailures.size(),
                (unsigned long long)r.poolBlocksLeft);
    for (const std::string& failure : r.verifierFailures) std::printf("  %s\n", failure.c_str());
    std::printf("verdict: %s\n", r.Clean() ? "clean" : "NOT CLEAN");
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string ToJson(const Report& r)
{
    std::ostringstream json;
    json << "{\n  \"clean\": " << (r.Clean() ? "true" : "false") << ",\n";
    json << "  \"seconds\": " << r.options.seconds << ",\n  \"realtime\": " << (r.options.realtime ? "true" : "false")
         << ",\n  \"started\": " << (r.started ? "true" : "false") << ",\n";
    json << "  \"transfers\": {";
    for (size_t i = 0; i < std::size(r.rings); ++i) {
        json << (i ? ", " : "") << "\"" << r.rings[i].name << "\": {\"completed\": " << r.rings[i].completed
             << ", \"failed\": " << r.rings[i].failed << "}";
    }
    json << "},\n";
    json << "  \"frames\": {\"captured\": " << r.capturedFrames << ", \"captureErrors\": " << r.captureErrors
         << ", \"played\": " << r.sink.framesReceived << ", \"compared\": " << r.sink.comparedFrames << "},\n";
    json << "  \"feedback\": {\"raw\": " << r.feedbackRaw << ", \"framesPerSecond\": " << r.feedbackFramesPerSecond
         << ", \"refused\": " << r.feedbackRefused << "},\n";
    json << "  \"periodRings\": {\"bufferSize\": " << r.bufferSize << ", \"capacity\": " << r.periodRingCapacity
         << ", \"captureQueued\": " << r.capturePeriodsQueued << ", \"playbackQueued\": " << r.playbackPeriodsQueued
         << "},\n";
    json << "  \"sink\": {\"underruns\": " << r.sink.underrunEvents << ", \"gaps\": " << r.sink.gapEvents
         << ", \"sampleErrors\": " << r.sink.sampleErrors << ", \"malformedPackets\": " << r.sink.malformedPackets
         << ", \"measuredRate\": " << r.sink.measuredRate << "},\n";
    json << "  \"transferErrors\": " << r.TransferErrors() << ",\n  \"poolBlocksLeft\": " << r.poolBlocksLeft
         << ",\n  \"verifierFailures\": [";
    for (size_t i = 0; i < r.verifierFailures.size(); ++i) json << (i ? ", " : "") << JsonString(r.verifierFailures[i]);
    json << "]\n}\n";
    return json.str();
}

}  // namespace

int main(int argc, char** argv)
{
    RunOptions options;
    if (!ParseArguments(argc, argv, &options)) {
        std::fprintf(stderr, "usage: nodral run [--seconds N] [--realtime] [--json FILE]\n");
        return 2;
    }
    const Report report = Run(options);
    PrintReport(report);
    if (!options.jsonPath.empty()) {
        std::ofstream out(options.jsonPath);
        out << ToJson(report);
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", options.jsonPath.c_str());
            return 2;
        }
    }
    return report.Clean() ? 0 : 1;
}
