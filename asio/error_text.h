// The text getErrorMessage returns: the driver name followed by failure
// texts, appended without separators. Hosts give getErrorMessage a 124-byte
// buffer, so the text never grows past that: when a new failure does not fit,
// the oldest whole failure texts are dropped, so the name and the latest
// failures are always there.
#pragma once

#include <stddef.h>
#include <string.h>

#include "platform/asio/asio.h"

namespace nodral {

class ErrorText {
  public:
    static constexpr size_t kCapacity = kAsioErrorMessageBytes;  // with the terminating zero
    static constexpr size_t kMaxFailures = 8;

    explicit ErrorText(const char* name) { Reset(name); }

    void Reset(const char* name)
    {
        nameLength_ = Copy(text_, name, kCapacity / 2);
        failures_ = 0;
    }

    void Append(const char* failure)
    {
        size_t length = strlen(failure);
        if (length > kCapacity - 1 - nameLength_) length = kCapacity - 1 - nameLength_;  // never past the name's room
        // Drop the oldest failures until the new one fits (and the table has room).
        while (failures_ > 0 && (Length() + length > kCapacity - 1 || failures_ == kMaxFailures)) DropOldest();
        const size_t end = Length();
        memcpy(text_ + end, failure, length);
        text_[end + length] = '\0';
        ends_[failures_++] = end + length;
    }

    const char* Text() const { return text_; }
    size_t Length() const { return failures_ == 0 ? nameLength_ : ends_[failures_ - 1]; }

  private:
    static size_t Copy(char* to, const char* from, size_t limit)
    {
        size_t length = strlen(from);
        if (length > limit) length = limit;
        memcpy(to, from, length);
        to[length] = '\0';
        return length;
    }

    void DropOldest()
    {
        const size_t cut = ends_[0] - nameLength_;
        memmove(text_ + nameLength_, text_ + ends_[0], Length() - ends_[0] + 1);
        for (size_t i = 1; i < failures_; ++i) ends_[i - 1] = ends_[i] - cut;
        --failures_;
    }

    char text_[kCapacity];
    size_t nameLength_ = 0;
    size_t ends_[kMaxFailures] = {};  // where each failure text ends
    size_t failures_ = 0;
};

}  // namespace nodral
