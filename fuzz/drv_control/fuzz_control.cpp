// Drives NODRALDRV's control device as hostile or racing users would. Each
// input is the life of two user processes, each with its own handles, memory
// and mappings: they send arbitrary request blocks, lengths and user
// addresses, rewrite what they have mapped, and part of the input runs on a
// second thread while the machine's thread moves time. In between, the PnP
// manager rebalances the device, the device is pulled out and plugged in
// again, and the system sleeps and wakes.
//
// What a user may never see or suffer, checked as the input runs: a kernel
// address in a returned block, in a mapped view or in the debug log; a write
// to the canary page each process keeps (requests name only addresses next
// to it); a handle of a removed device that still hands out something new.
// Afterwards the driver must hold no more pool than before, and the model's
// verifier must have nothing to report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drv/usb_audio_device.h"
#include "shared/control_codes.h"
#include "shared/control_request.h"
#include "shared/ring_formats.h"
#include "shared/settings_block.h"
#include "shared/status_block.h"
#include "sim/audio_source.h"
#include "sim/machine.h"
#include "fuzz/fuzz_input.h"

namespace {

using nodral::ControlRequest;

constexpr size_t kPage = 4096;
constexpr size_t kBlockBytes = 256;  // a request block and what may follow it
// The most a request legitimately writes at one user address it names (the
// SettingsBlock of (3,1)): an address that far before the canary is adjacent.
constexpr uint64_t kLongestUserWrite = sizeof(nodral::SettingsBlock);
constexpr uint8_t kCanaryByte = 0xA5;
constexpr size_t kMaxHandles = 4;
constexpr int kMaxSteps = 64;
constexpr int kMaxWorkerSteps = 16;
// How long the machine's thread moves time for the second thread's requests
// before it calls one of them endless.
constexpr auto kWorkerPatience = std::chrono::seconds(5);

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}


// The scans are the harness's own loops: no coverage feedback from them.
#define NOT_COVERED __attribute__((no_sanitize("coverage")))

// The kernel's memory as the model knows it, read at the first value that
// could be an address: most values scanned are counts, flags or zero.
class KernelAddresses {
public:
    explicit KernelAddresses(const km::Kernel& kernel) : kernel_(kernel) {}
    NOT_COVERED bool Contains(uint64_t value)
    {
        if (value < 0x10000) return false;
        if (!loaded_) {
            ranges_ = kernel_.KernelRanges();
            loaded_ = true;
        }
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                                   [](uint64_t v, const km::AddressRange& range) { return v < range.start; });
        return it != ranges_.begin() && value < std::prev(it)->end;
    }

private:
    const km::Kernel& kernel_;
    bool loaded_ = false;
    std::vector<km::AddressRange> ranges_;
};

uint64_t QuadAt(const uint8_t* bytes)
{
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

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
    std::atomic<int> unplugs{0};  // each pull makes the handles opened before it stale

    World()
    {
        // Silence: captured samples in the shared buffer can never look like an address.
        machine.Device().SetCaptureSource(std::make_shared<sim::Silence>());
        PlugInAndStart();
        // The check sees the driver's own objects, or it would see no leak.
        KernelAddresses kernel(machine.Kernel());
        for (const void* object : {static_cast<const void*>(machine.FunctionDevice()),
                                   static_cast<const void*>(machine.Control()), static_cast<const void*>(machine.Engine()),
                                   static_cast<const void*>(machine.Engine()->status)}) {
            if (!kernel.Contains(reinterpret_cast<uint64_t>(object))) Fail("kernel object not known as kernel memory");
        }
        machine.AdvanceMs(20);
        baseline = StoppedPool(machine);
        Restart(machine);
    }

    void PlugInAndStart()
    {
        machine.PlugIn();
        if (machine.DeviceState() != km::NodeState::Started) Fail("the device did not start:\n" + machine.DebugText());
    }
};

World& TheWorld()
{
    static World* world = new World;  // lives for the whole run
    return *world;
}

struct Handle {
    HANDLE value;
    int generation;  // World::unplugs when it was opened
};

// A request the process sent: its block and what the block held when sent.
struct Sent {
    std::shared_ptr<km::PendingUserIo> io;
    uint8_t* block;
    uint8_t copy[kBlockBytes];
    ULONG outputLength;
};

