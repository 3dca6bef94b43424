// The settings program's link to the device host. On Windows the machine
// does not go away under a running program; in the model the device host
// can (ended, killed) and come back. To the program a lost host is what
// Windows would report: the removal of every interface that was present,
// and a host that comes back brings arrivals, as a device plugged in again.
#pragma once

#include <memory>
#include <string>

#include "platform/um/link.h"

namespace nodral {

class HostLink final : public um::Link {
  public:
    // Connects now if a host answers at `path`, and watches: a host that is
    // lost is looked for again every `retryMilliseconds`.
    explicit HostLink(std::string path, int retryMilliseconds = 250);
    ~HostLink() override;

    std::unique_ptr<um::LinkProcess> CreateProcess(const std::string& name) override;
    std::vector<um::InterfaceRecord> Interfaces(const GUID* classGuid) override;
    bool KeyExists(const std::string& path) override;
    bool ReadValue(const std::string& path, const std::u16string& name, uint32_t* type,
                   std::vector<uint8_t>* data) override;
    uint64_t NowMilliseconds() override;
    void Subscribe(um::LinkEvents events) override;
    void Unsubscribe() override;
    std::string PipeFolder() override { return path_ + ".pipes"; }

    bool Connected() const;

    struct State;

  private:
    std::string path_;
    std::shared_ptr<State> state_;
};

}  // namespace nodral
