// NodralPan in the model build: one Windows process of the machine that the
// device host serves (none running: a system without the device, until one
// starts; a host that ends is a removed device).
// The framework's Linux loop does not know the Win32 model's message queue,
// where the device listener's hidden window lives, so a short timer on the
// message thread pumps it: device events, clicks, timers and menus all run
// on that one thread, as the framework's loop does on Windows. The same
// timer hands the framework the X events its loop would otherwise leave
// waiting in Xlib's queue.
#include <chrono>
#include <future>
#include <memory>

#include "panel/application.h"
#include "panel/host_link.h"
#include "panel/instance_handover.h"
#include "panel/x11_desktop.h"
#include "platform/um/device_host.h"
#include "platform/um/model.h"
#include "platform/user.h"

namespace {

class ModelApplication final : public nodral::Nodral25Application, private juce::Timer {
  public:
    bool initialiseApp() override
    {
        const std::string commandLine = getCommandLineParameters().toStdString();
        // Until this process holds the session's lock, another one is the
        // instance, or is starting and will listen in a moment.
        while (!nodral::handover::Claim()) {
            if (nodral::handover::SendToRunningInstance(commandLine)) return false;
            juce::Thread::sleep(kClaimRetryMilliseconds);
        }
        // The second launch ends once its command line has been acted on, as
        // the framework's hand-over does on Windows (a message sent, not
        // posted); bounded, so a message thread that is going away (or stuck)
        // does not stop the hand-over serving.
        nodral::handover::Start([](const std::string& line) {
            auto handled = std::make_shared<std::promise<void>>();
            std::future<void> done = handled->get_future();
            juce::MessageManager::callAsync([line, handled] {
                if (auto* app = juce::JUCEApplicationBase::getInstance()) app->anotherInstanceStarted(line);
                handled->set_value();
            });
            done.wait_for(std::chrono::seconds(kHandledSeconds));
        });
        startTimer(kPumpMilliseconds);
        return JUCEApplicationBase::initialiseApp();
    }

    // The instance is one per user session (the hand-over's lock), as on
    // Windows; the framework's own lock on Linux is one per machine.
    bool moreThanOneInstanceAllowed() override { return true; }

    void shutdown() override
    {
        nodral::handover::Stop();
        Nodral25Application::shutdown();
        stopTimer();
    }

  private:
    static constexpr int kPumpMilliseconds = 10;
    static constexpr int kClaimRetryMilliseconds = 20;
    static constexpr int kHandledSeconds = 10;

    void timerCallback() override
    {
        // X events that an Xlib call outside the framework's reading of its
        // connection has queued, unseen by its loop (x11_desktop.h).
        nodral::desktop::DispatchQueuedEvents();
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
    auto link = std::make_unique<nodral::HostLink>(um::DeviceHostPath());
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
