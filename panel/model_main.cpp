// NodralPan in the model build: one Windows process of the machine that the
// running device host serves (none running: a system without the device).
// The framework's Linux loop does not know the Win32 model's message queue,
// where the device listener's hidden window lives, so a short timer on the
// message thread pumps it: device events, clicks, timers and menus all run
// on that one thread, as the framework's loop does on Windows.
#include <memory>

#include "panel/application.h"
#include "panel/instance_handover.h"
#include "platform/um/device_host.h"
#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "platform/user.h"

namespace {

class ModelApplication final : public nodral::Nodral25Application, private juce::Timer {
  public:
    bool initialiseApp() override
    {
        const juce::String commandLine = getCommandLineParameters();
        if (nodral::handover::SendToRunningInstance(commandLine.toStdString())) return false;
        nodral::handover::Start([](const std::string& line) {
            juce::MessageManager::callAsync([line] {
                if (auto* app = juce::JUCEApplicationBase::getInstance()) app->anotherInstanceStarted(line);
            });
        });
        startTimer(kPumpMilliseconds);
        return JUCEApplicationBase::initialiseApp();
    }

    void shutdown() override
    {
        nodral::handover::Stop();
        Nodral25Application::shutdown();
        stopTimer();
    }

  private:
    static constexpr int kPumpMilliseconds = 10;

    void timerCallback() override
    {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
};

juce::JUCEApplicationBase* CreateApplication()
{
    return new ModelApplication();
}

}  // namespace

int main(int argc, char* argv[])
{
    std::unique_ptr<um::SocketLink> link = um::SocketLink::Connect(um::DeviceHostPath());
    um::AttachLink(link.get());
    int status = 0;
    {
        um::Process& process = um::CreateProcess("NodralPan");
        {
            um::ProcessScope scope(process);
            juce::JUCEApplicationBase::createInstance = &CreateApplication;
            status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
        }
        um::EndProcess(process);
    }
    um::AttachLink(nullptr);
    return status;
}
