// A client program of a device host for the cross-process tests, one real OS
// process each:
//   host_client stream MS   maps the status block and a ring area, streams a
//                           counter ramp both ways through the rings, woken by
//                           parked notifications on a completion port, for MS
//                           of the machine's time (0: until killed); prints
//                           "started", "streaming" once capture flows, then
//                           its figures
//   host_client settings N  reads the settings N times, printing each buffer size
// The device host is the one listening at the path NODRAL_MACHINE holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/asio_device.h"
#include "common/device_access.h"
#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "shared/guids.h"
#include "shared/ring_formats.h"
#include "shared/status_block.h"
#include "sim/audio_source.h"
#include "tests/common/client_ring.h"

namespace {

using nodral::kChannelRingBytes;

// The number of notification records kept posted; each completion reposts its own record, so this
// many stay outstanding while streaming.
constexpr int kParked = 8;
// Playback buffers written before the channels start, so the device has ramp data ahead of its
// first reads.
constexpr uint32_t kPrefillBuffers = 3;

using Ring = nodral_test::ClientRing;

// Holds the state that Wake, Play and Capture share; played and captured count frames per channel,
// and nextCapture stays -1 until the first non-silent captured frame.
struct Streamer {
    nodral::StatusBlock* status = nullptr;
    uint32_t bufferSize = 0;
    Ring playback[2];
    Ring capture[2];
    uint64_t played = 0;
    uint64_t captured = 0;
    int64_t nextCapture = -1;
    uint64_t errors = 0;
    uint64_t shortBuffers = 0;
    uint64_t wakes = 0;

