/*
 * An ASIO host for the command line. It finds a driver's class and module in the registry, or
 * takes a module path, then creates the driver through the module's class factory, inits it and
 * queries its channels, buffer sizes, rate, clocks and latencies. It then streams one mode until
 * enough frames have passed or a wall-clock limit runs out, and reports the result as text and
 * optional JSON. The driver's callbacks carry no context, so static functions forward them to the
 * one Host held in `current_`. Counters shared with the driver's threads are atomics, and
 * `driverLock_` guards `driver_` and `streaming_` against the poll thread and the teardown paths.
 * A reset or buffer-size message only sets `resetPending_`; the main loop's `Poll` then rebuilds
 * the driver.
 */
#include "tools/asio_host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/audio_source.h"
#include "tools/json_text.h"

namespace asio_host {

// Printed to stdout for --help or -h, and to stderr after an argument error.
const char kUsage[] =
    "usage: nodral-asio-host [MODE] [--record FILE.wav] [OPTIONS]\n"
    "modes (one; silence with only --record):\n"
    "  --tone [HZ]            a sine on both outputs (default, 1000 Hz)\n"
    "  --play FILE.wav        a WAV file at the driver's rate to both outputs\n"
    "  --loopback             inputs to outputs\n"
    "  --measure-latency      an impulse out, its round trip to the inputs in samples,\n"
    "                         beside the input + output latency the driver reports\n"
    "options:\n"
    "  --record FILE.wav      both inputs to a 24-bit WAV file, in any mode\n"
    "  --seconds N            audio to process (default 5; --play: the file's length, or\n"
    "                         the file over and over for N seconds)\n"
    "  --buffer-size N        samples per buffer (default: the driver's preferred size)\n"
    "  --json FILE            the report as JSON\n"
    "  --intervals FILE       each buffer switch: the system time of its first sample in\n"
    "                         seconds and the milliseconds since the one before (the\n"
    "                         driver's time stamps)\n"
    "  --driver NAME          the ASIO driver list entry (default Nodral)\n"
    "  --driver-path FILE     load this module instead of the one the registry names\n"
    "  --no-time-info         refuse kAsioSupportsTimeInfo (plain bufferSwitch)\n"
    "  --timeout N            wall seconds before giving up (default 4 x seconds + 30)\n"
    "  --init-only            stop after init and the queries\n"
    "  --machine NAME         the device host to use (the model build)\n"
    "what other hosts do:\n"
    "  --output-ready         probe outputReady after createBuffers; call it after every buffer\n"
    "  --poll-thread          a second thread asks for the position, latencies, channels and\n"
    "                         rate while the stream runs (a position that goes back fails)\n"
    "  --reset-in-callback    answer a reset request with stop, disposeBuffers and Release\n"
    "                         inside the driver's message, then set up again\n"
    "  --release-on-another-thread\n"
    "                         the final stop, disposeBuffers and Release on a thread of its own\n";

namespace {

// Only the first two channels each way get buffers, and `infos_` holds the inputs first and then
// the outputs.
constexpr int kMaxChannels = 2;       // a stereo host: the first two inputs and outputs
constexpr double kLateToleranceMs = 2;  // the driver wakes once a millisecond; its clock has millisecond steps
// 0x40000000 is 2^30, half of full scale for a 32-bit container.
constexpr int32_t kImpulse = 0x40000000;   // half scale, in the container's upper bits
// 2^28 is a quarter of the impulse's level. Any input sample at or above it in magnitude counts as
// the impulse coming back.
constexpr int32_t kImpulseThreshold = 0x10000000;
constexpr int64_t kRetryMs = 250;       // between inits while the device is away

// Uses the monotonic steady clock, so the timeout and retry spacing are unaffected by changes to
// the wall clock.
int64_t WallMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Asks for one byte less than the buffer holds, so a terminator always fits. A stored "abc" with
// its terminator gives size 4 and buffer[4] = '\0'. A value longer than the buffer makes the query
// fail, which returns false.
bool ReadString(HKEY key, const char* name, std::string* value)
{
    char buffer[1024] = {};
    DWORD type = 0;
    DWORD size = sizeof(buffer) - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    buffer[std::min<DWORD>(size, sizeof(buffer) - 1)] = '\0';
    *value = buffer;
    return true;
}

// Reads from HKEY_LOCAL_MACHINE only. An empty `name` reads the key's default value, which is how
// the in-process server path is read.
bool ReadKeyString(const std::string& path, const char* name, std::string* value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    const bool read = ReadString(key, name, value);
    RegCloseKey(key);
    return read;
}


// `format` turns each item into its JSON text. An empty vector gives "[]".
template <typename T, typename Format>
std::string JsonArray(const std::vector<T>& items, Format format)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + format(items[i]);
    return out + "]";
}

// Unlike tool::ParseNumber, this accepts signs, fractions and exponents, as long as the whole text
// parses to a finite value. Each caller checks its own range.
bool ParseNumber(const char* text, double* value)
{
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return *end == '\0' && std::isfinite(*value);
}

const char* ModeName(Mode mode)
{
    switch (mode) {
    case Mode::Silence: return "silence";
    case Mode::Tone: return "tone";
    case Mode::Play: return "play";
    case Mode::Loopback: return "loopback";
    case Mode::Latency: return "measure-latency";
    }
    return "?";
}

}  // namespace

