// nodral-asio-host: an ASIO host program, written the way a careful host is.
// It finds the driver through the machine's ASIO driver list in the registry
// (SOFTWARE\ASIO\<name> -> CLSID -> the class's InprocServer32 path), loads
// the module, creates the driver through its class factory, initialises it,
// queries what it offers, creates buffers at the size asked for, starts and
// processes audio in one of its modes until the time asked for has been
// processed. A reset request or a buffer-size change is answered with the
// whole tear-down and set-up (stop, disposeBuffers, release, create, init,
// createBuffers, start), retried until the device is back. It reports the
// buffer switches, the switches late against the buffer period, the latencies
// the driver reports and the resets it saw, as text and as JSON.
//
// Win32 and the ASIO interface only: the same source is the Windows console
// program and, in the model, a client of the device host (asio_host_model.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio/asio.h"

namespace sim {
class AudioSource;
}

namespace asio_host {

// What goes to the outputs; the inputs are recorded besides when asked.
enum class Mode {
    Silence,
    Tone,      // a sine on both outputs
    Play,      // a WAV file to both outputs
    Loopback,  // inputs to outputs
    Latency,   // an impulse out, its return timed at the input
};

struct Options {
    Mode mode = Mode::Tone;       // Silence when only --record is given
    std::string playFile;
    std::string recordFile;       // both inputs to this WAV file, whatever the mode
    double seconds = -1;          // audio to process; -1: 5 s (play: the file's length)
    AsioLong bufferSize = 0;      // 0: the driver's preferred size
    std::string jsonPath;
    std::string intervalsPath;    // the switches' times and intervals, one line each
    std::string driverName = "Nodral";  // the ASIO driver list entry
    std::string modulePath;       // load this module instead of the registry's
    bool timeInfo = true;         // answer kAsioSupportsTimeInfo with 1
    double toneHz = 1000;
    double timeoutSeconds = -1;   // wall time before giving up; -1: 4 x seconds + 30
    bool initOnly = false;        // stop after init and the queries
    std::string machine;          // the model's device host (ignored on Windows)

    // What other hosts do, each to be tried by hand:
    bool outputReady = false;      // outputReady probed after createBuffers, then called after every buffer it takes
    bool pollThread = false;       // a second thread polls positions, latencies, channels and rates while streaming
    bool resetInCallback = false;  // a reset is torn down (stop, disposeBuffers, Release) inside asioMessage
    bool releaseElsewhere = false; // the final stop, disposeBuffers and Release on another thread than init's
};

// Parses the arguments after the program name. False with `error` set.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
extern const char kUsage[];
// The program: parses the command line (the usage and status 2 on a mistake)
// and returns what `run` returns for the options.
int Main(int argc, char** argv, int (*run)(const Options& options));

// The registry entries a host reads to find a driver.
struct DriverEntry {
    std::string classId;     // "{...}" as registered
    std::string description;
    std::string modulePath;  // the class's InprocServer32 default value
};
bool FindDriver(const std::string& name, DriverEntry* entry, std::string* error);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" -> GUID.
bool ParseGuid(const std::string& text, GUID* guid);

struct Report {
    // What the driver says about itself, from the latest init.
    std::string driverName;
    AsioLong driverVersion = 0;
    std::string classId;
    std::string modulePath;
    std::string initError;  // getErrorMessage after a failed init
    AsioLong inputs = 0, outputs = 0;
    std::vector<std::string> inputNames, outputNames;
    AsioLong minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
    double sampleRate = 0;
    std::vector<std::string> clockSources;
    AsioLong inputLatency = 0, outputLatency = 0;
    AsioLong bufferSize = 0;  // of the current (last) stream
    std::vector<AsioLong> bufferSizes;  // of every stream, in order
    bool timeInfo = false;    // the driver called bufferSwitchTimeInfo
    bool outputReady = false; // the driver took outputReady (with --output-ready)
    uint64_t polls = 0;       // rounds of the poll thread (--poll-thread)

    // Streaming, over all streams.
    uint64_t switches = 0;
    uint64_t framesProcessed = 0;
    uint64_t lateSwitches = 0;    // the time since the previous switch exceeded the period and the tolerance
    uint64_t missedSwitches = 0;  // whole periods that late gaps spanned without a switch
    double maxGapMs = 0;
    uint64_t resetRequests = 0;
    uint64_t bufferSizeChanges = 0;
    uint64_t resets = 0;          // tear-downs and set-ups done
    uint64_t reopenAttempts = 0;  // inits that found no device while resetting
    uint64_t rateChanges = 0;  // sampleRateDidChange calls
    double lastRateChange = 0;
    uint64_t recordedFrames = 0;

    // Latency mode: the impulse's round trip, in samples.
    uint64_t impulsesSent = 0;
    uint64_t impulsesReturned = 0;
    int64_t roundTripMin = -1, roundTripMax = -1;

    bool ok = false;
    std::string error;

