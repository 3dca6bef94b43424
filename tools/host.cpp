// nodral host: runs a machine (kernel model, USB hub, simulated device) and
// serves it to programs in other processes until SIGINT or SIGTERM, then
// removes the device in order (its settings saved) and keeps the machine's
// registry for the next run. The clock is real time, or virtual with
// --virtual: it then moves 1 ms at a time as fast as the clients keep up.
//
// With a command instead of options it drives a running host's machine:
// plug-in, unplug, sleep, resume, pool [TAG], run MS, pause, free, now.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/um/device_host.h"
#include "platform/um/socket_link.h"
#include "sim/machine.h"
#include "tools/arguments.h"

namespace {

int Usage(std::FILE* out = stderr)
{
    std::fprintf(out,
                 "usage: nodral host [--machine NAME] [--no-device] [--loopback] [--virtual [--paused]] [--idle-timeout MS]\n"
                 "       nodral host [--machine NAME] COMMAND\n"
                 "  COMMAND: plug-in | unplug | sleep | resume | pool [TAG|DRIVER] | run MS | pause | free | now\n");
    return out == stderr ? 2 : 0;
}

// A four-character pool tag as drivers write it ('Ndrv' is stored low byte first).
bool ParseTag(const std::string& text, uint32_t* tag)
{
    if (text.size() != 4) return false;
    *tag = 0;
    for (size_t i = 0; i < 4; ++i) *tag |= uint32_t{static_cast<uint8_t>(text[i])} << (8 * i);
    return true;
}

int Control(const std::string& name, int argc, char** argv, int first)
{
    const std::string path = um::DeviceHostPath(name);
    auto control = um::HostControl::Connect(path);
    if (!control) {
        std::fprintf(stderr, "no device host at %s\n", path.c_str());
        return 1;
    }
    const std::string command = argv[first];
    const char* argument = first + 1 < argc ? argv[first + 1] : nullptr;
    if (first + (argument ? 2 : 1) != argc) return Usage();
    um::Status status = 0;
    if (command == "plug-in" && !argument) {
        status = control->PlugIn();
    } else if (command == "unplug" && !argument) {
        status = control->Unplug();
    } else if (command == "sleep" && !argument) {
        status = control->Sleep();
    } else if (command == "resume" && !argument) {
        status = control->Resume();
    } else if (command == "pause" && !argument) {
        status = control->Pause();
    } else if (command == "free" && !argument) {
        status = control->RunFree();
    } else if (command == "now" && !argument) {
        std::printf("%llu\n", static_cast<unsigned long long>(control->NowMilliseconds()));
    } else if (command == "run" && argument) {
        uint64_t milliseconds = 0;
        if (!tool::ParseNumber(argument, 0, UINT64_MAX / 2, &milliseconds)) return Usage();
        status = control->Run(milliseconds);
        if (status == 0) std::printf("%llu\n", static_cast<unsigned long long>(control->NowMilliseconds()));
    } else if (command == "pool") {
        uint32_t tag = 0;
        std::string driver;
        if (argument && !ParseTag(argument, &tag)) driver = argument;
        um::HostControl::PoolUsage usage;
        if (!control->Pool(tag, driver, &usage)) {
            std::fprintf(stderr, "nodral host: no pool figures for %s\n", argument ? argument : "the machine");
            return 1;
        }
        std::printf("%llu blocks, %llu bytes\n", static_cast<unsigned long long>(usage.blocks),
                    static_cast<unsigned long long>(usage.bytes));
    } else {
        return Usage();
    }
    if (status != 0) {
        std::fprintf(stderr, "nodral host: %s failed (status 0x%08X)\n", command.c_str(), static_cast<unsigned>(status));
        return 1;
    }
    return 0;
}

}  // namespace

int HostMain(int argc, char** argv)
{
    std::string name = "default";
    bool plugIn = true;
    bool loopback = false;
    um::DeviceHostOptions hostOptions;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        uint64_t number = 0;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return Usage(stdout);
        } else if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else if (std::strcmp(argv[i], "--no-device") == 0) {
            plugIn = false;
        } else if (std::strcmp(argv[i], "--loopback") == 0) {
            loopback = true;  // the device's capture carries its playback
        } else if (std::strcmp(argv[i], "--virtual") == 0) {
            hostOptions.virtualTime = true;
        } else if (std::strcmp(argv[i], "--paused") == 0) {
            hostOptions.startPaused = true;
        } else if (std::strcmp(argv[i], "--idle-timeout") == 0 && i + 1 < argc &&
                   tool::ParseNumber(argv[i + 1], 1, UINT32_MAX, &number)) {
            hostOptions.idleTimeoutMilliseconds = static_cast<uint32_t>(number);
            ++i;
        } else {
            return Usage();
        }
    }
    if (i < argc) return Control(name, argc, argv, i);
    if (hostOptions.startPaused && !hostOptions.virtualTime) return Usage();

    // Signals are taken by sigwait on a thread of their own, not by whichever thread they hit.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::string path = um::DeviceHostPath(name);
    const std::string registryFile = path + ".registry";
    sim::MachineOptions options;
    options.clockMode = hostOptions.virtualTime ? km::ClockMode::Virtual : km::ClockMode::RealTime;
    options.loopback = loopback;
    sim::Machine machine(options);
    machine.Kernel().Registry().Load(registryFile);
    if (plugIn) {
        machine.PlugIn();
        if (hostOptions.virtualTime) machine.AdvanceMs(20);  // the device starts before clients come
    }
    hostOptions.plugIn = [&machine] {
        if (!machine.PluggedIn()) machine.PlugIn();
    };
    hostOptions.unplug = [&machine] { machine.Unplug(); };
    int status = 0;
    {
        um::DeviceHost host(machine.Kernel(), hostOptions);
        if (!host.Listen(path)) {
            const int error = errno;
            std::fprintf(stderr, "nodral host: cannot listen on %s: %s\n", path.c_str(),
                         error == EADDRINUSE ? "another device host is running there" : std::strerror(error));
            return 1;
        }
        std::printf("nodral host: listening on %s%s\n", path.c_str(), hostOptions.virtualTime ? " (virtual time)" : "");
        std::fflush(stdout);
        std::thread signals([&] {
            int signal = 0;
            sigwait(&stop, &signal);
            std::printf("nodral host: %s, stopping\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
            std::fflush(stdout);
            host.RequestStop();
        });
        host.Run();  // the machine's own thread: every client's process ends before it returns
        signals.join();
        if (machine.DeviceNode() != nullptr && machine.DeviceState() == km::NodeState::Started &&
            !machine.Kernel().Pnp().QueryAndRemove(machine.DeviceNode())) {
            std::fprintf(stderr, "nodral host: the device refused its removal\n");
            status = 1;
        }
    }
    if (!machine.Kernel().Registry().Save(registryFile)) {
        std::fprintf(stderr, "nodral host: cannot save the registry to %s\n", registryFile.c_str());
        status = 1;
    }
    for (const std::string& failure : machine.VerifierFailures()) {
        std::fprintf(stderr, "VERIFIER: %s\n", failure.c_str());
        status = 1;
    }
    return status;
}
