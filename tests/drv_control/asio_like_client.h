// An ASIO-like client of NODRALDRV for the tests: it maps the StatusBlock,
// allocates the shared buffer, registers two capture and two playback
// ChannelRings, keeps notification requests parked and, woken once per
// capture transfer, moves the samples that became due: its own counter ramp
// out, the device's ramp in (checked).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "shared/ring_formats.h"
#include "shared/status_block.h"
#include "sim/audio_source.h"
#include "tests/common/client_ring.h"
#include "tests/drv_control/control_client.h"

namespace nodral_test {

using nodral::ChannelRing;
using nodral::kChannelRingBytes;
using nodral::kChannelRingCapacity;
using nodral::kGroupAsio;
using nodral::kGroupDevice;

inline constexpr uint32_t kCapture = 1;
inline constexpr uint32_t kPlayback = 0;
inline constexpr uint32_t kParkedRequests = 8;
inline constexpr uint32_t kPrefillBuffers = 3;

class AsioLikeClient {
public:
    explicit AsioLikeClient(sim::Machine& machine) : control_(machine, "asio host") {}

    void Open()
    {
        ControlRequest* handshake = control_.Request(kGroupDevice, 1);
        handshake->arg12 = nodral::kHandshakeProbe;
        handshake->arg16 = nodral::kHandshakeProbe;
        ASSERT_EQ(control_.Send(handshake), STATUS_SUCCESS);
        ASSERT_EQ(handshake->arg12, nodral::kHandshakeAnswer);
        status_ = control_.MapStatus(kGroupAsio);
        ASSERT_NE(status_, nullptr);
        token_ = control_.MappingId();
        bufferSize_ = status_->bufferSize;
    }

    void CreateBuffers()
    {
        uint8_t* shared = nullptr;
        ASSERT_EQ(control_.Allocate(token_, 4 * kChannelRingBytes, &shared), STATUS_SUCCESS);
        ASSERT_NE(shared, nullptr);
        for (uint32_t direction = 0; direction < 2; ++direction) {
            for (uint32_t channel = 0; channel < 2; ++channel) {
                rings_[direction][channel] = LayOutRing(shared + (direction * 2 + channel) * kChannelRingBytes);
                ASSERT_EQ(control_.RegisterRing(token_, direction, channel, rings_[direction][channel].header),
                          STATUS_SUCCESS);
            }
        }
        for (uint32_t i = 0; i < kPrefillBuffers; ++i) PlayOneBuffer();
        for (uint32_t i = 0; i < kParkedRequests; ++i) parked_.push_back(control_.Park());
    }

    void Start() { ASSERT_EQ(control_.StartStop(3, 3, true), STATUS_SUCCESS); }
    void Stop()
    {
        ASSERT_EQ(control_.StartStop(3, 3, false), STATUS_SUCCESS);
        control_.CancelIo();
        ASSERT_EQ(control_.Free(token_), STATUS_SUCCESS);
    }

    // The buffer-switch thread's turn: every completed request is posted again,
    // then each due buffer moves one buffer each way.
    void Wake()
    {
        for (auto& io : parked_) {
            if (!io->done) continue;
            ASSERT_EQ(io->status, STATUS_SUCCESS);
            ++notifications_;
            io = control_.Park();
        }
        status_->keepAlive = nodral::kKeepAliveAcknowledged;
        const uint32_t pending = __atomic_load_n(&status_->pendingSamples, __ATOMIC_ACQUIRE);
        const uint32_t due = pending / bufferSize_;
        for (uint32_t i = 0; i < due; ++i) {
            CaptureOneBuffer();
            PlayOneBuffer();
        }
        __atomic_fetch_sub(&status_->pendingSamples, due * bufferSize_, __ATOMIC_ACQ_REL);
    }

    // The host is killed: the system closes its handles, nothing of its own runs.
    void Crash() { control_.End(); }
    // (2,9): what a host starting now reads as the stream's owner (0: nobody).
    uint32_t OwnerWord()
    {
        ControlRequest* request = control_.Request(kGroupAsio, nodral::kAsioOwner);
        EXPECT_EQ(control_.Send(request), STATUS_SUCCESS);
        return request->asioOwner;
    }
    ControlClient& Control() { return control_; }

    uint64_t Notifications() const { return notifications_; }
    uint64_t CapturedFrames() const { return captured_; }
    uint64_t CaptureErrors() const { return captureErrors_; }
    uint64_t ShortCaptureBuffers() const { return shortBuffers_; }
    uint32_t BufferSize() const { return bufferSize_; }

private:
    void PlayOneBuffer()
    {
        for (uint32_t i = 0; i < bufferSize_; ++i, ++played_) {
            const sim::Frame frame = sim::CounterRamp().At(played_);
            rings_[kPlayback][0].Write(frame.left * 256);
            rings_[kPlayback][1].Write(frame.right * 256);
        }
    }

    // The capture rings hold the device's ramp, left-justified, frame after frame.
    void CaptureOneBuffer()
    {
        if (rings_[kCapture][0].Fill() < bufferSize_ || rings_[kCapture][1].Fill() < bufferSize_) {
            ++shortBuffers_;
            return;
        }
        for (uint32_t i = 0; i < bufferSize_; ++i, ++captured_) {
            const int32_t left = rings_[kCapture][0].Read();
            const int32_t right = rings_[kCapture][1].Read();
            const int64_t index = sim::CounterRamp::IndexOf({left >> 8, right >> 8});
            const bool justified = (left & 0xFF) == 0 && (right & 0xFF) == 0;
            if (index < 0 || !justified || (nextCaptureIndex_ >= 0 && index != nextCaptureIndex_)) ++captureErrors_;
            nextCaptureIndex_ = (index + 1) % (sim::CounterRamp::kWrap / 2);
        }
    }

    ControlClient control_;
    nodral::StatusBlock* status_ = nullptr;
    uint64_t token_ = 0;
    uint32_t bufferSize_ = 0;
    ClientRing rings_[2][2] = {};
    std::vector<std::shared_ptr<km::PendingUserIo>> parked_;
    uint64_t played_ = 0;
    uint64_t captured_ = 0;
    int64_t nextCaptureIndex_ = -1;
    uint64_t captureErrors_ = 0;
    uint64_t shortBuffers_ = 0;
    uint64_t notifications_ = 0;
};

}  // namespace nodral_test
