// Tests in virtual time step the machine and then let the process's
// completion-port threads catch up before the next step.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/um/model.h"
#include "platform/um/runtime.h"

namespace um {

namespace {
std::atomic<std::thread::id> g_deliveringThread{};
constexpr auto kTakeTimeout = std::chrono::seconds(2);
constexpr auto kHandleTimeout = std::chrono::milliseconds(500);  // a waiter that does not come back has ended
}  // namespace

namespace {
// The port whose packet the thread took last, until it comes back to wait or ends.
struct HandlingMark {
    std::shared_ptr<Port> port;
    ~HandlingMark()
    {
        if (port) Handled(*port);
    }
};
thread_local HandlingMark t_handling;
}  // namespace

std::shared_ptr<Port> BackToWait(Port& port)
{
    std::shared_ptr<Port> previous = std::move(t_handling.port);
    t_handling.port.reset();
    if (previous.get() != &port) return previous;
    --port.handling;
    return nullptr;
}

void Handled(Port& port)
{
    std::lock_guard lock(port.mutex);
    --port.handling;
}

void Took(const std::shared_ptr<Port>& port)
{
    ++port->handling;
    t_handling.port = port;
}

bool PortsQuiet(Process& process)
{
    std::vector<std::shared_ptr<Port>> ports;
    {
        std::lock_guard lock(process.mutex);
        for (auto& [handle, object] : process.objects) {
            if (auto port = std::dynamic_pointer_cast<Port>(object)) ports.push_back(port);
        }
    }
    for (auto& port : ports) {
        std::lock_guard lock(port->mutex);
        // A packet with nobody waiting for it stays until someone comes: that is no work under way.
        if (port->handling > 0 || (!port->packets.empty() && port->waiters > 0)) return false;
    }
    return true;
}

void DeliverPortPacketsAtOnce(bool on)
{
    g_deliveringThread.store(on ? std::this_thread::get_id() : std::thread::id{});
}

void AfterPost(Port& port)
{
    if (g_deliveringThread.load() != std::this_thread::get_id()) return;
    std::unique_lock lock(port.mutex);
    if (port.waiters == 0) return;  // nobody will take it now
    const auto start = std::chrono::steady_clock::now();
    while (!port.closed && !port.packets.empty() && std::chrono::steady_clock::now() - start < kTakeTimeout) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    const auto taken = std::chrono::steady_clock::now();
    while (!port.closed && port.waiters == 0 && std::chrono::steady_clock::now() - taken < kHandleTimeout) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
}

bool WaitCompletionPortsIdle(Process& process, uint32_t timeoutMilliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        std::vector<std::shared_ptr<Port>> ports;
        {
            std::lock_guard lock(process.mutex);
            for (auto& [handle, object] : process.objects) {
                if (auto port = std::dynamic_pointer_cast<Port>(object)) ports.push_back(port);
            }
        }
        bool idle = true;
        for (auto& port : ports) {
            std::lock_guard lock(port->mutex);
            if (!port->packets.empty() || port->waiters == 0) idle = false;
        }
        if (idle) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

}  // namespace um
