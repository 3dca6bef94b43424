// The settings pipe's message format: 20 bytes, two command letters (or
// "END") and a decimal argument from byte 2 on. Parsing is kept apart from the
// server so that every message can be checked on its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nodral {

inline constexpr char kSettingsPipeName[] = "\\\\.\\pipe\\NODRAL25Pipe666";
inline constexpr size_t kPipeMessageBytes = 20;

enum class PipeCommand { Ignore, BufferSize, SampleRate, End };

struct PipeMessage {
    PipeCommand command = PipeCommand::Ignore;
    int64_t argument = 0;
};

// Decodes what one connection delivered. Anything but exactly 20 bytes, an
// unknown command or an argument outside what the command allows is Ignore.
PipeMessage ParsePipeMessage(const uint8_t* bytes, size_t length);

}  // namespace nodral
