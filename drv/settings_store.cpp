// The SettingsBlock in the device's driver registry key, and applying a new block.
#include "drv/audio/settings_rules.h"
#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

constexpr ULONG kValueNameBytes = 30;  // "MixerNODRAL100" and its terminator
// Byte size of the stack buffer LoadSettings queries into. The value's data may fill this size
// minus the header's offset to Data; a longer value is reported as STATUS_BUFFER_TOO_SMALL and
// never read.
constexpr ULONG kQueryBufferBytes = 416;

// Builds the value name MixerNODRAL100 into `buffer`.
NTSTATUS BuildValueName(WCHAR (&buffer)[kValueNameBytes / sizeof(WCHAR)], UNICODE_STRING* name)
{
    // sizeof buffer is the array's full byte count, so the formatted name and its terminator must
    // fit in it. On failure `name` is left untouched, and callers skip the registry call.
    const NTSTATUS status = RtlStringCbPrintfW(buffer, sizeof buffer, WSTR("%ls%d%d%d"), WSTR("MixerNODRAL"), 1, 0, 0);
    if (NT_SUCCESS(status)) RtlInitUnicodeString(name, buffer);
    return status;
}

// Opens the physical device's driver key; each caller closes the handle with ZwClose once the open
// succeeds.
NTSTATUS OpenDriverKey(StreamEngine* engine, HANDLE* key)
{
    return IoOpenDeviceRegistryKey(engine->physicalDevice, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, key);
}

// A REG_DWORD value of the key, or `fallback` when it is missing, of another
// type or above `highest`.
ULONG QueryDword(HANDLE key, PCWSTR valueName, ULONG fallback, ULONG highest)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // Room for the header plus one ULONG of data, with one extra pointer-sized element and
    // ULONG_PTR alignment. A longer value fails the query and returns fallback.
    ULONG_PTR storage[(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)) / sizeof(ULONG_PTR) + 1];
    ULONG resultLength = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, storage, sizeof storage, &resultLength);
    if (!NT_SUCCESS(status)) return fallback;
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(storage);
    // Other types, or a DWORD of any length but 4, are not reinterpreted.
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return fallback;
    ULONG value;
    RtlCopyMemory(&value, info->Data, sizeof value);
    // Example: with highest 9600, a stored 9601 returns fallback, while a stored 0 is accepted.
    return value <= highest ? value : fallback;
}

}  // namespace

DeviceDelays LoadDeviceDelays(StreamEngine* engine)
{
    PASSIVE_CODE();
    // Each delay starts at the default and is overridden on its own, so one rejected value leaves
    // the other override in place. A key that fails to open returns the defaults.
    DeviceDelays delays = kDeviceDelays;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenDriverKey(engine, &key))) return delays;
    delays.inputFrames = QueryDword(key, WSTR("InputDelayFrames"), delays.inputFrames, kMaxDeviceDelayFrames);
    delays.outputFrames = QueryDword(key, WSTR("OutputDelayFrames"), delays.outputFrames, kMaxDeviceDelayFrames);
    ZwClose(key);
    return delays;
}

// `working` should already hold a complete block. It changes only through MergeStoredSettings, and
// any failure before the merge leaves it as it was.
void LoadSettings(StreamEngine* engine, SettingsBlock* working)
{
    PASSIVE_CODE();
    HANDLE key = nullptr;
    NTSTATUS status = OpenDriverKey(engine, &key);
    if (NT_SUCCESS(status)) {
        WCHAR nameBuffer[kValueNameBytes / sizeof(WCHAR)];
        UNICODE_STRING name;
        status = BuildValueName(nameBuffer, &name);
        ULONG_PTR storage[kQueryBufferBytes / sizeof(ULONG_PTR)];  // aligned for the information header
        ULONG resultLength = 0;
        if (NT_SUCCESS(status)) {
            status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, storage, sizeof storage, &resultLength);
        }
        if (NT_SUCCESS(status)) {
            const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(storage);
            // The || short-circuits, so data reported longer than the buffer's room never reaches
            // the merge.
            const ULONG room = sizeof storage - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            if (info->DataLength > room ||
                MergeStoredSettings(working, info->Data, info->DataLength) == StoredSettings::TooLong) {
                status = STATUS_BUFFER_TOO_SMALL;
            }
        }
        ZwClose(key);
    }
    // Failures are only logged; the caller carries on with `working` as it stands.
    if (!NT_SUCCESS(status)) DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "LoadRegistry %X\n", status);
}

void SaveSettings(StreamEngine* engine)
{
    PASSIVE_CODE();
    HANDLE key = nullptr;
    NTSTATUS status = OpenDriverKey(engine, &key);
    if (NT_SUCCESS(status)) {
        WCHAR nameBuffer[kValueNameBytes / sizeof(WCHAR)];
        UNICODE_STRING name;
        status = BuildValueName(nameBuffer, &name);
        if (NT_SUCCESS(status)) {
            // The whole in-memory block is stored raw as REG_BINARY: these are the bytes
            // LoadSettings later hands to MergeStoredSettings.
            status = ZwSetValueKey(key, &name, 0, REG_BINARY, &engine->settings, sizeof engine->settings);
        }
        ZwClose(key);
    }
    if (!NT_SUCCESS(status)) DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "SaveRegistry %X\n", status);
}

NTSTATUS ApplySettingsLocked(StreamEngine* engine, const SettingsBlock& requested)
{
    PASSIVE_CODE();
    if (IsHalted(engine->owner)) return STATUS_DEVICE_NOT_READY;
    if (!SettingsBlockAcceptable(requested)) return STATUS_INVALID_PARAMETER;
    SettingsApplyPlan plan;
    // Compares the current block with the requested one. The resulting plan lists the feature unit
    // requests, the restart and rate flags, and `working`, the block that becomes current.
    PlanSettingsApply(engine->settings, requested, true, &plan);
    for (ULONG i = 0; i < plan.requestCount; ++i) {
        const FeatureUnitRequest& request = plan.requests[i];
        // unit 0 selects FeatureUnit::A and any other value selects B; the send results are not
        // checked.
        SendFeatureUnitRequest(engine->physicalDevice, request.unit == 0 ? FeatureUnit::A : FeatureUnit::B,
                               request.value, request.channel, request.isMute);
    }
    StatusBlock* status = engine->owner->status;
    status->routingActive = plan.routingActive;
    if (plan.restartForLatency) {
        StopStreamingLocked(engine);
        // Written while stopped, so the restart's ComputeSizes uses and publishes the new latency.
        engine->latency = status->latency = plan.working.latency;
        StartStreamingLocked(engine);
    }
    // With force false, this does nothing when the rate already matches.
    if (plan.rateChanged) SetSampleRateLocked(engine, plan.working.sampleRate, false);

    {
        // Both stream locks keep completions from seeing the new routing next to the old settings
        // block.
        StreamLocks locks(engine);
        ApplyRouteChanges(engine->mixer, &engine->periods, engine->settings, plan.working);
        engine->settings = plan.working;
    }

    // Runs after the swap, so the registry receives the block just applied.
    SaveSettings(engine);
    ClearMeters(status);
    return STATUS_SUCCESS;
}

NTSTATUS ApplySettings(StreamEngine* engine, const SettingsBlock& requested)
{
    ConfigurationScope configuration(engine);
    return ApplySettingsLocked(engine, requested);
}

}  // namespace nodral
