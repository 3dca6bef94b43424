// AsioDirectSound: identity, device opening, channels, latencies, rates,
// clocks, sample positions, the error text and the control panel.
#include "asio/asio_direct_sound.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "shared/guids.h"

namespace nodral {

std::atomic<uint32_t> g_latencyValue{0};
std::atomic<int32_t> g_liveThreads{0};

namespace {
// The live driver objects in creation order, under g_objectsLock. The pipe
// thread and the removal window find theirs here.
OsLock g_objectsLock;
std::vector<AsioDirectSound*> g_objects;

constexpr char kDriverName[] = "Nodral";
constexpr char kClockName[] = "Nodral Clock";
constexpr char kInstallKey[] = "Software\\ZEL\\NODRAL_USB";
constexpr char kInstallValue[] = "InstallationPath";
constexpr char kPanelProgram[] = "\\NodralPan.exe";
}  // namespace

AsioDirectSound* AcquireCurrentDriver()
{
    std::lock_guard lock(g_objectsLock);
    // The latest object that holds the device; a probe instance (created
    // only to read the name) is not the one streaming.
    AsioDirectSound* found = nullptr;
    for (auto it = g_objects.rbegin(); it != g_objects.rend(); ++it) {
        if ((*it)->HoldsDevice()) {
            found = *it;
            break;
        }
    }
    if (found == nullptr && !g_objects.empty()) found = g_objects.back();
    return found != nullptr && found->TryAddRef() ? found : nullptr;
}

std::vector<AsioDirectSound*> AcquireDriversHoldingDevice()
{
    std::lock_guard lock(g_objectsLock);
    std::vector<AsioDirectSound*> found;
    for (AsioDirectSound* driver : g_objects) {
        if (driver->HoldsDevice() && driver->TryAddRef()) found.push_back(driver);
    }
    return found;
}

bool IsSupportedRate(double rate)
{
    for (double supported : kSupportedRates) {
        if (supported != 0.0 && supported == rate) return true;
    }
    return false;
}

bool IsPowerOfTwo(uint32_t value)
{
    return (value & (value - 1)) == 0;
}

CUnknown* AsioDirectSound::Create(IUnknown* outer, HRESULT* result)
{
    auto* object = new (std::nothrow) AsioDirectSound(outer, result);
    return object;  // null when allocation failed
}

AsioDirectSound::AsioDirectSound(IUnknown* outer, HRESULT* result) : CUnknown("Nodral", outer, result)
{
    {
        std::lock_guard lock(g_objectsLock);
        g_objects.push_back(this);
    }
    char banner[96];
    snprintf(banner, sizeof(banner), "Nodral25Asio built %s %s\n", __DATE__, __TIME__);
    OutputDebugStringA(banner);
    LARGE_INTEGER frequency{};
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
        counterFrequency_ = static_cast<uint64_t>(frequency.QuadPart);
    }
}

void AsioDirectSound::OnLastRelease()
{
    // From here on neither the pipe thread nor the removal window finds this object.
    std::lock_guard lock(g_objectsLock);
    for (auto it = g_objects.begin(); it != g_objects.end(); ++it) {
        if (*it == this) {
            g_objects.erase(it);
            break;
        }
    }
}

AsioDirectSound::~AsioDirectSound()
{
    OutputDebugStringA("~Destructor \n");
    if (AtLeast(DriverState::Initialised)) {
        asio_device::ClearKeepAlive();
        Sleep(10);
    }
    TearDown(true);
    DeviceSide side;
    {
        std::lock_guard lock(lock_);
        if (AtLeast(DriverState::Initialised)) side = TakeDeviceSideLocked();
    }
    ReleaseDeviceSide(side);
    bool last;
    {
        std::lock_guard lock(g_objectsLock);
        last = g_objects.empty();
    }
    // The pipe server and the removal window end with the last driver
    // object, so that no thread or window of the library outlives what hosts
    // may unload, and a probe object does not take them from a live one.
    if (last) {
        DestroyRemovalWindow();
        EndSettingsServer();
    }
}