// What a process knows of: its own memory, what the driver mapped into it,
// its events and handles. Address fields are drawn from these or are raw.
// Both threads may use a process; `mutex` guards what they learn.
struct Session {
    km::Process* process = nullptr;
    std::vector<Handle> handles;
    HANDLE events[2] = {};
    uint8_t* scratch = nullptr;  // 4096 bytes of plain user memory
    uint8_t* canary = nullptr;   // the middle page of three; no request names it
    std::mutex mutex;
    uint64_t shared = 0;  // the shared buffer's user address, once allocated
    uint64_t status = 0;  // a StatusBlock view
    uint64_t token = 0;
    std::vector<std::shared_ptr<Sent>> pending;

    struct Learned {
        uint64_t shared, status, token;
    };
    Learned Knows()
    {
        std::lock_guard lock(mutex);
        return {shared, status, token};
    }
    // A handle picked by the input, or none.
    bool PickHandle(uint8_t choice, Handle* handle)
    {
        std::lock_guard lock(mutex);
        if (handles.empty()) return false;
        *handle = handles[choice % handles.size()];
        return true;
    }
};

bool OverlapsCanary(const Session& s, uint64_t address, uint64_t bytes)
{
    const auto start = reinterpret_cast<uint64_t>(s.canary);
    return address < start + kPage && address + bytes > start && address + bytes >= address;
}

// Everything one input works with.
struct Fuzz {
    World& world;
    sim::Machine& machine;
    Session sessions[2];
    size_t logSeen = 0;
    // Kernel addresses requests name (the control extension, the engine, its
    // StatusBlock), read on the machine's thread only.
    std::atomic<uint64_t> kernelTargets[3] = {};

    explicit Fuzz(World& w) : world(w), machine(w.machine) { LearnKernelTargets(); }

    void LearnKernelTargets()
    {
        nodral::UsbAudioDevice* engine = machine.Engine();
        kernelTargets[0] = reinterpret_cast<uint64_t>(machine.Control());
        kernelTargets[1] = reinterpret_cast<uint64_t>(engine);
        kernelTargets[2] = engine != nullptr ? reinterpret_cast<uint64_t>(engine->status) : 0;
    }

    void Open(Session& s)
    {
        if (s.handles.size() >= kMaxHandles) return;
        const int generation = world.unplugs;
        const std::u16string link = machine.ControlInterfaceLink();
        HANDLE handle = nullptr;
        if (!link.empty() && s.process->OpenDevice(link, &handle) == STATUS_SUCCESS) {
            std::lock_guard lock(s.mutex);
            s.handles.push_back({handle, generation});
        }
    }

    void Start(Session& s, Input& in, const char* name)
    {
        s.process = &machine.Kernel().CreateProcess(name);
        Open(s);
        Open(s);
        for (HANDLE& event : s.events) event = s.process->CreateEvent(in.Byte() & 1, false);
        s.scratch = static_cast<uint8_t*>(s.process->AllocateUserMemory(kPage));
        s.canary = static_cast<uint8_t*>(s.process->AllocateUserMemory(3 * kPage)) + kPage;
        std::memset(s.canary, kCanaryByte, kPage);
        s.shared = s.status = s.token = 0;
        s.pending.clear();
    }

    void End(Session& s)
    {
        CheckCanary(s);
        machine.Kernel().DestroyProcess(*s.process);
        for (auto& sent : s.pending) {
            if (!sent->io->done) Fail("a request was still pending after its process ended");
        }
        s.pending.clear();
        s.handles.clear();
        s.process = nullptr;
    }

    // ---- what no request may do -------------------------------------------

    NOT_COVERED static void CheckCanary(const Session& s)
    {
        for (size_t i = 0; i < kPage; ++i) {
            if (s.canary[i] != kCanaryByte) {
                Fail("the canary page of " + s.process->Name() + " was written at offset " + std::to_string(i));
            }
        }
    }

    // An address the process names must keep any legitimate write (at most
    // `writes` bytes) off both canaries: those it may only border.
    uint64_t KeepOffCanaries(uint64_t address, uint64_t writes)
    {
        for (const Session& s : sessions) {
            if (OverlapsCanary(s, address, std::max<uint64_t>(writes, 1))) return 0;
        }
        return address;
    }

