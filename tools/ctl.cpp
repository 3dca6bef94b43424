// nodral ctl: the device's settings from the command line, through the same
// device access layer and listener the settings program uses.
//
// Until a device host runs the machine in a process of its own, ctl boots one
// in its own process (the in-process link): the machine lives for one
// invocation, so several commands may be given in a row and run against it
// in order, e.g. `nodral ctl set-buffer 128 get`.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/device_listener.h"
#include "common/panel_device.h"
#include "platform/um/in_process_link.h"
#include "platform/um/model.h"
#include "shared/guids.h"
#include "sim/machine.h"

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: nodral ctl [--no-device] COMMAND [ARG] [COMMAND [ARG] ...]\n"
                 "  list               the control devices that answer, with buffer size and rate\n"
                 "  get                the selected device's rate, buffer size and latency\n"
                 "  set-buffer N       buffer size in samples (32..1024)\n"
                 "  set-rate HZ        sample rate (the endpoint driver is told before and after)\n"
                 "  set-latency N      USB transfers kept in flight (2..7)\n"
                 "  watch              device events as the settings program sees them, while the\n"
                 "                     machine is unplugged, plugged in, put to sleep and woken\n");
}

bool ParseNumber(const char* text, unsigned long* value)
{
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    *value = std::strtoul(text, &end, 10);
    return *end == '\0';
}

const char* EventName(nodral::DeviceEvent event)
{
    switch (event) {
    case nodral::kDevicePresent: return "present";
    case nodral::kDeviceRemoved: return "removed";
    case nodral::kInitialCheck: return "none";
    case nodral::kSystemResumed: return "resumed";
    }
    return "?";
}

bool g_watching = false;

void PrintEvent(void*, nodral::ControlDeviceSet* set, nodral::DeviceEvent event)
{
    if (!g_watching) return;
    std::printf("event %d %s devices=%d\n", static_cast<int>(event), EventName(event), set != nullptr ? set->count : 0);
}

void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

int List()
{
    nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
    if (set == nullptr) return 1;
    nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid);
    // Slot order is opening order; select(k) counts from the last, so list by slot.
    for (int slot = 0; slot < set->count; ++slot) {
        set->selected = slot;
        nodral::SettingsBlock settings{};
        const bool read = nodral::RequestReadSettings(*set, &settings);
        std::printf("%d buffer=%u rate=%u%s\n", slot, nodral::RequestBufferSize(*set), read ? settings.sampleRate : 0,
                    read ? "" : " (settings unreadable)");
    }
    if (set->count == 0) std::printf("no device\n");
    nodral::FreeControlDeviceSet(set);
    return 0;
}

int Get()
{
    if (!nodral::panel_device::ReadSettings()) {
        std::fprintf(stderr, "no device answers\n");
        return 1;
    }
    const nodral::SettingsBlock& settings = nodral::panel_device::Settings();
    std::printf("rate=%u\nbuffer=%u\nlatency=%u\n", settings.sampleRate, nodral::panel_device::GetBufferSize(),
                settings.latency);
    return 0;
}

int Watch(sim::Machine& machine)
{
    // The listener already reported the initial check; each step is followed
    // by a pump of the window's messages, as the settings program's loop does.
    g_watching = true;
    std::printf("devices=%d\n", nodral::panel_device::Set() != nullptr ? nodral::panel_device::Set()->count : 0);
    auto step = [&](const char* what, auto action) {
        std::printf("-- %s\n", what);
        action();
        PumpMessages();
    };
    if (machine.PluggedIn()) step("unplug", [&] { machine.Unplug(); });
    step("plug in", [&] { machine.PlugIn(); });
    step("sleep and wake", [&] {
        machine.Kernel().Power().SetSystemState(PowerSystemSleeping3);
        machine.Kernel().Power().SetSystemState(PowerSystemWorking);
    });
    step("unplug", [&] { machine.Unplug(); });
    g_watching = false;
    return 0;
}

}  // namespace

int CtlMain(int argc, char** argv)
{
    bool plugIn = true;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--no-device") == 0) {
        plugIn = false;
        ++first;
    }
    if (first >= argc) {
        Usage();
        return 2;
    }

    sim::Machine machine;
    if (plugIn) machine.PlugIn();
    int status = 0;
    {
        um::InProcessLink link(machine.Kernel());
        um::Process& process = um::CreateProcess("nodral ctl");
        {
            um::ProcessScope scope(process);
            nodral::device_listener::Create(nullptr, PrintEvent);
            for (int i = first; i < argc && status == 0; ++i) {
                const std::string command = argv[i];
                unsigned long value = 0;
                const bool takesValue = command == "set-buffer" || command == "set-rate" || command == "set-latency";
                if (takesValue && (i + 1 >= argc || !ParseNumber(argv[i + 1], &value))) {
                    std::fprintf(stderr, "%s needs a number\n", command.c_str());
                    status = 2;
                    break;
                }
                if (takesValue) ++i;
                if (command == "list") {
                    status = List();
                } else if (command == "get") {
                    status = Get();
                } else if (command == "set-buffer") {
                    const bool ok = value <= 0xFFFFFFFFul &&
                                    nodral::panel_device::SetBufferSizeOnFreshHandle(static_cast<uint32_t>(value));
                    std::printf("set-buffer %lu: %s\n", value, ok ? "ok" : "refused");
                    status = ok ? 0 : 1;
                } else if (command == "set-rate") {
                    const bool ok = nodral::panel_device::SetSampleRate(static_cast<double>(value));
                    std::printf("set-rate %lu: %s\n", value, ok ? "ok" : "refused");
                    status = ok ? 0 : 1;
                } else if (command == "set-latency") {
                    const bool ok = value >= 2 && value <= 7 &&
                                    nodral::panel_device::SetLatencyValue(static_cast<uint32_t>(value)) &&
                                    nodral::panel_device::ReadSettings() &&
                                    nodral::panel_device::Settings().latency == value;
                    std::printf("set-latency %lu: %s\n", value, ok ? "ok" : "refused");
                    status = ok ? 0 : 1;
                } else if (command == "watch") {
                    status = Watch(machine);
                } else {
                    Usage();
                    status = 2;
                }
            }
            nodral::panel_device::ShutDown();
        }
        for (const std::string& line : um::DebugOutput(process)) std::fputs(line.c_str(), stderr);
        um::EndProcess(process);
    }
    for (const std::string& failure : machine.VerifierFailures()) {
        std::fprintf(stderr, "VERIFIER: %s\n", failure.c_str());
        status = 1;
    }
    return status;
}
