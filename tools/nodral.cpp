// nodral: the package's command line.
//   nodral run [...]: the main job, the whole package at work (main_job.cpp)
//   nodral stream --seconds N [--realtime] [--json FILE] [--through endpoint]
//   nodral play FILE.wav, nodral record FILE.wav (endpoint_io.cpp)
//   nodral ctl (ctl.cpp), nodral host (host.cpp)
//
// nodral stream, the soak runner, boots a machine with the simulated device, lets the PnP manager start
// NODRALDRV, streams a counter ramp both ways through a modelled endpoint
// stream for N seconds (virtual time unless --realtime), and reports what the
// engine and the device saw. With --through endpoint the endpoint driver
// Nodral25WDM is loaded on the child and the ramp goes through its speaker and
// microphone endpoints, driven by the port-class model's audio engine, whose
// glitches the report counts.
//
// Real time: the runner's loop steps to absolute 1 ms deadlines, so N seconds
// take N seconds however late a step wakes; the process locks its memory and
// the clock's timer thread and this loop ask for SCHED_FIFO, and the report
// says when either was refused. The clock's lateness is reported beside the
// driver's figures: wakes later than the transfers the driver keeps in flight
// can cover are a stall of the host, not a fault of the driver.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "drv/audio/ring_ops.h"
#include "drv/driver.h"
#include "drv/usb_audio_device.h"
#include "wdm/private.h"
#include "platform/portcls/audio_engine.h"
#include "sim/endpoint_client.h"
#include "sim/machine.h"
#include "tools/arguments.h"
#include "tools/json_text.h"
#include "tools/tool_support.h"

namespace {

constexpr int kRunnerPriority = 40;  // below the clock's timer thread
// What the runner keeps queued for playback, like an audio client's buffer;
// a runner late by more than this leaves the device without audio.
constexpr uint32_t kClientQueueFrames = 4096;
constexpr km::Ticks kClientQueueTicks = km::Ticks(kClientQueueFrames) * km::kTicksPerSecond / 96000;

// How late the runner's own loop (the audio client) woke.
struct RunnerLateness {
    km::Ticks max = 0;
    uint64_t wakesLaterThanQueue = 0;

    void Record(km::Ticks late)
    {
        if (late > max) max = late;
        if (late > kClientQueueTicks) ++wakesLaterThanQueue;
    }
};

struct RunOptions {
    double seconds = 10.0;
    bool realtime = false;
    bool throughEndpoint = false;
    std::string jsonPath;
};

struct RingReport {
    const char* name;
    int64_t completed;
    int64_t failed;
    int64_t resubmitted;  // failed transfers the driver sent again
};

struct Report {
    RunOptions options;
    bool started = false;
    // Indexed by nodral::RingRole.
    RingReport rings[nodral::kRingRoles] = {{"playback", 0, 0, 0}, {"capture", 0, 0, 0}, {"feedback", 0, 0, 0}};
    uint64_t capturedFrames = 0;
    uint64_t captureErrors = 0;
    uint64_t endpointGlitches = 0;  // periods the audio engine could not fill or drain in time
    uint32_t feedbackRaw = 0;
    uint32_t feedbackFramesPerSecond = 0;
    uint32_t feedbackRefused = 0;
    int64_t selfRestarts = 0;  // rings the driver's watchdog found dead
    uint32_t bufferSize = 0;
    uint32_t capturePeriodsQueued = 0;
    uint32_t playbackPeriodsQueued = 0;
    uint32_t periodRingCapacity = 0;
    sim::SinkReport sink;
    std::vector<std::string> verifierFailures;
    uint64_t poolBlocksLeft = 0;
    double wallSeconds = 0;
    double loadAverage = -1;  // one minute, at the end of the run
    uint32_t queueDepthMs = 0;  // time covered by the data transfers in flight
    km::ClockLateness lateness;
    bool memoryLocked = false;
    bool runnerPriority = false;

    int64_t TransferErrors() const
    {
        int64_t total = 0;
        for (const RingReport& ring : rings) total += ring.failed;
        return total;
    }
    RunnerLateness runner;

