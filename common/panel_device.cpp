// The settings program's facade over the process-wide device set.
#include "common/panel_device.h"

#include "common/device_listener.h"
#include "shared/guids.h"

namespace nodral {
namespace panel_device {

namespace {
// Null while no set is open; ShutDown frees it and sets it back to null.
ControlDeviceSet* g_set = nullptr;
SettingsBlock g_settings{};
}  // namespace

ControlDeviceSet*& Set()
{
    return g_set;
}

SettingsBlock& Settings()
{
    return g_settings;
}

bool ReadSettings()
{
    return g_set != nullptr && RequestReadSettings(*g_set, &g_settings);
}

void WriteSettings()
{
    if (g_set != nullptr) RequestWriteSettings(*g_set, g_settings);
}

uint32_t GetBufferSize()
{
    return g_set != nullptr ? RequestBufferSize(*g_set) : 0;
}

bool RestoreDefaultBufferSize()
{
    return g_set != nullptr && RequestSetBufferSize(*g_set, kDefaultBufferSize, 0);
}

namespace {
// A set of one that addresses a fresh handle, so the request helpers apply.
ControlDeviceSet FreshSet(HANDLE handle)
{
    ControlDeviceSet set;
    // Every other slot is marked invalid, so slot 0 is the only device this set addresses.
    for (HANDLE& slot : set.handles) slot = INVALID_HANDLE_VALUE;
    set.handles[0] = handle;
    set.count = 1;
    set.selected = 0;
    return set;
}
}  // namespace

uint32_t GetBufferSizeOnFreshHandle()
{
    HANDLE handle = OpenFirstPath(kControlInterfaceGuid);
    // When no control interface can be opened, this returns 0, as GetBufferSize does without a
    // set.
    if (handle == INVALID_HANDLE_VALUE) return 0;
    ControlDeviceSet set = FreshSet(handle);
    uint32_t samples = RequestBufferSize(set);
    CloseHandle(handle);
    return samples;
}

bool SetBufferSizeOnFreshHandle(uint32_t samples)
{
    HANDLE handle = OpenFirstPath(kControlInterfaceGuid);
    if (handle == INVALID_HANDLE_VALUE) return false;
    ControlDeviceSet set = FreshSet(handle);
    bool ok = RequestSetBufferSize(set, samples, 0);
    CloseHandle(handle);
    return ok;
}

bool SetSampleRate(double rate)
{
    if (g_set == nullptr) return false;
    // Not a rate the settings word can hold: nothing is sent.
    if (!(rate >= 1.0 && rate < 4294967296.0)) return false;
    // The rate is truncated toward zero, so 48000.7 asks for 48000.
    const auto requested = static_cast<uint32_t>(rate);
    // Reads first so the write carries the driver's other current fields, and so the notification
    // gets the rate being replaced.
    ReadSettings();
    NotifyRateAboutToChange(requested, g_settings.sampleRate);
    g_settings.sampleRate = requested;
    WriteSettings();
    // Reads back to check the new rate: if the driver kept another rate, the function returns
    // false and NotifyRateChanged is not called.
    ReadSettings();
    if (g_settings.sampleRate != requested) return false;
    NotifyRateChanged(requested);
    return true;
}

bool SetLatencyValue(uint32_t value)
{
    if (!ReadSettings()) return false;
    g_settings.latency = value;
    WriteSettings();
    return true;
}

void ShutDown()
{
    // The window goes before the set, so no later notification is handled while the set is being
    // freed.
    device_listener::Destroy();
    if (g_set == nullptr) return;
    // Only a selected handle that is neither invalid nor null gets the release request.
    if (SelectedHandle(*g_set) != INVALID_HANDLE_VALUE && SelectedHandle(*g_set) != nullptr) {
        RequestReleaseStatus(*g_set);
    }
    FreeControlDeviceSet(g_set);
    // Nulled so later facade calls find no set and return early.
    g_set = nullptr;
}

}  // namespace panel_device
}  // namespace nodral