    // The block came back: any 8-byte value the driver put there that points
    // into the kernel is a leak. Values the process sent itself are its own.
    NOT_COVERED void ScanReply(const Sent& sent)
    {
        const size_t length = std::min<size_t>(sent.outputLength, kBlockBytes);
        KernelAddresses kernel(machine.Kernel());
        for (size_t at = 0; at + 8 <= length; at += 8) {
            const uint64_t value = QuadAt(sent.block + at);
            if (value == QuadAt(sent.copy + at) || !kernel.Contains(value)) continue;
            bool sentByCaller = false;
            for (size_t i = 0; i + 8 <= kBlockBytes; ++i) sentByCaller |= QuadAt(sent.copy + i) == value;
            if (!sentByCaller) {
                Fail("kernel address " + Hex(value) + " at offset " + std::to_string(at) + " of a reply to (" +
                     std::to_string(QuadAt(sent.copy) & 0xFFFFFFFF) + "," + std::to_string(QuadAt(sent.copy + 8) & 0xFFFFFFFF) +
                     ")");
            }
        }
    }

    // Every page the driver mapped into the process: user addresses of its
    // own views are fine, kernel addresses are not.
    NOT_COVERED static void ScanViews(const Session& s, KernelAddresses& kernel)
    {
        for (const km::Process::View& view : s.process->Views()) {
            for (size_t at = 0; at + 8 <= view.bytes; at += 8) {
                const uint64_t value = QuadAt(view.start + at);
                if (value != 0 && kernel.Contains(value)) {
                    Fail("kernel address " + Hex(value) + " in a view of " + s.process->Name() + " at offset " +
                         std::to_string(at));
                }
            }
        }
    }

    // The driver prints no kernel address: no hex number in the log may name one.
    NOT_COVERED void ScanLog(KernelAddresses& kernel)
    {
        const std::vector<std::string> log = machine.Kernel().DebugLog();
        for (; logSeen < log.size(); ++logSeen) {
            const std::string& line = log[logSeen];
            for (size_t at = 0; at < line.size();) {
                if (!std::isxdigit(static_cast<unsigned char>(line[at]))) {
                    ++at;
                    continue;
                }
                size_t end = at;
                while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
                if (end - at >= 6 && end - at <= 16) {
                    const uint64_t value = std::strtoull(line.substr(at, end - at).c_str(), nullptr, 16);
                    if (kernel.Contains(value)) Fail("kernel address in the debug log: " + line);
                }
                at = end;
            }
        }
    }

    // ---- requests ----------------------------------------------------------

    uint64_t Adjacent(Input& in, const Session& s, uint64_t writes)
    {
        const auto start = reinterpret_cast<uint64_t>(s.canary);
        return in.Byte() & 1 ? start - writes : start + kPage + in.Byte() % 8;
    }

    // A learned address may be stale: its pages may since hold a new canary.
    uint64_t PickAddress(Input& in, Session& s, Session& other, uint64_t writes)
    {
        return KeepOffCanaries(PickAnyAddress(in, s, other, writes), writes);
    }

    uint64_t PickAnyAddress(Input& in, Session& s, Session& other, uint64_t writes)
    {
        const Session::Learned mine = s.Knows();
        switch (in.Byte() % 12) {
        case 0: return in.Quad();
        case 1: return reinterpret_cast<uint64_t>(s.scratch) + in.Word() % 4200;
        case 2: return mine.shared + (in.Word() % (5 * nodral::kChannelRingBytes));
        case 3: return mine.shared + (in.Byte() % 5) * nodral::kChannelRingBytes;
        case 4: return mine.status + in.Byte();
        case 5: return reinterpret_cast<uint64_t>(&TheWorld());  // memory no process has
        case 6: return reinterpret_cast<uint64_t>(s.events[in.Byte() & 1]);
        case 7: return Adjacent(in, s, writes);
        case 8: return Adjacent(in, other, writes);  // valid in the other process only
        case 9: {
            const Session::Learned theirs = other.Knows();
            return (in.Byte() & 1 ? theirs.shared : theirs.status) + in.Byte() % 64;
        }
        case 10: return kernelTargets[in.Byte() % 3];
        default: return 0;
        }
    }

    static ULONG PickLength(Input& in)
    {
        const uint8_t choice = in.Byte();
        if (choice < 200) return sizeof(ControlRequest);
        if (choice < 230) return choice % sizeof(ControlRequest);
        return sizeof(ControlRequest) + choice % 64;
    }

