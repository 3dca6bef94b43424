// What real hosts do to the driver, with real threads: the machine's clock
// runs in real time on its own thread, the buffer-switch thread answers it
// as it would on Windows, and each row of the table is a sequence hosts
// perform (from several threads, from inside callbacks and messages). Every
// row is checked for a crash (the sanitizer builds run the same table), a
// deadlock (a watchdog on every wait), a callback after stop() returned, and
// the device's audio: each frame it played is the host's ramp or silence,
// never anything else.
#include <array>
#include <functional>

#include "common/panel_device.h"
#include "tests/asio/test_host.h"

namespace asio_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWatchdog = std::chrono::seconds(20);

// Polls until `done` (true) or the watchdog runs out (false): a wait for
// something to happen at all, not a measure of how fast it happens.
template <typename Done>
bool WaitFor(Done done)
{
    const auto limit = Clock::now() + kWatchdog;
    while (!done()) {
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A host as music software drives the driver: outputs a counter ramp that
// carries on across resets, counts what it is told, and runs the row's
// hooks inside its callbacks. ASIO callbacks carry no context: one host is
// current at a time.
class RealHost {
  public:
    static constexpr int kChannels = 2;

    explicit RealHost(IASIO* driver, bool timeInfo = true) : driver(driver), timeInfo_(timeInfo) { current_ = this; }
    ~RealHost()
    {
        if (current_ == this) current_ = nullptr;
    }

    // A fresh description array per call: a refused call leaves the stream's alone.
    ASIOError CreateBuffers(AsioLong size)
    {
        auto infos = std::make_unique<std::array<ASIOBufferInfo, 2 * kChannels>>();
        for (int i = 0; i < 2 * kChannels; ++i) {
            (*infos)[i] = {};
            (*infos)[i].isInput = i < kChannels ? ASIOTrue : ASIOFalse;
            (*infos)[i].channelNum = i % kChannels;
        }
        const ASIOError result = driver->createBuffers(infos->data(), 2 * kChannels, size, &callbacks_);
        if (result == ASE_OK) {
            // Callbacks begin only with start(): the new halves are in place by then.
            size_ = size;
            infos_ = infos.get();
            lastPosition_ = 0;
            lastStamp_ = 0;
        }
        made_.push_back(std::move(infos));
        return result;
    }
    ASIOError Start()
    {
        stopReturned.store(false);
        return driver->start();
    }
    // stop(), and from its return on every callback is one too many.
    ASIOError Stop()
    {
        const ASIOError result = driver->stop();
        stopReturned.store(true);
        return result;
    }
    bool WaitForSwitches(uint64_t more)
    {
        const uint64_t target = switches.load() + more;
        return WaitFor([&] { return switches.load() >= target; });
    }

    IASIO* driver;
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> callbacksAfterStop{0};
    std::atomic<uint64_t> resetRequests{0};
    std::atomic<uint64_t> sizeChanges{0};
    std::atomic<uint64_t> wrongPositionSteps{0};
    std::atomic<bool> stopReturned{false};
    // Run on the buffer-switch thread (or the messaging thread); null:
    // nothing. Set while the stream may run, so kept behind a lock.
    void SetOnSwitch(std::function<void(RealHost&)> hook)
    {
        std::lock_guard lock(hooksMutex_);
        onSwitch_ = std::move(hook);
    }
    void SetOnMessage(std::function<void(RealHost&, AsioLong selector)> hook)
    {
        std::lock_guard lock(hooksMutex_);
        onMessage_ = std::move(hook);
    }

  private:
    void Switch(AsioLong index, const ASIOTime* time)
    {
        if (stopReturned.load()) callbacksAfterStop.fetch_add(1);
        // The position advances by the size of the host's halves, whatever the device does.
        if (time != nullptr) {
            const uint64_t position = uint64_t{time->timeInfo.samplePosition.hi} << 32 |
                                      time->timeInfo.samplePosition.lo;
            // (A start begins again at 0.) Within a stream the first
            // sample's system time only goes forward.
            const uint64_t stamp = uint64_t{time->timeInfo.systemTime.hi} << 32 | time->timeInfo.systemTime.lo;
            if (position != 0 && (position != lastPosition_ + uint64_t(size_) || stamp <= lastStamp_)) {
                wrongPositionSteps.fetch_add(1);
            }
            lastPosition_ = position;
            lastStamp_ = stamp;
        }
        for (int channel = 0; channel < kChannels; ++channel) {
            auto* out = static_cast<int32_t*>((*infos_)[kChannels + channel].buffers[index]);
            for (AsioLong i = 0; i < size_; ++i) {
                const sim::Frame frame = sim::CounterRamp().At(played_ + uint64_t(i));
                out[i] = (channel == 0 ? frame.left : frame.right) * 256;
            }
        }
        played_ += uint64_t(size_);
        switches.fetch_add(1);
        std::function<void(RealHost&)> hook;
        {
            std::lock_guard lock(hooksMutex_);
            hook = onSwitch_;
        }
        if (hook) hook(*this);
    }

    static void BufferSwitch(AsioLong index, ASIOBool)
    {
        if (RealHost* host = current_.load()) host->Switch(index, nullptr);
    }
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, AsioLong index, ASIOBool)
    {
        if (RealHost* host = current_.load()) host->Switch(index, time);
        return time;
    }
    static void SampleRateDidChange(ASIOSampleRate) {}
    static AsioLong AsioMessage(AsioLong selector, AsioLong, void*, double*)
    {
        RealHost* host = current_;
        if (host == nullptr) return 0;
        if (selector == kAsioSupportsTimeInfo) return host->timeInfo_ ? 1 : 0;
        if (selector == kAsioResetRequest) host->resetRequests.fetch_add(1);
        if (selector == kAsioBufferSizeChange) host->sizeChanges.fetch_add(1);
        std::function<void(RealHost&, AsioLong)> hook;
        {
            std::lock_guard lock(host->hooksMutex_);
            hook = host->onMessage_;
        }
        if (hook) hook(*host, selector);
        return selector == kAsioResetRequest || selector == kAsioBufferSizeChange ? 1 : 0;
    }

    static inline std::atomic<RealHost*> current_{nullptr};
    bool timeInfo_;
    AsioLong size_ = 0;
    uint64_t played_ = 0;
    uint64_t lastPosition_ = 0;
    uint64_t lastStamp_ = 0;
    std::array<ASIOBufferInfo, 2 * kChannels>* infos_ = nullptr;
    std::vector<std::unique_ptr<std::array<ASIOBufferInfo, 2 * kChannels>>> made_;
    // Fixed for the host's life: the driver reads them while it streams.
    ASIOCallbacks callbacks_ = {&BufferSwitch, &SampleRateDidChange, &AsioMessage, &BufferSwitchTimeInfo};
    std::mutex hooksMutex_;
    std::function<void(RealHost&)> onSwitch_;
    std::function<void(RealHost&, AsioLong selector)> onMessage_;
};

sim::MachineOptions RealTime()
{
    sim::MachineOptions options;
    options.clockMode = km::ClockMode::RealTime;
    return options;
}

class HostBehaviourTest : public ::testing::Test {
  public:
    HostBehaviourTest() : machine(RealTime())
    {
        machine.Device().SetCaptureSource(std::make_shared<sim::CounterRamp>());
        machine.Device().SetPlaybackRecordLimit(30 * 96000);
        link.emplace(machine.Kernel());
        process = &um::CreateProcess("asio host");
        scope.emplace(*process);
    }
    ~HostBehaviourTest() override
    {
        module.reset();
        scope.reset();
        um::EndProcess(*process);
        link.reset();
        EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
    }

    void PlugIn()
    {
        machine.PlugIn();
        ASSERT_TRUE(WaitFor([&] { return machine.DeviceState() == km::NodeState::Started; })) << machine.DebugText();
    }

    DriverModule& Module()
    {
        if (!module) module.emplace();
        return *module;
    }

    // A host streaming at `size` with the row's driver object.
    std::unique_ptr<RealHost> StartHost(AsioLong size, bool timeInfo = true)
    {
        IASIO* driver = Module().Create();
        EXPECT_NE(driver, nullptr);
        if (driver == nullptr) return nullptr;
        EXPECT_EQ(driver->init(nullptr), ASIOTrue);
        auto host = std::make_unique<RealHost>(driver, timeInfo);
        EXPECT_EQ(host->CreateBuffers(size), ASE_OK);
        EXPECT_EQ(host->Start(), ASE_OK);
        EXPECT_TRUE(host->WaitForSwitches(20)) << "the stream never started";
        return host;
    }

    // The settings program in a process of its own sets the device's size and tells the host.
    void PanelSetsBufferSize(uint32_t size)
    {
        um::Process& panel = um::CreateProcess("settings program");
        {
            um::ProcessScope panelScope(panel);
            ASSERT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(size));
            ASSERT_TRUE(SendPipeMessage(PipeMessage(("lc" + std::to_string(size)).c_str())));
        }
        um::EndProcess(panel);
    }

    // The settings program sets the device's size without telling anyone.
    void DeviceSizeChangesBehindTheHost(uint32_t size)
    {
        um::Process& panel = um::CreateProcess("settings program");
        {
            um::ProcessScope panelScope(panel);
            ASSERT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(size));
        }
        um::EndProcess(panel);
    }

    uint32_t DeviceBufferSize()
    {
        uint32_t size = 0;
        um::Process& panel = um::CreateProcess("settings program");
        {
            um::ProcessScope panelScope(panel);
            size = nodral::panel_device::GetBufferSizeOnFreshHandle();
        }
        um::EndProcess(panel);
        return size;
    }

    // Frames the device played with a sample that is neither silence nor one
    // the host's ramp puts in that channel (left even, right odd). The host
    // fills its channels one after the other, so a switch that runs late on a
    // loaded machine may leave the right channel of a buffer from an earlier
    // pass: its own audio, not noise.
    uint64_t NoiseFrames()
    {
        auto hostSample = [](int32_t value, int32_t parity) {
            return value == 0 || (value > 0 && value < sim::CounterRamp::kWrap && (value & 1) == parity);
        };
        uint64_t noise = 0;
        for (const sim::Frame& frame : machine.Device().PlaybackRecording()) {
            if (!hostSample(frame.left, 0) || !hostSample(frame.right, 1)) ++noise;
        }
        return noise;
    }

    // The library's threads are gone and it may be unloaded.
    bool LibraryIdle()
    {
        return WaitFor([&] { return Module().canUnloadNow() == S_OK; });
    }

    void PumpMessages()
    {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }

    sim::Machine machine;
    std::optional<um::InProcessLink> link;
    um::Process* process = nullptr;
    std::optional<um::ProcessScope> scope;
    std::optional<DriverModule> module;
};

