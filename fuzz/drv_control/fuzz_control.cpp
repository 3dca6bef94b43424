// Drives NODRALDRV's control device with arbitrary request blocks, buffer
// lengths and user addresses against a running engine. Each input is one
// user process's life: it sends what the input says, rewrites what it has
// mapped, and ends. Afterwards the driver must hold no more pool than before,
// and the model's verifier must have nothing to report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "shared/control_codes.h"
#include "shared/control_request.h"
#include "shared/ring_formats.h"
#include "shared/status_block.h"
#include "sim/audio_source.h"
#include "sim/machine.h"

namespace {

using nodral::ControlRequest;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= uint32_t(Byte()) << (8 * i);
        return value;
    }
    uint64_t Quad() { return uint64_t(Word()) | uint64_t(Word()) << 32; }
    void Bytes(void* out, size_t count)
    {
        auto* bytes = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < count; ++i) bytes[i] = Byte();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Sends one plain request from a process of its own.
NTSTATUS Janitor(sim::Machine& machine, uint32_t group, uint32_t command, uint32_t arg72)
{
    km::Process& process = machine.Kernel().CreateProcess("janitor");
    HANDLE handle = nullptr;
    NTSTATUS status = process.OpenDevice(machine.ControlInterfaceLink(), &handle);
    if (status == STATUS_SUCCESS) {
        auto* request = static_cast<ControlRequest*>(process.AllocateUserMemory(sizeof(ControlRequest)));
        std::memset(request, 0, sizeof *request);
        request->group = group;
        request->command = command;
        request->arg72 = arg72;
        status = process.DeviceIoControl(handle, IOCTL_PAV_WDMIO_CONTROL, request, sizeof *request, request,
                                         sizeof *request, nullptr);
    }
    machine.Kernel().DestroyProcess(process);
    return status;
}

// The pool the driver holds with streaming stopped: what an input may not
// leave behind. (A running engine's transfer rings depend on the latency the
// input may have set.)
km::PoolUsage StoppedPool(sim::Machine& machine)
{
    Janitor(machine, nodral::kGroupSettings, 21, 0);
    machine.AdvanceMs(2);
    return machine.DriverPool();
}

void Restart(sim::Machine& machine)
{
    Janitor(machine, nodral::kGroupAsio, 8, 1);
    machine.AdvanceMs(1);
}

struct World {
    sim::Machine machine;
    km::PoolUsage baseline;

    World()
    {
        machine.Device().SetCaptureSource(std::make_shared<sim::CounterRamp>());
        machine.PlugIn();
        if (machine.DeviceState() != km::NodeState::Started) {
            std::fprintf(stderr, "%s", machine.DebugText().c_str());
            std::abort();
        }
        machine.AdvanceMs(20);
        baseline = StoppedPool(machine);
        Restart(machine);
    }
};

World& TheWorld()
{
    static World* world = new World;  // lives for the whole run
    return *world;
}

// What the process knows of: its own memory, what the driver mapped into it,
// its events and handles. Address fields are drawn from these or are raw.
struct Session {
    km::Process* process;
    HANDLE handles[2] = {};
    HANDLE events[2] = {};
    uint8_t* scratch = nullptr;  // 4096 bytes of plain user memory
    uint64_t shared = 0;          // the shared buffer's user address, once allocated
    uint64_t status = 0;          // a StatusBlock view
    uint64_t token = 0;
    std::vector<std::shared_ptr<km::PendingUserIo>> pending;
};

uint64_t PickAddress(Input& in, Session& s)
{
    switch (in.Byte() % 8) {
    case 0: return in.Quad();
    case 1: return reinterpret_cast<uint64_t>(s.scratch) + (in.Word() % 4200);
    case 2: return s.shared + (in.Word() % (5 * nodral::kChannelRingBytes));
    case 3: return s.shared + (in.Byte() % 5) * nodral::kChannelRingBytes;
    case 4: return s.status + in.Byte();
    case 5: return reinterpret_cast<uint64_t>(&TheWorld());  // kernel-side memory
    case 6: return reinterpret_cast<uint64_t>(s.events[in.Byte() & 1]);
    default: return 0;
    }
}

ULONG PickLength(Input& in)
{
    const uint8_t choice = in.Byte();
    if (choice < 200) return sizeof(ControlRequest);
    if (choice < 230) return choice % sizeof(ControlRequest);
    return sizeof(ControlRequest) + choice % 64;
}

void BuildRequest(Input& in, Session& s, ControlRequest* request)
{
    in.Bytes(request, sizeof *request);
    if (in.Byte() & 1) {  // mostly a known (group, command)
        request->group = 1 + request->group % 3;
        request->command %= 24;
    }
    if (in.Byte() & 1) request->arg16 = PickAddress(in, s);
    if (in.Byte() & 1) request->arg56 = PickAddress(in, s);
    if (in.Byte() & 1) request->arg80 = PickAddress(in, s);
    if (in.Byte() & 1) request->arg76 = in.Byte() % 2 ? 4 * nodral::kChannelRingBytes : in.Word() % (1 << 20);
    if (in.Byte() & 1) request->arg44 = in.Byte() % 3;
    if (in.Byte() & 1) request->arg48 = in.Byte() % 3;
    switch (in.Byte() % 3) {
    case 0: request->clientToken = s.token; break;
    case 1: request->clientToken = in.Byte() % 4; break;
    default: break;
    }
}

