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

// A saturated sum does not say what its parts were.
bool Saturated(const Frame& frame)
{
    return frame.left == kMax24 || frame.left == kMin24 || frame.right == kMax24 || frame.right == kMin24;
}

uint64_t Key(const Frame& frame)
{
    return (uint64_t(uint32_t(frame.left)) << 32) | uint32_t(frame.right);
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

uint32_t MixReport::StartsOutsideExcuse(uint32_t stream) const
{
    return uint32_t(std::count_if(events.begin(), events.end(), [stream](const MixEvent& e) {
        return e.stream == stream && e.started && !e.excused;
    }));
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
            for (uint64_t q = before.FirstResume(); q <= before.resumeFrom + resumeWindow_ && bestRun < limit; ++q) {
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

uint64_t MixCheck::AudibleSince(const std::vector<Frame>& received, uint64_t n, const std::vector<Playing>& playing,
                                uint32_t stream) const
{
    uint64_t since = n;
    for (uint64_t m = n; m > 0 && n - m < resumeWindow_ && received[m - 1] == Expected(m - 1, playing); --m) {
        if (!Silent(streams_[stream]->At(uint64_t(int64_t(m - 1) + playing[stream].shift)))) since = m - 1;
    }
    return since;
}

bool MixCheck::FindJointEvent(const std::vector<Frame>& received, uint64_t n, uint32_t excused,
                              std::vector<Playing>* playing, std::vector<MixEvent>* events) const
{
    // Each stream is off or at a source position: the excused one anywhere it
    // may resume, the other at or ahead of where it was. The other's frames in
    // its window, by value, give its position for each choice of the excused
    // one from what the received frame leaves.
    if (streams_.size() != 2) return false;
    const Frame target = received[n];
    if (Saturated(target)) return false;
    const uint32_t other = 1 - excused;
    const Playing e = (*playing)[excused];
    const Playing o = (*playing)[other];
    std::unordered_multimap<uint64_t, uint64_t> positions;
    for (uint64_t q = o.Position(n); q <= o.Position(n) + resumeWindow_; ++q) {
        const Frame frame = streams_[other]->At(q);
        if (!Silent(frame)) positions.emplace(Key(frame), q);
    }
    const uint64_t limit = std::min<uint64_t>(kEnoughRun, received.size() - n);
    uint64_t bestRun = 0;
    std::vector<Playing> best;
    std::vector<Playing> trial = *playing;
    auto off = [n](const Playing& was) { return Playing{false, 0, was.Position(n), was.earliest}; };
    auto at = [n](const Playing& was, uint64_t q) { return Playing{true, int64_t(q) - int64_t(n), 0, was.earliest}; };
    // Every position of the other stream that leaves `need`, with the excused one as `trial` has it.
    auto withOther = [&](const Frame& need) {
        auto consider = [&](const Playing& candidate) {
            trial[other] = candidate;
            const uint64_t run = Explained(received, n, trial, limit);
            if (run > bestRun) {
                bestRun = run;
                best = trial;
            }
        };
        if (Silent(need)) return consider(off(o));
        auto [first, last] = positions.equal_range(Key(need));
        for (auto it = first; it != last; ++it) consider(at(o, it->second));
    };
    trial[excused] = off(e);
    withOther(target);
    for (uint64_t q = e.FirstResume(); q <= e.Position(n) + resumeWindow_ && bestRun < limit; ++q) {
        const Frame a = streams_[excused]->At(q);
        if (Silent(a)) continue;
        trial[excused] = at(e, q);
        withOther({target.left - a.left, target.right - a.right});
    }
    if (bestRun < std::min(kMinimumRun, limit)) return false;
    for (uint32_t i : {excused, other}) {
        const Playing& was = (*playing)[i];
        const Playing& now = best[i];
        if (was.active && !now.active) events->push_back({n, i, false, was.Position(n)});
        if (now.active && (!was.active || now.shift != was.shift)) events->push_back({n, i, true, now.Position(n)});
    }
    *playing = best;
    return true;
}

MixReport MixCheck::Check(const std::vector<Frame>& received, MixExcuse excuse) const
{
    MixReport report;
    report.frames = received.size();
    std::vector<Playing> playing(streams_.size());
    const bool canExcuse = excuse.stream < streams_.size();
    uint64_t restartedAt = UINT64_MAX;  // the excused stream's start that may end the excuse
    auto endExcuse = [&] {
        playing[excuse.stream].earliest = UINT64_MAX;
        excuse.from = UINT64_MAX;
        report.excuseEndedAt = int64_t(restartedAt);
        restartedAt = UINT64_MAX;
    };
    auto noteEvents = [&](size_t from) {
        for (size_t i = from; i < report.events.size(); ++i) {
            MixEvent& event = report.events[i];
            event.excused = true;
            if (event.stream == excuse.stream) restartedAt = event.started ? event.frame : UINT64_MAX;
        }
        if (restartedAt == UINT64_MAX) return;
        // Found late, the restart may have begun behind where the stream may
        // resume: audio repeated, wrong even inside the excuse.
        const Playing& stream = playing[excuse.stream];
        const uint64_t since = AudibleSince(received, restartedAt, playing, excuse.stream);
        if (stream.Position(since) < stream.earliest) {
            if (report.firstErrorFrame < 0) report.firstErrorFrame = int64_t(since);
            report.errorFrames += restartedAt - since;
            report.excusedFrames -= std::min(report.excusedFrames, restartedAt - since);
        }
    };
    uint64_t searchFrom = 0;
    for (uint64_t n = 0; n < received.size(); ++n) {
        if (restartedAt != UINT64_MAX && n >= restartedAt + kEnoughRun) endExcuse();
        const bool excused = canExcuse && n >= excuse.from;
        if (excused && n == excuse.from) playing[excuse.stream].earliest = playing[excuse.stream].Position(n);
        if (received[n] == Expected(n, playing)) {
            ++report.matchedFrames;
            continue;
        }
        const size_t before = report.events.size();
        MixEvent event;
        if (n >= searchFrom && FindEvent(received, n, &playing, &event)) {
            report.events.push_back(event);
            ++report.matchedFrames;
            if (excused) noteEvents(before);
            continue;
        }
        if (excused && n >= searchFrom && FindJointEvent(received, n, excuse.stream, &playing, &report.events)) {
            ++report.matchedFrames;
            noteEvents(before);
            continue;
        }
        if (excused) {
            ++report.excusedFrames;
        } else {
            if (report.firstErrorFrame < 0) report.firstErrorFrame = int64_t(n);
            ++report.errorFrames;
        }
        if (n >= searchFrom) searchFrom = n + kSearchPause;
    }
    if (restartedAt != UINT64_MAX) endExcuse();
    return report;
}

}  // namespace sim
