// The ASIO driver's facade over the process-wide device set.
#include "common/asio_device.h"

#include <atomic>
#include <mutex>

namespace nodral {
namespace asio_device {

namespace {
// The host's threads, the buffer-switch threads and the pipe thread all reach
// the set; a selection followed by its request is one step under this lock.
// The status block stays mapped while any driver object uses the device
// (g_users), so its words are read without the lock.
class SetLock {
  public:
    SetLock() { InitializeCriticalSection(&section_); }
    ~SetLock() { DeleteCriticalSection(&section_); }
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }

  private:
    CRITICAL_SECTION section_;
};
SetLock g_lock;
ControlDeviceSet* g_set = nullptr;
int g_users = 0;         // Open calls that returned 1 and have not been closed
bool g_lost = false;     // a request on the set failed as on a removed device
StatusBlock* g_status = nullptr;
uint64_t g_clientToken = 0;

constexpr uint32_t kLowestLatency = 2;
constexpr uint32_t kHighestLatency = 10;

// The pending count is shared with the control driver, which raises it from
// its completions: every access is atomic.
std::atomic_ref<uint32_t> Pending()
{
    return std::atomic_ref<uint32_t>(g_status->pendingSamples);
}

void Discard()
{
    FreeControlDeviceSet(g_set);
    g_set = nullptr;
    g_lost = false;
}

void CloseSet()
{
    SelectDevice(*g_set, 0);
    RequestMapStatus(*g_set, 0, &g_status, &g_clientToken);
    g_status = nullptr;
    Discard();
}

int OpenLocked()
{
    if (g_set != nullptr) {
        // A lost device's set goes once nobody uses it, so the next open
        // finds a re-plugged device; until then it answers as absent.
        if (g_lost && g_users > 0) return -1;
        if (g_lost) CloseSet();
    }
    if (g_set != nullptr) return EnsureOpen(*g_set);
    g_set = CreateControlDeviceSet();
    if (g_set == nullptr) return -2;
    if (EnsureOpen(*g_set) == 0) {
        Discard();
        return -1;
    }
    SelectDevice(*g_set, 0);
    if (RequestAsioOwner(*g_set) != 0) {
        Discard();
        return -2;
    }
    g_status = nullptr;
    RequestMapStatus(*g_set, 1, &g_status, &g_clientToken);
    return 1;
}
}  // namespace

int Open()
{
    std::lock_guard lock(g_lock);
    const int result = OpenLocked();
    if (result > 0) ++g_users;
    return result;
}

void Close()
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return;
    // The set, its mapping and its handles stay while another object uses them.
    if (g_users > 1) {
        --g_users;
        return;
    }
    g_users = 0;
    CloseSet();
}

void MarkDeviceLost()
{
    std::lock_guard lock(g_lock);
    if (g_set != nullptr) g_lost = true;
}

int Count()
{
    std::lock_guard lock(g_lock);
    return g_set != nullptr ? DeviceCount(*g_set) : 0;
}

uint32_t BufferSize()
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return 0;
    SelectDevice(*g_set, 0);
    return RequestBufferSize(*g_set);
}

bool SetBufferSize(uint32_t samples)
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return false;
    SelectDevice(*g_set, 0);
    return RequestSetBufferSize(*g_set, samples, 0);
}

uint32_t SampleRate()
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return 0;
    if (g_status != nullptr) return std::atomic_ref<uint32_t>(g_status->sampleRate).load();
    SelectDevice(*g_set, 0);
    SettingsBlock settings{};
    return RequestReadSettings(*g_set, &settings) ? settings.sampleRate : 0;
}

uint32_t LatencyValue()
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return 0;
    SelectDevice(*g_set, 0);
    SettingsBlock settings{};
    if (!RequestReadSettings(*g_set, &settings)) return kHighestLatency;
    return settings.latency >= kLowestLatency && settings.latency <= kHighestLatency ? settings.latency
                                                                                     : kHighestLatency;
}

