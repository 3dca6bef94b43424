// Test support for the kernel model: a machine kernel per test whose verifier
// failures are recorded (a test that expects none fails on any), and a tiny
// root bus whose PDOs the PnP manager starts drivers on.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/km/model.h"

// A pool tag from its four characters, as the tag shows in a debugger.
constexpr ULONG PoolTag(const char (&text)[5])
{
    return static_cast<ULONG>(text[0]) | static_cast<ULONG>(text[1]) << 8 | static_cast<ULONG>(text[2]) << 16 |
           static_cast<ULONG>(text[3]) << 24;
}

class TestBus {
  public:
    TestBus();
    // Creates a PDO with the hardware ID and reports it to the PnP manager.
    km::DeviceNode* Plug(const std::u16string& hardwareId, const std::u16string& instance = u"1");
    PDEVICE_OBJECT CreatePdo(const std::u16string& hardwareId, const std::u16string& instance);
    // The device is physically gone: the PnP manager surprise-removes it.
    void Unplug(km::DeviceNode* node);
    PDRIVER_OBJECT Driver() const { return driver_; }

    // Lives in the PDO's extension, so that it goes with the device object.
    struct Pdo {
        char16_t hardwareId[64];
        char16_t instance[16];
        bool present;
    };

  private:
    PDRIVER_OBJECT driver_;
};

// A driver object of its own with one device whose device-control requests
// (and internal ones) go to `dispatch`, attached on top of `lower` if given.
PDEVICE_OBJECT MakeDevice(const char* driverName, PDRIVER_DISPATCH dispatch, PDEVICE_OBJECT lower = nullptr,
                          ULONG extensionBytes = 0);

// Sends a device-control request built by IoBuildDeviceIoControlRequest and
// waits for it like a kernel caller.
NTSTATUS SendIoctl(PDEVICE_OBJECT device, ULONG code, void* input = nullptr, ULONG inputLength = 0,
                   void* output = nullptr, ULONG outputLength = 0, ULONG_PTR* information = nullptr);

class KernelTest : public ::testing::Test {
  protected:
    KernelTest() { Boot(); }

    void Boot(km::KernelOptions options = {})
    {
        kernel.emplace(options);
        kernel->SetVerifierHandler([this](const km::VerifierFailure& failure) { failures.push_back(failure); });
    }

    // Shuts the machine down (its teardown checks leaks) and reports any
    // verifier failure the test did not take.
    void TearDown() override
    {
        kernel.reset();
        for (auto& failure : failures) ADD_FAILURE() << "VERIFIER: " << failure.rule << ": " << failure.detail;
    }

    // Takes the recorded failures: the rules that fired, in order.
    std::vector<std::string> TakeRules()
    {
        std::vector<std::string> rules;
        for (auto& failure : failures) rules.push_back(failure.rule);
        failures.clear();
        return rules;
    }

    km::Kernel& K() { return *kernel; }

    std::vector<km::VerifierFailure> failures;
    std::optional<km::Kernel> kernel;
};