    void BuildRequest(Input& in, Session& s, Session& other, ControlRequest* request)
    {
        in.Bytes(request, sizeof *request);
        auto* quads = reinterpret_cast<uint64_t*>(request);
        for (size_t i = 0; i < sizeof *request / 8; ++i) quads[i] = KeepOffCanaries(quads[i], kLongestUserWrite);
        if (in.Byte() & 1) {  // mostly a known (group, command)
            request->group = 1 + request->group % 3;
            request->command %= 24;
        }
        if (in.Byte() & 1) request->arg16 = PickAddress(in, s, other, kLongestUserWrite);
        if (in.Byte() & 1) request->arg24 = PickAddress(in, s, other, kLongestUserWrite);
        if (in.Byte() & 1) request->arg56 = PickAddress(in, s, other, sizeof(nodral::ChannelRing));
        if (in.Byte() & 1) request->arg80 = PickAddress(in, s, other, sizeof(uint64_t));
        if (in.Byte() & 1) request->arg76 = in.Byte() % 2 ? 4 * nodral::kChannelRingBytes : in.Word() % (1 << 20);
        if (in.Byte() & 1) request->arg44 = in.Byte() % 3;
        if (in.Byte() & 1) request->arg48 = in.Byte() % 3;
        switch (in.Byte() % 3) {
        case 0: request->clientToken = s.Knows().token; break;
        case 1: request->clientToken = in.Byte() % 4; break;
        default: break;
        }
    }