void DeviceDelays(uint32_t* inputFrames, uint32_t* outputFrames)
{
    std::lock_guard lock(g_lock);
    *inputFrames = *outputFrames = 0;
    if (g_set == nullptr) return;
    SelectDevice(*g_set, 0);
    RequestDeviceDelays(*g_set, inputFrames, outputFrames);
}

int SetSampleRate(uint32_t oldRate, uint32_t newRate)
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return 0;
    for (int i = 0; i < g_set->count; ++i) {
        SelectDevice(*g_set, i);
        NotifyRateAboutToChange(newRate, oldRate);
        RequestSetSampleRate(*g_set, newRate);
        NotifyRateChanged(newRate);
    }
    return 1;
}

int StartStopChannels(bool start, uint64_t inputsInUse, uint64_t outputsInUse)
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return 0;
    for (int k = 0; k < g_set->count; ++k) {
        const auto outputs = static_cast<uint32_t>(outputsInUse & 3);
        const auto inputs = static_cast<uint32_t>(inputsInUse & 3);
        if (outputs != 0 || inputs != 0) {
            SelectDevice(*g_set, k);
            RequestStartStop(*g_set, outputs, inputs, start ? 1 : 0);
        }
        outputsInUse >>= 2;
        inputsInUse >>= 2;
    }
    return 1;
}

bool AllocateRingArea(void** pointerVariable, uint32_t bytesPerDevice)
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return false;
    SelectDevice(*g_set, 0);
    const uint64_t total = uint64_t{bytesPerDevice} * static_cast<uint64_t>(g_set->count);
    if (total > UINT32_MAX) return false;  // the request carries 32 bits; a wrapped size would be wrong
    // A free that named the status block would unmap it too, while this
    // facade still reads it (another thread may be asking for the rate or
    // the pending count): the view goes only as the device closes.
    return RequestSharedArea(*g_set, static_cast<uint32_t>(total), pointerVariable, g_clientToken, nullptr);
}

uint32_t RegisterRing(uint32_t direction, uint32_t channel, const void* ring)
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return direction;
    return RequestRegisterRing(*g_set, direction, channel, ring, g_clientToken) ? 1 : 0;
}

HANDLE DeviceHandle(int index)
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr || index < 0 || index >= kMaxControlDevices) return INVALID_HANDLE_VALUE;
    return g_set->handles[index];
}

DWORD PostNotification(PendingControlRequest& record)
{
    std::lock_guard lock(g_lock);
    if (g_set == nullptr) return static_cast<DWORD>(-1);
    return PostNotificationRequest(*g_set, record);
}

void WithdrawNotification(PendingControlRequest& record)
{
    std::lock_guard lock(g_lock);
    if (g_set != nullptr) WithdrawNotificationRequest(record);
}

StatusBlock* Status()
{
    return g_status;
}

int32_t DriverBufferSize()
{
    if (g_status == nullptr) return -1;
    return static_cast<int32_t>(std::atomic_ref<uint32_t>(g_status->bufferSize).load());
}

uint32_t PendingSamples()
{
    if (g_status == nullptr) return 0;
    uint32_t value = Pending().load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return value;
}

void ConsumePending(uint32_t samples)
{
    if (g_status == nullptr) return;
    // One atomic subtraction: a read followed by an exchange would overwrite
    // what the driver adds in between, and those buffers would never be played.
    Pending().fetch_sub(samples);
}

void ResetPending(uint32_t value)
{
    if (g_status == nullptr) return;
    Pending().exchange(value);
}

void KeepAlive()
{
    if (g_status != nullptr) std::atomic_ref<uint32_t>(g_status->keepAlive).store(kKeepAliveAcknowledged);
}

void ClearKeepAlive()
{
    if (g_status != nullptr) std::atomic_ref<uint32_t>(g_status->keepAlive).store(0);
}

uint64_t ClientToken()
{
    return g_clientToken;
}

void SetClientToken(uint64_t token)
{
    g_clientToken = token;
}

}  // namespace asio_device
}  // namespace nodral