HRESULT AsioDirectSound::NonDelegatingQueryInterface(REFIID id, void** out)
{
    if (IsEqualGUID(id, kAsioClassId)) {
        if (out == nullptr) return E_POINTER;
        *out = static_cast<IASIO*>(this);
        static_cast<IASIO*>(this)->AddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

AsioLong AsioDirectSound::HostMessage(AsioLong selector, AsioLong value)
{
    ASIOCallbacks* callbacks = Callbacks();
    if (callbacks == nullptr || callbacks->asioMessage == nullptr) return 0;
    return callbacks->asioMessage(selector, value, nullptr, nullptr);
}

bool AsioDirectSound::HoldsDevice() const
{
    return AtLeast(DriverState::Initialised);
}

bool AsioDirectSound::EnsureOpen()
{
    if (AtLeast(DriverState::Initialised)) return true;
    const int opened = asio_device::Open();
    if (opened != 1) {
        if (opened > 0) asio_device::Close();  // a hold taken, but not the answer this step wants
        return false;
    }
    EnterState(DriverState::Initialised);
    return true;
}

ASIOBool AsioDirectSound::init(void*)
{
    std::lock_guard lock(lock_);
    OutputDebugStringA("~init \n");
    // A second init on an object that holds the device keeps what it has.
    if (AtLeast(DriverState::Initialised)) return ASIOTrue;
    const int opened = asio_device::Open();
    if (opened > 0) {
        CreateRemovalWindow();
        StartSettingsServer();
        EnterState(DriverState::Initialised);
        const uint32_t size = asio_device::BufferSize();
        bufferSize_ = static_cast<int32_t>(size);
        halfOffset_ = 4 * bufferSize_;
        g_latencyValue.store(asio_device::LatencyValue());
        sampleRate_ = asio_device::SampleRate();
        inputChannels_ = outputChannels_ = static_cast<int16_t>(2 * asio_device::Count());
        return ASIOTrue;
    }
    Fail(opened == -2 ? Failure::DeviceInUse : opened == -1 ? Failure::NoHardware : Failure::OpenFailed);
    return ASIOFalse;
}

void AsioDirectSound::getDriverName(char* name)
{
    if (name != nullptr) memcpy(name, kDriverName, sizeof(kDriverName));
}

AsioLong AsioDirectSound::getDriverVersion()
{
    return 2;
}

void AsioDirectSound::getErrorMessage(char* string)
{
    if (string != nullptr) memcpy(string, errorText_.Text(), errorText_.Length() + 1);
}

ASIOError AsioDirectSound::getChannels(AsioLong* numInputChannels, AsioLong* numOutputChannels)
{
    std::lock_guard lock(lock_);
    if (!EnsureOpen()) return Fail(Failure::NoDevice);
    int devices = asio_device::Count();
    if (devices == 0) devices = 1;
    inputChannels_ = outputChannels_ = static_cast<int16_t>(2 * devices);
    if (numInputChannels != nullptr) *numInputChannels = inputChannels_;
    if (numOutputChannels != nullptr) *numOutputChannels = outputChannels_;
    return ASE_OK;
}

StreamLatencies ComputeLatencies(AsioLong bufferSize, uint32_t playbackTransferFrames, uint32_t deviceInputFrames,
                                 uint32_t deviceOutputFrames)
{
    StreamLatencies latencies;
    latencies.input = bufferSize + static_cast<AsioLong>(deviceInputFrames);
    latencies.output =
        2 * bufferSize + static_cast<AsioLong>(playbackTransferFrames) + static_cast<AsioLong>(deviceOutputFrames);
    return latencies;
}

ASIOError AsioDirectSound::getLatencies(AsioLong* inputLatency, AsioLong* outputLatency)
{
    std::lock_guard lock(lock_);
    if (!EnsureOpen()) return Fail(Failure::NoDevice);
    const uint32_t latency = asio_device::LatencyValue();
    g_latencyValue.store(latency);
    sampleRate_ = asio_device::SampleRate();
    // A query only reads: the halves the host holds keep the size they were
    // made with, whatever the device says now.
    const auto size = AtLeast(DriverState::Prepared) ? static_cast<AsioLong>(bufferSize_)
                                                  : static_cast<AsioLong>(asio_device::BufferSize());
    uint32_t deviceInput = 0, deviceOutput = 0;
    asio_device::DeviceDelays(&deviceInput, &deviceOutput);
    const StreamLatencies latencies = ComputeLatencies(
        size, PlaybackTransferFrames(latency, static_cast<uint32_t>(sampleRate_)), deviceInput, deviceOutput);
    if (inputLatency != nullptr) *inputLatency = latencies.input;
    if (outputLatency != nullptr) *outputLatency = latencies.output;
    return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(AsioLong* minSize, AsioLong* maxSize, AsioLong* preferredSize,
                                         AsioLong* granularity)
{
    std::lock_guard lock(lock_);
    if (!EnsureOpen()) return Fail(Failure::NoDevice);
    const uint32_t device = asio_device::BufferSize();
    const bool usable = device >= kMinBufferSize && device <= kMaxBufferSize && IsPowerOfTwo(device);
    if (minSize != nullptr) *minSize = kMinBufferSize;
    if (maxSize != nullptr) *maxSize = kMaxBufferSize;
    if (preferredSize != nullptr) *preferredSize = usable ? static_cast<AsioLong>(device) : kDefaultBufferSize;
    if (granularity != nullptr) *granularity = -1;  // powers of two
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate sampleRate)
{
    std::lock_guard lock(lock_);
    if (!EnsureOpen()) return Fail(Failure::NoDevice);
    return IsSupportedRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* sampleRate)
{
    std::lock_guard lock(lock_);
    if (!EnsureOpen()) return Fail(Failure::NoDevice);
    if (sampleRate != nullptr) *sampleRate = sampleRate_;
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate)
{
    std::lock_guard lock(lock_);
    if (!IsSupportedRate(sampleRate)) return Fail(Failure::RateNotSupported);
    if (sampleRate == sampleRate_) return ASE_OK;
    asio_device::SetSampleRate(static_cast<uint32_t>(sampleRate_), static_cast<uint32_t>(sampleRate));
    timeInfo_.timeInfo.flags |= kSampleRateChanged;
    sampleRate_ = sampleRate;
    timeInfo_.timeInfo.sampleRate = sampleRate;
    ASIOCallbacks* callbacks = Callbacks();
    if (callbacks != nullptr && callbacks->sampleRateDidChange != nullptr) {
        callbacks->sampleRateDidChange(sampleRate);
        HostMessage(kAsioResetRequest);
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, AsioLong* numSources)
{
    if (clocks != nullptr) {
        clocks[0] = {};
        clocks[0].index = 0;
        clocks[0].associatedChannel = -1;
        clocks[0].associatedGroup = -1;
        clocks[0].isCurrentSource = ASIOTrue;
        memcpy(clocks[0].name, kClockName, sizeof(kClockName));
    }
    if (numSources != nullptr) *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(AsioLong reference)
{
    if (reference != 0) return Fail(Failure::NoSuchClock);
    std::lock_guard lock(lock_);
    timeInfo_.timeInfo.flags |= kClockSourceChanged;
    return ASE_OK;
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    // Hosts take ASE_SPNotAdvancing as "no clock running" and poll again later.
    if (!Running()) return Fail(Failure::NotRunning);
    ReadPosition(sPos, tStamp);
    return ASE_OK;
}

void AsioDirectSound::ReadPosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    double position;
    {
        std::lock_guard lock(positionLock_);
        position = samplePosition_;
        if (tStamp != nullptr) *tStamp = timeStamp_;
    }
    if (sPos != nullptr) {
        constexpr double kTwoTo32 = 4294967296.0;
        if (position >= kTwoTo32) {
            const double high = static_cast<double>(static_cast<uint64_t>(position / kTwoTo32));
            sPos->hi = static_cast<AsioULong>(high);
            sPos->lo = static_cast<AsioULong>(position - high * kTwoTo32);
        } else {
            sPos->hi = 0;
            sPos->lo = static_cast<AsioULong>(position);
        }
    }
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info)
{
    std::lock_guard lock(lock_);
    if (!EnsureOpen()) return Fail(Failure::NoDevice);
    if (info == nullptr || info->channel < 0) return Fail(Failure::BadParameter);
    info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    const int16_t count = info->isInput ? inputChannels_ : outputChannels_;
    if (info->channel >= count) return Fail(Failure::BadParameter);
    snprintf(info->name, sizeof(info->name), (info->channel & 1) ? "%s R" : "%s L", kDriverName);
    return ASE_OK;
}

namespace {
constexpr DWORD kPathChars = 1024;

// Widens one of the driver's own ASCII names.
template <size_t N>
void WidenAscii(const char (&text)[N], WCHAR (&wide)[N])
{
    for (size_t i = 0; i < N; ++i) wide[i] = static_cast<WCHAR>(text[i]);
}

// The settings program's full path from the installation folder the
// installer stored for the user, read as UTF-16 (any folder name the system
// allows) and with its variables expanded when stored as REG_EXPAND_SZ.
// False when there is no usable folder.
bool PanelProgramPath(WCHAR (&file)[kPathChars])
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR valueName[sizeof(kInstallValue)];
    WidenAscii(kInstallValue, valueName);
    WCHAR stored[kPathChars] = {};
    DWORD type = 0;
    DWORD bytes = sizeof(stored) - sizeof(WCHAR);  // room for a terminator the value may lack
    const LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(stored), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    stored[bytes / sizeof(WCHAR)] = 0;
    if (type == REG_EXPAND_SZ) {
        const DWORD needed = ExpandEnvironmentStringsW(stored, file, kPathChars);
        if (needed == 0 || needed > kPathChars) return false;
    } else {
        memcpy(file, stored, sizeof(stored));
    }
    size_t length = 0;
    while (length < kPathChars && file[length] != 0) ++length;
    WCHAR program[sizeof(kPanelProgram)];
    WidenAscii(kPanelProgram, program);
    const size_t programChars = sizeof(kPanelProgram);  // with its terminator
    if (length == 0 || length + programChars > kPathChars) return false;
    memcpy(file + length, program, programChars * sizeof(WCHAR));
    return true;
}
}  // namespace

ASIOError AsioDirectSound::controlPanel()
{
    if (!StartSettingsServer()) return ASE_OK;
    WCHAR file[kPathChars] = {};
    if (!PanelProgramPath(file)) return ASE_OK;
    static const WCHAR kEmpty[] = {0};
    SHELLEXECUTEINFOW execute = {};
    execute.cbSize = sizeof(execute);
    execute.fMask = 0;
    execute.hwnd = nullptr;
    execute.lpVerb = nullptr;
    execute.lpFile = file;
    execute.lpParameters = kEmpty;
    execute.lpDirectory = nullptr;
    execute.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&execute);
    return ASE_OK;
}

ASIOError AsioDirectSound::future(AsioLong, void*)
{
    return Fail(Failure::NotSupported);
}

ASIOError AsioDirectSound::outputReady()
{
    return Fail(Failure::NotSupported);
}

ASIOError AsioDirectSound::Fail(Failure failure)
{
    const FailureReport report = Describe(failure);
    if (report.text != nullptr) errorText_.Append(report.text);
    return report.code;
}

// ---- messages from the pipe and the removal window -------------------------------

void AsioDirectSound::OnSampleRateMessage(double rate)
{
    ASIOCallbacks* callbacks = Callbacks();
    if (callbacks == nullptr) return;
    if (callbacks->sampleRateDidChange != nullptr) callbacks->sampleRateDidChange(rate);
    HostMessage(kAsioResetRequest);
}

void AsioDirectSound::OnBufferSizeMessage(uint32_t size)
{
    stop();
    {
        std::lock_guard lock(lock_);
        if (!asio_device::SetBufferSize(size)) return;
    }
    HostMessage(kAsioBufferSizeChange, static_cast<AsioLong>(size));
    HostMessage(kAsioResetRequest);
}

void AsioDirectSound::OnDeviceRemoved()
{
    if (!AtLeast(DriverState::Initialised)) return;
    // The removed device's set is dropped here, so that the next init (or
    // ensure-open step) enumerates again and finds a re-plugged device. The
    // buffer-switch thread goes first: it posts requests through that set.
    {
        std::lock_guard lock(lock_);
        if (Running()) EnterState(DriverState::Prepared);
    }
    std::shared_ptr<SwitchThread> thread = DetachSwitchThread();
    DeviceSide side;
    {
        std::lock_guard lock(lock_);
        // The host may still hold its buffer halves: they stay until disposeBuffers.
        // The rings lived in the removed device's shared area.
        for (auto* pairs : {&inputs_, &outputs_}) {
            for (auto& pair : *pairs) pair.ring = nullptr;
        }
        if (AtLeast(DriverState::Initialised)) side = TakeDeviceSideLocked();
    }
    ReleaseDeviceSide(side);
    // The host hears of it before the records are waited for: once it
    // has disposed, its callbacks may be gone.
    RequestReset();
    FinishSwitchThread(std::move(thread));
}

}  // namespace nodral
