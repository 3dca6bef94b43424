// A small ASIO host for the tests: loads the driver module in a modelled
// process, creates the driver through its class factory and drives IASIO as
// hosts do. Its callbacks check the inputs (the simulated device plays a
// counter ramp into them) and fill the outputs with a ramp of their own, so
// that both directions can be compared bit for bit. ASIO callbacks carry no
// context: one host is current at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/um/in_process_link.h"
#include "platform/um/model.h"
#include "shared/guids.h"
#include "sim/audio_source.h"
#include "sim/machine.h"
#include "tests/asio/settings_pipe_client.h"

namespace asio_test {

using DllGetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFunction = HRESULT (*)();

// The driver module in the current modelled process.
struct DriverModule {
    explicit DriverModule(const std::string& path = NODRAL_ASIO_MODULE)
    {
        module = LoadLibraryA(path.c_str());
        EXPECT_NE(module, nullptr) << path;
        if (module == nullptr) return;
        getClassObject = reinterpret_cast<DllGetClassObjectFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    }
    ~DriverModule()
    {
        if (module != nullptr) FreeLibrary(module);
    }
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    IClassFactory* Factory()
    {
        void* factory = nullptr;
        EXPECT_EQ(getClassObject(nodral::kAsioClassId, IID_IClassFactory, &factory), S_OK);
        return static_cast<IClassFactory*>(factory);
    }
    IASIO* Create()
    {
        IClassFactory* factory = Factory();
        if (factory == nullptr) return nullptr;
        void* driver = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, nodral::kAsioClassId, &driver), S_OK);
        factory->Release();
        return static_cast<IASIO*>(driver);
    }

    HMODULE module = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
};

// A second copy of the module under another name: a second host program
// with its own process-wide driver state (an OS process of its own on Windows).
inline std::string SecondModuleCopy()
{
    const std::filesystem::path copy =
        std::filesystem::temp_directory_path() / ("Nodral25Asio-second-" + std::to_string(::getpid()) + ".so");
    std::filesystem::copy_file(NODRAL_ASIO_MODULE, copy, std::filesystem::copy_options::overwrite_existing);
    return copy.string();
}

struct HostMessage {
    AsioLong selector;
    AsioLong value;
};

class TestHost {
  public:
    static constexpr int kChannels = 2;

    explicit TestHost(IASIO* driver, bool timeInfo = false) : driver_(driver), timeInfo_(timeInfo) {}
    ~TestHost()
    {
        if (current_ == this) current_ = nullptr;
    }

    // createBuffers for both inputs and both outputs; the host becomes current.
    ASIOError CreateBuffers(AsioLong size)
    {
        current_ = this;
        size_ = size;
        for (int i = 0; i < 2 * kChannels; ++i) {
            infos_[i] = {};
            infos_[i].isInput = i < kChannels ? ASIOTrue : ASIOFalse;
            infos_[i].channelNum = i % kChannels;
        }
        callbacks_ = {&BufferSwitch, &SampleRateDidChange, &AsioMessage, &BufferSwitchTimeInfo};
        return driver_->createBuffers(infos_, 2 * kChannels, size, &callbacks_);
    }

    // Counters the checks read after the machine has been stepped.
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> capturedFrames{0};
    std::atomic<uint64_t> captureErrors{0};
    std::atomic<uint64_t> timeInfoSwitches{0};
    std::vector<int> halves;               // the first few halves used
    std::vector<uint32_t> positions;       // the sample position low word at the first few switches
    std::vector<uint64_t> stamps;          // and its system time in nanoseconds
    std::atomic<uint64_t> timeInfoDisagreements{0};  // ASIOTime's pair is not getSamplePosition's
    std::vector<HostMessage> messages;     // asioMessage calls other than the time-info query
    std::vector<double> rateChanges;
    std::mutex mutex;                      // messages and rateChanges come from several threads

