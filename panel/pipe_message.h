// The one message the settings program sends to a running ASIO driver: the
// buffer size has changed. A fixed 20-byte record on the driver's pipe, one
// record per connection, no answer.
#pragma once

#include <array>
#include <cstdint>

#include "asio/settings_server.h"  // the pipe's name and record size, shared with its server

namespace nodral {

using BufferSizeRecord = std::array<uint8_t, kPipeMessageBytes>;

// "lc", the decimal digits of samples, a NUL, zero to the end.
BufferSizeRecord BuildBufferSizeMessage(uint32_t samples);

// Opens the pipe, writes the record, closes it. Best effort: false when no
// server took it (no driver loaded, or its server is between connections).
bool SendPipeMessage(const BufferSizeRecord& message);

// Sets the buffer size on a fresh handle, reads back what the device took
// and tells the ASIO driver that size; nothing is told when none is read.
void ApplyBufferSize(uint32_t samples);

}  // namespace nodral