// Walks the arguments once, and a later option overwrites an earlier one. Modes are counted rather
// than compared, so even "--tone --tone" is refused as two modes.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error)
{
    int modes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        double number = 0;
        auto needs = [&](const char* what) {
            *error = arg + " needs " + what;
            return false;
        };
        if (arg == "--tone") {
            options->mode = Mode::Tone;
            ++modes;
            // The frequency is optional. The next word is taken only if it parses as a number, so
            // "--tone --seconds 3" leaves --seconds for the next round, while "--tone -5" or
            // "--tone 0" is an error.
            if (next != nullptr && ParseNumber(next, &number)) {
                if (number <= 0) return needs("a frequency above 0");
                options->toneHz = number;
                ++i;
            }
        } else if (arg == "--play") {
            // The next word is taken as the file whatever it looks like, even when it starts with
            // "--".
            if (next == nullptr) return needs("a file");
            options->mode = Mode::Play;
            options->playFile = argv[++i];
            ++modes;
        } else if (arg == "--record") {
            if (next == nullptr) return needs("a file");
            options->recordFile = argv[++i];
        } else if (arg == "--loopback") {
            options->mode = Mode::Loopback;
            ++modes;
        } else if (arg == "--measure-latency") {
            options->mode = Mode::Latency;
            ++modes;
        } else if (arg == "--seconds") {
            if (!ParseNumber(next, &number) || number <= 0) return needs("a number of seconds above 0");
            options->seconds = number;
            ++i;
        } else if (arg == "--buffer-size") {
            // Only whole numbers from 1 to 1048576 (1 << 20) pass, so "256.5" is refused.
            if (!ParseNumber(next, &number) || number < 1 || number > 1 << 20 || number != std::floor(number))
                return needs("a number of samples");
            options->bufferSize = static_cast<AsioLong>(number);
            ++i;
        } else if (arg == "--timeout") {
            if (!ParseNumber(next, &number) || number <= 0) return needs("a number of seconds above 0");
            options->timeoutSeconds = number;
            ++i;
        } else if (arg == "--json" || arg == "--intervals" || arg == "--driver" || arg == "--driver-path" ||
                   arg == "--machine") {
            if (next == nullptr) return needs("a value");
            // The last branch catches the one remaining flag in this group, --driver-path.
            std::string& target = arg == "--json"        ? options->jsonPath
                                  : arg == "--intervals" ? options->intervalsPath
                                  : arg == "--driver" ? options->driverName
                                  : arg == "--machine" ? options->machine
                                                       : options->modulePath;
            target = argv[++i];
        } else if (arg == "--no-time-info") {
            options->timeInfo = false;
        } else if (arg == "--init-only") {
            options->initOnly = true;
        } else if (arg == "--output-ready") {
            options->outputReady = true;
        } else if (arg == "--poll-thread") {
            options->pollThread = true;
        } else if (arg == "--reset-in-callback") {
            options->resetInCallback = true;
        } else if (arg == "--release-on-another-thread") {
            options->releaseElsewhere = true;
        } else {
            *error = "unknown argument " + arg;
            return false;
        }
    }
    if (modes > 1) {
        *error = "one mode at a time";
        return false;
    }
    // A recording with no mode means silence. With neither a mode nor a recording, the mode stays
    // whatever Options starts with.
    if (modes == 0 && !options->recordFile.empty()) options->mode = Mode::Silence;
    return true;
}

// --help is searched for before parsing, so it wins even beside bad arguments. Exits with 2 for an
// argument error, otherwise with `run`'s result.
int Main(int argc, char** argv, int (*run)(const Options& options))
{
    Options options;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (!ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "nodral-asio-host: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    return run(options);
}

// Accepts only the braced registry form: 32 hex digits and four dashes make 38 characters. The
// length check is needed because %x also takes fewer digits. The trailing %c must read '}', so all
// 12 conversions have to succeed.
bool ParseGuid(const std::string& text, GUID* guid)
{
    unsigned data1 = 0, data2 = 0, data3 = 0, bytes[8] = {};
    char close = 0;
    if (text.size() != 38 ||
        std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &data1, &data2, &data3, &bytes[0],
                    &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7], &close) != 12 ||
        close != '}')
        return false;
    guid->Data1 = data1;
    guid->Data2 = static_cast<unsigned short>(data2);
    guid->Data3 = static_cast<unsigned short>(data3);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<unsigned char>(bytes[i]);
    return true;
}

// The Description value is optional and its failure is ignored. The module comes from the class's
// InprocServer32 default value and must not be empty.
bool FindDriver(const std::string& name, DriverEntry* entry, std::string* error)
{
    const std::string listKey = "SOFTWARE\\ASIO\\" + name;
    if (!ReadKeyString(listKey, "CLSID", &entry->classId)) {
        *error = "no ASIO driver \"" + name + "\" in the registry (HKLM\\" + listKey + ")";
        return false;
    }
    ReadKeyString(listKey, "Description", &entry->description);
    // The machine-wide class registration (what HKEY_CLASSES_ROOT shows).
    const std::string serverKey = "SOFTWARE\\Classes\\CLSID\\" + entry->classId + "\\InprocServer32";
    if (!ReadKeyString(serverKey, "", &entry->modulePath) || entry->modulePath.empty()) {
        *error = "the class " + entry->classId + " of ASIO driver \"" + name + "\" has no in-process server (HKLM\\" +
                 serverKey + ")";
        return false;
    }
    return true;
}