// Runs `action` on a thread of the host's process and waits for it.
template <typename Action>
void OnAnotherThread(um::Process& process, Action action)
{
    std::thread thread([&] {
        um::ProcessScope scope(process);
        action();
    });
    thread.join();
}

TEST_F(HostBehaviourTest, OnlyTheOfferedBufferSizesAreAcceptedAndARefusedOneChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    AsioLong minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    const uint32_t before = DeviceBufferSize();
    RealHost host(driver);
    // Every size a user could type: only what getBufferSize offers is taken.
    for (AsioLong size = 0; size <= 8192; ++size) {
        const bool offered = size >= minimum && size <= maximum && (size & (size - 1)) == 0;
        if (offered) continue;
        ASSERT_EQ(host.CreateBuffers(size), ASE_InvalidMode) << size;
    }
    EXPECT_EQ(DeviceBufferSize(), before);
    EXPECT_EQ(host.resetRequests.load() + host.sizeChanges.load(), 0u);
    EXPECT_EQ(driver->start(), ASE_NotPresent);  // nothing was made

    // The largest offered size streams the ramp, and a refused size later
    // leaves the running stream alone.
    ASSERT_EQ(host.CreateBuffers(maximum), ASE_OK);
    ASSERT_EQ(host.Start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(20));
    EXPECT_EQ(host.CreateBuffers(2048), ASE_InvalidMode);
    ASSERT_TRUE(host.WaitForSwitches(20));
    EXPECT_EQ(host.Stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(NoiseFrames(), 0u);
    EXPECT_EQ(host.wrongPositionSteps.load(), 0u);
}

TEST_F(HostBehaviourTest, ASizeSetBetweenInitAndCreateBuffersIsTheOneStreamed)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_NO_FATAL_FAILURE(DeviceSizeChangesBehindTheHost(512));
    AsioLong minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    ASSERT_EQ(preferred, 512);
    RealHost host(driver);
    ASSERT_EQ(host.CreateBuffers(preferred), ASE_OK);
    ASSERT_EQ(host.Start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(50)) << host.resetRequests.load() << " reset requests, no audio";
    EXPECT_EQ(host.resetRequests.load(), 0u);
    EXPECT_EQ(host.Stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(NoiseFrames(), 0u);
}

// JUCE's ASIO device, call for call: open (init with a window handle,
// channels, rates, clocks, sizes, the outputReady probe, dummy buffers and a
// start and stop "because Cubase does it"), then its own open (rate,
// overload query, disposeBuffers then createBuffers, channel infos,
// latencies, start), then its close, which calls stop() and disposeBuffers()
// holding the lock its callback takes.
TEST_F(HostBehaviourTest, JuceOpenStreamAndCloseUnderItsCallbackLock)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_NE(driver, nullptr);
    int messageWindow = 0;
    ASSERT_GT(driver->init(&messageWindow), 0);
    char name[512] = {};
    driver->getDriverName(name);
    AsioLong inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    AsioLong minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    const bool postOutput = driver->outputReady() == ASE_OK;
    for (double candidate : {22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
        driver->canSampleRate(candidate);
    }
    AsioLong inputLatency = 0, outputLatency = 0;
    driver->getLatencies(&inputLatency, &outputLatency);
    RealHost host(driver, false);  // JUCE answers kAsioSupportsTimeInfo with 0
    ASSERT_EQ(host.CreateBuffers(preferred), ASE_OK);  // its dummy buffers
    driver->getLatencies(&inputLatency, &outputLatency);
    driver->start();  // "ignore an error here"
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    driver->stop();

    // open(): the rate, the overload query, dispose then create, channel infos, latencies, start.
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    ASIOClockSource clocks[32] = {};
    AsioLong clockCount = 32;
    driver->getClockSources(clocks, &clockCount);
    driver->getSampleRate(&rate);
    if (rate != 96000.0) driver->setSampleRate(96000.0);
    driver->future(kAsioCanReportOverload, nullptr);
    driver->disposeBuffers();
    if (host.CreateBuffers(preferred) != ASE_OK) {
        driver->disposeBuffers();
        ASSERT_EQ(host.CreateBuffers(preferred), ASE_OK);
    }
    for (int channel = 0; channel < inputs + outputs; ++channel) {
        ASIOChannelInfo info = {};
        info.channel = channel < inputs ? channel : channel - inputs;
        info.isInput = channel < inputs ? ASIOTrue : ASIOFalse;
        EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
    }
    driver->getLatencies(&inputLatency, &outputLatency);
    std::mutex callbackLock;  // JUCE's: its callback and its close both take it
    host.SetOnSwitch([&callbackLock, postOutput](RealHost& self) {
        std::lock_guard lock(callbackLock);
        if (postOutput) self.driver->outputReady();
    });
    ASSERT_EQ(host.Start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(100));

    // close(): stop() and disposeBuffers() under the callback's lock.
    {
        std::lock_guard lock(callbackLock);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a callback now waits for the lock
        host.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        driver->disposeBuffers();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_TRUE(WaitFor([&] { return Module().canUnloadNow() == S_OK; }));
    EXPECT_EQ(NoiseFrames(), 0u);
}

// One row: what a host does once its stream runs, then what must hold.
struct Row {
    const char* name;
    void (*run)(HostBehaviourTest& test, std::unique_ptr<RealHost>& host);
    AsioLong size = 256;  // the stream the row begins with
};

class HostRowTest : public HostBehaviourTest, public ::testing::WithParamInterface<Row> {};

TEST_P(HostRowTest, NoCrashNoDeadlockNoLateCallbackNoNoise)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    const size_t handles = um::HandleCount(*process);
    std::unique_ptr<RealHost> host = StartHost(GetParam().size);
    ASSERT_NE(host, nullptr);
    GetParam().run(*this, host);
    // Whatever the row left is torn down as a host at exit does it.
    if (host != nullptr && host->driver != nullptr) {
        host->Stop();
        host->driver->disposeBuffers();
        host->driver->Release();
        host->driver = nullptr;
    }
    EXPECT_TRUE(LibraryIdle()) << "a thread of the driver is still running, or an object or factory lives";
    EXPECT_EQ(um::HandleCount(*process), handles);
    if (host != nullptr) {
        EXPECT_EQ(host->callbacksAfterStop.load(), 0u);
        EXPECT_EQ(host->wrongPositionSteps.load(), 0u);
    }
    EXPECT_EQ(NoiseFrames(), 0u);
}

// The host's teardown on a reset, from wherever the request came.
void ResetAndRestart(HostBehaviourTest& test, std::unique_ptr<RealHost>& host, AsioLong size)
{
    HostBehaviourTest& row = test;
    host->Stop();
    host->driver->disposeBuffers();
    // The settings pipe's thread may still hold its reference while it
    // delivers the message that asked for the reset: the object goes with it.
    host->driver->Release();
    IASIO* driver = row.Module().Create();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    host = std::make_unique<RealHost>(driver);
    ASSERT_EQ(host->CreateBuffers(size), ASE_OK);
    ASSERT_EQ(host->Start(), ASE_OK);
    ASSERT_TRUE(host->WaitForSwitches(20));
}

const Row kRows[] = {
    {"ProbeInstanceReadsTheNameWhileAnotherStreams",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& row = test;
         IASIO* probe = row.Module().Create();
         char name[32] = {};
         probe->getDriverName(name);
         EXPECT_STREQ(name, "Nodral");
         EXPECT_EQ(probe->Release(), 0u);
         ASSERT_TRUE(host->WaitForSwitches(50)) << "the probe stopped the stream";
         // The streaming object still hears of an unplug.
         test.machine.Unplug();
         ASSERT_TRUE(WaitFor([&] { return host->resetRequests.load() > 0; })) << "no reset request";
     }},
    {"SecondFullInstanceInitedAndReleasedWhileTheFirstStreams",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& row = test;
         IASIO* second = row.Module().Create();
         second->init(nullptr);
         AsioLong inputs = 0, outputs = 0;
         second->getChannels(&inputs, &outputs);
         EXPECT_EQ(second->Release(), 0u);
         ASSERT_TRUE(host->WaitForSwitches(50)) << "the second instance closed the first one's device";
     }},
    {"ReleasedOnAnotherThreadThanInit",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& row = test;
         RealHost* streaming = host.get();
         OnAnotherThread(*row.process, [&] {
             streaming->Stop();
             EXPECT_EQ(streaming->driver->disposeBuffers(), ASE_OK);
             EXPECT_EQ(streaming->driver->Release(), 0u);
         });
         host->driver = nullptr;
     }},
    {"StopFromInsideTheCallback",
     [](HostBehaviourTest&, std::unique_ptr<RealHost>& host) {
         auto stopped = std::make_shared<std::atomic<int>>(0);
         host->SetOnSwitch([stopped](RealHost& self) {
             if (stopped->load() != 0) return;
             self.Stop();
             stopped->store(1);
         });
         ASSERT_TRUE(WaitFor([&] { return stopped->load() != 0; }));
         std::this_thread::sleep_for(std::chrono::milliseconds(30));  // time for a late callback to show
     }},
    {"DisposeFromInsideTheCallback",
     [](HostBehaviourTest&, std::unique_ptr<RealHost>& host) {
         auto disposed = std::make_shared<std::atomic<int>>(0);
         host->SetOnSwitch([disposed](RealHost& self) {
             if (disposed->load() != 0) return;
             self.Stop();
             disposed->store(self.driver->disposeBuffers() == ASE_OK ? 1 : 2);
         });
         ASSERT_TRUE(WaitFor([&] { return disposed->load() != 0; }));
         EXPECT_EQ(disposed->load(), 1);
     }},
    {"ReleaseFromInsideTheCallback",
     [](HostBehaviourTest&, std::unique_ptr<RealHost>& host) {
         auto released = std::make_shared<std::atomic<int>>(0);
         host->SetOnSwitch([released](RealHost& self) {
             if (released->load() != 0) return;
             self.Stop();
             self.driver->disposeBuffers();
             self.driver->Release();
             released->store(1);
         });
         ASSERT_TRUE(WaitFor([&] { return released->load() != 0; }));
         host->driver = nullptr;
     }},
    {"ReleaseInsideAResetRequestFromTheBufferSwitchThread",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& row = test;
         auto released = std::make_shared<std::atomic<int>>(0);
         // The device's size changes behind the host: the buffer-switch
         // thread asks for a reset, and the host releases the driver there.
         host->SetOnMessage([released](RealHost& self, AsioLong selector) {
             if (selector != kAsioResetRequest || released->load() != 0) return;
             self.Stop();
             self.driver->disposeBuffers();
             self.driver->Release();
             released->store(1);
         });
         row.DeviceSizeChangesBehindTheHost(512);
         ASSERT_TRUE(WaitFor([&] { return released->load() != 0; }));
         host->driver = nullptr;
     }},
    {"CreateBuffersTwiceStartTwiceStopTwice",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         EXPECT_EQ(host->driver->start(), ASE_InvalidMode);
         EXPECT_EQ(host->Stop(), ASE_OK);
         EXPECT_EQ(host->Stop(), ASE_InvalidMode);
         ASIOSamples position{};
         ASIOTimeStamp stamp{};
         EXPECT_EQ(host->driver->getSamplePosition(&position, &stamp), ASE_SPNotAdvancing);
         ASSERT_EQ(host->CreateBuffers(128), ASE_OK);
         ASSERT_EQ(host->Start(), ASE_OK);
         ASSERT_TRUE(host->WaitForSwitches(20));
         (void)test;
     }},
    {"DisposeWhileRunning",
     [](HostBehaviourTest&, std::unique_ptr<RealHost>& host) {
         EXPECT_EQ(host->driver->disposeBuffers(), ASE_OK);
         host->stopReturned.store(true);  // disposeBuffers ends the stream as stop() does
         EXPECT_EQ(host->driver->start(), ASE_NotPresent);
     }},
    {"StopFromAnotherThreadFiftyTimes",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& row = test;
         for (int i = 0; i < 50; ++i) {
             RealHost* streaming = host.get();
             OnAnotherThread(*row.process, [&] { EXPECT_EQ(streaming->Stop(), ASE_OK); });
             ASSERT_EQ(host->callbacksAfterStop.load(), 0u) << "stop " << i;
             ASSERT_EQ(host->Start(), ASE_OK);
             ASSERT_TRUE(host->WaitForSwitches(2));
         }
     },
     32},  // several switches per wake: stop() lands inside a pass
    {"GetLatenciesWhileTheDeviceSizeIsElsewhere",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& row = test;
         // The settings program sets 1024 behind the host, the host asks for
         // the latencies, the device goes back to 256: the host's halves are
         // still 256 samples and the stream goes on in them.
         row.DeviceSizeChangesBehindTheHost(1024);
         IASIO* driver = host->driver;
         OnAnotherThread(*row.process, [&] {
             AsioLong input = 0, output = 0;
             EXPECT_EQ(driver->getLatencies(&input, &output), ASE_OK);
         });
         row.DeviceSizeChangesBehindTheHost(256);
         // A loaded machine may take longer than the driver's 50 mismatched
         // wakes between the two changes: then the stream stopped and asked
         // for a reset, which the host performs.
         if (host->resetRequests.load() > 0 && !host->WaitForSwitches(50)) ResetAndRestart(test, host, 256);
         ASSERT_TRUE(host->WaitForSwitches(50));
     }},
    {"QueriesPolledFromAnotherThreadWhileThePanelChangesTheSize",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& row = test;
         std::atomic<bool> polling{true};
         IASIO* driver = host->driver;
         std::thread poller([&] {
             um::ProcessScope scope(*row.process);
             while (polling.load()) {
                 AsioLong input = 0, output = 0;
                 driver->getLatencies(&input, &output);
                 ASIOSamples position{};
                 ASIOTimeStamp stamp{};
                 driver->getSamplePosition(&position, &stamp);
                 ASIOChannelInfo info{};
                 info.channel = 1;
                 driver->getChannelInfo(&info);
                 driver->canSampleRate(96000.0);
             }
         });
         // 1024 and back to 256 behind the host: its halves stay 256 samples.
         row.DeviceSizeChangesBehindTheHost(1024);
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         row.DeviceSizeChangesBehindTheHost(256);
         const bool streaming = host->WaitForSwitches(50);
         polling.store(false);
         poller.join();
         ASSERT_TRUE(streaming);
     }},
    {"PanelChangesTheSizeAndTheHostResets",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& row = test;
         row.PanelSetsBufferSize(512);
         ASSERT_TRUE(WaitFor([&] { return host->resetRequests.load() > 0; }));
         ResetAndRestart(test, host, 512);
     }},
    {"SurpriseRemovalWhileNobodyPumpsMessages",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         test.machine.Unplug();
         ASSERT_TRUE(WaitFor([&] { return host->resetRequests.load() > 0; })) << "no reset request";
         EXPECT_EQ(host->resetRequests.load(), 1u);
         host->Stop();
         host->driver->disposeBuffers();
         // The removal's thread may still hold its reference for a moment:
         // the object goes with it (the row's end checks that all did).
         host->driver->Release();
         host->driver = nullptr;
         test.machine.PlugIn();
         ASSERT_TRUE(WaitFor([&] { return test.machine.DeviceState() == km::NodeState::Started; }));
         IASIO* driver = test.Module().Create();
         ASSERT_EQ(driver->init(nullptr), ASIOTrue) << "the re-plugged device is not found";
         host = std::make_unique<RealHost>(driver);
         ASSERT_EQ(host->CreateBuffers(256), ASE_OK);
         ASSERT_EQ(host->Start(), ASE_OK);
         ASSERT_TRUE(host->WaitForSwitches(20));
     }},
    {"SleepAndResumeMidStream",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         auto& power = test.machine.Kernel().Power();
         ASSERT_TRUE(power.SetSystemState(PowerSystemSleeping3));
         ASSERT_TRUE(power.SetSystemState(PowerSystemWorking));
         // After the wake the stream goes on, or the host is asked to reset.
         const uint64_t before = host->switches.load();
         ASSERT_TRUE(WaitFor([&] { return host->switches.load() > before + 20 || host->resetRequests.load() > 0; }))
             << "the stream neither came back nor asked for a reset";
         if (host->resetRequests.load() > 0) ResetAndRestart(test, host, 256);
     }},
    {"FreeLibraryAfterReleaseThenTheDeviceGoesAndComes",
     [](HostBehaviourTest& test, std::unique_ptr<RealHost>& host) {
         host->Stop();
         host->driver->disposeBuffers();
         EXPECT_EQ(host->driver->Release(), 0u);
         host->driver = nullptr;
         ASSERT_TRUE(test.LibraryIdle());
         test.module.reset();  // unmapped: nothing of it may run any more
         test.machine.Unplug();
         test.machine.PlugIn();
         ASSERT_TRUE(WaitFor([&] { return test.machine.DeviceState() == km::NodeState::Started; }));
         test.PumpMessages();
         // The library loads again and streams on the new device.
         IASIO* driver = test.Module().Create();
         ASSERT_EQ(driver->init(nullptr), ASIOTrue);
         host = std::make_unique<RealHost>(driver);
         ASSERT_EQ(host->CreateBuffers(256), ASE_OK);
         ASSERT_EQ(host->Start(), ASE_OK);
         ASSERT_TRUE(host->WaitForSwitches(20));
     }},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostRowTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace asio_test
