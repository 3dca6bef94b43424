// Where the simulated device's playback endpoint delivers its audio: a FIFO
// that the device clock drains once per microframe, a recording of the most
// recent frames received and the faults a listener would hear (underruns, gaps
// in the packet stream, samples that differ from an expected stream).
//
// It runs on the clock's thread under the host controller's lock, once per
// packet: nothing here allocates or grows after construction (a growing
// recording stalled the machine for tens of milliseconds at each doubling).
// Faults are counted as the frames arrive, so the recording can be bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/audio_source.h"

namespace sim {

struct SinkReport {
    uint64_t packets = 0;           // packets received, empty ones included
    uint64_t emptyPackets = 0;      // zero-length packets
    uint64_t malformedPackets = 0;  // length not a whole number of frames
    uint64_t framesReceived = 0;
    uint64_t gapEvents = 0;  // runs of microframes without a packet while streaming
    uint64_t gapMicroframes = 0;
    uint64_t underrunEvents = 0;  // runs of microframes the FIFO could not serve
    uint64_t underrunFrames = 0;
    uint64_t overrunFrames = 0;    // frames dropped because the FIFO was full
    uint64_t comparedFrames = 0;   // frames checked against the expected stream
    uint64_t sampleErrors = 0;     // frames that differed from it
    uint64_t slips = 0;            // times the expected stream was found again at another position
    int64_t firstErrorFrame = -1;  // index (in received frames) of the first difference
    double measuredRate = 0.0;     // frames received per second while streaming
};

class PlaybackSink {
  public:
    static constexpr uint32_t kPrefillFrames = 96;         // playout starts after 1 ms at 96 kHz
    static constexpr uint32_t kFifoCapacityFrames = 960;   // 10 ms
    static constexpr size_t kDefaultRecordFrames = 96000;  // the last second

    PlaybackSink();

    // Compares received audio with `expected`, aligning the first frame that is
    // not silent with the first such frame of the expected stream.
    void SetExpected(std::shared_ptr<const AudioSource> expected);
    // Keeps the last `frames` received frames in Recorded() (the counts go on);
    // drops what was recorded. Not while streaming: it allocates.
    void SetRecordLimit(size_t frames);

    // Called by the device once per microframe: the packet if one arrived...
    void ReceivePacket(const uint8_t* data, size_t bytes);
    // ...then the end of the microframe, when the clock takes `frames` out.
    // With `played`, the frames that left the FIFO are written there, silence
    // where there was none to play (room for `frames` frames).
    void EndMicroframe(bool packetArrived, uint32_t frames, Frame* played = nullptr);
    // The playback interface went back to its zero-bandwidth setting: the
    // stream ended on purpose, the following silence is no gap.
    void StreamStopped();

    SinkReport Report() const;
    // The recorded frames, oldest first.
    std::vector<Frame> Recorded() const;
    uint32_t FifoFrames() const { return fifoFrames_; }

  private:
    void Compare(const Frame& frame);
    bool Resynchronise(const Frame& frame);

    std::shared_ptr<const AudioSource> expected_;
    uint64_t expectedIndex_ = 0;
    bool aligned_ = false;
    uint32_t framesToNextSearch_ = 0;  // bounds the searches while the audio stays wrong
    std::vector<Frame> recorded_;  // a ring, sized once
    size_t recordNext_ = 0;        // where the next frame goes
    bool recordWrapped_ = false;
    SinkReport report_;
    bool streaming_ = false;  // a packet with audio has arrived since the last stop
    bool playing_ = false;    // the FIFO is being drained
    bool inGap_ = false;
    bool inUnderrun_ = false;
    std::vector<Frame> fifo_;  // a ring, sized once: what waits to be played
    uint32_t fifoRead_ = 0;
    uint32_t fifoFrames_ = 0;
    uint64_t streamingMicroframes_ = 0;
};

}  // namespace sim
