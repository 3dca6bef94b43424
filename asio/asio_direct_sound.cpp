// AsioDirectSound: identity, device opening, channels, latencies, rates,
// clocks, sample positions, the error text and the control panel.
#include "asio/asio_direct_sound.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "shared/guids.h"

namespace nodral {

std::atomic<uint32_t> g_deviceBufferSize{0};
std::atomic<uint32_t> g_latencyValue{0};

namespace {
AsioDirectSound* g_current = nullptr;  // under HostMessageLock()
int g_driverObjects = 0;               // under HostMessageLock()

constexpr char kDriverName[] = "Nodral";
constexpr char kClockName[] = "Nodral Clock";
constexpr char kInstallKey[] = "Software\\ZEL\\NODRAL_USB";
constexpr char kInstallValue[] = "InstallationPath";
constexpr char kPanelProgram[] = "\\NodralPan.exe";
}  // namespace

HostLock& HostMessageLock()
{
    static constinit HostLock lock;  // constant-initialised: no guard, nothing to destroy first
    return lock;
}

AsioDirectSound* CurrentDriver()
{
    return g_current;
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
        std::lock_guard lock(HostMessageLock());
        g_current = this;
        ++g_driverObjects;
    }
    char banner[96];
    snprintf(banner, sizeof(banner), "Nodral25Asio built %s %s\n", __DATE__, __TIME__);
    OutputDebugStringA(banner);
}