// The request block and its two lengths live in the process's memory; for a
// length above the block the rest of the page is there too.
void SendRequest(Input& in, Session& s, bool notification)
{
    auto* block = static_cast<uint8_t*>(s.process->AllocateUserMemory(256));
    std::memset(block, 0, 256);
    auto* request = reinterpret_cast<ControlRequest*>(block);
    BuildRequest(in, s, request);
    if (notification) request->command = in.Byte() % 4 == 0 ? in.Byte() : 15 + (in.Byte() & 1);
    const ULONG inputLength = PickLength(in);
    const ULONG outputLength = PickLength(in);
    HANDLE handle = s.handles[in.Byte() & 1];
    const ULONG code = in.Byte() % 8 == 0 ? in.Word() : notification ? IOCTL_PAV_WDMIO_INVERTED_IO
                                                                     : IOCTL_PAV_WDMIO_CONTROL;
    auto io = s.process->DeviceIoControlAsync(handle, code, block, inputLength, block, outputLength);
    if (!io->done) {
        s.pending.push_back(io);
        return;
    }
    if (!NT_SUCCESS(io->status) || code != IOCTL_PAV_WDMIO_CONTROL) return;
    // Learn what the driver handed out, as a client would.
    if (request->group == nodral::kGroupAsio && request->command == 13 && request->arg24 != 0) {
        s.status = request->arg24;
        s.token = request->arg32;
    }
    if (request->group == nodral::kGroupSettings && request->command == 3 && request->arg24 != 0)
        s.status = request->arg24;
    if (request->group == nodral::kGroupAsio && request->command == 5 && request->arg76 != 0 &&
        s.process->IsValidUserRange(reinterpret_cast<void*>(request->arg80), 8)) {
        std::memcpy(&s.shared, reinterpret_cast<const void*>(request->arg80), sizeof s.shared);  // any alignment
        if (s.shared != 0) s.token = request->clientToken;
    }
}

// User mode rewrites what it may: ring headers, indexes, the status block.
void Scribble(Input& in, Session& s)
{
    const uint64_t address = in.Byte() & 1 ? s.shared + (in.Word() % (4 * nodral::kChannelRingBytes))
                                            : s.status + in.Byte() % sizeof(nodral::StatusBlock);
    const uint32_t value = in.Word();
    if (address >= 4096 && s.process->IsValidUserRange(reinterpret_cast<void*>(address & ~uint64_t(3)), 4))
        std::memcpy(reinterpret_cast<void*>(address & ~uint64_t(3)), &value, 4);
}

// Lays out valid rings in the shared buffer, so that the engine has something to run.
void LayOutRings(Session& s)
{
    if (!s.process->IsValidUserRange(reinterpret_cast<void*>(s.shared), 4 * nodral::kChannelRingBytes)) return;
    for (uint32_t i = 0; i < 4; ++i) {
        auto* ring = reinterpret_cast<nodral::ChannelRing*>(s.shared + i * nodral::kChannelRingBytes);
        ring->capacity = nodral::kChannelRingCapacity;
        ring->writeIndex = ring->readIndex = 0;
        ring->indexMask = 2 * nodral::kChannelRingCapacity - 1;
        ring->slotMask = nodral::kChannelRingCapacity - 1;
        ring->elementSize = 4;
        ring->dataOffset = nodral::kChannelRingDataOffset;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = TheWorld();
    sim::Machine& machine = world.machine;
    Input in(data, size);
    Session s;
    s.process = &machine.Kernel().CreateProcess("fuzz");
    for (HANDLE& handle : s.handles) {
        if (s.process->OpenDevice(machine.ControlInterfaceLink(), &handle) != STATUS_SUCCESS) std::abort();
    }
    for (HANDLE& event : s.events) event = s.process->CreateEvent(in.Byte() & 1, false);
    s.scratch = static_cast<uint8_t*>(s.process->AllocateUserMemory(4096));

    for (int steps = 0; !in.Empty() && steps < 64; ++steps) {
        switch (in.Byte() % 8) {
        case 0:
        case 1:
        case 2: SendRequest(in, s, false); break;
        case 3: SendRequest(in, s, true); break;
        case 4: machine.AdvanceMs(1 + in.Byte() % 4); break;
        case 5: Scribble(in, s); break;
        case 6: LayOutRings(s); break;
        default: s.process->CancelIo(s.handles[in.Byte() & 1]); break;
        }
    }
    machine.AdvanceMs(1);
    machine.Kernel().DestroyProcess(*s.process);
    machine.AdvanceMs(1);

    if (!machine.VerifierFailures().empty()) {
        std::fprintf(stderr, "verifier: %s\n", machine.VerifierFailures().front().c_str());
        std::abort();
    }
    if (machine.DeviceState() != km::NodeState::Started) {
        std::fprintf(stderr, "the device left the started state\n");
        std::abort();
    }
    const km::PoolUsage pool = StoppedPool(machine);
    if (pool.blocks != world.baseline.blocks || pool.bytes != world.baseline.bytes) {
        std::fprintf(stderr, "driver pool %zu blocks / %zu bytes, was %zu / %zu\n", pool.blocks, pool.bytes,
                     world.baseline.blocks, world.baseline.bytes);
        std::abort();
    }
    Restart(machine);
    machine.Kernel().ClearDebugLog();  // the log would grow for the whole run
    return 0;
}