    // Learn what the driver handed out, as a client would.
    void Learn(Session& s, const uint8_t* block)
    {
        ControlRequest reply;  // a block next to the canary may sit at any alignment
        std::memcpy(&reply, block, sizeof reply);
        const ControlRequest* request = &reply;
        std::lock_guard lock(s.mutex);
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

    // A handle of a device pulled out since it was opened gives nothing new:
    // it may only release what the process holds, and nothing parks on it.
    void CheckStaleHandle(const Sent& sent, ULONG code)
    {
        ControlRequest asSent;
        std::memcpy(&asSent, sent.copy, sizeof asSent);
        if (code == IOCTL_PAV_WDMIO_INVERTED_IO && (asSent.command == nodral::kParkNotification ||
                                                    asSent.command == nodral::kCompleteAndParkNotification)) {
            if (!sent.io->done) Fail("a notification parked on a handle of a removed device");
            return;
        }
        if (code != IOCTL_PAV_WDMIO_CONTROL || !sent.io->done || !NT_SUCCESS(sent.io->status)) return;
        const bool releases = (asSent.group == nodral::kGroupAsio && asSent.command == 5 && asSent.arg76 == 0) ||
                              (asSent.group == nodral::kGroupAsio && asSent.command == 14 && asSent.arg56 == 0) ||
                              (asSent.group == nodral::kGroupSettings && asSent.command == 3 && asSent.arg12 != 1);
        if (!releases) {
            Fail("(" + std::to_string(asSent.group) + "," + std::to_string(asSent.command) +
                 ") succeeded on a handle of a removed device");
        }
    }

    // The request block and its two lengths live in the process's memory; for
    // a length above the block the rest of the page is there too. Or the
    // block ends right where the canary starts.
    void SendRequest(Input& in, Session& s, Session& other, bool notification)
    {
        Handle handle;
        if (!s.PickHandle(in.Byte(), &handle)) return;
        const ULONG inputLength = PickLength(in);
        const ULONG outputLength = PickLength(in);
        auto sent = std::make_shared<Sent>();
        size_t blockBytes = kBlockBytes;
        if (in.Byte() % 8 == 0) {
            blockBytes = std::max(inputLength, outputLength);
            sent->block = s.canary - blockBytes;
        } else {
            sent->block = static_cast<uint8_t*>(s.process->AllocateUserMemory(kBlockBytes));
        }
        sent->outputLength = outputLength;
        uint8_t* block = sent->block;
        std::memset(block, 0, blockBytes);
        ControlRequest request{};
        BuildRequest(in, s, other, &request);
        if (notification) request.command = in.Byte() % 4 == 0 ? in.Byte() : 15 + (in.Byte() & 1);
        std::memcpy(block, &request, std::min(sizeof request, blockBytes));
        std::memset(sent->copy, 0, sizeof sent->copy);
        std::memcpy(sent->copy, block, blockBytes);
        const ULONG code = in.Byte() % 8 == 0 ? in.Word() : notification ? IOCTL_PAV_WDMIO_INVERTED_IO
                                                                         : IOCTL_PAV_WDMIO_CONTROL;
        const bool stale = handle.generation < world.unplugs;
        sent->io = s.process->DeviceIoControlAsync(handle.value, code, block, inputLength, block, outputLength);
        if (stale) CheckStaleHandle(*sent, code);
        if (!sent->io->done) {
            std::lock_guard lock(s.mutex);
            s.pending.push_back(sent);
            return;
        }
        ScanReply(*sent);
        if (!NT_SUCCESS(sent->io->status) || code != IOCTL_PAV_WDMIO_CONTROL || blockBytes < sizeof request) return;
        Learn(s, block);
    }

    // Parked requests that have completed since: their replies are looked at once.
    void SweepPending(Session& s)
    {
        std::vector<std::shared_ptr<Sent>> done;
        {
            std::lock_guard lock(s.mutex);
            auto finished = std::partition(s.pending.begin(), s.pending.end(),
                                           [](const std::shared_ptr<Sent>& sent) { return !sent->io->done; });
            done.assign(finished, s.pending.end());
            s.pending.erase(finished, s.pending.end());
        }
        for (auto& sent : done) ScanReply(*sent);
    }

    // ---- what user mode does to its mappings ---------------------------------

    // User mode rewrites what it may: ring headers, indexes, the status block.
    // It writes no kernel address itself, so that any found later is the driver's.
    void Scribble(Input& in, Session& s)
    {
        const uint64_t address = (in.Byte() & 1 ? s.shared + (in.Word() % (4 * nodral::kChannelRingBytes))
                                                : s.status + in.Byte() % sizeof(nodral::StatusBlock)) &
                                 ~uint64_t(3);
        const uint32_t value = in.Word();
        const uint64_t quad = address & ~uint64_t(7);
        if (address < kPage || !s.process->IsValidUserRange(reinterpret_cast<void*>(quad), 8)) return;
        uint64_t old;
        std::memcpy(&old, reinterpret_cast<const void*>(quad), sizeof old);
        uint64_t updated = old;
        std::memcpy(reinterpret_cast<uint8_t*>(&updated) + (address - quad), &value, sizeof value);
        if (KernelAddresses(machine.Kernel()).Contains(updated)) return;
        std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
    }

    // Lays out valid rings in the shared buffer, so that the engine has something to run.
    static void LayOutRings(Session& s)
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

    static void CancelIo(Input& in, Session& s)
    {
        Handle handle;
        if (s.PickHandle(in.Byte(), &handle)) s.process->CancelIo(handle.value);
    }

    // Only while no other thread uses the process's handles.
    static void CloseOne(Input& in, Session& s)
    {
        if (s.handles.empty()) return;
        const size_t which = in.Byte() % s.handles.size();
        s.process->CloseHandle(s.handles[which].value);
        std::lock_guard lock(s.mutex);
        s.handles.erase(s.handles.begin() + long(which));
    }

    // ---- the machine ------------------------------------------------------------

    void Rebalance()
    {
        if (Awake() && machine.PluggedIn() && machine.DeviceState() == km::NodeState::Started) {
            machine.Kernel().Pnp().Rebalance(machine.DeviceNode());
        }
    }

    void Unplug()
    {
        if (!machine.PluggedIn()) return;
        machine.Unplug();
        ++world.unplugs;
    }

    void PlugIn()
    {
        if (Awake() && !machine.PluggedIn()) world.PlugInAndStart();
    }

    bool Awake() { return machine.Kernel().Power().SystemState() == PowerSystemWorking; }

    void Sleep()
    {
        auto& power = machine.Kernel().Power();
        if (power.SystemState() == PowerSystemWorking) power.SetSystemState(PowerSystemSleeping3);
    }

    void Wake()
    {
        auto& power = machine.Kernel().Power();
        if (power.SystemState() != PowerSystemWorking) power.SetSystemState(PowerSystemWorking);
    }

    // ---- steps ---------------------------------------------------------------------

    // Who runs a step: the machine's thread alone, the machine's thread while
    // the second thread runs (no view is touched, no handle closed), or the
    // second thread (requests only).
    enum class Role { Alone, Machine, Worker };

    // Runs the worker's part on a thread of its own while this thread runs
    // `steps` of its own and then moves time until the worker is done.
    void Concurrently(Input& worker, Input& in, int steps)
    {
        std::atomic<bool> finished{false};
        std::thread thread([&] {
            for (int i = 0; !worker.Empty() && i < kMaxWorkerSteps; ++i) Step(worker, Role::Worker);
            finished = true;
        });
        for (int i = 0; i < steps && !in.Empty(); ++i) Step(in, Role::Machine);
        const auto deadline = std::chrono::steady_clock::now() + kWorkerPatience;
        for (int waited = 0; !finished; ++waited) {
            if (std::chrono::steady_clock::now() > deadline) {
                Fail("a request of the second thread never completed:\n" + machine.DebugText());
            }
            // A sleeping system would keep it waiting.
            if (waited == 100) Wake();
            machine.AdvanceMs(1);
            // Time moves as the worker runs, not ahead of it.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        thread.join();
    }

    void Step(Input& in, Role role)
    {
        const uint8_t op = in.Byte();
        const uint8_t code = op % 20;
        if (role == Role::Worker && code > 4 && code != 8) return;  // the second thread only sends
        Session& s = sessions[op >> 7];
        Session& other = sessions[1 - (op >> 7)];
        const bool alone = role == Role::Alone;
        switch (code) {
        case 0:
        case 1:
        case 2:
        case 3: SendRequest(in, s, other, false); break;
        case 4: SendRequest(in, s, other, true); break;
        case 5: machine.AdvanceMs(1 + in.Byte() % 4); break;
        case 6:
            if (alone) Scribble(in, s);
            break;
        case 7:
            if (alone) LayOutRings(s);
            break;
        case 8: CancelIo(in, s); break;
        case 9: Rebalance(); break;
        case 10: Unplug(); break;
        case 11: PlugIn(); break;
        case 12: Sleep(); break;
        case 13: Wake(); break;
        case 14: Open(s); break;
        case 15:
            if (alone) CloseOne(in, s);
            break;
        case 16:
            if (alone) {
                End(s);
                Start(s, in, "fuzz again");
            }
            break;
        case 17:
        case 18:
            if (alone) {
                Input worker = in.Take(size_t(in.Byte()) * 4);
                Concurrently(worker, in, 1 + in.Byte() % 8);
            }
            break;
        default: break;
        }
        if (!alone) return;
        LearnKernelTargets();
        for (Session& session : sessions) SweepPending(session);
        KernelAddresses kernel(machine.Kernel());
        for (Session& session : sessions) {
            ScanViews(session, kernel);
            CheckCanary(session);
        }
        ScanLog(kernel);
    }

    // Brings the machine back to where the next input starts: awake, the
    // device plugged in and started.
    void Settle()
    {
        Wake();
        machine.AdvanceMs(1);
        for (Session& s : sessions) {
            SweepPending(s);
            End(s);
        }
        machine.AdvanceMs(1);
        KernelAddresses kernel(machine.Kernel());
        ScanLog(kernel);
        PlugIn();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = TheWorld();
    sim::Machine& machine = world.machine;
    Input in(data, size);
    Fuzz fuzz(world);
    fuzz.Start(fuzz.sessions[0], in, "fuzz");
    fuzz.Start(fuzz.sessions[1], in, "fuzz too");

    for (int steps = 0; !in.Empty() && steps < kMaxSteps; ++steps) fuzz.Step(in, Fuzz::Role::Alone);
    fuzz.Settle();

    if (!machine.VerifierFailures().empty()) Fail("verifier: " + machine.VerifierFailures().front());
    if (machine.DeviceState() != km::NodeState::Started) Fail("the device left the started state");
    const km::PoolUsage pool = StoppedPool(machine);
    if (pool.blocks != world.baseline.blocks || pool.bytes != world.baseline.bytes) {
        Fail("driver pool " + std::to_string(pool.blocks) + " blocks / " + std::to_string(pool.bytes) +
             " bytes, was " + std::to_string(world.baseline.blocks) + " / " + std::to_string(world.baseline.bytes));
    }
    Restart(machine);
    machine.Kernel().ClearDebugLog();  // the log would grow for the whole run
    return 0;
}
