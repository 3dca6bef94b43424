#include "sim/mix_check.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace sim {

namespace {

constexpr int32_t kMax24 = 0x7FFFFF;
constexpr int32_t kMin24 = -0x800000;
constexpr uint64_t kMinimumRun = 48;    // half a millisecond explained makes an event believable
constexpr uint64_t kEnoughRun = 960;    // ten milliseconds: no need to look further
constexpr uint64_t kSearchPause = 96;   // after a frame nothing explains, a millisecond without searching
constexpr uint64_t kJointSearchFrames = 1 << 20;  // frames one joint search may compare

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

// The excused stream's source frames by value, over every position it may
// resume at: a client resetting keeps advancing through its source while the
// device plays none of it, at most as fast as the device's clock, so where it
// resumes can be far ahead, searched by value rather than frame by frame.
class MixCheck::ExcusedSource {
  public:
    ExcusedSource(const AudioSource& source, uint32_t stream, uint64_t from, uint64_t earliest, uint64_t frames,
                  uint32_t window)
        : stream(stream), from_(from), window_(window)
    {
        for (uint64_t q = earliest; q < earliest + frames + 2 * uint64_t(window); ++q) {
            const Frame frame = source.At(q);
            if (!Silent(frame)) positions_[Key(frame)].push_back(q);
        }
    }

    // Each position, in order, where the stream as `was` may resume at received frame `n` with `value`.
    template <typename Visit>
    void ForEachResume(const Frame& value, const Playing& was, uint64_t n, Visit visit) const
    {
        const auto found = positions_.find(Key(value));
        if (found == positions_.end()) return;
        const uint64_t last = std::max(was.Position(n), was.earliest + (n - from_)) + window_;
        for (uint64_t q : found->second) {
            if (q > last) break;
            if (q >= was.FirstResume() && !visit(q)) break;
        }
    }

    const uint32_t stream;

  private:
    uint64_t from_;
    uint32_t window_;
    std::unordered_map<uint64_t, std::vector<uint64_t>> positions_;
};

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

bool MixCheck::FindEvent(const std::vector<Frame>& received, uint64_t n, const ExcusedSource* excused,
                         std::vector<Playing>* playing, MixEvent* event) const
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
        } else if (excused != nullptr && excused->stream == i) {
            // The frame less the others is the stream's first audible frame.
            const Frame others = Expected(n, trial);
            const Frame value{received[n].left - others.left, received[n].right - others.right};
            stream.active = true;
            if (!Saturated(received[n])) {
                excused->ForEachResume(value, before, n, [&](uint64_t q) {
                    stream.shift = int64_t(q) - int64_t(n);
                    consider({n, i, true, q});
                    return bestRun < limit;
                });
            }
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
    // A frame the mix gives the same with the stream off (silence, or a sum
    // that saturates either way) does not say the stream was playing.
    std::vector<Playing> without = playing;
    without[stream].active = false;
    uint64_t since = n;
    for (uint64_t m = n; m > 0 && n - m < resumeWindow_ && received[m - 1] == Expected(m - 1, playing); --m) {
        if (received[m - 1] != Expected(m - 1, without)) since = m - 1;
    }
    return since;
}

bool MixCheck::FindJointEvent(const std::vector<Frame>& received, uint64_t n, const ExcusedSource& excused,
                              std::vector<Playing>* playing, std::vector<MixEvent>* events) const
{
    // Each stream is off or at a source position: the other at or ahead of
    // where it was, the excused one wherever it may resume. For each choice
    // of the other, what the received frame leaves gives the excused one's
    // positions by value.
    if (streams_.size() != 2) return false;
    const Frame target = received[n];
    if (Saturated(target)) return false;
    const uint32_t other = 1 - excused.stream;
    const Playing e = (*playing)[excused.stream];
    const Playing o = (*playing)[other];
    const uint64_t limit = std::min<uint64_t>(kEnoughRun, received.size() - n);
    uint64_t bestRun = 0;
    std::vector<Playing> best;
    std::vector<Playing> trial = *playing;
    // Periodic sources (a tone in both streams) match at every period of
    // both: the frames compared are bounded, and a search that runs out
    // leaves the frame excused rather than taking seconds.
    uint64_t budget = kJointSearchFrames;
    auto off = [n](const Playing& was) { return Playing{false, 0, was.Position(n), was.earliest}; };
    auto at = [n](const Playing& was, uint64_t q) { return Playing{true, int64_t(q) - int64_t(n), 0, was.earliest}; };
    auto consider = [&](const Playing& excusedChoice) {
        trial[excused.stream] = excusedChoice;
        if (budget == 0) return false;
        const uint64_t run = Explained(received, n, trial, limit);
        budget -= std::min(budget, run + 1);
        if (run > bestRun) {
            bestRun = run;
            best = trial;
        }
        return bestRun < limit;
    };
    // The excused stream's choices, the other's as `trial` has it, leaving `need`.
    auto withExcused = [&](const Frame& need) {
        if (Silent(need)) return consider(off(e));
        bool more = true;
        excused.ForEachResume(need, e, n, [&](uint64_t q) { return more = consider(at(e, q)); });
        return more;
    };
    trial[other] = off(o);
    bool more = withExcused(target);
    for (uint64_t q = o.Position(n); more && q <= o.Position(n) + resumeWindow_; ++q) {
        const Frame frame = streams_[other]->At(q);
        if (Silent(frame)) continue;
        trial[other] = at(o, q);
        more = withExcused({target.left - frame.left, target.right - frame.right});
    }
    if (bestRun < std::min(kMinimumRun, limit)) return false;
    for (uint32_t i : {excused.stream, other}) {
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
    std::unique_ptr<ExcusedSource> excusedSource;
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
        if (excused && n == excuse.from) {
            Playing& stream = playing[excuse.stream];
            stream.earliest = stream.Position(n);
            excusedSource = std::make_unique<ExcusedSource>(*streams_[excuse.stream], excuse.stream, n,
                                                            stream.earliest, received.size() - n, resumeWindow_);
        }
        if (received[n] == Expected(n, playing)) {
            ++report.matchedFrames;
            continue;
        }
        const size_t before = report.events.size();
        MixEvent event;
        if (n >= searchFrom && FindEvent(received, n, excused ? excusedSource.get() : nullptr, &playing, &event)) {
            report.events.push_back(event);
            ++report.matchedFrames;
            if (excused) noteEvents(before);
            continue;
        }
        if (excused && n >= searchFrom && FindJointEvent(received, n, *excusedSource, &playing, &report.events)) {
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