    size_t CountMessages(AsioLong selector)
    {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& message : messages) n += message.selector == selector;
        return n;
    }
    std::vector<HostMessage> Messages()
    {
        std::lock_guard lock(mutex);
        return messages;
    }
    void ClearMessages()
    {
        std::lock_guard lock(mutex);
        messages.clear();
        rateChanges.clear();
    }
    IASIO* Driver() { return driver_; }
    void SetDriver(IASIO* driver) { driver_ = driver; }

    // Where the output ramp and the input check stand; a reset carries both on.
    uint64_t played = 0;
    int64_t nextCaptureIndex = -1;

  private:
    void Switch(AsioLong index)
    {
        const uint64_t n = switches.fetch_add(1);
        if (n < 8) {
            halves.push_back(index);
            ASIOSamples position{};
            ASIOTimeStamp stamp{};
            driver_->getSamplePosition(&position, &stamp);
            positions.push_back(position.lo);
            stamps.push_back(uint64_t{stamp.hi} << 32 | stamp.lo);
        }
        auto* left = static_cast<int32_t*>(infos_[0].buffers[index]);
        auto* right = static_cast<int32_t*>(infos_[1].buffers[index]);
        // The ramp starts once the device's capture reaches the rings: leading silence is skipped.
        for (AsioLong i = 0; i < size_; ++i) {
            if (nextCaptureIndex < 0 && left[i] == 0 && right[i] == 0) continue;
            const int64_t at = sim::CounterRamp::IndexOf({left[i] >> 8, right[i] >> 8});
            const bool justified = (left[i] & 0xFF) == 0 && (right[i] & 0xFF) == 0;
            if (at < 0 || !justified || (nextCaptureIndex >= 0 && at != nextCaptureIndex)) captureErrors.fetch_add(1);
            nextCaptureIndex = (at + 1) % (sim::CounterRamp::kWrap / 2);
            capturedFrames.fetch_add(1);
        }
        auto* outLeft = static_cast<int32_t*>(infos_[2].buffers[index]);
        auto* outRight = static_cast<int32_t*>(infos_[3].buffers[index]);
        for (AsioLong i = 0; i < size_; ++i, ++played) {
            const sim::Frame frame = sim::CounterRamp().At(played);
            outLeft[i] = frame.left * 256;
            outRight[i] = frame.right * 256;
        }
    }

    static void BufferSwitch(AsioLong index, ASIOBool)
    {
        if (current_ != nullptr) current_->Switch(index);
    }
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, AsioLong index, ASIOBool)
    {
        if (current_ == nullptr) return time;
        current_->timeInfoSwitches.fetch_add(1);
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        current_->driver_->getSamplePosition(&position, &stamp);
        const auto& info = time->timeInfo;
        if (info.samplePosition.hi != position.hi || info.samplePosition.lo != position.lo ||
            info.systemTime.hi != stamp.hi || info.systemTime.lo != stamp.lo) {
            current_->timeInfoDisagreements.fetch_add(1);
        }
        current_->Switch(index);
        return time;
    }
    static void SampleRateDidChange(ASIOSampleRate rate)
    {
        if (current_ == nullptr) return;
        std::lock_guard lock(current_->mutex);
        current_->rateChanges.push_back(rate);
    }
    static AsioLong AsioMessage(AsioLong selector, AsioLong value, void*, double*)
    {
        if (current_ == nullptr) return 0;
        if (selector == kAsioSupportsTimeInfo) return current_->timeInfo_ ? 1 : 0;
        std::lock_guard lock(current_->mutex);
        current_->messages.push_back({selector, value});
        return selector == kAsioResetRequest || selector == kAsioBufferSizeChange ? 1 : 0;
    }

    static inline TestHost* current_ = nullptr;
    IASIO* driver_;
    bool timeInfo_;
    AsioLong size_ = 0;
    ASIOBufferInfo infos_[2 * kChannels] = {};
    ASIOCallbacks callbacks_ = {};
};

// A machine with the device's capture playing a counter ramp and its sink
// expecting one, the in-process link and one host process whose thread the
// test runs on.
class AsioTest : public ::testing::Test {
  protected:
    AsioTest()
    {
        machine.Device().SetCaptureSource(std::make_shared<sim::CounterRamp>());
        machine.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
        link.emplace(machine.Kernel());
        process = &um::CreateProcess("asio host");
        scope.emplace(*process);
        // The buffer-switch thread handles each wake before the machine's
        // frame goes on, as a time-critical thread woken at once would.
        um::DeliverPortPacketsAtOnce(true);
    }
    ~AsioTest() override
    {
        um::DeliverPortPacketsAtOnce(false);
        // As a host unloads a library: once it says it can go. A thread of
        // it may still be finishing (the pipe thread releasing the last
        // object), and ending the process under it would detach the library
        // while it runs, which Windows avoids by ending the threads first.
        for (int i = 0; module && module->canUnloadNow() != S_OK && i < 10'000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        module.reset();
        scope.reset();
        um::EndProcess(*process);
        link.reset();
        EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
    }

    void PlugIn()
    {
        machine.PlugIn();
        machine.AdvanceMs(20);
        ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
    }

    DriverModule& Module()
    {
        if (!module) module.emplace();
        return *module;
    }

    // Advances the machine 1 ms at a time, letting the buffer-switch thread
    // finish each wake before the next.
    void Run(uint64_t milliseconds)
    {
        for (uint64_t ms = 0; ms < milliseconds; ++ms) {
            machine.AdvanceMs(1);
            ASSERT_TRUE(um::WaitCompletionPortsIdle(*process, 10000)) << "the buffer-switch thread is stuck";
        }
    }

    // The full tear-down and set-up a host does on a reset request, at
    // `size`: stop, disposeBuffers, release, create, init, createBuffers,
    // start. The playback check starts over with the new stream.
    void ResetHost(TestHost& host, AsioLong size)
    {
        IASIO* driver = host.Driver();
        driver->stop();
        driver->disposeBuffers();
        EXPECT_EQ(driver->Release(), 0u);
        machine.AdvanceMs(30);  // what the old stream left in the device plays out
        machine.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
        host.played = 0;
        host.nextCaptureIndex = -1;
        driver = Module().Create();
        host.SetDriver(driver);
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASSERT_EQ(host.CreateBuffers(size), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
    }

    void PumpMessages()
    {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }

    // Runs `action` as another modelled program of the machine.
    template <typename Action>
    void AsOtherProgram(const std::string& name, Action action)
    {
        um::Process& other = um::CreateProcess(name);
        {
            um::ProcessScope otherScope(other);
            action();
        }
        um::EndProcess(other);
    }

    sim::Machine machine;
    std::optional<um::InProcessLink> link;
    um::Process* process = nullptr;
    std::optional<um::ProcessScope> scope;
    std::optional<DriverModule> module;
};

}  // namespace asio_test