// "reported" is the driver's input plus output latency, for comparison with the measured round
// trip in samples.
std::string Report::Json() const
{
    auto number = [](auto value) { return std::to_string(value); };
    auto text = [](const std::string& value) { return JsonString(value); };
    std::ostringstream out;
    out << "{\n"
        << "  \"ok\": " << (ok ? "true" : "false") << ",\n"
        << "  \"error\": " << JsonString(error) << ",\n"
        << "  \"driver\": {\"name\": " << JsonString(driverName) << ", \"version\": " << driverVersion
        << ", \"classId\": " << JsonString(classId) << ", \"module\": " << JsonString(modulePath)
        << ", \"initError\": " << JsonString(initError) << "},\n"
        << "  \"channels\": {\"inputs\": " << inputs << ", \"outputs\": " << outputs
        << ", \"inputNames\": " << JsonArray(inputNames, text) << ", \"outputNames\": " << JsonArray(outputNames, text)
        << "},\n"
        << "  \"bufferSizes\": {\"min\": " << minSize << ", \"max\": " << maxSize << ", \"preferred\": " << preferredSize
        << ", \"granularity\": " << granularity << ", \"used\": " << JsonArray(bufferSizes, number) << "},\n"
        << "  \"sampleRate\": " << sampleRate << ",\n"
        << "  \"clockSources\": " << JsonArray(clockSources, text) << ",\n"
        << "  \"latencies\": {\"input\": " << inputLatency << ", \"output\": " << outputLatency << "},\n"
        << "  \"timeInfo\": " << (timeInfo ? "true" : "false") << ",\n"
        << "  \"outputReady\": " << (outputReady ? "true" : "false") << ",\n"
        << "  \"polls\": " << polls << ",\n"
        << "  \"switches\": " << switches << ",\n"
        << "  \"framesProcessed\": " << framesProcessed << ",\n"
        << "  \"lateSwitches\": " << lateSwitches << ",\n"
        << "  \"missedSwitches\": " << missedSwitches << ",\n"
        << "  \"maxGapMs\": " << maxGapMs << ",\n"
        << "  \"resetRequests\": " << resetRequests << ",\n"
        << "  \"bufferSizeChanges\": " << bufferSizeChanges << ",\n"
        << "  \"resets\": " << resets << ",\n"
        << "  \"reopenAttempts\": " << reopenAttempts << ",\n"
        << "  \"rateChanges\": " << rateChanges << ",\n"
        << "  \"lastRateChange\": " << lastRateChange << ",\n"
        << "  \"recordedFrames\": " << recordedFrames << ",\n"
        << "  \"roundTrip\": {\"impulsesSent\": " << impulsesSent << ", \"impulsesReturned\": " << impulsesReturned
        << ", \"measuredMin\": " << roundTripMin << ", \"measuredMax\": " << roundTripMax
        << ", \"reported\": " << (inputLatency + outputLatency) << "}\n"
        << "}\n";
    return out.str();
}

// The only way the static callbacks reach a host. CreateBuffersAndStart claims it and the
// destructor clears it.
std::atomic<Host*> Host::current_{nullptr};

// Marks the current thread as the one doing set-up. Critical sections are recursive, so Reset's
// scope and the nested one in CreateBuffersAndStart can both enter on the same thread. Only the
// first scope, the one that found `setupThread_` at 0, clears it on exit.
struct Host::SetupScope {
    explicit SetupScope(Host& host) : host(host)
    {
        EnterCriticalSection(&host.setupLock_);
        outer = host.setupThread_.exchange(GetCurrentThreadId()) == 0;
    }
    ~SetupScope()
    {
        if (outer) host.setupThread_ = 0;
        LeaveCriticalSection(&host.setupLock_);
    }
    Host& host;
    bool outer = false;
};

Host::Host(Options options) : options_(std::move(options))
{
    // Lateness is judged on timeGetTime and the poll sleeps 1 ms: millisecond
    // steps while the host lives, not the timer's default 15.625 ms.
    timeBeginPeriod(1);
    InitializeCriticalSection(&driverLock_);
    InitializeCriticalSection(&setupLock_);
}

// The poll thread is stopped first because it calls into the driver. The module is freed only
// after TearDown has released the driver object, whose code lives in it. `current_` is cleared
// only if it still points at this host.
Host::~Host()
{
    if (pollThread_ != nullptr) {
        pollStop_ = true;
        WaitForSingleObject(pollThread_, INFINITE);
        CloseHandle(pollThread_);
    }
    TearDown();
    if (module_ != nullptr) FreeLibrary(module_);
    Host* self = this;
    current_.compare_exchange_strong(self, nullptr);
    DeleteCriticalSection(&setupLock_);
    DeleteCriticalSection(&driverLock_);
    timeEndPeriod(1);
}

