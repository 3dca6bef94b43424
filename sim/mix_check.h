// What the device's sink received while several clients played at once: the
// saturating sum of their streams, each started, stopped and restarted at
// moments the device cannot know (a client's start, an ASIO host's reset).
//
// The check follows the received frames and explains each one by the streams
// playing at that moment. Where the sum stops matching, it looks for the one
// event that explains the frames that follow: a stream that stopped, or one
// that started or resumed at a position of its source at or shortly after
// where it left off (a client fills buffers the device never plays before it
// stops). A frame no event explains is an error. Inside an excuse (see
// MixExcuse) both streams may change at the same frame, as when the device
// restarts its streams, and the excused one may resume anywhere its client
// can have got to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/audio_source.h"

namespace sim {

// The device's mix of two 24-bit samples: their sum, saturated.
int32_t SaturatingSum24(int32_t a, int32_t b);

struct MixEvent {
    uint64_t frame = 0;  // index in the received frames
    uint32_t stream = 0;
    bool started = false;  // else stopped
    uint64_t sourceIndex = 0;  // the stream's source frame at `frame`
    bool excused = false;      // found inside an excuse
};

// Frames from `from` on that no event explains are excused (a client's audio
// while it changes its buffer size, and the device restarting its streams),
// until `stream` starts again and plays on for 10 ms: a start that stops
// sooner is what was left in the device's ring, not the client's restart.
struct MixExcuse {
    uint64_t from = UINT64_MAX;
    uint32_t stream = 0;
};

struct MixReport {
    uint64_t frames = 0;
    uint64_t matchedFrames = 0;
    uint64_t errorFrames = 0;
    uint64_t excusedFrames = 0;
    int64_t firstErrorFrame = -1;
    int64_t excuseEndedAt = -1;  // the excused stream's restart, if it came
    std::vector<MixEvent> events;
    uint32_t Starts(uint32_t stream) const;
    uint32_t StartsOutsideExcuse(uint32_t stream) const;
};

class MixCheck {
  public:
    // `resumeWindowFrames`: how far past its last played frame a stream may
    // resume.
    explicit MixCheck(std::vector<std::shared_ptr<const AudioSource>> streams, uint32_t resumeWindowFrames = 8192);

    MixReport Check(const std::vector<Frame>& received, MixExcuse excuse = {}) const;

  private:
    struct Playing {
        bool active = false;
        int64_t shift = 0;       // source index = received index + shift
        uint64_t resumeFrom = 0; // the source frame after the last one played
        // While excused, the stream may resume as far back as where it was
        // when the excuse began (what it played since is not judged).
        uint64_t earliest = UINT64_MAX;
        uint64_t Position(uint64_t n) const { return active ? uint64_t(int64_t(n) + shift) : resumeFrom; }
        uint64_t FirstResume() const { return std::min(resumeFrom, earliest); }
    };
    class ExcusedSource;

    Frame Expected(uint64_t n, const std::vector<Playing>& playing) const;
    // How many frames from `n` on the streams as `playing` explain (at most `limit`).
    uint64_t Explained(const std::vector<Frame>& received, uint64_t n, const std::vector<Playing>& playing,
                       uint64_t limit) const;
    // The event that explains the most frames from `n` (at least a few); false if none.
    bool FindEvent(const std::vector<Frame>& received, uint64_t n, const ExcusedSource* excused,
                   std::vector<Playing>* playing, MixEvent* event) const;

    // The stream, found started at `n`, may have played audible frames of its
    // source, as it is placed now, before `n` (frames the search passed over):
    // the first such frame, or `n`. Audible means the mix would differ
    // without it: where the sources cannot be told apart, the value decides.
    uint64_t AudibleSince(const std::vector<Frame>& received, uint64_t n, const std::vector<Playing>& playing,
                          uint32_t stream) const;

    // Inside an excuse (two streams only): both streams changed at one frame,
    // each stopped, resumed or skipped ahead (the device restarting its
    // streams while the excused client resets). Appends their events.
    bool FindJointEvent(const std::vector<Frame>& received, uint64_t n, const ExcusedSource& excused,
                        std::vector<Playing>* playing, std::vector<MixEvent>* events) const;

    std::vector<std::shared_ptr<const AudioSource>> streams_;
    uint32_t resumeWindow_;
};

}  // namespace sim
