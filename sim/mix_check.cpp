#include "sim/mix_check.h"

#include <algorithm>
#include <unordered_map>

namespace sim {

namespace {

constexpr int32_t kMax24 = 0x7FFFFF;
constexpr int32_t kMin24 = -0x800000;
constexpr uint64_t kMinimumRun = 48;    // half a millisecond explained makes an event believable
constexpr uint64_t kEnoughRun = 960;    // ten milliseconds: no need to look further
constexpr uint64_t kSearchPause = 96;   // after a frame nothing explains, a millisecond without searching

bool Silent(const Frame& frame)
{
    return frame.left == 0 && frame.right == 0;
}

}  // namespace

int32_t SaturatingSum24(int32_t a, int32_t b)
{
    return std::clamp(a + b, kMin24, kMax24);
}

uint32_t MixReport::Starts(uint32_t stream) const
{
    return uint32_t(std::count_if(events.begin(), events.end(),
                                  [stream](const MixEvent& e) { return e.stream == stream && e.started; }));
}

MixCheck::MixCheck(std::vector<std::shared_ptr<const AudioSource>> streams, uint32_t resumeWindowFrames)
    : streams_(std::move(streams)), resumeWindow_(resumeWindowFrames)
{
}

Frame MixCheck::Expected(uint64_t n, const std::vector<Playing>& playing) const
{
    Frame sum;
    for (size_t i = 0; i < streams_.size(); ++i) {
        if (!playing[i].active) continue;
        const Frame frame = streams_[i]->At(uint64_t(int64_t(n) + playing[i].shift));
        sum.left = SaturatingSum24(sum.left, frame.left);
        sum.right = SaturatingSum24(sum.right, frame.right);
    }
    return sum;
}

uint64_t MixCheck::Explained(const std::vector<Frame>& received, uint64_t n, const std::vector<Playing>& playing,
                             uint64_t limit) const
{
    uint64_t run = 0;
    while (run < limit && n + run < received.size() && received[n + run] == Expected(n + run, playing)) ++run;
    return run;
}

bool MixCheck::FindEvent(const std::vector<Frame>& received, uint64_t n, std::vector<Playing>* playing,
                         MixEvent* event) const
{
    const uint64_t limit = std::min<uint64_t>(kEnoughRun, received.size() - n);
    uint64_t bestRun = 0;
    std::vector<Playing> best;
    std::vector<Playing> trial = *playing;
    auto consider = [&](const MixEvent& candidate) {
        const uint64_t run = Explained(received, n, trial, limit);
        if (run > bestRun) {  // ties keep the earlier candidate: a stop, then the nearest position
            bestRun = run;
            best = trial;
            *event = candidate;
        }
    };
    for (uint32_t i = 0; i < streams_.size(); ++i) {
        Playing& stream = trial[i];
        const Playing before = stream;
        if (stream.active) {
            stream.active = false;
            stream.resumeFrom = uint64_t(int64_t(n) + before.shift);
            consider({n, i, false, stream.resumeFrom});
        } else {
            stream.active = true;
            // A start shows at the stream's first frame that is not silent.
            for (uint64_t q = before.resumeFrom; q <= before.resumeFrom + resumeWindow_ && bestRun < limit; ++q) {
                if (Silent(streams_[i]->At(q))) continue;
                stream.shift = int64_t(q) - int64_t(n);
                consider({n, i, true, q});
            }
        }
        stream = before;
    }
    if (bestRun < std::min(kMinimumRun, limit)) return false;
    *playing = best;
    return true;
}

bool MixCheck::FindJointEvent(const std::vector<Frame>& received, uint64_t n, uint32_t excused,
                              std::vector<Playing>* playing, MixEvent events[2]) const
{
    // Two streams: the excused one resumes at q1 while the other, playing,
    // has skipped ahead to q2. The other's frames in its window, by value,
    // give q2 for each q1 from what the received frame leaves.
    if (streams_.size() != 2) return false;
    const uint32_t other = 1 - excused;
    const Playing& e = (*playing)[excused];
    const Playing& o = (*playing)[other];
    if (!o.active) return false;
    const uint64_t eFrom = e.active ? uint64_t(int64_t(n) + e.shift) : e.resumeFrom;
    const uint64_t oFrom = uint64_t(int64_t(n) + o.shift);
    const Frame target = received[n];
    if (target.left == kMax24 || target.left == kMin24 || target.right == kMax24 || target.right == kMin24)
        return false;  // saturated: the sum does not say what the parts were
    auto key = [](const Frame& f) { return (uint64_t(uint32_t(f.left)) << 32) | uint32_t(f.right); };
    std::unordered_multimap<uint64_t, uint64_t> positions;
    for (uint64_t q2 = oFrom; q2 <= oFrom + resumeWindow_; ++q2) positions.emplace(key(streams_[other]->At(q2)), q2);
    const uint64_t limit = std::min<uint64_t>(kEnoughRun, received.size() - n);
    uint64_t bestRun = 0;
    std::vector<Playing> trial = *playing;
    for (uint64_t q1 = eFrom; q1 <= eFrom + resumeWindow_ && bestRun < limit; ++q1) {
        const Frame a = streams_[excused]->At(q1);
        if (Silent(a)) continue;
        const Frame need{target.left - a.left, target.right - a.right};
        auto [first, last] = positions.equal_range(key(need));
        for (auto it = first; it != last; ++it) {
            trial[excused] = {true, int64_t(q1) - int64_t(n), 0};
            trial[other] = {true, int64_t(it->second) - int64_t(n), 0};
            const uint64_t run = Explained(received, n, trial, limit);
            if (run > bestRun) {
                bestRun = run;
                events[0] = {n, excused, true, q1};
                events[1] = {n, other, true, it->second};
            }
        }
    }
    if (bestRun < std::min(kMinimumRun, limit)) return false;
    (*playing)[excused] = {true, int64_t(events[0].sourceIndex) - int64_t(n), 0};
    (*playing)[other] = {true, int64_t(events[1].sourceIndex) - int64_t(n), 0};
    return true;
}

MixReport MixCheck::Check(const std::vector<Frame>& received, MixExcuse excuse) const
{
    MixReport report;
    report.frames = received.size();
    std::vector<Playing> playing(streams_.size());
    uint64_t searchFrom = 0;
    for (uint64_t n = 0; n < received.size(); ++n) {
        if (received[n] == Expected(n, playing)) {
            ++report.matchedFrames;
            continue;
        }
        MixEvent event;
        if (n >= searchFrom && FindEvent(received, n, &playing, &event)) {
            report.events.push_back(event);
            ++report.matchedFrames;
            if (event.started && event.stream == excuse.stream && n >= excuse.from) excuse.from = UINT64_MAX;
            continue;
        }
        MixEvent both[2];
        if (n >= searchFrom && n >= excuse.from && FindJointEvent(received, n, excuse.stream, &playing, both)) {
            report.events.push_back(both[0]);
            report.events.push_back(both[1]);
            ++report.matchedFrames;
            excuse.from = UINT64_MAX;
            continue;
        }
        if (n >= excuse.from) {
            ++report.excusedFrames;
        } else {
            if (report.firstErrorFrame < 0) report.firstErrorFrame = int64_t(n);
            ++report.errorFrames;
        }
        if (n >= searchFrom) searchFrom = n + kSearchPause;
    }
    return report;
}

}  // namespace sim