AsioDirectSound::~AsioDirectSound()
{
    OutputDebugStringA("~Destructor \n");
    bool last;
    {
        // From here on neither the pipe thread nor the removal window reaches this object.
        std::lock_guard lock(HostMessageLock());
        if (g_current == this) g_current = nullptr;
        last = --g_driverObjects == 0;
        asio_device::ClearKeepAlive();
        Sleep(10);
        started_.store(0);
        callbacks_.store(nullptr);
        EndSwitchThread();
        DestroyRemovalWindow();
        if (deviceOpen_.load() != 0) {
            asio_device::StartStopChannels(false, ChannelMask(inputs_), ChannelMask(outputs_));
            ReleaseBuffers(true);
            ReleaseDeviceSide();
        } else {
            ReleaseBuffers(false);
        }
        FreeNotificationRecords();
    }
    // The pipe server ends with the last driver object, so that no thread of
    // the library outlives what hosts may unload.
    if (last) {
        EndSettingsServer();
        UnregisterRemovalWindowClass();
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

bool AsioDirectSound::EnsureOpen()
{
    if (deviceOpen_.load() != 0) return true;
    if (asio_device::Open() != 1) return false;
    deviceOpen_.store(1);
    return true;
}

ASIOBool AsioDirectSound::init(void*)
{
    OutputDebugStringA("~init \n");
    const int opened = asio_device::Open();
    if (opened > 0) {
        CreateRemovalWindow();
        StartSettingsServer();
        deviceOpen_.store(1);
        const uint32_t size = asio_device::BufferSize();
        g_deviceBufferSize.store(size);
        bufferSize_ = static_cast<int32_t>(size);
        halfOffset_ = 4 * bufferSize_;
        g_latencyValue.store(asio_device::LatencyValue());
        sampleRate_ = asio_device::SampleRate();
        inputChannels_ = outputChannels_ = static_cast<int16_t>(2 * asio_device::Count());
        return ASIOTrue;
    }
    deviceOpen_.store(0);
    if (opened == -2) {
        AppendError("Open ASIO failed: Could not open HW driver:  Asio is running!?\n");
    } else if (opened == -1) {
        AppendError("Open ASIO failed: Could not open HW driver: no hardware!?\n");
    } else {
        AppendError("Open ASIO failed: Could not open HW driver:  HOP\n");
    }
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
    if (!EnsureOpen()) return ASE_NotPresent;
    int devices = asio_device::Count();
    if (devices == 0) devices = 1;
    inputChannels_ = outputChannels_ = static_cast<int16_t>(2 * devices);
    if (numInputChannels != nullptr) *numInputChannels = inputChannels_;
    if (numOutputChannels != nullptr) *numOutputChannels = outputChannels_;
    return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(AsioLong* inputLatency, AsioLong* outputLatency)
{
    if (!EnsureOpen()) return ASE_NotPresent;
    const uint32_t latency = asio_device::LatencyValue();
    g_latencyValue.store(latency);
    sampleRate_ = asio_device::SampleRate();
    bufferSize_ = static_cast<int32_t>(asio_device::BufferSize());
    const auto perMillisecond = static_cast<AsioLong>(sampleRate_ / 1000.0);
    if (inputLatency != nullptr) *inputLatency = 2 * (bufferSize_ + perMillisecond);
    if (outputLatency != nullptr) *outputLatency = 2 * bufferSize_ + perMillisecond * static_cast<AsioLong>(latency);
    return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(AsioLong* minSize, AsioLong* maxSize, AsioLong* preferredSize,
                                         AsioLong* granularity)
{
    if (!EnsureOpen()) return ASE_NotPresent;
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
    if (!EnsureOpen()) return ASE_NotPresent;
    return IsSupportedRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (!EnsureOpen()) return ASE_NotPresent;
    if (sampleRate != nullptr) *sampleRate = sampleRate_;
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate)
{
    if (!IsSupportedRate(sampleRate)) return ASE_NoClock;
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
    if (reference != 0) return ASE_NotPresent;
    timeInfo_.timeInfo.flags |= kClockSourceChanged;
    return ASE_OK;
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (tStamp != nullptr) *tStamp = timeStamp_;
    if (sPos != nullptr) {
        constexpr double kTwoTo32 = 4294967296.0;
        if (samplePosition_ >= kTwoTo32) {
            const double high = static_cast<double>(static_cast<uint64_t>(samplePosition_ / kTwoTo32));
            sPos->hi = static_cast<AsioULong>(high);
            sPos->lo = static_cast<AsioULong>(samplePosition_ - high * kTwoTo32);
        } else {
            sPos->hi = 0;
            sPos->lo = static_cast<AsioULong>(samplePosition_);
        }
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info)
{
    if (!EnsureOpen()) return ASE_NotPresent;
    if (info == nullptr || info->channel < 0) return ASE_InvalidParameter;
    info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    const int16_t count = info->isInput ? inputChannels_ : outputChannels_;
    if (info->channel >= count) return ASE_InvalidParameter;
    snprintf(info->name, sizeof(info->name), (info->channel & 1) ? "%s R" : "%s L", kDriverName);
    return ASE_OK;
}

ASIOError AsioDirectSound::controlPanel()
{
    if (!StartSettingsServer()) return ASE_OK;
    char path[1024 + sizeof(kPanelProgram)] = {};
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInstallKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD bytes = 1024;
        const LSTATUS status =
            RegQueryValueExA(key, kInstallValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes);
        // Only a string is a path; the value may come without its terminating zero.
        if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || bytes > 1024) {
            path[0] = '\0';
        } else {
            path[bytes < 1024 ? bytes : 1023] = '\0';
        }
        RegCloseKey(key);
    }
    if (path[0] == '\0') return ASE_OK;
    strcat(path, kPanelProgram);
    WCHAR file[sizeof(path)] = {};
    for (size_t i = 0; path[i] != '\0'; ++i) file[i] = static_cast<unsigned char>(path[i]);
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
    return ASE_NotPresent;
}

ASIOError AsioDirectSound::outputReady()
{
    return ASE_NotPresent;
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
    if (!asio_device::SetBufferSize(size)) return;
    HostMessage(kAsioBufferSizeChange, static_cast<AsioLong>(size));
    HostMessage(kAsioResetRequest);
}

void AsioDirectSound::OnDeviceRemoved()
{
    if (deviceOpen_.load() == 0) return;
    // The removed device's set is dropped here, so that the next init (or
    // ensure-open step) enumerates again and finds a re-plugged device. The
    // buffer-switch thread goes first: it posts requests through that set.
    started_.store(0);
    EndSwitchThread();
    // The host may still hold its buffer halves: they stay until disposeBuffers.
    // The rings lived in the removed device's shared area.
    for (auto* pairs : {&inputs_, &outputs_}) {
        for (auto& pair : *pairs) pair.ring = nullptr;
    }
    ReleaseDeviceSide();
    FreeNotificationRecords();
    HostMessage(kAsioResetRequest);
}

}  // namespace nodral
