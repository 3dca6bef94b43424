// nodral ctl: the device's settings from the command line, through the same
// device access layer and listener the settings program uses.
//
// With --host it is a client of a running device host (`nodral host`), a
// modelled process of that machine; without one it sees no device. Otherwise
// it boots a machine in its own process (the in-process link) that lives for
// one invocation. Several commands may be given in a row and run in order,
// e.g. `nodral ctl set-buffer 128 get`.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/device_listener.h"
#include "common/panel_device.h"
#include "platform/um/in_process_link.h"
#include "platform/um/device_host.h"
#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "shared/guids.h"
#include "sim/machine.h"
#include "tools/arguments.h"

namespace {

// Prints the help to `out`: stdout after --help (status 0), stderr after a mistake on the command
// line (status 2).
void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: nodral ctl [--host [NAME] | --no-device] COMMAND [ARG] [COMMAND [ARG] ...]\n"
                 "  --host [NAME]      use the running device host of machine NAME (default: default)\n"
                 "  list               the control devices that answer, with buffer size and rate\n"
                 "  get                the selected device's rate, buffer size and latency\n"
                 "  set-buffer N       buffer size in samples (32..1024)\n"
                 "  set-rate HZ        sample rate (the endpoint driver is told before and after)\n"
                 "  set-latency N      USB transfers kept in flight (2..7)\n"
                 "  watch              device events as the settings program sees them, while the\n"
                 "                     machine is unplugged, plugged in, put to sleep and woken; with\n"
                 "                     --host, the events of the next 10 seconds\n");
}

// The only words IsCommand accepts; CtlMain also uses them to tell an optional host name after
// --host from the first command.
const char* const kCommands[] = {"list", "get", "set-buffer", "set-rate", "set-latency", "watch"};

bool IsCommand(const char* word)
{
    for (const char* name : kCommands)
        if (std::strcmp(word, name) == 0) return true;
    return false;
}

// `value` is filled only for the set- commands and stays 0 for the others.
struct Command {
    std::string name;
    uint64_t value = 0;
};

// Every command and its number, read before any is carried out: a typo later
// in the line must not leave the earlier commands applied.
bool ParseCommands(int first, int argc, char** argv, std::vector<Command>* commands)
{
    for (int i = first; i < argc; ++i) {
        Command command{argv[i]};
        if (!IsCommand(argv[i])) {
            std::fprintf(stderr, "nodral ctl: unknown command '%s'\n", argv[i]);
            return false;
        }
        // A set- command takes the next word as its number and skips it, so "set-buffer 128 get"
        // becomes {set-buffer, 128} and {get, 0}. Only the 32-bit range is checked here;
        // set-latency checks its own range when it runs.
        if (command.name.rfind("set-", 0) == 0) {
            if (i + 1 >= argc || !tool::ParseNumber(argv[i + 1], 0, 0xFFFFFFFFu, &command.value)) {
                // The tail quotes the offending word when there is one, and is left empty when the
                // line ended after the command.
                std::fprintf(stderr, "nodral ctl: %s needs a number from 0 to 4294967295%s%s%s\n", argv[i],
                             i + 1 < argc ? ", not '" : "", i + 1 < argc ? argv[i + 1] : "", i + 1 < argc ? "'" : "");
                return false;
            }
            ++i;
        }
        commands->push_back(command);
    }
    // An empty line counts as a mistake, so a bare "nodral ctl" gets the usage and status 2.
    return !commands->empty();
}

// The initial check is shown as "none"; a value missing from the switch shows as "?".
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

// PrintEvent prints only while a watch runs, so events raised while the listener is created or
// during other commands stay silent.
bool g_watching = false;

void PrintEvent(void*, nodral::ControlDeviceSet* set, nodral::DeviceEvent event)
{
    if (!g_watching) return;
    std::printf("event %d %s devices=%d\n", static_cast<int>(event), EventName(event), set != nullptr ? set->count : 0);
}

// Dispatches every queued window message without waiting for one; the watches call it after each
// step.
void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// Works on a set of its own, opened and freed here, and selects each slot in turn. A slot whose
// settings cannot be read still prints its buffer size, with rate 0 and a note. No device is not
// an error: status 0.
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

// Status 1 when no device answers the settings read; the buffer size is asked for separately from
// the settings block.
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

