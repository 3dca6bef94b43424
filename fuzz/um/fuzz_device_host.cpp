// Feeds arbitrary packets through one client's message dispatch of a device
// host, on a machine with the device started. Each input is one client's
// life: a Hello (usually a sound one, with a mapping window), then packets
// whose type is picked from the protocol or raw and whose fields are the
// input's bytes; an Open of the control interface now and then gives the
// requests a real handle. Addresses inside requests are the peer's: a child
// process that only sleeps, so writes land in its memory, never here.
//
// Afterwards the client ends as a killed process would, and the machine must
// be as before: the device started, the driver's pool at its level, no
// verifier report, and every answer a well-formed message.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/um/device_host.h"
#include "platform/um/host_protocol.h"
#include "shared/control_codes.h"
#include "sim/audio_source.h"
#include "sim/machine.h"
#include "fuzz/fuzz_input.h"

namespace {

using um::wire::Type;

constexpr int kMaxPackets = 48;
constexpr auto kEndPatience = std::chrono::seconds(10);

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

pid_t g_peer = 0;

void EndPeer()
{
    if (g_peer > 0) kill(g_peer, SIGKILL);
}

struct World {
    sim::Machine machine;
    um::DeviceHost host{machine.Kernel(), [] {
                            um::DeviceHostOptions options;
                            options.virtualTime = true;
                            return options;
                        }()};
    km::PoolUsage baseline;
    std::string controlPath;

    World()
    {
        machine.Device().SetCaptureSource(std::make_shared<sim::Silence>());
        machine.PlugIn();
        machine.AdvanceMs(20);
        if (machine.DeviceState() != km::NodeState::Started) Fail("the device did not start");
        controlPath = km::NarrowString(machine.ControlInterfaceLink());
        if (controlPath.rfind("\\??\\", 0) == 0) controlPath = "\\\\?\\" + controlPath.substr(4);
        baseline = machine.DriverPool();
    }
};

World& TheWorld()
{
    static World* world = new World;  // lives for the whole run
    return *world;
}


constexpr Type kTypes[] = {Type::Hello,       Type::Interfaces, Type::KeyExists,  Type::ReadValue, Type::Now,
                           Type::Open,        Type::Close,      Type::Control,    Type::ControlAsync,
                           Type::CancelIo,    Type::IsFile,     Type::CreateEvent, Type::IsEvent,  Type::SetEvent,
                           Type::ResetEvent,  Type::Wait,       Type::Synced,     Type::Machine,   Type::Pool,
                           Type::Clock,       Type::Reply,      Type::Map,        Type::Sync};

// What the host sent: every packet must be a message the client can read.
struct Sent {
    std::mutex mutex;
    size_t replies = 0;
    std::string fault;
    void Check(const uint8_t* data, size_t size)
    {
        um::wire::Reader in(data, size);
        const auto type = static_cast<Type>(in.U32());
        in.U32();
        std::lock_guard lock(mutex);
        if (!in.Ok() || size > um::wire::kMaxMessage) fault = "a malformed message went out";
        if (type == Type::Reply) {
            ++replies;
            in.I32();
            if (!in.Ok()) fault = "a reply without a status";
        }
    }
};

std::vector<uint8_t> Packet(Input& in, const std::string& controlPath)
{
    const uint8_t choice = in.Byte();
    const uint32_t id = in.Byte();
    if (choice < 16) {
        // A sound Open of the control device: later requests get a real handle.
        return um::wire::Writer(Type::Open, id).Text(controlPath).Data();
    }
    if (choice < 24) {
        // A device-control request in the control driver's format, its block from the input.
        const uint32_t handle = 4 * (1 + in.Byte() % 4);
        auto block = in.TakeBytes(in.Byte());
        um::wire::Writer message(choice & 1 ? Type::ControlAsync : Type::Control, id);
        if (choice & 1) message.U64(in.Byte());
        message.U64(handle).U32(IOCTL_PAV_WDMIO_CONTROL).U32(in.Byte() * 2).Bytes(block.data(),
                                                                            static_cast<uint32_t>(block.size()));
        return message.Data();
    }
    const Type type = choice < 250 ? kTypes[choice % std::size(kTypes)] : static_cast<Type>(in.Word());
    um::wire::Writer message(type, id);
    std::vector<uint8_t> packet = message.Data();
    const auto fields = in.TakeBytes(in.Byte());
    packet.insert(packet.end(), fields.begin(), fields.end());
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The peer whose memory requests name: a child that sleeps until the run ends.
    g_peer = fork();
    if (g_peer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
    }
    if (g_peer < 0) Fail("no peer process");
    std::atexit(EndPeer);
    TheWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = TheWorld();
    Input in(data, size);
    Sent sent;
    auto session = world.host.OpenSession(g_peer, [&sent](const uint8_t* bytes, size_t length) {
        sent.Check(bytes, length);
    });
    if (in.Byte() < 224) {
        // A sound Hello with a window somewhere in the peer's address space.
        const uint64_t base = (uint64_t{in.Word()} & 0xFFFFF) * um::wire::kPage + 0x100000000;
        auto hello = um::wire::Writer(Type::Hello, 0).Text("fuzz").U64(base).U64(64 * um::wire::kPage).Data();
        session->Handle(hello.data(), hello.size());
    }
    for (int packets = 0; !in.Empty() && packets < kMaxPackets; ++packets) {
        auto packet = Packet(in, world.controlPath);
        session->Handle(packet.data(), packet.size());
        world.machine.AdvanceMs(1);
    }

    // The client ends as a killed process ends; time moves for what its end waits on.
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        session.reset();
        ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kEndPatience;
    while (!ended) {
        world.machine.AdvanceMs(1);
        if (std::chrono::steady_clock::now() > deadline) Fail("the client's end never finished");
    }
    ender.join();
    world.machine.AdvanceMs(5);

    if (!sent.fault.empty()) Fail(sent.fault);
    if (!world.machine.VerifierFailures().empty()) Fail("verifier: " + world.machine.VerifierFailures().front());
    if (world.machine.DeviceState() != km::NodeState::Started) Fail("the device left the started state");
    const km::PoolUsage pool = world.machine.DriverPool();
    if (pool.blocks != world.baseline.blocks || pool.bytes != world.baseline.bytes) {
        Fail("driver pool " + std::to_string(pool.blocks) + " blocks / " + std::to_string(pool.bytes) +
             " bytes, was " + std::to_string(world.baseline.blocks) + " / " + std::to_string(world.baseline.bytes));
    }
    world.machine.Kernel().ClearDebugLog();
    return 0;
}