    std::string Json() const;
};

class Host {
  public:
    explicit Host(Options options);
    ~Host();  // ends the stream and unloads the driver
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Finds and loads the driver module; false with report().error set.
    bool Load();
    // Creates the driver object, inits it and queries it.
    bool Open();
    // createBuffers at the size asked for (or the preferred one) and start.
    bool Start();
    // On the thread that called Open: pumps its window messages (the
    // driver's removal window) and carries out a requested reset.
    void Poll();
    // The time asked for has been processed.
    bool Done() const;
    // stop, disposeBuffers, release; writes the recording.
    void Finish();

    const Report& report() const { return report_; }
    Report& report() { return report_; }

    // The whole program after the platform is set up: prints and writes the
    // report; the exit status.
    static int Run(const Options& options);

  private:
    bool CreateDriver();
    bool Init();
    void Query();
    bool CreateBuffersAndStart(AsioLong size);
    void TearDown();
    void Reset();
    void OnSwitch(AsioLong index, const ASIOTime* time);
    // --poll-thread: what a host's user interface asks while the stream runs.
    static DWORD WINAPI PollThreadMain(LPVOID parameter);
    void PollOnce();
    // --release-on-another-thread.
    static DWORD WINAPI TearDownThreadMain(LPVOID parameter);
    // A reset's set-up failed for `why`: retried every kRetryMs from Poll.
    void WaitForTheDevice(const std::string& why);
    AsioLong OnMessage(AsioLong selector, AsioLong value);
    void Process(AsioLong index);

    static void BufferSwitch(AsioLong index, ASIOBool directProcess);
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, AsioLong index, ASIOBool directProcess);
    static void SampleRateDidChange(ASIOSampleRate rate);
    static AsioLong AsioMessage(AsioLong selector, AsioLong value, void* message, double* opt);

    Options options_;
    Report report_;
    HMODULE module_ = nullptr;
    GUID classId_{};
    // driver_ and streaming_ change under driverLock_ (the poll thread and a
    // tear-down inside a callback read them); the calls that wait for the
    // driver's threads are made outside it.
    CRITICAL_SECTION driverLock_;
    // Held by the main thread while it sets the driver up: a tear-down inside
    // a driver message happens only outside a set-up (Poll's reset does it otherwise).
    CRITICAL_SECTION setupLock_;
    std::atomic<DWORD> setupThread_{0};
    struct SetupScope;
    // --reset-in-callback: stop, disposeBuffers and Release right here, unless a set-up runs.
    void TearDownFromMessage();
    IASIO* driver_ = nullptr;
    bool streaming_ = false;
    std::atomic<IASIO*> outputReadyDriver_{nullptr};  // the stream's driver, when it takes outputReady
    HANDLE pollThread_ = nullptr;
    std::atomic<bool> pollStop_{false};
    std::atomic<uint64_t> polls_{0};
    double lastPolledPosition_ = 0;  // under driverLock_: within the current stream
    std::string pollError_;          // the poll thread's finding, read once it has ended
    uint64_t targetFrames_ = 0;
    int64_t targetWallMs_ = 0;
    bool followPreferred_ = false;  // a buffer-size change was seen: the device's size rules

    // Buffers of the current stream; the callbacks read them.
    ASIOBufferInfo infos_[4] = {};
    int inputCount_ = 0, outputCount_ = 0;
    AsioLong size_ = 0;
    ASIOCallbacks callbacks_ = {};

    // Set by the driver's threads, acted on by Poll.
    std::atomic<bool> resetPending_{false};
    std::atomic<AsioLong> newSize_{0};
    std::atomic<uint64_t> switchesAtomic_{0};  // what Done reads across threads
    std::atomic<uint64_t> framesAtomic_{0};
    std::atomic<uint64_t> resetRequests_{0};
    std::atomic<uint64_t> bufferSizeChanges_{0};
    std::atomic<uint64_t> rateChanges_{0};  // from the driver's pipe thread
    std::atomic<double> lastRate_{0};
    bool reopening_ = false;  // a reset found no device: init is tried again
    int64_t lastAttemptMs_ = 0;

    // Timing of the switches of the current stream, in ns.
    uint64_t lastArrivalNs_ = 0;  // timeGetTime of the previous switch
    bool haveArrival_ = false;
    uint64_t lastSampleNs_ = 0;   // the system time of the previous buffer's first sample
    bool haveSample_ = false;
    std::vector<std::pair<double, double>> intervals_;  // system time in s, gap in ms; reserved once

    // Audio.
    std::unique_ptr<sim::AudioSource> source_;  // play and tone
    uint64_t sourceIndex_ = 0;
    std::vector<int32_t> recording_;  // interleaved stereo containers, reserved once
    int64_t impulseAt_ = -1;          // host frame of the impulse awaiting its return
    uint64_t nextImpulse_ = 0;
    int64_t startMs_ = 0;

    static std::atomic<Host*> current_;
};

}  // namespace asio_host
