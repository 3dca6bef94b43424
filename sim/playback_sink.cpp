/*
 * Receives the playback endpoint's packets one frame at a time. Each frame is checked against the
 * expected stream, written into the recording ring and queued in the FIFO. EndMicroframe then
 * drains the FIFO at the clock's rate once prefill is reached. Both rings get their size in the
 * constructor or SetRecordLimit, so the per-packet paths only write into existing elements.
 * StreamStopped empties the FIFO and resets the playout state but keeps the counters, the
 * recording and the alignment with the expected stream.
 */
#include "sim/playback_sink.h"

#include <algorithm>

#include "sim/uac2_descriptors.h"

namespace sim {

PlaybackSink::PlaybackSink() : recorded_(kDefaultRecordFrames), fifo_(kFifoCapacityFrames) {}

void PlaybackSink::SetRecordLimit(size_t frames)
{
    // With a limit of zero the ring stays empty, and ReceivePacket then records nothing because it
    // checks for an empty ring before indexing.
    recorded_.assign(frames, Frame{});
    recordNext_ = 0;
    recordWrapped_ = false;
}

std::vector<Frame> PlaybackSink::Recorded() const
{
    // Before the first wrap the frames sit in order in [0, recordNext_). After it the oldest is at
    // recordNext_, so that tail is copied first and then the head: size 4 with next 1 gives
    // elements 1, 2, 3, 0.
    if (!recordWrapped_) return {recorded_.begin(), recorded_.begin() + ptrdiff_t(recordNext_)};
    std::vector<Frame> ordered(recorded_.begin() + ptrdiff_t(recordNext_), recorded_.end());
    ordered.insert(ordered.end(), recorded_.begin(), recorded_.begin() + ptrdiff_t(recordNext_));
    return ordered;
}

void PlaybackSink::SetExpected(std::shared_ptr<const AudioSource> expected)
{
    expected_ = std::move(expected);
    // Clearing aligned_ makes the next non-silent received frame anchor the comparison again.
    aligned_ = false;
    expectedIndex_ = 0;
}

void PlaybackSink::Compare(const Frame& frame)
{
    if (!expected_) return;
    if (!aligned_) {
        // Leading silence in the received audio is neither compared nor counted.
        if (frame == Frame{}) return;
        // The expected stream may open with silence too (a sine starts at 0).
        constexpr uint64_t kSearchLimit = 1 << 20;
        while (expected_->At(expectedIndex_) == Frame{} && expectedIndex_ < kSearchLimit) ++expectedIndex_;
        // The skip gives up after 2^20 silent expected frames, so an all-silent source cannot hold
        // it forever. Alignment happens once: from here on every frame is compared, silent or not.
        aligned_ = true;
    }
    ++report_.comparedFrames;
    // The expected index also advances on a mismatch, so one wrong sample does not shift the
    // comparisons that follow it.
    if (expected_->At(expectedIndex_++) == frame) return;
    // A lost or repeated stretch shifts everything after it: find the stream
    // again so that one slip counts once, not as every frame that follows.
    // While the audio stays wrong, search once per prefill's worth of frames.
    if (frame == Frame{}) {
        // Silence is no landmark to search for.
    } else if (framesToNextSearch_ == 0) {
        // A successful search counts the frame as a slip rather than an error. framesToNextSearch_
        // stays 0, so a later mismatch may search again at once.
        if (Resynchronise(frame)) {
            ++report_.slips;
            return;
        }
        // After a failed search, 96 further non-silent mismatches must pass before the next one.
        // Silent mismatches do not count down.
        framesToNextSearch_ = kPrefillFrames;
    } else {
        --framesToNextSearch_;
    }
    // framesReceived is incremented only after Compare returns, so it equals this frame's index.
    if (report_.sampleErrors++ == 0) report_.firstErrorFrame = int64_t(report_.framesReceived);
}

// Looks for `frame` around the expected position (100 ms either way, nearest
// first) and continues from there.
bool PlaybackSink::Resynchronise(const Frame& frame)
{
    constexpr uint64_t kWindow = 9600;
    // Compare has already moved expectedIndex_ past the position that mismatched, so `missed` is
    // that position.
    const uint64_t missed = expectedIndex_ - 1;
    // Forward and backward candidates alternate at each distance, so the nearest match wins,
    // forward first on a tie. The new index points just past the match, as after a normal match.
    for (uint64_t distance = 1; distance <= kWindow; ++distance) {
        if (expected_->At(missed + distance) == frame) {
            expectedIndex_ = missed + distance + 1;
            return true;
        }
        // `distance <= missed` keeps `missed - distance` from wrapping below zero.
        if (distance <= missed && expected_->At(missed - distance) == frame) {
            expectedIndex_ = missed - distance + 1;
            return true;
        }
    }
    return false;
}

void PlaybackSink::ReceivePacket(const uint8_t* data, size_t bytes)
{
    ++report_.packets;
    if (bytes == 0) {
        ++report_.emptyPackets;
        return;
    }
    // A trailing partial frame marks the packet malformed and is ignored; the whole frames before
    // it are still used.
    if (bytes % kBytesPerFrame != 0) ++report_.malformedPackets;
    // Zero-length packets returned above, so only audio starts streaming and with it the gap and
    // underrun accounting.
    streaming_ = true;
    for (size_t at = 0; at + kBytesPerFrame <= bytes; at += kBytesPerFrame) {
        const Frame frame = UnpackFrame(data + at);
        Compare(frame);
        if (!recorded_.empty()) {
            recorded_[recordNext_] = frame;
            if (++recordNext_ == recorded_.size()) {
                recordNext_ = 0;
                recordWrapped_ = true;
            }
        }
        ++report_.framesReceived;
        // A full FIFO drops the new frame, but the frame has already been compared and recorded.
        if (fifoFrames_ < kFifoCapacityFrames) {
            fifo_[(fifoRead_ + fifoFrames_) % kFifoCapacityFrames] = frame;
            ++fifoFrames_;
        } else {
            ++report_.overrunFrames;
        }
    }
}

void PlaybackSink::EndMicroframe(bool packetArrived, uint32_t frames, Frame* played)
{
    uint32_t taken = 0;  // frames that leave the FIFO now
    if (streaming_) {
        ++streamingMicroframes_;
        if (!packetArrived) {
            if (!inGap_) ++report_.gapEvents;
            ++report_.gapMicroframes;
        }
        inGap_ = !packetArrived;
        // Playout starts once 96 frames are queued and then continues until StreamStopped, even if
        // the FIFO runs dry; an underrun does not wait for prefill again.
        if (!playing_ && fifoFrames_ >= kPrefillFrames) playing_ = true;
        if (playing_) {
            // For example, 12 frames wanted with 5 queued: 5 are taken, 7 are underrun frames, and
            // the run counts one event.
            taken = std::min(frames, fifoFrames_);
            if (taken == frames) {
                inUnderrun_ = false;
            } else {
                if (!inUnderrun_) ++report_.underrunEvents;
                inUnderrun_ = true;
                report_.underrunFrames += frames - taken;
            }
        }
    }
    // The copy reads from the read position before it advances. Silence fills the rest of
    // `played`, and all of it while not streaming or still prefilling.
    for (uint32_t i = 0; i < frames && played != nullptr; ++i)
        played[i] = i < taken ? fifo_[(fifoRead_ + i) % kFifoCapacityFrames] : Frame{};
    fifoRead_ = (fifoRead_ + taken) % kFifoCapacityFrames;
    fifoFrames_ -= taken;
}

void PlaybackSink::StreamStopped()
{
    streaming_ = playing_ = inGap_ = inUnderrun_ = false;
    fifoFrames_ = 0;
}

SinkReport PlaybackSink::Report() const
{
    SinkReport report = report_;
    // A microframe is 125 µs, so frames per microframe times 8000 gives frames per second; 96000
    // frames over 8000 microframes is 96000.
    if (streamingMicroframes_ > 0)
        report.measuredRate = double(report.framesReceived) * 8000.0 / double(streamingMicroframes_);
    return report;
}

}  // namespace sim
