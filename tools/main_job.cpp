// nodral run: the whole package at work. This process is the device host (the
// kernel model, the USB hub and the simulated device, served to other
// processes); at the same time the ASIO host program, a process of its own,
// plays one audio file through Nodral25Asio and records the inputs, and the
// audio engine plays another file through Nodral25WDM's speaker and records
// its microphone; halfway, `nodral ctl` (a third process) changes the buffer
// size, so the ASIO host goes through its reset. Then a second, short machine
// with the device's capture fed from its playback measures the round trip the
// ASIO driver's latencies announce.
//
// Checked: the device received the saturating sum of both playback streams
// bit-exact (the ASIO stream from its first buffer after the reset on); both
// recorders received the device's counter ramp bit-exact; no glitch in either
// client; reported against measured latency; the drivers kept the verifier's
// rules and gave back their pool. Reported on the terminal, as JSON and as a
// picture drawn by gnuplot.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drv/usb_audio_device.h"
#include "platform/portcls/audio_engine.h"
#include "platform/um/device_host.h"
#include "sim/audio_source.h"
#include "sim/machine.h"
#include "sim/mix_check.h"
#include "tools/arguments.h"
#include "tools/json_text.h"
#include "tools/tool_support.h"

extern char** environ;

namespace {

constexpr uint32_t kRate = 96000;
constexpr uint64_t kTailMs = 300;  // the last buffers reach the device, the ASIO host ends
constexpr int64_t kFramesPerMicroframe = kRate / 8000;
constexpr double kRecordMarginSeconds = 20;  // the device's recording beyond the streaming: the programs' start

struct JobOptions {
    double seconds = 10.0;
    bool realtime = false;
    uint32_t bufferSize = 256;
    uint32_t resetTo = 0;   // the buffer size set halfway; 0: picked from bufferSize
    uint32_t latency = 0;   // the driver's transfers in flight; 0: as the device has it
    std::string asioFile;      // what the ASIO host plays; empty: a generated tone
    std::string endpointFile;  // what the audio engine plays; empty: a generated tone
    std::string json = "build/run-report.json";
    bool jsonGiven = false;  // the default's folder is made; a given one must exist
};

void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: nodral run [OPTIONS]\n"
                 "  --seconds N          length of the streaming (default 10)\n"
                 "  --realtime           on the machine's clock (default: virtual time)\n"
                 "  --buffer-size N      the ASIO host's buffer size at start (default 256)\n"
                 "  --reset-to N         the buffer size set halfway (default 128, or 256 from 128)\n"
                 "  --latency N          the driver's USB transfers in flight (2..7)\n"
                 "  --asio-file F.wav    what the ASIO host plays (default $NODRAL_AUDIO/asio.wav,\n"
                 "                       NODRAL_AUDIO being build/audio unless set; a tone without it)\n"
                 "  --endpoint-file F.wav  what the speaker endpoint plays (default $NODRAL_AUDIO/endpoint.wav)\n"
                 "  --json FILE          the report (default build/run-report.json); the picture\n"
                 "                       and the data beside it (.png, .dat)\n");
}

// False with `error` set on a usage error; `help` set when help was asked.
bool ParseArguments(int argc, char** argv, JobOptions* options, bool* help, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        auto numberIn = [&](uint64_t min, uint64_t max, uint32_t* field) {
            if (!tool::ParseNumber(value, min, max, &number)) {
                *error = arg + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max);
                return false;
            }
            *field = uint32_t(number);
            ++i;
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return true;
        } else if (arg == "--realtime") {
            options->realtime = true;
        } else if (arg == "--seconds") {
            if (!tool::ParseSeconds(value, 3600, &options->seconds)) {
                *error = "--seconds needs a number of seconds above 0, at most 3600";
                return false;
            }
            ++i;
        } else if (arg == "--buffer-size") {
            if (!numberIn(32, 1024, &options->bufferSize)) return false;
        } else if (arg == "--reset-to") {
            if (!numberIn(32, 1024, &options->resetTo)) return false;
        } else if (arg == "--latency") {
            if (!numberIn(2, 7, &options->latency)) return false;
        } else if ((arg == "--asio-file" || arg == "--endpoint-file" || arg == "--json") && value != nullptr) {
            (arg == "--asio-file" ? options->asioFile : arg == "--endpoint-file" ? options->endpointFile : options->json) =
                argv[++i];
            options->jsonGiven = options->jsonGiven || arg == "--json";
        } else {
            const bool takesValue = arg == "--asio-file" || arg == "--endpoint-file" || arg == "--json";
            *error = takesValue ? arg + " needs a value" : "unknown argument '" + arg + "'";
            return false;
        }
    }
    if (options->resetTo == 0) options->resetTo = options->bufferSize == 128 ? 256 : 128;
    return true;
}

// ---- other processes --------------------------------------------------------------------

std::string ToolDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A number of a flat JSON report our own programs write: "key": value.
std::optional<double> JsonNumber(const std::string& text, const std::string& key)
{
    const size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return std::nullopt;
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str() + colon + 1, &end);
    if (end == text.c_str() + colon + 1) return std::nullopt;
    return value;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

