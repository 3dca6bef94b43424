// The settings program's side of the ASIO driver's settings pipe, for tests:
// one 20-byte message per connection, no answer read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/user.h"

namespace asio_test {

inline constexpr char kSettingsPipe[] = "\\\\.\\pipe\\NODRAL25Pipe666";

// Opens the settings pipe as the settings program does, retrying while the
// server is between instances. INVALID_HANDLE_VALUE when it never becomes available.
inline HANDLE OpenSettingsPipe(int attempts = 2000)
{
    for (int i = 0; i < attempts; ++i) {
        HANDLE pipe = CreateFileA(kSettingsPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return INVALID_HANDLE_VALUE;
}

// A message as the settings program writes it: the text, zero bytes up to `length`.
inline std::vector<uint8_t> PipeMessage(const char* text, size_t length = 20)
{
    std::vector<uint8_t> bytes(length, 0);
    memcpy(bytes.data(), text, std::min(strlen(text), length));
    return bytes;
}

// One message per connection, no answer read.
inline bool SendPipeMessage(const std::vector<uint8_t>& bytes)
{
    HANDLE pipe = OpenSettingsPipe();
    if (pipe == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool sent = WriteFile(pipe, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(pipe);
    return sent;
}

}  // namespace asio_test