// 200 ticks of 50 ms give the 10 seconds of the usage. stdout is flushed each tick so a reader on
// a pipe sees the events as they come.
int WatchHost()
{
    g_watching = true;
    std::printf("devices=%d\n", nodral::panel_device::Set() != nullptr ? nodral::panel_device::Set()->count : 0);
    std::fflush(stdout);
    for (int tick = 0; tick < 200; ++tick) {
        PumpMessages();
        std::fflush(stdout);
        Sleep(50);
    }
    g_watching = false;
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
    // With --no-device the machine starts unplugged, so the first unplug is skipped and the
    // sequence starts with the plug-in.
    if (machine.PluggedIn()) step("unplug", [&] { machine.Unplug(); });
    step("plug in", [&] { machine.PlugIn(); });
    step("sleep and wake", [&] {
        // Both power states are set before the single pump, so any events they raise are delivered
        // together.
        machine.Kernel().Power().SetSystemState(PowerSystemSleeping3);
        machine.Kernel().Power().SetSystemState(PowerSystemWorking);
    });
    step("unplug", [&] { machine.Unplug(); });
    g_watching = false;
    return 0;
}

}  // namespace

// Only the first word may be an option: --no-device or --host, not both; --help is honoured right
// after it. Everything that follows must be commands.
int CtlMain(int argc, char** argv)
{
    bool plugIn = true;
    bool useHost = false;
    std::string hostName = "default";
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--no-device") == 0) {
        plugIn = false;
        ++first;
    } else if (first < argc && std::strcmp(argv[first], "--host") == 0) {
        useHost = true;
        ++first;
        // The name is taken only when the next word is neither a command nor starts with '-':
        // "--host lab get" uses lab, "--host get" uses default.
        if (first < argc && !IsCommand(argv[first]) && argv[first][0] != '-') hostName = argv[first++];
    }
    if (first < argc && (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    std::vector<Command> commands;
    if (!ParseCommands(first, argc, argv, &commands)) {
        Usage(stderr);
        return 2;
    }

    // Holds a value only without --host; it is the machine that lives for this one invocation.
    std::optional<sim::Machine> machine;
    std::unique_ptr<um::Link> link;
    if (useHost) {
        link = um::SocketLink::Connect(um::DeviceHostPath(hostName));
        if (!link) std::fprintf(stderr, "no device host at %s\n", um::DeviceHostPath(hostName).c_str());
        um::AttachLink(link.get());  // none: a system without the device
    } else {
        machine.emplace();
        if (plugIn) machine->PlugIn();
        link = std::make_unique<um::InProcessLink>(machine->Kernel());
    }
    int status = 0;
    {
        um::Process& process = um::CreateProcess("nodral ctl");
        {
            um::ProcessScope scope(process);
            // Created before any command runs, so the device is already found when the commands
            // start; PrintEvent shows nothing until a watch begins.
            nodral::device_listener::Create(nullptr, PrintEvent);
            for (const Command& command : commands) {
                // The first failing command ends the run; the commands after it are not carried
                // out.
                if (status != 0) break;
                // The parser limits the number to 0xFFFFFFFF, so it fits an unsigned long.
                const unsigned long value = static_cast<unsigned long>(command.value);
                if (command.name == "list") {
                    status = List();
                } else if (command.name == "get") {
                    status = Get();
                } else if (command.name == "set-buffer") {
                    const bool ok = nodral::panel_device::SetBufferSizeOnFreshHandle(static_cast<uint32_t>(value));
                    std::printf("set-buffer %lu: %s\n", value, ok ? "ok" : "refused");
                    status = ok ? 0 : 1;
                } else if (command.name == "set-rate") {
                    const bool ok = nodral::panel_device::SetSampleRate(static_cast<double>(value));
                    std::printf("set-rate %lu: %s\n", value, ok ? "ok" : "refused");
                    status = ok ? 0 : 1;
                } else if (command.name == "set-latency") {
                    // Short-circuited: a value outside 2..7 never reaches the device, and "ok"
                    // needs a fresh read that shows the new value.
                    const bool ok = value >= 2 && value <= 7 &&
                                    nodral::panel_device::SetLatencyValue(static_cast<uint32_t>(value)) &&
                                    nodral::panel_device::ReadSettings() &&
                                    nodral::panel_device::Settings().latency == value;
                    std::printf("set-latency %lu: %s\n", value, ok ? "ok" : "refused");
                    status = ok ? 0 : 1;
                } else {
                    // Only watch remains, since ParseCommands admits nothing outside kCommands.
                    status = machine ? Watch(*machine) : WatchHost();
                }
            }
            nodral::panel_device::ShutDown();
        }
        // The process's debug output is copied to stderr before the process ends.
        for (const std::string& line : um::DebugOutput(process)) std::fputs(line.c_str(), stderr);
        um::EndProcess(process);
    }
    // The link is detached before it is destroyed, and both happen before the machine is checked
    // and released.
    um::AttachLink(nullptr);
    link.reset();
    if (!machine) return status;
    // Verifier failures exist only for the in-process machine. Each one is printed and turns the
    // status to 1, even when every command succeeded.
    for (const std::string& failure : machine->VerifierFailures()) {
        std::fprintf(stderr, "VERIFIER: %s\n", failure.c_str());
        status = 1;
    }
    return status;
}