// With --driver-path, the registry is still asked for the class identifier. The path is written
// again afterwards because FindDriver can overwrite `modulePath` with the registry's module.
bool Host::Load()
{
    DriverEntry entry;
    if (options_.modulePath.empty()) {
        if (!FindDriver(options_.driverName, &entry, &report_.error)) return false;
    } else {
        entry.modulePath = options_.modulePath;
        // Without the registry the class is still the one the list names, when there is one.
        std::string ignored;
        FindDriver(options_.driverName, &entry, &ignored);
        entry.modulePath = options_.modulePath;
    }
    report_.classId = entry.classId;
    report_.modulePath = entry.modulePath;
    // With no registry entry the class identifier stays empty and fails here, even when a module
    // path was given.
    if (!ParseGuid(entry.classId, &classId_)) {
        report_.error = "the driver's class identifier \"" + entry.classId + "\" is not a GUID";
        return false;
    }
    module_ = LoadLibraryA(entry.modulePath.c_str());
    if (module_ == nullptr) {
        report_.error = "cannot load " + entry.modulePath + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

// The factory is released as soon as the instance exists. `driver_` is published under
// `driverLock_` so the poll thread sees either null or a complete driver.
bool Host::CreateDriver()
{
    using GetClassObject = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);
    auto getClassObject =
        reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    if (getClassObject == nullptr) {
        report_.error = report_.modulePath + " exports no DllGetClassObject";
        return false;
    }
    void* factoryPointer = nullptr;
    HRESULT result = getClassObject(classId_, IID_IClassFactory, &factoryPointer);
    if (FAILED(result) || factoryPointer == nullptr) {
        char text[64];
        std::snprintf(text, sizeof(text), "DllGetClassObject failed: 0x%08x", static_cast<unsigned>(result));
        report_.error = text;
        return false;
    }
    auto* factory = static_cast<IClassFactory*>(factoryPointer);
    void* driver = nullptr;
    // ASIO's convention: the class identifier is also the interface's.
    result = factory->CreateInstance(nullptr, classId_, &driver);
    factory->Release();
    if (FAILED(result) || driver == nullptr) {
        char text[64];
        std::snprintf(text, sizeof(text), "CreateInstance failed: 0x%08x", static_cast<unsigned>(result));
        report_.error = text;
        return false;
    }
    EnterCriticalSection(&driverLock_);
    driver_ = static_cast<IASIO*>(driver);
    LeaveCriticalSection(&driverLock_);
    return true;
}

// On failure, the driver's message is kept without its trailing line breaks, and the driver is
// released at once, so `driver_` is null afterwards.
bool Host::Init()
{
    if (driver_->init(nullptr) == ASIOTrue) return true;
    char text[kAsioErrorMessageBytes + 1] = {};
    driver_->getErrorMessage(text);
    report_.initError = text;
    while (!report_.initError.empty() && (report_.initError.back() == '\n' || report_.initError.back() == '\r'))
        report_.initError.pop_back();
    TearDown();
    return false;
}

// Stores everything in `report_`. The name lambda stops at the first channel the driver refuses.
// Only the first channel that is not 32-bit little-endian sets the error, and that error later
// makes Open return false.
void Host::Query()
{
    char name[kAsioDriverNameBytes + 1] = {};
    driver_->getDriverName(name);
    report_.driverName = name;
    report_.driverVersion = driver_->getDriverVersion();
    driver_->getChannels(&report_.inputs, &report_.outputs);
    auto names = [&](bool input, AsioLong count, std::vector<std::string>* out) {
        out->clear();
        for (AsioLong channel = 0; channel < count; ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = input ? ASIOTrue : ASIOFalse;
            if (driver_->getChannelInfo(&info) != ASE_OK) break;
            info.name[sizeof(info.name) - 1] = '\0';
            out->push_back(info.name);
            if (info.type != ASIOSTInt32LSB && report_.error.empty())
                report_.error = "channel " + std::string(info.name) + " has sample type " + std::to_string(info.type) +
                                "; this host takes 32-bit little-endian integers only";
        }
    };
    names(true, report_.inputs, &report_.inputNames);
    names(false, report_.outputs, &report_.outputNames);
    driver_->getBufferSize(&report_.minSize, &report_.maxSize, &report_.preferredSize, &report_.granularity);
    driver_->getSampleRate(&report_.sampleRate);
    ASIOClockSource clocks[8] = {};
    AsioLong count = 8;
    report_.clockSources.clear();
    // At most 8 clock sources are read, even when the driver reports more.
    if (driver_->getClockSources(clocks, &count) == ASE_OK) {
        for (AsioLong i = 0; i < std::min<AsioLong>(count, 8); ++i) {
            clocks[i].name[sizeof(clocks[i].name) - 1] = '\0';
            report_.clockSources.push_back(std::string(clocks[i].name) + (clocks[i].isCurrentSource ? " (current)" : ""));
        }
    }
    driver_->getLatencies(&report_.inputLatency, &report_.outputLatency);
}

bool Host::Open()
{
    if (!CreateDriver()) return false;
    if (!Init()) {
        report_.error = "init failed: " + report_.initError;
        return false;
    }
    Query();
    return report_.error.empty();
}

// Runs inside a set-up scope. Claiming `current_` fails only when another host holds it; during
// Reset this host already holds it, so `expected == this` lets it pass. Output j's buffers are at
// `infos_[inputCount_ + j]`.
bool Host::CreateBuffersAndStart(AsioLong size)
{
    SetupScope setup(*this);
    Host* expected = nullptr;
    if (!current_.compare_exchange_strong(expected, this) && expected != this) {
        report_.error = "another host is current in this process";
        return false;
    }
    inputCount_ = std::min<int>(report_.inputs, kMaxChannels);
    outputCount_ = std::min<int>(report_.outputs, kMaxChannels);
    int n = 0;
    for (int c = 0; c < inputCount_; ++c) infos_[n++] = {ASIOTrue, c, {nullptr, nullptr}};
    for (int c = 0; c < outputCount_; ++c) infos_[n++] = {ASIOFalse, c, {nullptr, nullptr}};
    callbacks_ = {&BufferSwitch, &SampleRateDidChange, &AsioMessage, &BufferSwitchTimeInfo};
    size_ = size;
    // Cleared so the first switch after a rebuild does not measure a gap across the pause.
    haveArrival_ = false;
    haveSample_ = false;
    impulseAt_ = -1;
    const ASIOError created = driver_->createBuffers(infos_, n, size, &callbacks_);
    if (created != ASE_OK) {
        char text[kAsioErrorMessageBytes + 1] = {};
        driver_->getErrorMessage(text);
        report_.error = "createBuffers(" + std::to_string(size) + ") failed: " + std::to_string(created) + " " + text;
        return false;
    }
    // Silence in both halves before the first switch plays them.
    for (int c = 0; c < outputCount_; ++c)
        for (void* half : infos_[inputCount_ + c].buffers)
            if (half != nullptr) std::memset(half, 0, size_t(size) * sizeof(int32_t));
    // The latencies hold for this buffer size.
    driver_->getLatencies(&report_.inputLatency, &report_.outputLatency);
    report_.bufferSize = size;
    report_.bufferSizes.push_back(size);
    // As JUCE does: asked once; a driver that takes it is told after every buffer.
    if (options_.outputReady && driver_->outputReady() == ASE_OK) {
        report_.outputReady = true;
        outputReadyDriver_ = driver_;
    }
    EnterCriticalSection(&driverLock_);
    // `streaming_` is set before start and under the lock, so PollOnce only polls a stream with
    // buffers. It also means that if start fails, TearDown still stops and disposes the buffers.
    // The position resets to 0 so a new stream's count is not taken as going back.
    streaming_ = true;
    lastPolledPosition_ = 0;
    LeaveCriticalSection(&driverLock_);
    if (driver_->start() != ASE_OK) {
        report_.error = "start failed";
        return false;
    }
    std::printf("streaming: %s, buffer size %d, latencies %d in, %d out\n", ModeName(options_.mode), int(size),
                int(report_.inputLatency), int(report_.outputLatency));
    std::fflush(stdout);
    return true;
}

// The rate falls back to 96000 Hz when the driver reports none. For example, with --play, no
// --seconds and a 48000-frame file at 48000 Hz, `seconds` is 1 and `targetFrames_` is 48000. The
// default timeout for 5 seconds is 5 × 4 + 30 = 50 wall seconds.
bool Host::Start()
{
    const double rate = report_.sampleRate > 0 ? report_.sampleRate : 96000.0;
    double seconds = options_.seconds > 0 ? options_.seconds : 5.0;
    std::string error;
    if (options_.mode == Mode::Play) {
        // The second argument is true only when --seconds was given, matching the usage text: the
        // file repeats for that long instead of playing once.
        auto wav = sim::WavSource::FromFile(options_.playFile, options_.seconds > 0, &error);
        if (!wav) {
            report_.error = options_.playFile + ": " + error;
            return false;
        }
        if (wav->SampleRate() != static_cast<uint32_t>(rate)) {
            report_.error = options_.playFile + " is at " + std::to_string(wav->SampleRate()) + " Hz, the driver at " +
                            std::to_string(static_cast<uint32_t>(rate)) + " Hz";
            return false;
        }
        if (options_.seconds <= 0) seconds = double(wav->FrameCount()) / rate;
        source_ = std::move(wav);
    } else if (options_.mode == Mode::Tone) {
        source_ = std::make_unique<sim::Sine>(options_.toneHz, rate);
    }
    targetFrames_ = static_cast<uint64_t>(seconds * rate);
    // Allocated once, before the stream: the switches only append.
    if (!options_.recordFile.empty()) recording_.reserve(size_t(targetFrames_) * 2);
    // Sized for buffers of 32 frames or more, plus slack. OnSwitch stops appending at capacity
    // rather than growing the vector.
    if (!options_.intervalsPath.empty()) intervals_.reserve(size_t(targetFrames_ / 32) + 64);  // the smallest buffers
    const double timeout = options_.timeoutSeconds > 0 ? options_.timeoutSeconds : seconds * 4 + 30;
    startMs_ = WallMs();
    targetWallMs_ = startMs_ + static_cast<int64_t>(timeout * 1000);
    const AsioLong size = options_.bufferSize > 0 ? options_.bufferSize : report_.preferredSize;
    if (!CreateBuffersAndStart(size)) return false;
    if (options_.pollThread) {
        pollThread_ = CreateThread(nullptr, 0, &PollThreadMain, this, 0, nullptr);
        if (pollThread_ == nullptr) {
            report_.error = "cannot start the poll thread";
            return false;
        }
    }
    return true;
}

// Whichever thread tears down (the main one, or the driver's inside a
// message) takes the driver from the others first.
void Host::TearDown()
{
    // Taking and clearing `driver_` under the lock means a second caller finds it null and
    // returns, so each driver is stopped and released once. It also means a running PollOnce
    // finishes before the driver goes.
    EnterCriticalSection(&driverLock_);
    IASIO* driver = driver_;
    const bool streaming = streaming_;
    driver_ = nullptr;
    streaming_ = false;
    LeaveCriticalSection(&driverLock_);
    if (driver == nullptr) return;
    if (streaming) {
        driver->stop();  // no callback runs after it: outputReadyDriver_ is not read any more
        outputReadyDriver_ = nullptr;
        driver->disposeBuffers();
    }
    driver->Release();
}

// Skips the teardown when another thread holds the set-up lock, because TryEnter fails. It also
// skips when this same thread is inside its own set-up: the recursive TryEnter then succeeds, but
// `setupThread_` is nonzero. In both cases `resetPending_` still makes Poll rebuild the driver.
void Host::TearDownFromMessage()
{
    if (!TryEnterCriticalSection(&setupLock_)) return;
    if (setupThread_.load() == 0) TearDown();  // not a message sent inside this thread's own set-up
    LeaveCriticalSection(&setupLock_);
}

DWORD WINAPI Host::TearDownThreadMain(LPVOID parameter)
{
    static_cast<Host*>(parameter)->TearDown();
    return 0;
}

// Polls about every 2 ms until the destructor or Finish sets `pollStop_`.
DWORD WINAPI Host::PollThreadMain(LPVOID parameter)
{
    auto* host = static_cast<Host*>(parameter);
    while (!host->pollStop_.load()) {
        host->PollOnce();
        Sleep(2);
    }
    return 0;
}

// The whole poll holds `driverLock_`, so TearDown cannot release the driver halfway through. Each
// poll asks about the next of three rates in turn. Only the first backward step of the 64-bit
// position is kept as the error.
void Host::PollOnce()
{
    EnterCriticalSection(&driverLock_);
    if (driver_ != nullptr && streaming_) {
        AsioLong input = 0, output = 0;
        driver_->getLatencies(&input, &output);
        ASIOChannelInfo info{};
        info.isInput = ASIOTrue;
        driver_->getChannelInfo(&info);
        static constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
        driver_->canSampleRate(kRates[polls_.load() % 3]);
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        if (driver_->getSamplePosition(&position, &stamp) == ASE_OK) {
            const double samples = double(position.hi) * 4294967296.0 + double(position.lo);
            if (samples < lastPolledPosition_ && pollError_.empty())
                pollError_ = "the sample position went back from " + std::to_string(uint64_t(lastPolledPosition_)) +
                             " to " + std::to_string(uint64_t(samples));
            lastPolledPosition_ = samples;
        }
        polls_.fetch_add(1);
    }
    LeaveCriticalSection(&driverLock_);
}

// Called from Poll on the main thread, both for the driver's requests and for retries while the
// device is away. A nonzero `newSize_` makes the preferred size stick for every later rebuild. A
// retry is not counted or printed as a new reset.
void Host::Reset()
{
    SetupScope setup(*this);
    const AsioLong asked = newSize_.exchange(0);
    if (asked != 0) followPreferred_ = true;
    TearDown();
    if (!reopening_) {
        ++report_.resets;
        if (asked != 0) {
            std::printf("reset: the buffer size changed (%d)\n", int(asked));
        } else {
            std::printf("reset: the driver asked for it\n");
        }
        std::fflush(stdout);
    }
    if (!CreateDriver()) {
        reopening_ = false;
        return;  // the module itself refuses: nothing to retry
    }
    if (!Init()) {
        WaitForTheDevice("init failed: " + report_.initError);
        return;
    }
    const bool wasReopening = reopening_;
    reopening_ = false;
    Query();
    // After a buffer-size change the device's size (the driver's preferred one) is the one to use.
    const AsioLong size = followPreferred_ || options_.bufferSize <= 0 ? report_.preferredSize : options_.bufferSize;
    if (CreateBuffersAndStart(size)) return;
    TearDown();
    // The device may have gone between init and the set-up: tried again like an init.
    reopening_ = wasReopening;
    const std::string why = report_.error;
    report_.error.clear();
    WaitForTheDevice(why);
}

// Prints only at the start of an outage, counts every attempt, and stamps the time the next retry
// waits from.
void Host::WaitForTheDevice(const std::string& why)
{
    if (!reopening_) {
        std::printf("waiting for the device: %s\n", why.c_str());
        std::fflush(stdout);
    }
    ++report_.reopenAttempts;
    reopening_ = true;
    lastAttemptMs_ = WallMs();
}

// Dispatches this thread's queued window messages first. A pending request rebuilds at once;
// otherwise, while waiting for the device, a rebuild is tried every 250 ms.
void Host::Poll()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (resetPending_.exchange(false)) {
        Reset();
    } else if (reopening_ && WallMs() - lastAttemptMs_ >= kRetryMs) {
        Reset();
    }
}

