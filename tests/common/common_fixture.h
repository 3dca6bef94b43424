// A machine, the in-process user-mode link and one modelled user process
// whose thread the test runs on. Stand-in devices come from a small test bus
// with the interface stub installed on it. The deliverables' process-wide
// state (the facades, the listener) is shut down after each test.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <string>

#include "common/asio_device.h"
#include "common/device_listener.h"
#include "common/panel_device.h"
#include "platform/um/in_process_link.h"
#include "platform/um/model.h"
#include "sim/machine.h"
#include "tests/common/interface_stub.h"
#include "tests/model/fixture.h"

namespace common_test {

inline constexpr char16_t kStubHardwareId[] = u"TEST\\NODRALSTUB";

class CommonTest : public ::testing::Test {
  protected:
    CommonTest()
    {
        g_interfaceStub = InterfaceStubState{};
        g_interfaceStub.handshakeAnswer = nodral::kHandshakeAnswer;
        link.emplace(machine.Kernel());
        process = &um::CreateProcess("panel");
        scope.emplace(*process);
    }
    ~CommonTest() override
    {
        nodral::panel_device::ShutDown();
        nodral::asio_device::Close();
        scope.reset();
        um::EndProcess(*process);
        link.reset();
        for (auto* node : stubs) bus->Unplug(node);
        EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
    }

    // A second simulated USB device on the machine's hub.
    void PlugAnotherDevice()
    {
        extraDevices.push_back(std::make_unique<sim::Uac2Device>());
        machine.PlugDevice(*extraDevices.back());
    }

    // A stand-in device with an interface of `interfaceClass` (the stub's
    // knobs apply to every stand-in).
    km::DeviceNode* PlugStub(const GUID& interfaceClass, const std::u16string& instance = u"1")
    {
        if (!bus) {
            machine.Kernel().InstallDriver("NODRALSTUB", InterfaceStubEntry, {kStubHardwareId});
            bus.emplace();
        }
        g_interfaceStub.interfaceClass = interfaceClass;
        stubs.push_back(bus->Plug(kStubHardwareId, instance));
        return stubs.back();
    }

    // Runs what the system sent or posted to this thread's windows.
    void PumpMessages()
    {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }

    std::list<std::unique_ptr<sim::Uac2Device>> extraDevices;  // outlive the machine's hub
    sim::Machine machine;
    std::optional<TestBus> bus;
    std::vector<km::DeviceNode*> stubs;
    std::optional<um::InProcessLink> link;
    um::Process* process = nullptr;
    std::optional<um::ProcessScope> scope;
};

}  // namespace common_test
