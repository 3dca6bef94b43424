/*
 * Keeps armed fault counts under one mutex. Setters from the test side either overwrite a scalar
 * counter or append a queued entry. The device and host controller consume these one occurrence at
 * a time through the Take methods. Per-endpoint faults queue in arrival order, the first matching
 * entry is used, and it leaves its deque once its count runs out.
 */
#include "sim/fault_injector.h"

namespace sim {

void FaultInjector::FailDescriptorReads(int count, DescriptorFault fault)
{
    std::lock_guard lock(mutex_);
    // Replaces any count still armed instead of adding to it; a count of zero or less disarms.
    descriptorFaults_ = count;
    descriptorFault_ = fault;
}

void FaultInjector::FailSelectInterface(int count, int interfaceNumber)
{
    std::lock_guard lock(mutex_);
    selectInterfaceFailures_ = count;
    selectInterfaceNumber_ = interfaceNumber;
}

void FaultInjector::FailClassRequests(int count)
{
    std::lock_guard lock(mutex_);
    classRequestFailures_ = count;
}

void FaultInjector::FailIsoTransfers(uint8_t endpoint, int count, IsoFault fault)
{
    std::lock_guard lock(mutex_);
    isoFaults_.push_back({endpoint, count, fault});
}

void FaultInjector::FailIsoTransfersAsNotAccessed(uint8_t endpoint, int count)
{
    // Packet index -1 applies the not-accessed status to every packet, while the URB itself
    // reports cancelled.
    FailIsoTransfers(endpoint, count, {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, -1, USBD_STATUS_CANCELED});
}

void FaultInjector::DelayCompletions(uint8_t endpoint, int count, km::Ticks delay)
{
    std::lock_guard lock(mutex_);
    delays_.push_back({endpoint, count, delay});
}

void FaultInjector::LoseTransfers(uint8_t endpoint, int count)
{
    std::lock_guard lock(mutex_);
    losses_.push_back({endpoint, count, true});
}

void FaultInjector::DisconnectAt(km::Ticks time)
{
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        disconnectAt_ = time;
        // The listener is copied under the lock and called after the lock is released, so it can
        // take the host controller's own lock without nesting the two.
        listener = disconnectArmedListener_;
    }
    if (listener) listener();
}

void FaultInjector::SetDisconnectArmedListener(std::function<void()> listener)
{
    std::lock_guard lock(mutex_);
    disconnectArmedListener_ = std::move(listener);
}

bool FaultInjector::DisconnectArmed()
{
    std::lock_guard lock(mutex_);
    return disconnectAt_.has_value();
}

std::optional<DescriptorFault> FaultInjector::TakeDescriptorFault()
{
    std::lock_guard lock(mutex_);
    if (descriptorFaults_ <= 0) return std::nullopt;
    --descriptorFaults_;
    return descriptorFault_;
}

bool FaultInjector::TakeSelectInterfaceFailure(uint8_t interfaceNumber)
{
    std::lock_guard lock(mutex_);
    if (selectInterfaceFailures_ <= 0) return false;
    // -1 matches any interface; a failure armed for a different interface is neither reported nor
    // consumed.
    if (selectInterfaceNumber_ != -1 && selectInterfaceNumber_ != interfaceNumber) return false;
    --selectInterfaceFailures_;
    return true;
}

bool FaultInjector::TakeClassRequestFailure()
{
    std::lock_guard lock(mutex_);
    if (classRequestFailures_ <= 0) return false;
    --classRequestFailures_;
    return true;
}

template <typename T>
std::optional<T> FaultInjector::Take(std::deque<Armed<T>>& queue, uint8_t endpoint)
{
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        // Entries for kAnyEndpoint match every endpoint, so an earlier wildcard entry is used
        // before a later specific one.
        if (it->endpoint != kAnyEndpoint && it->endpoint != endpoint) continue;
        T value = it->value;
        // The decrement comes before the test, so an entry armed with count 1, or with zero or
        // less, yields its value once and is then erased.
        if (--it->remaining <= 0) queue.erase(it);
        return value;
    }
    return std::nullopt;
}

std::optional<IsoFault> FaultInjector::TakeIsoFault(uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    return Take(isoFaults_, endpoint);
}

km::Ticks FaultInjector::TakeCompletionDelay(uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    // With no armed delay this returns 0 ticks.
    return Take(delays_, endpoint).value_or(0);
}

void FaultInjector::IgnoreCancels(uint8_t endpoint, int count)
{
    std::lock_guard lock(mutex_);
    ignoredCancels_.push_back({endpoint, count, true});
}

bool FaultInjector::TakeIgnoredCancel(uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    return Take(ignoredCancels_, endpoint).has_value();
}

bool FaultInjector::TakeLostTransfer(uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    return Take(losses_, endpoint).has_value();
}

bool FaultInjector::DisconnectDue(km::Ticks now)
{
    std::lock_guard lock(mutex_);
    if (!disconnectAt_ || now < *disconnectAt_) return false;
    // Firing clears the time, so a disconnect is reported due once until it is armed again.
    disconnectAt_.reset();
    return true;
}

}  // namespace sim