    // A clock wake later than the queued transfers cover starves any driver;
    // a client wake later than its queue starves the client.
    bool HostStalled() const
    {
        return options.realtime && (lateness.wakesLaterThan > 0 || runner.wakesLaterThanQueue > 0);
    }
    bool Clean() const
    {
        return started && TransferErrors() == 0 && captureErrors == 0 && endpointGlitches == 0 &&
               sink.underrunEvents == 0 && sink.gapEvents == 0 && sink.sampleErrors == 0 && sink.slips == 0 &&
               verifierFailures.empty() && poolBlocksLeft == 0;
    }
};

bool ParseArguments(int argc, char** argv, RunOptions* options)
{
    if (argc < 2 || std::strcmp(argv[1], "stream") != 0) return false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc && tool::ParseSeconds(argv[i + 1], 24 * 3600, &options->seconds)) {
            ++i;
        } else if (arg == "--realtime") {
            options->realtime = true;
        } else if (arg == "--through" && i + 1 < argc && std::strcmp(argv[i + 1], "endpoint") == 0) {
            options->throughEndpoint = true;
            ++i;
        } else if (arg == "--json" && i + 1 < argc) {
            options->jsonPath = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// Each data transfer carries one frame (8 microframes): the transfers queued
// on the playback and capture pipes cover this many milliseconds of lateness.
uint32_t QueueDepthMs(const nodral::StreamEngine& engine)
{
    uint32_t depth = 0;
    for (nodral::RingRole role : {nodral::RingRole::Playback, nodral::RingRole::Capture}) {
        const nodral::IsoRing* ring = engine.rings[ULONG(role)];
        if (ring == nullptr) continue;
        const uint32_t count = ring->transferCount * nodral::kPacketsPerTransfer / 8;
        depth = depth == 0 ? count : std::min(depth, count);
    }
    return depth;
}

void CaptureEngineState(sim::Machine& machine, Report* report)
{
    nodral::UsbAudioDevice* device = machine.Engine();
    if (device == nullptr) return;
    const nodral::StreamEngine& engine = device->engine;
    report->queueDepthMs = QueueDepthMs(engine);
    for (ULONG role = 0; role < nodral::kRingRoles; ++role) {
        report->rings[role].completed = engine.transfersCompleted[role];
        report->rings[role].failed = engine.transfersFailed[role];
        report->rings[role].resubmitted = engine.transfersResubmitted[role];
    }
    report->feedbackRaw = engine.rate.lastFeedback;
    report->feedbackFramesPerSecond = engine.rate.framesPerMicroframe * nodral::kMicroframesPerSecond + engine.rate.remainder;
    report->feedbackRefused = engine.rate.refused;
    report->selfRestarts = engine.selfRestarts;
    report->bufferSize = engine.periods.bufferSize;
    report->capturePeriodsQueued = nodral::FrameRingFill(&engine.periods.captureRing);
    report->playbackPeriodsQueued = nodral::FrameRingFill(&engine.periods.playbackRing);
    report->periodRingCapacity = engine.periods.captureRing.capacity;
}

// The ramp both ways through the endpoint driver's speaker and microphone.
// The audio client of a run: fed and drained once per millisecond.
class RunClient {
  public:
    virtual ~RunClient() = default;
    virtual bool Start() = 0;
    virtual void Service() = 0;
    virtual void Finish(Report* report) = 0;
};

// Frame rings registered straight with the control driver, as the endpoint
// driver registers them.
class RingClient final : public RunClient {
  public:
    explicit RingClient(sim::Machine& machine) : client_(machine) {}
    bool Start() override
    {
        client_.FeedPlayback(kClientQueueFrames);
        client_.Start();
        started_ = true;
        return true;
    }
    void Service() override
    {
        client_.DrainCapture();
        client_.FeedPlayback(kClientQueueFrames);
    }
    void Finish(Report* report) override
    {
        if (!started_) return;
        client_.Stop();
        report->capturedFrames = client_.CapturedFrames();
        report->captureErrors = client_.CaptureErrors();
    }

  private:
    sim::EndpointClient client_;
    bool started_ = false;
};

// The speaker and microphone endpoints of Nodral25WDM, driven by the
// port-class model's audio engine.
class EndpointEngineClient final : public RunClient {
  public:
    explicit EndpointEngineClient(sim::Machine& machine) : machine_(machine) {}
    bool Start() override
    {
        if (!OpenSpeakerAndMicrophone(machine_, &streams_)) return false;
        streams_[0]->SetRenderSource(
            [this](int32_t* samples, ULONG frames) { sim::FillContainers(ramp_, &played_, samples, frames); });
        streams_[1]->SetCaptureSink([this](const int32_t* samples, ULONG frames) { check_.Check(samples, frames); });
        for (auto& stream : streams_) {
            if (!NT_SUCCESS(stream->Run())) return false;
        }
        return true;
    }
    void Service() override
    {
        for (auto& stream : streams_) stream->Service();
    }
    void Finish(Report* report) override
    {
        for (auto& stream : streams_) report->endpointGlitches += stream->Glitches();
        report->capturedFrames = check_.Frames();
        report->captureErrors = check_.Errors();
        streams_.clear();
    }

  private:
    sim::Machine& machine_;
    std::vector<std::unique_ptr<pcm::EngineStream>> streams_;
    sim::CounterRamp ramp_;
    uint64_t played_ = 0;
    sim::RampCheck check_;
};

Report Run(const RunOptions& options)
{
    Report report;
    report.options = options;
    sim::MachineOptions machineOptions;
    machineOptions.clockMode = options.realtime ? km::ClockMode::RealTime : km::ClockMode::Virtual;
    machineOptions.realtimePriority = options.realtime;
    machineOptions.endpointDriver = options.throughEndpoint;
    if (options.realtime) {
        // Locked as pages are first touched: the pool's large mapping is not
        // made resident up front.
        report.memoryLocked = mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0;
        if (!report.memoryLocked) std::fprintf(stderr, "nodral: mlockall refused (%s)\n", std::strerror(errno));
        sched_param param{};
        param.sched_priority = kRunnerPriority;
        const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        report.runnerPriority = error == 0;
        if (error != 0) std::fprintf(stderr, "nodral: SCHED_FIFO refused for the runner (%s)\n", std::strerror(error));
    }
    const auto wallStart = std::chrono::steady_clock::now();
    {
        sim::Machine machine(machineOptions);
        machine.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
        machine.PlugIn();
        report.started = machine.DeviceState() == km::NodeState::Started && machine.Engine() != nullptr;
        std::unique_ptr<RunClient> client;
        if (options.throughEndpoint) {
            client = std::make_unique<EndpointEngineClient>(machine);
        } else {
            client = std::make_unique<RingClient>(machine);
        }
        if (report.started) report.started = client->Start();
        if (report.started) {
            km::MachineClock& clock = machine.Kernel().Clock();
            const km::Ticks start = clock.Now();
            const uint64_t milliseconds = uint64_t(options.seconds * 1000.0);
            for (uint64_t ms = 1; ms <= milliseconds; ++ms) {
                const km::Ticks due = start + km::Ticks(ms) * km::kTicksPerMillisecond;
                clock.AdvanceTo(due);
                report.runner.Record(clock.Now() - due);
                client->Service();
            }
            CaptureEngineState(machine, &report);
            report.lateness = clock.Lateness(km::Ticks(report.queueDepthMs) * km::kTicksPerMillisecond);
            if (options.realtime && !report.lateness.realtimePriority)
                std::fprintf(stderr, "nodral: SCHED_FIFO refused for the clock's timer thread\n");
        }
        client->Finish(&report);
        report.sink = machine.Device().PlaybackReport();
        // The endpoint driver holds the child's interface, which vetoes a query-remove: it is pulled out instead.
        if (options.throughEndpoint) {
            machine.Unplug();
            machine.AdvanceMs(5);
        } else {
            machine.Kernel().Pnp().QueryAndRemove(machine.DeviceNode());
        }
        report.poolBlocksLeft = DriverPoolBlocks(machine);
        report.verifierFailures = machine.VerifierFailures();
    }
    report.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    double load[1];
    if (getloadavg(load, 1) == 1) report.loadAverage = load[0];
    return report;
}

double Ms(km::Ticks ticks)
{
    return double(ticks) / double(km::kTicksPerMillisecond);
}

void PrintReport(const Report& r)
{
    std::printf("Nodral run: %.1f s of %s time, device %s\n", r.options.seconds,
                r.options.realtime ? "real" : "virtual", r.started ? "started" : "FAILED TO START");
    std::printf("transfers completed / failed / sent again:");
    for (const RingReport& ring : r.rings) {
        std::printf("  %s %lld / %lld / %lld", ring.name, (long long)ring.completed, (long long)ring.failed,
                    (long long)ring.resubmitted);
    }
    std::printf("\n");
    if (r.options.throughEndpoint) {
        std::printf("through the endpoint driver: audio engine glitches %llu\n", (unsigned long long)r.endpointGlitches);
    }
    std::printf("frames: captured %llu (ramp errors %llu), played %llu (compared %llu, sample errors %llu, slips %llu)\n",
                (unsigned long long)r.capturedFrames, (unsigned long long)r.captureErrors,
                (unsigned long long)r.sink.framesReceived, (unsigned long long)r.sink.comparedFrames,
                (unsigned long long)r.sink.sampleErrors, (unsigned long long)r.sink.slips);
    std::printf("feedback: 0x%08X = %u frames/s (refused %u); device sink measured %.1f frames/s\n", r.feedbackRaw,
                r.feedbackFramesPerSecond, r.feedbackRefused, r.sink.measuredRate);
    std::printf("period rings: %u frames per period, capacity %u, queued capture %u playback %u\n", r.bufferSize,
                r.periodRingCapacity, r.capturePeriodsQueued, r.playbackPeriodsQueued);
    std::printf("sink: underruns %llu, gaps %llu, malformed packets %llu; watchdog restarts %lld\n",
                (unsigned long long)r.sink.underrunEvents, (unsigned long long)r.sink.gapEvents,
                (unsigned long long)r.sink.malformedPackets, (long long)r.selfRestarts);
    if (r.options.realtime) {
        const km::ClockLateness& l = r.lateness;
        std::printf("clock lateness: median %.2f ms, p99 %.2f ms, max %.2f ms over %llu wakes; %llu later than the "
                    "%u ms the transfers in flight cover\n",
                    Ms(l.median), Ms(l.p99), Ms(l.max), (unsigned long long)l.wakes,
                    (unsigned long long)l.wakesLaterThan, r.queueDepthMs);
        std::printf("client loop: up to %.2f ms late; %llu wakes later than the %.0f ms it keeps queued\n",
                    Ms(r.runner.max), (unsigned long long)r.runner.wakesLaterThanQueue, Ms(kClientQueueTicks));
        std::printf("host: %.1f s wall time, load average %.2f, SCHED_FIFO clock %s runner %s, memory %s\n",
                    r.wallSeconds, r.loadAverage, l.realtimePriority ? "yes" : "REFUSED",
                    r.runnerPriority ? "yes" : "REFUSED", r.memoryLocked ? "locked" : "NOT LOCKED");
    }
    std::printf("verifier failures %zu, pool blocks left %llu\n", r.verifierFailures.size(),
                (unsigned long long)r.poolBlocksLeft);
    for (const std::string& failure : r.verifierFailures) std::printf("  %s\n", failure.c_str());
    std::printf("verdict: %s\n", r.Clean() ? "clean" : "NOT CLEAN");
    if (!r.Clean() && r.HostStalled()) {
        std::printf("  the host stalled: the clock woke up to %.1f ms late (%u ms in flight), the client loop up to "
                    "%.1f ms (%.0f ms queued); audio faults of such a moment are the host's, not the driver's\n",
                    Ms(r.lateness.max), r.queueDepthMs, Ms(r.runner.max), Ms(kClientQueueTicks));
    }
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
             << ", \"failed\": " << r.rings[i].failed << ", \"resubmitted\": " << r.rings[i].resubmitted << "}";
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
         << ", \"sampleErrors\": " << r.sink.sampleErrors << ", \"slips\": " << r.sink.slips << ", \"malformedPackets\": " << r.sink.malformedPackets
         << ", \"measuredRate\": " << r.sink.measuredRate << "},\n";
    json << "  \"clock\": {\"wallSeconds\": " << r.wallSeconds << ", \"loadAverage\": " << r.loadAverage
         << ", \"queueDepthMs\": " << r.queueDepthMs << ", \"wakes\": " << r.lateness.wakes
         << ", \"latenessMedianMs\": " << Ms(r.lateness.median) << ", \"latenessP99Ms\": " << Ms(r.lateness.p99)
         << ", \"latenessMaxMs\": " << Ms(r.lateness.max) << ", \"lateWakes\": " << r.lateness.wakesLaterThan
         << ", \"clientLatenessMaxMs\": " << Ms(r.runner.max)
         << ", \"clientLateWakes\": " << r.runner.wakesLaterThanQueue << ", \"hostStalled\": " << (r.HostStalled() ? "true" : "false")
         << ", \"realtimePriority\": " << (r.lateness.realtimePriority ? "true" : "false")
         << ", \"runnerPriority\": " << (r.runnerPriority ? "true" : "false")
         << ", \"memoryLocked\": " << (r.memoryLocked ? "true" : "false") << "},\n";
    json << "  \"watchdogRestarts\": " << r.selfRestarts << ",\n";
    json << "  \"throughEndpoint\": " << (r.options.throughEndpoint ? "true" : "false")
         << ",\n  \"endpointGlitches\": " << r.endpointGlitches << ",\n";
    json << "  \"transferErrors\": " << r.TransferErrors() << ",\n  \"poolBlocksLeft\": " << r.poolBlocksLeft
         << ",\n  \"verifierFailures\": [";
    for (size_t i = 0; i < r.verifierFailures.size(); ++i) json << (i ? ", " : "") << JsonString(r.verifierFailures[i]);
    json << "]\n}\n";
    return json.str();
}

}  // namespace

int PlayMain(int argc, char** argv);    // endpoint_io.cpp
int RecordMain(int argc, char** argv);  // endpoint_io.cpp
int CtlMain(int argc, char** argv);     // ctl.cpp
int HostMain(int argc, char** argv);    // host.cpp
int RunMain(int argc, char** argv);     // main_job.cpp
int LatencyMain(int argc, char** argv);  // main_job.cpp

namespace {

const char kUsage[] =
    "usage: nodral run [--seconds N] [--realtime] ...   (nodral run --help)\n"
    "       nodral latency [--starts N] [--latency N] [--realtime]\n"
    "       nodral stream [--seconds N] [--realtime] [--json FILE] [--through endpoint]\n"
    "       nodral play FILE.wav\n"
    "       nodral record FILE.wav [--seconds N] [--source INPUT.wav]\n"
    "       nodral ctl [--host [NAME]] COMMAND...   nodral host [--machine NAME]   (each with --help)\n";

bool IsHelp(const char* arg)
{
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

int StreamMain(int argc, char** argv)
{
    RunOptions options;
    if (argc > 2 && IsHelp(argv[2])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!ParseArguments(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    if (!options.jsonPath.empty() && !tool::CheckOutputFile(options.jsonPath, &error)) {
        std::fprintf(stderr, "nodral stream: cannot write the report %s\n", error.c_str());
        return 2;
    }
    const Report report = Run(options);
    PrintReport(report);
    if (!options.jsonPath.empty() && !tool::WriteTextFile(options.jsonPath, ToJson(report), &error)) {
        std::fprintf(stderr, "nodral stream: cannot write the report %s\n", error.c_str());
        return 1;
    }
    return report.Clean() ? 0 : 1;
}

int Dispatch(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "play") return PlayMain(argc - 1, argv + 1);
    if (command == "record") return RecordMain(argc - 1, argv + 1);
    if (command == "ctl") return CtlMain(argc - 1, argv + 1);
    if (command == "host") return HostMain(argc - 1, argv + 1);
    if (command == "run") return RunMain(argc - 1, argv + 1);
    if (command == "latency") return LatencyMain(argc - 1, argv + 1);
    if (command == "stream") return StreamMain(argc, argv);
    if (argc > 1 && IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // The last guard: whatever the library throws is a message and a status,
    // never an abort.
    try {
        return Dispatch(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nodral: %s\n", e.what());
        return 1;
    }
}