// An error ends the run unless the host is waiting for the device. Tone and play run two buffers
// past the target so both halves are silent before the stop; for example, 480000 frames with
// 256-frame buffers end at 480512.
bool Host::Done() const
{
    if (!report_.error.empty() && !reopening_) return true;
    // Both halves silent before the stop (see Process).
    const uint64_t tail = options_.mode == Mode::Play || options_.mode == Mode::Tone ? 2 * uint64_t(size_) : 0;
    return framesAtomic_.load() >= targetFrames_ + tail || WallMs() >= targetWallMs_;
}

// The poll thread stops first, since it uses the driver. With --release-on-another-thread, that
// thread does the teardown, and the TearDown after it then finds `driver_` null. The first error
// set wins, and later checks only fill an empty error.
void Host::Finish()
{
    if (pollThread_ != nullptr) {
        pollStop_ = true;
        WaitForSingleObject(pollThread_, INFINITE);
        CloseHandle(pollThread_);
        pollThread_ = nullptr;
    }
    if (options_.releaseElsewhere) {
        // An audio-manager thread ends what the init thread began.
        HANDLE thread = CreateThread(nullptr, 0, &TearDownThreadMain, this, 0, nullptr);
        if (thread != nullptr) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
    TearDown();
    report_.polls = polls_.load();
    if (report_.error.empty() && !pollError_.empty()) report_.error = pollError_;
    report_.switches = switchesAtomic_.load();
    report_.framesProcessed = framesAtomic_.load();
    report_.resetRequests = resetRequests_.load();
    report_.bufferSizeChanges = bufferSizeChanges_.load();
    report_.rateChanges = rateChanges_.load();
    report_.lastRateChange = lastRate_.load();
    if (report_.error.empty() && framesAtomic_.load() < targetFrames_) {
        report_.error = "timed out after " + std::to_string(report_.framesProcessed) + " of " +
                        std::to_string(targetFrames_) + " frames" + (reopening_ ? " (waiting for the device)" : "");
    }
    if (!options_.recordFile.empty()) {
        report_.recordedFrames = recording_.size() / 2;
        if (!sim::WriteWavFile(options_.recordFile, recording_, static_cast<uint32_t>(report_.sampleRate)) &&
            report_.error.empty())
            report_.error = "cannot write " + options_.recordFile;
    }
    if (!options_.intervalsPath.empty()) {
        std::ofstream out(options_.intervalsPath, std::ios::trunc);
        for (const auto& [at, gap] : intervals_) out << at << ' ' << gap << '\n';
        if (!out && report_.error.empty()) report_.error = "cannot write " + options_.intervalsPath;
    }
    if (options_.mode == Mode::Latency && report_.impulsesReturned == 0 && report_.error.empty())
        report_.error = "no impulse came back to the inputs";
    // A late switch is audio the device played without the host's samples
    // (silence inserted, or the stream slipped): not a clean run.
    if ((report_.lateSwitches > 0 || report_.missedSwitches > 0) && report_.error.empty())
        report_.error = std::to_string(report_.lateSwitches) + " late buffer switches, " +
                        std::to_string(report_.missedSwitches) + " periods missed";
    report_.ok = report_.error.empty();
}

// ---- the driver's threads ------------------------------------------------------------

void Host::OnSwitch(AsioLong index, const ASIOTime* time)
{
    // Lateness is when the switch reaches the host. The intervals are the
    // driver's stamps of each buffer's first sample, when it gives them
    // (a late wake leaves those as they were), on the system clock.
    const uint64_t arrivalNs = uint64_t{timeGetTime()} * 1000000u;
    // Without time info, or when the driver does not mark its system time valid, the arrival time
    // stands in for the sample time.
    const bool stamped = time != nullptr && (time->timeInfo.flags & kSystemTimeValid) != 0;
    const uint64_t sampleNs =
        stamped ? uint64_t{time->timeInfo.systemTime.hi} << 32 | time->timeInfo.systemTime.lo : arrivalNs;
    // For example, 256 frames at 48000 Hz is a 5.33 ms period, so a gap over 7.33 ms is late. A 16
    // ms gap counts as one late switch with 16 / 5.33 = 3, minus 1, giving 2 missed periods.
    const double periodMs = 1000.0 * size_ / (report_.sampleRate > 0 ? report_.sampleRate : 96000.0);
    // The comparison skips a gap when timeGetTime has wrapped, which would otherwise give a huge
    // unsigned difference.
    if (haveArrival_ && arrivalNs >= lastArrivalNs_) {
        const double gapMs = double(arrivalNs - lastArrivalNs_) / 1e6;
        report_.maxGapMs = std::max(report_.maxGapMs, gapMs);
        if (gapMs > periodMs + kLateToleranceMs) {
            ++report_.lateSwitches;
            report_.missedSwitches += static_cast<uint64_t>(gapMs / periodMs) - 1;
        }
    }
    if (haveSample_ && sampleNs >= lastSampleNs_ && intervals_.size() < intervals_.capacity()) {
        // Reserved once: the switch never allocates.
        intervals_.push_back({double(sampleNs) / 1e9, double(sampleNs - lastSampleNs_) / 1e6});
    }
    lastArrivalNs_ = arrivalNs;
    haveArrival_ = true;
    lastSampleNs_ = sampleNs;
    haveSample_ = true;
    Process(index);
    // Told after the buffer is filled, and only when the driver accepted outputReady at set-up.
    if (IASIO* driver = outputReadyDriver_.load()) driver->outputReady();
    // The frame count goes up after Process, so Process's `base` is the host frame where this
    // buffer starts.
    switchesAtomic_.fetch_add(1);
    framesAtomic_.fetch_add(uint64_t(size_));
}

// Fills the output half `index` for the mode and reads the matching input half. Channels the
// driver lacks stay null and are skipped or read as 0.
void Host::Process(AsioLong index)
{
    int32_t* in[kMaxChannels] = {};
    int32_t* out[kMaxChannels] = {};
    for (int c = 0; c < inputCount_; ++c) in[c] = static_cast<int32_t*>(infos_[c].buffers[index]);
    for (int c = 0; c < outputCount_; ++c) out[c] = static_cast<int32_t*>(infos_[inputCount_ + c].buffers[index]);
    const size_t bytes = size_t(size_) * sizeof(int32_t);
    const uint64_t base = framesAtomic_.load();  // the host's frame at the start of this buffer
    // Reserved for the whole time: appending never allocates.
    for (AsioLong i = 0; !options_.recordFile.empty() && i < size_ && recording_.size() < 2 * targetFrames_; ++i) {
        recording_.push_back(in[0] != nullptr ? in[0][i] : 0);
        recording_.push_back(in[1] != nullptr ? in[1][i] : 0);
    }
    switch (options_.mode) {
    case Mode::Silence:
        for (int c = 0; c < outputCount_; ++c) std::memset(out[c], 0, bytes);
        break;
    case Mode::Tone:
    case Mode::Play:
        // Past the end, silence: the driver may play the other half once
        // more before the stop, which must not repeat audio.
        if (base >= targetFrames_) {
            for (int c = 0; c < outputCount_; ++c) std::memset(out[c], 0, bytes);
            break;
        }
        // `sourceIndex_` carries on across buffers and resets, so the tone or file continues
        // without a jump.
        for (AsioLong i = 0; i < size_; ++i, ++sourceIndex_) {
            const sim::Frame frame = source_->At(sourceIndex_);
            // 24-bit samples in the container's upper three bytes.
            if (out[0] != nullptr) out[0][i] = static_cast<int32_t>(static_cast<uint32_t>(frame.left) << 8);
            if (out[1] != nullptr) out[1][i] = static_cast<int32_t>(static_cast<uint32_t>(frame.right) << 8);
        }
        break;
    case Mode::Loopback:
        for (int c = 0; c < outputCount_; ++c) {
            // An output with no matching input gets silence.
            if (c < inputCount_) {
                std::memcpy(out[c], in[c], bytes);
            } else {
                std::memset(out[c], 0, bytes);
            }
        }
        break;
    case Mode::Latency: {
        const uint64_t rate = static_cast<uint64_t>(report_.sampleRate > 0 ? report_.sampleRate : 96000.0);
        // Scans only while an impulse is outstanding. For example, with an impulse sent at frame
        // 1000 and the threshold crossed at base 1024, i = 40, the round trip is 64 samples.
        // Clearing `impulseAt_` ends the scan at the first hit.
        for (AsioLong i = 0; impulseAt_ >= 0 && in[0] != nullptr && i < size_; ++i) {
            if (std::abs(int64_t(in[0][i])) < kImpulseThreshold) continue;
            const int64_t roundTrip = int64_t(base) + i - impulseAt_;
            report_.roundTripMin = report_.roundTripMin < 0 ? roundTrip : std::min(report_.roundTripMin, roundTrip);
            report_.roundTripMax = std::max(report_.roundTripMax, roundTrip);
            ++report_.impulsesReturned;
            impulseAt_ = -1;
        }
        // After one second's worth of frames with nothing back, the impulse is dropped and a new
        // one may go out.
        if (impulseAt_ >= 0 && base - uint64_t(impulseAt_) > rate) impulseAt_ = -1;  // lost
        for (int c = 0; c < outputCount_; ++c) std::memset(out[c], 0, bytes);
        // One impulse at a time, a quarter of a second apart.
        if (impulseAt_ < 0 && base >= nextImpulse_) {
            // Only the first sample of the buffer carries the impulse; the rest stay zero.
            for (int c = 0; c < outputCount_; ++c) out[c][0] = kImpulse;
            impulseAt_ = int64_t(base);
            nextImpulse_ = base + rate / 4;
            ++report_.impulsesSent;
        }
        break;
    }
    }
}

// Runs on whichever thread the driver sends from. A reset or size change is only flagged here, and
// Poll does the rebuild on the main thread.
AsioLong Host::OnMessage(AsioLong selector, AsioLong value)
{
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioBufferSizeChange || value == kAsioResyncRequest ||
                       value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo || value == kAsioEngineVersion
                   ? 1
                   : 0;
    case kAsioEngineVersion: return 2;
    case kAsioSupportsTimeInfo: return options_.timeInfo ? 1 : 0;
    case kAsioResetRequest:
        resetRequests_.fetch_add(1);
        // Some hosts tear the driver down right here, on whichever thread
        // the driver sent the message from.
        if (options_.resetInCallback) TearDownFromMessage();
        resetPending_ = true;
        return 1;
    case kAsioBufferSizeChange:
        // Answered with the whole set-up at the new size, which the device now has.
        bufferSizeChanges_.fetch_add(1);
        // A size of 0 or less becomes -1, which is still nonzero, so Reset still switches to the
        // driver's preferred size.
        newSize_ = value > 0 ? value : -1;
        resetPending_ = true;
        return 1;
    case kAsioResyncRequest:
    case kAsioLatenciesChanged: return 1;
    default: return 0;
    }
}

