// The link to a device host in another OS process (device_host.h): each
// modelled process is one connection to the host, which runs its kernel side.
#pragma once

#include <memory>
#include <string>

#include "platform/um/link.h"

namespace um {

class SocketLink final : public Link {
  public:
    // Connects to the device host listening at `path`; null when none answers.
    static std::unique_ptr<SocketLink> Connect(const std::string& path);
    ~SocketLink() override;

    std::unique_ptr<LinkProcess> CreateProcess(const std::string& name) override;
    std::vector<InterfaceRecord> Interfaces(const GUID* classGuid) override;
    bool KeyExists(const std::string& path) override;
    bool ReadValue(const std::string& path, const std::u16string& name, uint32_t* type,
                   std::vector<uint8_t>* data) override;
    uint64_t NowMilliseconds() override;
    void Subscribe(LinkEvents events) override;
    void Unsubscribe() override;
    std::string PipeFolder() override { return path_ + ".pipes"; }

    struct Connection;

  private:
    SocketLink() = default;
    std::string path_;
    std::shared_ptr<Connection> control_;  // the link's own queries and the broadcasts
};

// The machine behind a device host, driven by tests and tools (a connection
// of its own, no modelled process's handles).
class HostControl {
  public:
    static std::unique_ptr<HostControl> Connect(const std::string& path);
    ~HostControl();

    Status PlugIn();
    Status Unplug();  // surprise removal
    Status Sleep();
    Status Resume();
    // Pool in use: with the tag `tag` when non-zero, owned by the driver of
    // service `driver` when named, else all of it. False on an error.
    struct PoolUsage {
        uint64_t blocks = 0;
        uint64_t bytes = 0;
    };
    bool Pool(uint32_t tag, const std::string& driver, PoolUsage* usage);
    // Virtual time: Run returns once `milliseconds` more have run (the clock
    // then stands still unless it runs free); Pause stops it, RunFree lets it
    // run as fast as the clients keep up.
    Status Run(uint64_t milliseconds);
    Status Pause();
    Status RunFree();
    uint64_t NowMilliseconds();

  private:
    HostControl() = default;
    Status Machine(uint32_t action);
    Status Clock(uint32_t command, uint64_t milliseconds);
    std::shared_ptr<SocketLink::Connection> c_;
};

}  // namespace um
