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

}  // namespace um
