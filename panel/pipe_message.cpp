// The buffer-size message and its delivery over the ASIO driver's pipe.
#include "panel/pipe_message.h"

#include <cstdio>

#include "common/panel_device.h"
#include "platform/user.h"

namespace nodral {

BufferSizeRecord BuildBufferSizeMessage(uint32_t samples)
{
    BufferSizeRecord message{};
    message[0] = 'l';
    message[1] = 'c';
    // At most ten digits and the NUL: always inside the record.
    char digits[11];
    const int count = std::snprintf(digits, sizeof digits, "%u", samples);
    for (int i = 0; i < count; ++i) message[2 + i] = static_cast<uint8_t>(digits[i]);
    return message;
}

bool SendPipeMessage(const BufferSizeRecord& message)
{
    HANDLE pipe = CreateFileA(kSettingsPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
    CloseHandle(pipe);
    return ok && written == message.size();
}

void ApplyBufferSize(uint32_t samples)
{
    panel_device::SetBufferSizeOnFreshHandle(samples);
    // The driver hears what the device took, not what was asked for.
    const uint32_t current = panel_device::GetBufferSizeOnFreshHandle();
    if (current == 0) return;
    SendPipeMessage(BuildBufferSizeMessage(current));
}

}  // namespace nodral
