// Device I/O between a user-mode process and the control driver, with the
// machine in this OS process (the in-process link, real time) and in a device
// host of its own (`nodral host`, reached through the socket link):
//   RoundTrip  a synchronous DeviceIoControl: the buffer size read (3,5);
//   Wake       an overlapped notification parked in the driver, completed by
//              the request that parks the next one (command 16), timed from
//              that DeviceIoControl call to GetQueuedCompletionStatus
//              returning on the thread that waits on the port;
//   SocketPingPong  the floor under the cross-process rows: one packet of a
//              request's size to another OS process and back on a
//              SOCK_SEQPACKET socket pair, nothing else;
//   ThreadStart  a thread's start, which the device host pays per request.
// Each row reports the median and the 99th percentile in microseconds
// (latencies: a floor stands where the other rows put a memcpy).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/device_access.h"
#include "platform/um/in_process_link.h"
#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "shared/control_codes.h"
#include "shared/control_request.h"
#include "shared/guids.h"
#include "sim/machine.h"

extern char** environ;

namespace {

uint64_t NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void Report(benchmark::State& st, std::vector<double>& micros)
{
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    st.counters["median_us"] = micros[micros.size() / 2];
    st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The machine a row reaches and one modelled process on it with the control
// device open and selected.
class Target {
  public:
    explicit Target(bool crossProcess)
    {
        if (crossProcess) {
            path_ = "/tmp/nodral-bench-" + std::to_string(getpid()) + ".sock";
            setenv("NODRAL_MACHINE", path_.c_str(), 1);
            std::string tool = NODRAL_TOOL;
            std::string mode = "host";
            char* argv[] = {tool.data(), mode.data(), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            if (posix_spawn(&host_, argv[0], &actions, nullptr, argv, environ) != 0) host_ = -1;
            posix_spawn_file_actions_destroy(&actions);
            for (int attempt = 0; host_ > 0 && attempt < 6000 && !socketLink_; ++attempt) {
                socketLink_ = um::SocketLink::Connect(path_);
                if (!socketLink_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!socketLink_) return;
            um::AttachLink(socketLink_.get());
        } else {
            sim::MachineOptions options;
            options.clockMode = km::ClockMode::RealTime;
            machine_.emplace(options);
            machine_->PlugIn();
            inProcessLink_.emplace(machine_->Kernel());
        }
        process_ = &um::CreateProcess("bench");
        scope_.emplace(*process_);
        set = nodral::CreateControlDeviceSet();
        ok = set != nullptr && nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid) == 1;
        if (ok) nodral::SelectDevice(*set, 0);
    }
    ~Target()
    {
        if (set != nullptr) nodral::FreeControlDeviceSet(set);
        scope_.reset();
        if (process_ != nullptr) um::EndProcess(*process_);
        um::AttachLink(nullptr);
        socketLink_.reset();
        inProcessLink_.reset();
        machine_.reset();
        if (host_ > 0) {
            kill(host_, SIGTERM);
            waitpid(host_, nullptr, 0);
            unlink((path_ + ".registry").c_str());
        }
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    um::Process& Process() { return *process_; }

    nodral::ControlDeviceSet* set = nullptr;
    bool ok = false;

  private:
    std::string path_;
    pid_t host_ = -1;
    std::optional<sim::Machine> machine_;
    std::optional<um::InProcessLink> inProcessLink_;
    std::unique_ptr<um::SocketLink> socketLink_;
    um::Process* process_ = nullptr;
    std::optional<um::ProcessScope> scope_;
};

void RoundTrip(benchmark::State& st, bool crossProcess)
{
    Target target(crossProcess);
    if (!target.ok) return st.SkipWithError("no control device");
    std::vector<double> micros;
    micros.reserve(size_t(st.max_iterations));
    for (auto _ : st) {
        const uint64_t start = NowNs();
        benchmark::DoNotOptimize(nodral::RequestBufferSize(*target.set));
        micros.push_back(double(NowNs() - start) / 1000.0);
    }
    Report(st, micros);
}

void Wake(benchmark::State& st, bool crossProcess)
{
    Target target(crossProcess);
    if (!target.ok) return st.SkipWithError("no control device");
    HANDLE device = nodral::SelectedHandle(*target.set);
    HANDLE port = CreateIoCompletionPort(device, nullptr, 1, 1);
    nodral::PendingControlRequest records[2]{};
    if (port == nullptr || nodral::PostNotificationRequest(*target.set, records[0]) != ERROR_IO_PENDING) {
        return st.SkipWithError("the notification did not park");
    }
    sem_t woken;
    sem_init(&woken, 0, 0);
    std::atomic<uint64_t> wokeAt{0};
    std::thread waiter([&] {
        um::ProcessScope scope(target.Process());
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            LPOVERLAPPED overlapped = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
            if (!ok && overlapped == nullptr) return;  // the port closed
            wokeAt.store(NowNs());
            sem_post(&woken);
        }
    });
    std::vector<double> micros;
    micros.reserve(size_t(st.max_iterations));
    size_t next = 1;
    for (auto _ : st) {
        nodral::PendingControlRequest& trigger = records[next];
        next ^= 1;
        trigger = {};
        trigger.request.group = nodral::kGroupAsio;
        trigger.request.command = nodral::kCompleteAndParkNotification;
        const uint64_t start = NowNs();
        DeviceIoControl(device, IOCTL_PAV_WDMIO_INVERTED_IO, &trigger.request, sizeof trigger.request, &trigger.request,
                        sizeof trigger.request, nullptr, &trigger.overlapped);
        sem_wait(&woken);
        micros.push_back(double(wokeAt.load() - start) / 1000.0);
    }
    CancelIo(device);  // the last one parked
    sem_wait(&woken);
    CloseHandle(port);
    waiter.join();
    sem_destroy(&woken);
    Report(st, micros);
}

void SocketPingPong(benchmark::State& st)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return st.SkipWithError("no socket pair");
    const pid_t echo = fork();
    if (echo == 0) {
        close(ends[0]);
        char packet[512];
        for (ssize_t n; (n = recv(ends[1], packet, sizeof packet, 0)) > 0;) send(ends[1], packet, size_t(n), 0);
        _exit(0);
    }
    close(ends[1]);
    char packet[200] = {};
    std::vector<double> micros;
    micros.reserve(size_t(st.max_iterations));
    for (auto _ : st) {
        const uint64_t start = NowNs();
        send(ends[0], packet, sizeof packet, 0);
        recv(ends[0], packet, sizeof packet, 0);
        micros.push_back(double(NowNs() - start) / 1000.0);
    }
    close(ends[0]);
    waitpid(echo, nullptr, 0);
    Report(st, micros);
}

// What the device host pays per request on top of the socket: a thread started
// for it, timed from its creation to its first instruction.
void ThreadStart(benchmark::State& st)
{
    std::vector<double> micros;
    micros.reserve(size_t(st.max_iterations));
    for (auto _ : st) {
        std::atomic<uint64_t> ranAt{0};
        const uint64_t start = NowNs();
        std::thread([&] { ranAt.store(NowNs()); }).join();
        micros.push_back(double(ranAt.load() - start) / 1000.0);
    }
    Report(st, micros);
}

BENCHMARK_CAPTURE(RoundTrip, in_process, false)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RoundTrip, cross_process, true)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Wake, in_process, false)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Wake, cross_process, true)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SocketPingPong)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ThreadStart)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
