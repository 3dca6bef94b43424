// Reads a fuzzer's input as the fields a harness needs; past the end every
// read yields zeros, so a harness never runs out of input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= uint32_t(Byte()) << (8 * i);
        return value;
    }
    uint64_t Quad() { return uint64_t(Word()) | uint64_t(Word()) << 32; }
    void Bytes(void* out, size_t count)
    {
        auto* bytes = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < count; ++i) bytes[i] = Byte();
    }
    // The next `count` bytes as an input of their own...
    Input Take(size_t count)
    {
        count = Left(count);
        Input part(data_ + at_, count);
        at_ += count;
        return part;
    }
    // ...or as they are.
    std::vector<uint8_t> TakeBytes(size_t most)
    {
        const size_t count = Left(most);
        std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + count);
        at_ += count;
        return bytes;
    }

private:
    size_t Left(size_t most) const { return std::min(most, size_ - std::min(at_, size_)); }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};