// With no current host, the switch is ignored, so nothing is filled or counted.
void Host::BufferSwitch(AsioLong index, ASIOBool)
{
    if (Host* host = current_.load()) host->OnSwitch(index, nullptr);
}

ASIOTime* Host::BufferSwitchTimeInfo(ASIOTime* time, AsioLong index, ASIOBool)
{
    if (Host* host = current_.load()) {
        // Records that the driver used the time-info callback, which the text report names.
        host->report_.timeInfo = true;
        host->OnSwitch(index, time);
    }
    return time;
}

void Host::SampleRateDidChange(ASIOSampleRate rate)
{
    if (Host* host = current_.load()) {
        host->lastRate_ = rate;
        host->rateChanges_.fetch_add(1);
    }
}

AsioLong Host::AsioMessage(AsioLong selector, AsioLong value, void*, double*)
{
    Host* host = current_.load();
    return host != nullptr ? host->OnMessage(selector, value) : 0;
}

// ---- the program ---------------------------------------------------------------------

int Host::Run(const Options& options)
{
    Host host(options);
    const Report& r = host.report_;
    const bool loaded = host.Load();
    if (loaded) {
        std::printf("driver \"%s\": class %s, module %s\n", options.driverName.c_str(), r.classId.c_str(),
                    r.modulePath.c_str());
        std::fflush(stdout);
    }
    const bool opened = loaded && host.Open();
    if (opened) {
        std::printf("driver name: %s, version %d\n", r.driverName.c_str(), int(r.driverVersion));
        auto join = [](const std::vector<std::string>& items) {
            std::string out;
            for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
            return out;
        };
        std::printf("channels: %d in (%s), %d out (%s)\n", int(r.inputs), join(r.inputNames).c_str(), int(r.outputs),
                    join(r.outputNames).c_str());
        std::printf("buffer sizes: min %d, max %d, preferred %d, granularity %d\n", int(r.minSize), int(r.maxSize),
                    int(r.preferredSize), int(r.granularity));
        std::printf("sample rate: %.0f Hz; clock sources: %s\n", r.sampleRate, join(r.clockSources).c_str());
        std::printf("latencies: input %d, output %d samples\n", int(r.inputLatency), int(r.outputLatency));
        std::fflush(stdout);
    }
    if (opened && !options.initOnly && host.Start()) {
        while (!host.Done()) {
            host.Poll();
            Sleep(1);
        }
    }
    // With --init-only there is no stream, so only the driver is released and Finish's frame and
    // timeout checks are skipped.
    if (opened && options.initOnly) {
        host.TearDown();
        host.report_.ok = r.error.empty();
    } else if (opened) {
        host.Finish();
        std::printf("switches: %llu (%s), frames: %llu, late: %llu, missed: %llu, longest gap: %.1f ms\n",
                    static_cast<unsigned long long>(r.switches), r.timeInfo ? "bufferSwitchTimeInfo" : "bufferSwitch",
                    static_cast<unsigned long long>(r.framesProcessed), static_cast<unsigned long long>(r.lateSwitches),
                    static_cast<unsigned long long>(r.missedSwitches), r.maxGapMs);
        std::printf("resets: %llu (reset requests %llu, buffer-size changes %llu), buffer sizes used:",
                    static_cast<unsigned long long>(r.resets), static_cast<unsigned long long>(r.resetRequests),
                    static_cast<unsigned long long>(r.bufferSizeChanges));
        for (AsioLong size : r.bufferSizes) std::printf(" %d", int(size));
        std::printf("\n");
        if (!options.recordFile.empty())
            std::printf("recorded: %llu frames to %s\n", static_cast<unsigned long long>(r.recordedFrames),
                        options.recordFile.c_str());
        if (options.mode == Mode::Latency) {
            std::printf("round trip: measured %lld samples (%llu of %llu impulses, %lld..%lld); reported input + "
                        "output latency %d + %d = %d samples\n",
                        static_cast<long long>(r.roundTripMin), static_cast<unsigned long long>(r.impulsesReturned),
                        static_cast<unsigned long long>(r.impulsesSent), static_cast<long long>(r.roundTripMin),
                        static_cast<long long>(r.roundTripMax), int(r.inputLatency), int(r.outputLatency),
                        int(r.inputLatency + r.outputLatency));
        }
    }
    if (!r.error.empty()) std::fprintf(stderr, "nodral-asio-host: %s\n", r.error.c_str());
    if (!options.jsonPath.empty()) {
        std::ofstream json(options.jsonPath, std::ios::trunc);
        json << r.Json();
        if (!json) {
            std::fprintf(stderr, "nodral-asio-host: cannot write %s\n", options.jsonPath.c_str());
            return 1;
        }
    }
    return r.ok ? 0 : 1;
}

}  // namespace asio_host