namespace {

// ---- the audio engine's client ---------------------------------------------------------------

// Nodral25WDM's speaker plays a file (looped), its microphone records the
// device's counter ramp, checked as it arrives; the times of the speaker's
// packets give the notification intervals.
class EndpointClient {
  public:
    EndpointClient(sim::Machine& machine, std::shared_ptr<const sim::AudioSource> source)
        : machine_(machine), source_(std::move(source))
    {
    }
    bool Start()
    {
        if (!OpenSpeakerAndMicrophone(machine_, &streams_)) return false;
        streams_[0]->SetRenderSource([this](int32_t* samples, ULONG frames) {
            packetTimes_.push_back(machine_.Kernel().Clock().Now());
            sim::FillContainers(*source_, &played_, samples, frames);
        });
        streams_[1]->SetCaptureSink([this](const int32_t* samples, ULONG frames) { check_.Check(samples, frames); });
        for (auto& stream : streams_) {
            if (!NT_SUCCESS(stream->Run())) return false;
        }
        return true;
    }
    void Service()
    {
        for (auto& stream : streams_) stream->Service();
    }
    void Stop()
    {
        for (auto& stream : streams_) glitches_ += stream->Glitches();
        streams_.clear();
    }
    uint64_t Glitches() const { return glitches_; }
    const sim::RampCheck& Capture() const { return check_; }
    const std::vector<km::Ticks>& PacketTimes() const { return packetTimes_; }

  private:
    sim::Machine& machine_;
    std::shared_ptr<const sim::AudioSource> source_;
    std::vector<std::unique_ptr<pcm::EngineStream>> streams_;
    uint64_t played_ = 0;
    sim::RampCheck check_;
    uint64_t glitches_ = 0;
    std::vector<km::Ticks> packetTimes_;
};

}  // namespace

namespace {

// ---- the report ----------------------------------------------------------------------------------

struct Series {
    std::vector<std::pair<double, double>> points;  // seconds, value
};

struct JobReport {
    JobOptions options;
    bool started = false;
    std::string problem;  // why the scenario could not run, if it could not
    // The ASIO host (its own report, read back).
    int asioExit = -1;
    uint64_t asioSwitches = 0, asioLate = 0, asioMissed = 0, asioResets = 0;
    uint64_t asioRecordedFrames = 0, asioRecordErrors = 0, asioRecordBreaks = 0;
    int ctlExit = -1;
    // The audio engine's client.
    uint64_t endpointGlitches = 0, endpointCaptured = 0, endpointCaptureErrors = 0;
    // The device.
    sim::SinkReport sink;
    sim::MixReport mix;
    uint64_t changeFrame = UINT64_MAX;  // the device's frame when the buffer size changed
    std::string devicePlayback;         // where the device's playback was kept, if it was
    uint32_t asioStarts = 0, endpointStarts = 0;
    // Latency: what the driver reports and the round trip in loopback.
    int64_t reportedLatency = -1, measuredLatency = -1;
    uint64_t poolBlocksLeft = 0;
    std::vector<std::string> verifierFailures;
    double wallSeconds = 0;
    // The picture's data, on the device's clock: the series in the machine's
    // seconds, drawn from the start of the streams. The ASIO host's reset
    // runs from the buffer-size change until it streams again.
    Series asioIntervals, endpointIntervals, lateness, playbackMeter[2], captureMeter[2];
    double streamStartSeconds = 0;
    double resetFromSeconds = -1, resetToSeconds = -1;
    std::string picture;

    // The buffer-size change restarts the device's streams and the clients'
    // rings: each stream starts once on its own, the ASIO stream restarts
    // after its reset, both may stop and resume while the device restarts
    // (and nowhere else); each recording breaks once.
    bool MixClean() const
    {
        return mix.frames > 0 && mix.errorFrames == 0 && mix.StartsOutsideExcuse(0) == 1 &&
               (mix.excuseEndedAt >= 0) == (asioResets > 0) && mix.StartsOutsideExcuse(1) == 1;
    }
    bool RecordersClean() const
    {
        return asioRecordedFrames > 0 && asioRecordErrors <= asioResets && endpointCaptured > 0 &&
               endpointCaptureErrors <= 1;
    }
    bool GlitchFree() const { return asioLate == 0 && asioMissed == 0 && endpointGlitches == 0; }
    // Equal to the sample in virtual time; in real time the two directions
    // may start a microframe apart.
    int64_t LatencyTolerance() const { return options.realtime ? kFramesPerMicroframe : 0; }
    bool LatencyAsReported() const
    {
        return measuredLatency >= 0 && reportedLatency >= 0 &&
               std::llabs(measuredLatency - reportedLatency) <= LatencyTolerance();
    }
    bool Clean() const
    {
        return started && problem.empty() && asioExit == 0 && ctlExit == 0 && asioResets >= 1 && MixClean() &&
               RecordersClean() && GlitchFree() && LatencyAsReported() && poolBlocksLeft == 0 &&
               verifierFailures.empty() && sink.underrunEvents == 0 && sink.gapEvents == 0;
    }
};

}  // namespace