    void Play()
    {
        // Writes the next bufferSize ramp frames; multiplying by 256 leaves the low byte zero,
        // which Capture checks as "justified".
        for (uint32_t i = 0; i < bufferSize; ++i, ++played) {
            const sim::Frame frame = sim::CounterRamp().At(played);
            playback[0].Write(frame.left * 256);
            playback[1].Write(frame.right * 256);
        }
    }
    void Capture()
    {
        // Reads only whole buffers: if either capture ring holds fewer than bufferSize samples,
        // nothing is read and the data waits for a later turn.
        if (capture[0].Fill() < bufferSize || capture[1].Fill() < bufferSize) {
            ++shortBuffers;
            return;
        }
        for (uint32_t i = 0; i < bufferSize; ++i, ++captured) {
            const int32_t left = capture[0].Read();
            const int32_t right = capture[1].Read();
            // Leading silence until the device's capture reaches the rings.
            if (nextCapture < 0 && left == 0 && right == 0) continue;
            // Shifting right by 8 undoes the ×256 from Play before looking the frame up in the
            // ramp.
            const int64_t index = sim::CounterRamp::IndexOf({left >> 8, right >> 8});
            const bool justified = (left & 0xFF) == 0 && (right & 0xFF) == 0;
            // A frame counts as an error if it is not a ramp frame, has a non-zero low byte, or
            // does not follow the previous frame's index.
            if (index < 0 || !justified || (nextCapture >= 0 && index != nextCapture)) ++errors;
            // The expected index wraps at kWrap / 2, so the frame after index kWrap/2 - 1 must be
            // index 0.
            nextCapture = (index + 1) % (sim::CounterRamp::kWrap / 2);
        }
    }
    // The buffer-switch thread's turn, after each notification.
    void Wake()
    {
        ++wakes;
        // Each wake acknowledges the keep-alive in the shared status block.
        status->keepAlive = nodral::kKeepAliveAcknowledged;
        // Handles only whole buffers: with 600 pending samples and bufferSize 256, due is 2 and 88
        // samples stay for the next wake.
        const uint32_t due = __atomic_load_n(&status->pendingSamples, __ATOMIC_ACQUIRE) / bufferSize;
        for (uint32_t i = 0; i < due; ++i) {
            Capture();
            Play();
        }
        // Subtracts what was consumed instead of storing zero, so samples the device adds after
        // the load are kept.
        __atomic_fetch_sub(&status->pendingSamples, due * bufferSize, __ATOMIC_ACQ_REL);
    }
};

int Stream(uint64_t milliseconds)
{
    namespace device = nodral::asio_device;
    timeBeginPeriod(1);  // the run is timed in the machine's milliseconds
    if (device::Open() != 1) {
        std::fprintf(stderr, "host_client: no device\n");
        return 1;
    }
    Streamer s;
    s.status = device::Status();
    if (s.status == nullptr) {
        std::fprintf(stderr, "host_client: the status block is not mapped\n");
        return 1;
    }
    s.bufferSize = s.status->bufferSize;
    void* area = nullptr;
    // The area holds four channel rings: two directions times two channels.
    if (!device::AllocateRingArea(&area, 4 * kChannelRingBytes) || area == nullptr) {
        std::fprintf(stderr, "host_client: no ring area\n");
        return 1;
    }
    for (uint32_t direction = 0; direction < 2; ++direction) {
        for (uint32_t channel = 0; channel < 2; ++channel) {
            Ring& ring = direction == 1 ? s.capture[channel] : s.playback[channel];
            // Ring offset is (direction * 2 + channel) rings: playback left and right at 0 and 1,
            // capture left and right at 2 and 3.
            ring = nodral_test::LayOutRing(static_cast<uint8_t*>(area) + (direction * 2 + channel) * kChannelRingBytes);
            if (device::RegisterRing(direction, channel, ring.header) != 0) {
                std::fprintf(stderr, "host_client: ring %u/%u refused\n", direction, channel);
                return 1;
            }
        }
    }
    // Prefill happens after the rings are registered and before the channels start.
    for (uint32_t i = 0; i < kPrefillBuffers; ++i) s.Play();
    // Notifications complete on this port with key 1, one thread at a time.
    HANDLE port = CreateIoCompletionPort(device::DeviceHandle(0), nullptr, 1, 1);
    nodral::PendingControlRequest records[kParked] = {};
    for (auto& record : records) device::PostNotification(record);
    device::StartStopChannels(true, 3, 3);
    std::printf("started\n");
    std::fflush(stdout);

    const DWORD start = timeGetTime();
    bool announced = false;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        if (!GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE) || overlapped == nullptr) {
            std::fprintf(stderr, "host_client: notification failed (%lu)\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        // The completed OVERLAPPED is treated as the record it was posted with; it is zeroed and
        // reposted before handling, so kParked requests stay parked.
        auto* record = reinterpret_cast<nodral::PendingControlRequest*>(overlapped);
        std::memset(record, 0, sizeof *record);
        device::PostNotification(*record);
        s.Wake();
        if (!announced && s.captured > 0) {
            std::printf("streaming\n");
            std::fflush(stdout);
            announced = true;
        }
        // A limit of 0 never breaks, so the loop runs until the process is killed; the unsigned
        // difference still works if the millisecond counter wraps.
        if (milliseconds != 0 && timeGetTime() - start >= milliseconds) break;
    }
    // Stops the channels, cancels the parked notifications, releases the ring area by asking for
    // size 0, then closes the device.
    device::StartStopChannels(false, 3, 3);
    CancelIo(device::DeviceHandle(0));
    device::AllocateRingArea(&area, 0);
    device::Close();
    CloseHandle(port);
    std::printf("wakes %llu captured %llu errors %llu short %llu\n", static_cast<unsigned long long>(s.wakes),
                static_cast<unsigned long long>(s.captured), static_cast<unsigned long long>(s.errors),
                static_cast<unsigned long long>(s.shortBuffers));
    return 0;
}

int Settings(int times)
{
    nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
    if (nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid) != 1) {
        std::fprintf(stderr, "host_client: no device\n");
        return 1;
    }
    nodral::SelectDevice(*set, 0);
    int failures = 0;
    for (int i = 0; i < times; ++i) {
        nodral::SettingsBlock block{};
        // A failed read is counted but still printed, showing the zero from the initialised block.
        if (!nodral::RequestReadSettings(*set, &block)) ++failures;
        std::printf("buffer %u\n", block.bufferSize);
    }
    nodral::FreeControlDeviceSet(set);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: host_client stream MS | settings N\n");
        return 2;
    }
    const char* path = std::getenv("NODRAL_MACHINE");
    // Without NODRAL_MACHINE set there is no link, and the program exits with 1.
    auto link = path != nullptr ? um::SocketLink::Connect(path) : nullptr;
    if (!link) {
        std::fprintf(stderr, "host_client: no device host at NODRAL_MACHINE\n");
        return 1;
    }
    um::AttachLink(link.get());
    // Stays 2 when the mode matches neither "stream" nor "settings".
    int status = 2;
    {
        // The work runs inside a um process named after the mode; EndProcess runs only after the
        // scope has been left.
        um::Process& process = um::CreateProcess(argv[1]);
        {
            um::ProcessScope scope(process);
            if (std::strcmp(argv[1], "stream") == 0) status = Stream(std::strtoull(argv[2], nullptr, 10));
            if (std::strcmp(argv[1], "settings") == 0) status = Settings(std::atoi(argv[2]));
        }
        um::EndProcess(process);
    }
    um::AttachLink(nullptr);
    return status;
}
