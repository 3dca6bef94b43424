// The in-process link: user code and the kernel model share the test's (or
// tool's) OS process. Each user-mode process is a km::Process; Win32 calls
// become its calls. While it lives it is the attached link.
#pragma once

#include <memory>

#include "platform/um/link.h"

namespace km {
class Kernel;
}

namespace um {

class InProcessLink final : public Link {
  public:
    explicit InProcessLink(km::Kernel& kernel);
    ~InProcessLink() override;
    InProcessLink(const InProcessLink&) = delete;
    InProcessLink& operator=(const InProcessLink&) = delete;

    std::unique_ptr<LinkProcess> CreateProcess(const std::string& name) override;
    std::vector<InterfaceRecord> Interfaces(const GUID* classGuid) override;
    bool KeyExists(const std::string& path) override;
    bool ReadValue(const std::string& path, const std::u16string& name, uint32_t* type,
                   std::vector<uint8_t>* data) override;
    uint64_t NowMilliseconds() override;
    void Subscribe(LinkEvents events) override;
    void Unsubscribe() override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace um
