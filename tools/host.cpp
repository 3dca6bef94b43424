// nodral host: runs a machine (kernel model, USB hub, simulated device) in
// real time and serves it to programs in other processes until SIGINT or
// SIGTERM, then removes the device in order (its settings saved) and keeps
// the machine's registry for the next run.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/um/device_host.h"
#include "sim/machine.h"

int HostMain(int argc, char** argv)
{
    std::string name = "default";
    bool plugIn = true;
    bool loopback = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else if (std::strcmp(argv[i], "--no-device") == 0) {
            plugIn = false;
        } else if (std::strcmp(argv[i], "--loopback") == 0) {
            loopback = true;  // the device's capture carries its playback
        } else {
            std::fprintf(stderr, "usage: nodral host [--machine NAME] [--no-device] [--loopback]\n");
            return 2;
        }
    }
    // Signals are taken by sigwait below, not by whichever thread they hit.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::string path = um::DeviceHostPath(name);
    const std::string registryFile = path + ".registry";
    sim::MachineOptions options;
    options.clockMode = km::ClockMode::RealTime;
    options.loopback = loopback;
    sim::Machine machine(options);
    machine.Kernel().Registry().Load(registryFile);
    if (plugIn) machine.PlugIn();
    int status = 0;
    {
        um::DeviceHost host(machine.Kernel());
        if (!host.Listen(path)) {
            std::fprintf(stderr, "nodral host: cannot listen on %s\n", path.c_str());
            return 1;
        }
        std::printf("nodral host: listening on %s\n", path.c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
        std::printf("nodral host: %s, stopping\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
        host.Stop();  // every client's process ends: its handles close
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