namespace {

// ---- other processes, with their output shown -------------------------------------------------

// A program of the package run as a process of its own, its output passed on
// line by line with its name in front; the lines are kept for the job to
// follow (the ASIO host says when it streams and when it resets).
class Program {
  public:
    // `echo`: its output lines are printed as they come, after its name.
    explicit Program(std::string name, bool echo = true) : name_(std::move(name)), echo_(echo) {}
    ~Program()
    {
        if (Running()) Kill();
        if (reader_.joinable()) reader_.join();
    }
    bool Start(const std::vector<std::string>& words)
    {
        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        const bool spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(pipeEnds[1]);
        if (!spawned) {
            close(pipeEnds[0]);
            pid_ = -1;
            return false;
        }
        reader_ = std::thread([this, fd = pipeEnds[0]] { Read(fd); });
        return true;
    }
    // Lines so far that begin with `prefix`.
    size_t LinesStartingWith(const std::string& prefix) const
    {
        std::lock_guard lock(mutex_);
        return size_t(std::count_if(lines_.begin(), lines_.end(),
                                    [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    bool Running()
    {
        Poll();
        return pid_ > 0 && !exited_;
    }
    void Kill()
    {
        if (pid_ > 0 && !exited_) kill(pid_, SIGKILL);
        while (pid_ > 0 && !exited_) {
            Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int ExitCode()
    {
        Poll();
        return exitCode_;
    }

  private:
    void Poll()
    {
        if (pid_ <= 0 || exited_) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    void Read(int fd)
    {
        FILE* in = fdopen(fd, "r");
        if (in == nullptr) {
            close(fd);
            return;
        }
        char line[1024];
        while (std::fgets(line, sizeof line, in) != nullptr) {
            if (echo_) {
                std::printf("  %s: %s", name_.c_str(), line);
                std::fflush(stdout);
            }
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(text));
        }
        std::fclose(in);
    }

    std::string name_;
    bool echo_ = true;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

namespace {

// ---- the scenario ------------------------------------------------------------------------------

constexpr int64_t kStartTimeoutMs = 120'000;  // real time a program may take to start under the sanitizers

std::shared_ptr<const sim::AudioSource> LoadLooped(const std::string& path, std::string* error)
{
    std::unique_ptr<sim::WavSource> wav = sim::WavSource::FromFile(path, true, error);
    if (!wav) *error = path + ": " + *error;
    if (wav && wav->SampleRate() != kRate) {
        *error = path + " is at " + std::to_string(wav->SampleRate()) + " Hz, the device at 96000 Hz";
        return nullptr;
    }
    return std::shared_ptr<const sim::AudioSource>(std::move(wav));
}

// The file a client plays: the given one, the prepared speech, or a tone
// written where the report goes.
std::string PlayFile(const std::string& given, const std::string& prepared, double toneHz, const std::string& dir)
{
    if (!given.empty()) return given;
    if (std::filesystem::exists(prepared)) return prepared;
    const std::string path = dir + "/tone-" + std::to_string(int(toneHz)) + ".wav";
    sim::Sine tone(toneHz, kRate, 0.4);
    std::vector<int32_t> samples;
    uint64_t next = 0;
    samples.resize(2 * 3 * kRate);
    sim::FillContainers(tone, &next, samples.data(), 3 * kRate);
    sim::WriteWavFile(path, samples, kRate);
    return path;
}

// What the machine's thread does each millisecond: starts the programs in
// turn, services the audio engine's client, samples the meters, and ends the
// run. Until a program it waits for is ready, each millisecond of virtual
// time also takes one of real time, so that the clock does not race ahead of
// a process that is still starting.
class Scenario {
  public:
    Scenario(const JobOptions& options, sim::Machine& machine, std::shared_ptr<const sim::AudioSource> endpointSource,
             std::vector<std::string> asioCommand, std::string ctl, JobReport* report)
        : options_(options),
          machine_(machine),
          endpoint_(machine, std::move(endpointSource)),
          asioCommand_(std::move(asioCommand)),
          ctl_(std::move(ctl)),
          report_(report)
    {
    }

    // Returns true once the run is over (the host may stop).
    bool Tick()
    {
        const double now = Seconds();
        if (options_.realtime) RecordLateness();
        switch (phase_) {
        case Phase::Latency:
            if (options_.latency == 0) {
                phase_ = Phase::StartAsio;
                return false;
            }
            if (!command_) {
                command_ = std::make_unique<Program>("nodral ctl");
                if (!command_->Start({ctl_, "ctl", "--host", "set-latency", std::to_string(options_.latency)}))
                    return Fail("cannot start nodral ctl");
            }
            if (command_->Running()) return WaitReal("nodral ctl set-latency");
            if (command_->ExitCode() != 0) return Fail("nodral ctl set-latency failed");
            command_.reset();
            phase_ = Phase::StartAsio;
            return false;
        case Phase::StartAsio:
            asio_ = std::make_unique<Program>("asio host");
            if (!asio_->Start(asioCommand_)) return Fail("cannot start the ASIO host program");
            phase_ = Phase::WaitAsio;
            waitedSince_ = Clock::now();
            return false;
        case Phase::WaitAsio:
            if (asio_->LinesStartingWith("streaming:") == 0) {
                if (!asio_->Running()) return Fail("the ASIO host ended before it streamed");
                return WaitReal("the ASIO host");
            }
            if (!endpoint_.Start()) return Fail("the audio engine could not start the endpoints");
            report_->started = true;
            streamStart_ = report_->streamStartSeconds = now;
            phase_ = Phase::Streaming;
            return false;
        case Phase::Streaming:
            Service(now);
            if (!command_ && now - streamStart_ >= options_.seconds / 2) {
                command_ = std::make_unique<Program>("nodral ctl");
                report_->changeFrame = machine_.Device().PlaybackReport().framesReceived;
                report_->resetFromSeconds = now;
                if (!command_->Start({ctl_, "ctl", "--host", "set-buffer", std::to_string(options_.resetTo)}))
                    return Fail("cannot start nodral ctl");
                waitedSince_ = Clock::now();
            }
            if (command_ && command_->Running()) return WaitReal("nodral ctl set-buffer");
            // The ASIO host's reset, from its "reset:" line until it streams
            // again, goes at real time too: virtual time would race ahead of
            // a process that is tearing down and setting up.
            if (asio_->LinesStartingWith("reset:") >= asio_->LinesStartingWith("streaming:") && asio_->Running()) {
                if (!inReset_) waitedSince_ = Clock::now();
                inReset_ = true;
                return WaitReal("the ASIO host's reset");
            }
            inReset_ = false;
            if (now - streamStart_ >= options_.seconds + double(kTailMs) / 1000) {
                endpoint_.Stop();
                phase_ = Phase::WaitEnd;
                waitedSince_ = Clock::now();
            }
            return false;
        case Phase::WaitEnd:
            if (asio_->Running()) return WaitReal("the ASIO host's end");
            report_->asioExit = asio_->ExitCode();
            report_->ctlExit = command_ ? command_->ExitCode() : -1;
            return true;
        }
        return true;
    }

    // After the host's loop: what is left running is ended.
    void Abandon()
    {
        if (asio_) asio_->Kill();
        if (command_) command_->Kill();
        endpoint_.Stop();
    }
    EndpointClient& Endpoint() { return endpoint_; }

  private:
    enum class Phase { Latency, StartAsio, WaitAsio, Streaming, WaitEnd };
    using Clock = std::chrono::steady_clock;

    double Seconds() const { return double(machine_.Kernel().Clock().Now()) / double(km::kTicksPerSecond); }

    // Real time: how late the machine's thread runs each millisecond, the
    // worst of every 100 ms.
    void RecordLateness()
    {
        const km::Ticks now = machine_.Kernel().Clock().Now();
        if (ticks_++ == 0) firstTick_ = now;
        const km::Ticks due = firstTick_ + km::Ticks(ticks_ - 1) * km::kTicksPerMillisecond;
        worstLateness_ = std::max(worstLateness_, now > due ? now - due : 0);
        if (ticks_ % 100 == 0) {
            report_->lateness.points.push_back({double(due) / double(km::kTicksPerSecond),
                                                double(worstLateness_) / double(km::kTicksPerMillisecond)});
            worstLateness_ = 0;
        }
    }

    void Service(double now)
    {
        endpoint_.Service();
        if (report_->resetFromSeconds >= 0 && report_->resetToSeconds < 0 && asio_->LinesStartingWith("streaming:") > 1)
            report_->resetToSeconds = now;
        if (now - lastMeter_ >= 0.01) {
            lastMeter_ = now;
            if (nodral::UsbAudioDevice* device = machine_.Engine(); device != nullptr && device->status != nullptr) {
                const nodral::StatusBlock* status = device->status;
                for (int c = 0; c < 2; ++c) {
                    report_->playbackMeter[c].points.push_back(
                        {now, __atomic_load_n(&status->playbackMeters[c], __ATOMIC_RELAXED)});
                    report_->captureMeter[c].points.push_back(
                        {now, __atomic_load_n(&status->captureMeters[c], __ATOMIC_RELAXED)});
                }
            }
        }
    }
    // Lets real time pass while a program does its part; false, or the run
    // fails once it has waited too long.
    bool WaitReal(const char* what)
    {
        if (Clock::now() - waitedSince_ > std::chrono::milliseconds(kStartTimeoutMs))
            return Fail(std::string(what) + " took too long");
        if (!options_.realtime) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    bool Fail(const std::string& problem)
    {
        if (report_->problem.empty()) report_->problem = problem;
        return true;
    }

    const JobOptions& options_;
    sim::Machine& machine_;
    EndpointClient endpoint_;
    std::vector<std::string> asioCommand_;
    std::string ctl_;
    JobReport* report_;
    Phase phase_ = Phase::Latency;
    std::unique_ptr<Program> asio_;
    std::unique_ptr<Program> command_;
    Clock::time_point waitedSince_ = Clock::now();
    bool inReset_ = false;
    double streamStart_ = 0;
    double lastMeter_ = -1;
    uint64_t ticks_ = 0;
    km::Ticks firstTick_ = 0;
    km::Ticks worstLateness_ = 0;
};

}  // namespace

namespace {

// ---- the run -----------------------------------------------------------------------------------

// A machine of this process served as a device host to the programs; `tick`
// runs on the machine's thread every millisecond until it returns true.
bool ServeMachine(sim::Machine& machine, bool virtualTime, const std::string& path,
                  const std::function<bool()>& tick)
{
    um::DeviceHostOptions hostOptions;
    hostOptions.virtualTime = virtualTime;
    hostOptions.plugIn = [&machine] {
        if (!machine.PluggedIn()) machine.PlugIn();
    };
    hostOptions.unplug = [&machine] { machine.Unplug(); };
    um::DeviceHost* served = nullptr;
    bool done = false;
    hostOptions.everyMillisecond = [&] {
        if (!done && tick()) {
            done = true;
            served->RequestStop();
        }
    };
    um::DeviceHost host(machine.Kernel(), hostOptions);
    served = &host;
    if (!host.Listen(path)) return false;
    host.Run();
    return true;
}

// What the device played, kept beside the report when it did not pass: the
// check's input, to look at.
void KeepDevicePlayback(const std::vector<sim::Frame>& played, const std::string& path, JobReport* report)
{
    std::vector<int32_t> containers;
    containers.reserve(2 * played.size());
    for (const sim::Frame& frame : played) {
        containers.push_back(int32_t(uint32_t(frame.left) << 8));
        containers.push_back(int32_t(uint32_t(frame.right) << 8));
    }
    if (sim::WriteWavFile(path, containers, kRate)) report->devicePlayback = path;
}

// The ASIO host's recording: the device's counter ramp, broken only where the host reset.
void CheckAsioRecording(const std::string& path, JobReport* report)
{
    std::string error;
    std::unique_ptr<sim::WavSource> wav = sim::WavSource::FromFile(path, false, &error);
    if (!wav) return;
    sim::RampCheck check;
    std::vector<int32_t> containers(2 * 4096);
    for (uint64_t at = 0; at < wav->FrameCount();) {
        const uint64_t frames = std::min<uint64_t>(4096, wav->FrameCount() - at);
        sim::FillContainers(*wav, &at, containers.data(), frames);
        check.Check(containers.data(), frames);
    }
    report->asioRecordedFrames = check.Frames();
    report->asioRecordErrors = check.Errors();
}

void ReadAsioReport(const std::string& path, JobReport* report)
{
    const std::string text = ReadFile(path);
    report->asioSwitches = uint64_t(JsonNumber(text, "switches").value_or(0));
    report->asioLate = uint64_t(JsonNumber(text, "lateSwitches").value_or(0));
    report->asioMissed = uint64_t(JsonNumber(text, "missedSwitches").value_or(0));
    report->asioResets = uint64_t(JsonNumber(text, "resets").value_or(0));
}

// One measurement of the round trip: an impulse from the outputs back to
// the inputs through the ASIO driver, beside the latencies it reports.
struct RoundTrip {
    int bufferSize = 0;
    int64_t measuredMin = -1, measuredMax = -1, reported = -1;
};

// The device's capture fed from its own playback: `starts` starts of the ASIO
// host at each of `sizes`, one after the other on one machine, at the latency
// setting the job streams with. The machine's pool and verifier go to `report`.
std::vector<RoundTrip> MeasureRoundTrips(const JobOptions& options, const std::vector<int>& sizes, int starts,
                                         const std::string& dir, JobReport* report, bool echo = true)
{
    sim::MachineOptions machineOptions;
    machineOptions.clockMode = options.realtime ? km::ClockMode::RealTime : km::ClockMode::Virtual;
    machineOptions.loopback = true;
    sim::Machine machine(machineOptions);
    machine.PlugIn();
    const std::string path = um::DeviceHostFolder() + "/nodral-run-latency-" + std::to_string(getpid());
    const std::string json = dir + "/latency.json";
    std::error_code ignored;
    std::filesystem::remove(json, ignored);
    std::vector<RoundTrip> trips;
    std::unique_ptr<Program> host, setLatency;
    const size_t runs = sizes.size() * size_t(std::max(starts, 0));
    ServeMachine(machine, !options.realtime, path, [&] {
        setenv("NODRAL_MACHINE", path.c_str(), 1);
        if (options.latency != 0 && !setLatency) {
            setLatency = std::make_unique<Program>("nodral ctl", echo);
            if (!setLatency->Start({ToolDirectory() + "/nodral", "ctl", "--host", "set-latency",
                                    std::to_string(options.latency)}))
                return true;
        }
        if (setLatency && setLatency->Running()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return false;
        }
        if (setLatency && setLatency->ExitCode() != 0) return true;
        if (host && host->Running()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return false;
        }
        if (host) {
            // A late switch fails the host's run but not its measurement (the
            // report is written either way; each run starts without one).
            RoundTrip& trip = trips.back();
            const std::string text = ReadFile(json);
            trip.measuredMin = int64_t(JsonNumber(text, "measuredMin").value_or(-1));
            trip.measuredMax = int64_t(JsonNumber(text, "measuredMax").value_or(-1));
            trip.reported = int64_t(JsonNumber(text, "reported").value_or(-1));
            std::error_code ignored;
            std::filesystem::remove(json, ignored);
            host.reset();
        }
        if (trips.size() == runs) return true;
        RoundTrip next;
        next.bufferSize = sizes[trips.size() / size_t(starts)];
        trips.push_back(next);
        host = std::make_unique<Program>("asio host", echo);
        return !host->Start({ToolDirectory() + "/nodral-asio-host", "--measure-latency", "--buffer-size",
                             std::to_string(next.bufferSize), "--seconds", "1", "--json", json});
    });
    machine.Unplug();
    machine.AdvanceMs(5);
    report->poolBlocksLeft += DriverPoolBlocks(machine);
    for (const std::string& failure : machine.VerifierFailures()) report->verifierFailures.push_back(failure);
    return trips;
}

void MeasureLatency(const JobOptions& options, const std::string& dir, JobReport* report)
{
    const std::vector<RoundTrip> trips = MeasureRoundTrips(options, {int(options.bufferSize)}, 1, dir, report);
    if (trips.size() == 1) {
        report->measuredLatency = trips[0].measuredMin;
        report->reportedLatency = trips[0].reported;
    }
}

JobReport RunJob(const JobOptions& options)
{
    JobReport report;
    report.options = options;
    const auto wallStart = std::chrono::steady_clock::now();
    const std::string dir = std::filesystem::path(options.json).parent_path().empty()
                                ? std::string(".")
                                : std::filesystem::path(options.json).parent_path().string();
    const std::string tools = ToolDirectory();
    const std::string asioHost = tools + "/nodral-asio-host";
    const char* prepared = std::getenv("NODRAL_AUDIO");
    const std::string audio = prepared != nullptr ? prepared : "build/audio";
    const std::string asioFile = PlayFile(options.asioFile, audio + "/asio.wav", 440, dir);
    const std::string endpointFile = PlayFile(options.endpointFile, audio + "/endpoint.wav", 660, dir);
    std::string error;
    std::shared_ptr<const sim::AudioSource> asioSource = LoadLooped(asioFile, &error);
    std::shared_ptr<const sim::AudioSource> endpointSource = asioSource ? LoadLooped(endpointFile, &error) : nullptr;
    if (!asioSource || !endpointSource) {
        report.problem = error;
        return report;
    }

    sim::MachineOptions machineOptions;
    machineOptions.clockMode = options.realtime ? km::ClockMode::RealTime : km::ClockMode::Virtual;
    machineOptions.realtimePriority = options.realtime;
    machineOptions.endpointDriver = true;
    const std::string recording = dir + "/asio-recording.wav";
    std::vector<sim::Frame> played;  // what the device played, for the check
    const std::string asioJson = dir + "/asio-host.json";
    const std::string asioIntervals = dir + "/asio-intervals.dat";
    {
        sim::Machine machine(machineOptions);
        // Everything the device plays is kept for the check, the programs' start included.
        const double recordSeconds = options.seconds + kRecordMarginSeconds;
        machine.Device().SetPlaybackRecordLimit(size_t(recordSeconds * kRate));
        machine.PlugIn();
        const std::string path = um::DeviceHostFolder() + "/nodral-run-" + std::to_string(getpid());
        setenv("NODRAL_MACHINE", path.c_str(), 1);
        Scenario scenario(options, machine, endpointSource,
                          {asioHost, "--play", asioFile, "--record", recording, "--seconds",
                           std::to_string(options.seconds), "--buffer-size", std::to_string(options.bufferSize),
                           "--json", asioJson, "--intervals", asioIntervals},
                          tools + "/nodral", &report);
        if (!ServeMachine(machine, !options.realtime, path, [&] { return scenario.Tick(); })) {
            report.problem = "cannot serve the machine at " + path;
        }
        scenario.Abandon();
        EndpointClient& endpoint = scenario.Endpoint();
        report.endpointGlitches = endpoint.Glitches();
        report.endpointCaptured = endpoint.Capture().Frames();
        report.endpointCaptureErrors = endpoint.Capture().Errors();
        for (size_t i = 1; i < endpoint.PacketTimes().size(); ++i) {
            const km::Ticks at = endpoint.PacketTimes()[i];
            report.endpointIntervals.points.push_back(
                {double(at) / double(km::kTicksPerSecond),
                 double(at - endpoint.PacketTimes()[i - 1]) / double(km::kTicksPerMillisecond)});
        }
        report.sink = machine.Device().PlaybackReport();
        if (report.sink.framesReceived > uint64_t(recordSeconds * kRate) && report.problem.empty())
            report.problem = "the programs took too long to start: the device's recording lost its beginning";
        // From the change until the ASIO host restarts at the new size, its stream is not checked.
        played = machine.Device().PlaybackRecording();
        report.mix = sim::MixCheck({asioSource, endpointSource}).Check(played, {report.changeFrame, 0});
        report.asioStarts = report.mix.Starts(0);
        report.endpointStarts = report.mix.Starts(1);
        machine.Unplug();  // the endpoint driver holds the child's interface: pulled out, not asked
        machine.AdvanceMs(5);
        report.poolBlocksLeft = DriverPoolBlocks(machine);
        report.verifierFailures = machine.VerifierFailures();
    }
    ReadAsioReport(asioJson, &report);
    if (!report.MixClean()) KeepDevicePlayback(played, dir + "/device-playback.wav", &report);
    CheckAsioRecording(recording, &report);
    std::ifstream intervals(asioIntervals);
    double at = 0, interval = 0;
    while (intervals >> at >> interval) report.asioIntervals.points.push_back({at, interval});
    if (report.problem.empty()) MeasureLatency(options, dir, &report);
    report.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return report;
}

}  // namespace

namespace {

// ---- what the run says ---------------------------------------------------------------------------

const char* Verdict(bool ok)
{
    return ok ? "ok  " : "FAIL";
}

void PrintReport(const JobReport& r)
{
    const auto u = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    std::printf("\n%.1f s %s, ASIO host at %u samples then %u, wall time %.1f s\n", r.options.seconds,
                r.options.realtime ? "in real time" : "of virtual time", r.options.bufferSize, r.options.resetTo,
                r.wallSeconds);
    if (!r.problem.empty()) std::printf("FAIL the run could not go on: %s\n", r.problem.c_str());
    std::printf("%s device received the saturating sum of both streams: %llu frames, %llu explained, %llu wrong "
                "(first at %lld), %llu not judged (the ASIO host's reset); ASIO stream started %u "
                "times (resets %llu), endpoint stream %u\n",
                Verdict(r.MixClean()), u(r.mix.frames), u(r.mix.matchedFrames), u(r.mix.errorFrames),
                static_cast<long long>(r.mix.firstErrorFrame), u(r.mix.excusedFrames),
                r.asioStarts, u(r.asioResets),
                r.endpointStarts);
    std::printf("%s both recorders got the device's capture: ASIO host %llu frames (%llu breaks, one per reset "
                "allowed), microphone endpoint %llu frames (%llu breaks, one at the buffer-size change allowed)\n",
                Verdict(r.RecordersClean()), u(r.asioRecordedFrames), u(r.asioRecordErrors), u(r.endpointCaptured),
                u(r.endpointCaptureErrors));
    std::printf("%s no glitch: ASIO %llu switches, %llu late, %llu missed; audio engine %llu glitches; device "
                "%llu underruns, %llu gaps\n",
                Verdict(r.GlitchFree() && r.sink.underrunEvents == 0 && r.sink.gapEvents == 0), u(r.asioSwitches),
                u(r.asioLate), u(r.asioMissed), u(r.endpointGlitches), u(r.sink.underrunEvents), u(r.sink.gapEvents));
    std::printf("%s latency: reported input + output %lld samples, measured round trip %lld samples (%s)\n",
                Verdict(r.LatencyAsReported()), static_cast<long long>(r.reportedLatency),
                static_cast<long long>(r.measuredLatency),
                r.LatencyTolerance() == 0 ? "equal to the sample" : "within a microframe");
    std::printf("%s verifier failures %zu, pool blocks left %llu\n",
                Verdict(r.verifierFailures.empty() && r.poolBlocksLeft == 0), r.verifierFailures.size(),
                u(r.poolBlocksLeft));
    for (const std::string& failure : r.verifierFailures) std::printf("  %s\n", failure.c_str());
    std::printf("programs: ASIO host exit %d, nodral ctl exit %d\n", r.asioExit, r.ctlExit);
    if (!r.picture.empty()) std::printf("picture: %s\n", r.picture.c_str());
    if (!r.devicePlayback.empty())
        std::printf("the device's playback (change at frame %llu): %s\n", u(r.changeFrame), r.devicePlayback.c_str());
    std::printf("%s\n", r.Clean() ? "CLEAN" : "NOT CLEAN");
}


std::string ToJson(const JobReport& r)
{
    std::ostringstream out;
    out << "{\n  \"clean\": " << (r.Clean() ? "true" : "false") << ",\n"
        << "  \"problem\": " << JsonString(r.problem) << ",\n"
        << "  \"seconds\": " << r.options.seconds << ", \"realtime\": " << (r.options.realtime ? "true" : "false")
        << ", \"bufferSize\": " << r.options.bufferSize << ", \"resetTo\": " << r.options.resetTo
        << ", \"wallSeconds\": " << r.wallSeconds << ",\n"
        << "  \"mix\": {\"clean\": " << (r.MixClean() ? "true" : "false") << ", \"frames\": " << r.mix.frames
        << ", \"explained\": " << r.mix.matchedFrames << ", \"wrong\": " << r.mix.errorFrames
        << ", \"firstWrong\": " << r.mix.firstErrorFrame << ", \"notJudged\": " << r.mix.excusedFrames
        << ", \"changeFrame\": " << static_cast<int64_t>(r.changeFrame)
        << ", \"asioStarts\": " << r.asioStarts
        << ", \"endpointStarts\": " << r.endpointStarts << ", \"events\": [";
    for (size_t i = 0; i < r.mix.events.size(); ++i) {
        const sim::MixEvent& e = r.mix.events[i];
        out << (i ? ", " : "") << "{\"frame\": " << e.frame << ", \"stream\": " << JsonString(e.stream == 0 ? "asio" : "endpoint")
            << ", \"" << (e.started ? "started" : "stopped") << "\": " << e.sourceIndex
            << (e.excused ? ", \"whileExcused\": true" : "") << "}";
    }
    out << "]},\n"
        << "  \"recorders\": {\"clean\": " << (r.RecordersClean() ? "true" : "false")
        << ", \"asioFrames\": " << r.asioRecordedFrames << ", \"asioBreaks\": " << r.asioRecordErrors
        << ", \"endpointFrames\": " << r.endpointCaptured << ", \"endpointErrors\": " << r.endpointCaptureErrors
        << "},\n"
        << "  \"asio\": {\"exit\": " << r.asioExit << ", \"switches\": " << r.asioSwitches
        << ", \"late\": " << r.asioLate << ", \"missed\": " << r.asioMissed << ", \"resets\": " << r.asioResets
        << "},\n"
        << "  \"endpoint\": {\"glitches\": " << r.endpointGlitches << "},\n"
        << "  \"device\": {\"underruns\": " << r.sink.underrunEvents << ", \"gaps\": " << r.sink.gapEvents
        << ", \"framesReceived\": " << r.sink.framesReceived << "},\n"
        << "  \"latency\": {\"reported\": " << r.reportedLatency << ", \"measured\": " << r.measuredLatency << "},\n"
        << "  \"ctlExit\": " << r.ctlExit << ",\n"
        << "  \"poolBlocksLeft\": " << r.poolBlocksLeft << ",\n"
        << "  \"verifierFailures\": [";
    for (size_t i = 0; i < r.verifierFailures.size(); ++i) out << (i ? ", " : "") << JsonString(r.verifierFailures[i]);
    out << "],\n  \"picture\": " << JsonString(r.picture) << ",\n  \"devicePlayback\": " << JsonString(r.devicePlayback)
        << "\n}\n";
    return out.str();
}

// The picture's data in gnuplot's blocks (two blank lines between): the
// intervals of both clients; the clock's lateness in real time, the ASIO
// intervals in samples in virtual time (where nothing is late); the meters;
// the latencies. Times in seconds from the start of the streams.
void WriteData(const JobReport& r, const std::string& path)
{
    std::ofstream out(path, std::ios::trunc);
    const double start = r.streamStartSeconds;
    auto block = [&](const Series& series, double scale) {
        if (series.points.empty()) out << "0 0\n";  // gnuplot refuses an empty block
        for (const auto& [x, y] : series.points) out << x - start << ' ' << y * scale << '\n';
        out << "\n\n";
    };
    block(r.asioIntervals, 1);
    block(r.endpointIntervals, 1);
    if (r.options.realtime) {
        block(r.lateness, 1);
    } else {
        block(r.asioIntervals, double(kRate) / 1000);
    }
    const size_t meters = r.playbackMeter[0].points.size();
    if (meters == 0) out << "0 0 0 0 0\n";
    for (size_t i = 0; i < meters; ++i) {
        out << r.playbackMeter[0].points[i].first - start << ' ' << r.playbackMeter[0].points[i].second << ' '
            << r.playbackMeter[1].points[i].second << ' ' << r.captureMeter[0].points[i].second << ' '
            << r.captureMeter[1].points[i].second << '\n';
    }
    out << "\n\n\"ASIO at " << r.options.bufferSize << "\" " << std::max<int64_t>(r.reportedLatency, 0) << ' '
        << std::max<int64_t>(r.measuredLatency, 0) << '\n';
}

// Draws the picture with gnuplot; the path, or empty when it could not.
std::string DrawPicture(const JobReport& r, const std::string& json)
{
    std::filesystem::path base(json);
    const std::string data = base.replace_extension(".dat").string();
    const std::string png = base.replace_extension(".png").string();
    WriteData(r, data);
    const std::string script = ToolDirectory() + "/plot_run.gp";
    const double start = r.streamStartSeconds;
    const bool reset = r.resetFromSeconds >= 0;
    const std::string setting = "data='" + data + "'; out='" + png + "'; realtime=" +
                                (r.options.realtime ? "1" : "0") + "; seconds=" + std::to_string(r.options.seconds) +
                                "; resetFrom=" + std::to_string(reset ? r.resetFromSeconds - start : -1) +
                                "; resetTo=" +
                                std::to_string(reset ? (r.resetToSeconds >= 0 ? r.resetToSeconds : r.resetFromSeconds) -
                                                           start
                                                     : -1);
    std::vector<std::string> words = {"gnuplot", "-e", setting, script};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? png : std::string();
}

}  // namespace

int RunMain(int argc, char** argv)
{
    JobOptions options;
    bool help = false;
    std::string error;
    if (!ParseArguments(argc, argv, &options, &help, &error)) {
        std::fprintf(stderr, "nodral run: %s\n", error.c_str());
        Usage(stderr);
        return 2;
    }
    if (help) {
        Usage(stdout);
        return 0;
    }
    if (!options.jsonGiven) {
        std::error_code ignored;
        const std::filesystem::path folder = std::filesystem::path(options.json).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
    }
    if (!tool::CheckOutputFile(options.json, &error)) {
        std::fprintf(stderr, "nodral run: cannot write the report %s\n", error.c_str());
        return 2;
    }
    JobReport report = RunJob(options);
    report.picture = DrawPicture(report, options.json);
    if (report.picture.empty()) std::fprintf(stderr, "nodral: gnuplot could not draw the picture\n");
    PrintReport(report);
    if (!tool::WriteTextFile(options.json, ToJson(report), &error)) {
        std::fprintf(stderr, "nodral run: cannot write the report %s\n", error.c_str());
        return 1;
    }
    std::printf("report: %s\n", options.json.c_str());
    return report.Clean() ? 0 : 1;
}

// `nodral latency`: the round trip at every buffer size over several starts
// against what the driver reports, as a table.
int LatencyMain(int argc, char** argv)
{
    JobOptions options;
    uint32_t starts = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: nodral latency [--starts N] [--latency N] [--realtime]\n"
                        "  the round trip from the ASIO outputs to the inputs (the simulated device in\n"
                        "  loopback) at each buffer size 32 to 1024, N starts each (default 10), against\n"
                        "  the input + output latency the driver reports; --latency sets the USB\n"
                        "  transfers in flight (2..7) first\n");
            return 0;
        } else if (arg == "--realtime") {
            options.realtime = true;
        } else if ((arg == "--starts" || arg == "--latency") && tool::ParseNumber(value, arg == "--starts" ? 1 : 2,
                                                                                   arg == "--starts" ? 100 : 7, &number)) {
            (arg == "--starts" ? starts : options.latency) = uint32_t(number);
            ++i;
        } else {
            std::fprintf(stderr, "nodral latency: bad argument '%s' (nodral latency --help)\n", arg.c_str());
            return 2;
        }
    }
    const std::vector<int> sizes = {32, 64, 128, 256, 512, 1024};
    char folder[] = "/tmp/nodral-latency-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::fprintf(stderr, "nodral latency: cannot make a scratch folder\n");
        return 1;
    }
    JobReport machineReport;
    machineReport.options = options;
    const std::vector<RoundTrip> trips = MeasureRoundTrips(options, sizes, int(starts), folder, &machineReport, false);
    std::filesystem::remove_all(folder);
    const int64_t tolerance = machineReport.LatencyTolerance();
    bool clean = trips.size() == sizes.size() * starts && machineReport.verifierFailures.empty();
    std::printf("buffer  reported  measured round trip on each of %u starts\n", starts);
    for (size_t first = 0; first < trips.size(); first += starts) {
        std::printf("%6d  %8lld ", trips[first].bufferSize, static_cast<long long>(trips[first].reported));
        bool same = true;
        for (size_t k = first; k < first + starts && k < trips.size(); ++k) {
            const RoundTrip& trip = trips[k];
            if (trip.measuredMax == trip.measuredMin) {
                std::printf(" %lld", static_cast<long long>(trip.measuredMin));
            } else {
                std::printf(" %lld..%lld", static_cast<long long>(trip.measuredMin),
                            static_cast<long long>(trip.measuredMax));
            }
            same = same && trip.measuredMin >= 0 && trip.reported == trips[first].reported &&
                   trip.measuredMax - trip.measuredMin <= tolerance &&
                   std::llabs(trip.measuredMin - trip.reported) <= tolerance;
        }
        std::printf("  %s\n", same ? "ok" : "FAILED");
        clean = clean && same;
    }
    std::printf("%s: the round trip is the reported one on every start (%s)\n", clean ? "ok" : "FAILED",
                tolerance == 0 ? "to the sample" : "within a microframe");
    return clean ? 0 : 1;
}
