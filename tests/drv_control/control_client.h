// A thin user-mode client of NODRALDRV's control device for the tests: a
// modelled process that opens the control interface and sends ControlRequests
// from its own user memory, as the device access layer will.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "shared/control_codes.h"
#include "shared/control_request.h"
#include "sim/machine.h"

namespace nodral_test {

using nodral::ControlRequest;

// A request block in the caller's user memory, zeroed, with group and command set.
inline ControlRequest* NewRequest(km::Process& process, uint32_t group, uint32_t command)
{
    auto* request = static_cast<ControlRequest*>(process.AllocateUserMemory(sizeof(ControlRequest)));
    std::memset(request, 0, sizeof *request);
    request->group = group;
    request->command = command;
    return request;
}

class ControlClient {
public:
    ControlClient(sim::Machine& machine, const std::string& name)
        : machine_(machine), process_(&machine.Kernel().CreateProcess(name))
    {
        handle_ = Open();
    }
    ~ControlClient() { End(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    km::Process& Process() { return *process_; }
    HANDLE Handle() const { return handle_; }

    // Another handle of the same process on the control device.
    HANDLE Open()
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(process_->OpenDevice(machine_.ControlInterfaceLink(), &handle), STATUS_SUCCESS);
        return handle;
    }

    // The process ends (its handles closed, its requests cancelled).
    void End()
    {
        if (process_ == nullptr) return;
        machine_.Kernel().DestroyProcess(*process_);
        process_ = nullptr;
    }

    ControlRequest* Request(uint32_t group, uint32_t command) { return NewRequest(*process_, group, command); }

    template <typename T>
    T* UserMemory(size_t count = 1)
    {
        auto* memory = static_cast<T*>(process_->AllocateUserMemory(sizeof(T) * count));
        std::memset(static_cast<void*>(memory), 0, sizeof(T) * count);
        return memory;
    }

    // IOCTL_PAV_WDMIO_CONTROL with the block as input and output.
    NTSTATUS Send(ControlRequest* request, ULONG_PTR* information = nullptr, HANDLE handle = nullptr)
    {
        return SendCode(IOCTL_PAV_WDMIO_CONTROL, request, sizeof *request, sizeof *request, information, handle);
    }
    // (3,4): the device's buffer size, as the settings program sets it.
    NTSTATUS SetBufferSize(uint32_t frames)
    {
        ControlRequest* request = Request(nodral::kGroupSettings, 4);
        request->arg40 = frames;
        return Send(request);
    }
    NTSTATUS SendCode(ULONG code, void* block, ULONG inputLength, ULONG outputLength, ULONG_PTR* information = nullptr,
                      HANDLE handle = nullptr)
    {
        return process_->DeviceIoControl(handle != nullptr ? handle : handle_, code, block, inputLength, block,
                                         outputLength, information);
    }
    // A request of the notification code; parked ones complete later.
    std::shared_ptr<km::PendingUserIo> SendNotification(ControlRequest* block, HANDLE handle = nullptr)
    {
        return process_->DeviceIoControlAsync(handle != nullptr ? handle : handle_, IOCTL_PAV_WDMIO_INVERTED_IO,
                                              block, sizeof *block, block, sizeof *block);
    }
    std::shared_ptr<km::PendingUserIo> Park(HANDLE handle = nullptr)
    {
        return SendNotification(Request(nodral::kGroupAsio, nodral::kParkNotification), handle);
    }

    void CancelIo(HANDLE handle = nullptr) { process_->CancelIo(handle != nullptr ? handle : handle_); }

    // (3,3) or (2,13) map: the StatusBlock's user address, or null.
    nodral::StatusBlock* MapStatus(uint32_t group = nodral::kGroupAsio)
    {
        ControlRequest* request = Request(group, group == nodral::kGroupAsio ? uint32_t(nodral::kAsioMapStatus) : uint32_t(nodral::kSettingsMapStatus));
        request->mapFlag = 1;
        if (Send(request) != STATUS_SUCCESS) return nullptr;
        mappingId_ = request->mappingId;
        return reinterpret_cast<nodral::StatusBlock*>(request->statusAddress);
    }
    uint64_t MappingId() const { return mappingId_; }

    // (2,5): the shared buffer's user address (0 on failure) and the status.
    NTSTATUS Allocate(uint64_t token, uint32_t bytes, uint8_t** buffer)
    {
        ControlRequest* request = Request(nodral::kGroupAsio, nodral::kAsioAllocateSharedBuffer);
        auto* variable = UserMemory<uint64_t>();
        request->sharedBufferBytes = bytes;
        request->pointerAddress = reinterpret_cast<uint64_t>(variable);
        request->clientToken = token;
        const NTSTATUS status = Send(request);
        *buffer = reinterpret_cast<uint8_t*>(*variable);
        return status;
    }
    NTSTATUS Free(uint64_t token)
    {
        ControlRequest* request = Request(nodral::kGroupAsio, nodral::kAsioAllocateSharedBuffer);
        request->clientToken = token;
        return Send(request);
    }
    // (2,14) for the ring at `ring` (null unregisters).
    NTSTATUS RegisterRing(uint64_t token, uint32_t direction, uint32_t channel, const void* ring)
    {
        ControlRequest* request = Request(nodral::kGroupAsio, nodral::kAsioRegisterRing);
        request->ringDirection = direction;
        request->ringChannel = channel;
        request->ringAddress = reinterpret_cast<uint64_t>(ring);
        request->clientToken = token;
        return Send(request);
    }
    // (2,7): start or stop channels 0 and 1 per the bits.
    NTSTATUS StartStop(uint32_t playbackBits, uint32_t captureBits, bool start)
    {
        ControlRequest* request = Request(nodral::kGroupAsio, nodral::kAsioStartStop);
        request->playbackBits = playbackBits;
        request->captureBits = captureBits;
        request->switchOn = start ? 1 : 0;
        return Send(request);
    }

private:
    sim::Machine& machine_;
    km::Process* process_;
    HANDLE handle_ = nullptr;
    uint64_t mappingId_ = 0;
};

}  // namespace nodral_test
