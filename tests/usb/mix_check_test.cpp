// The sink's mix check: received frames built from known streams, starts,
// stops and resumes, and the faults it must find.
#include <gtest/gtest.h>

#include "sim/mix_check.h"

namespace sim {
namespace {

// Loud noise, silent for its first `silentFrames`: sums of two clip often.
class Noise final : public AudioSource {
  public:
    Noise(uint32_t seed, uint64_t silentFrames) : seed_(seed), silent_(silentFrames) {}
    Frame At(uint64_t n) const override
    {
        if (n < silent_) return {};
        auto value = [&](uint64_t k) {
            uint64_t x = (k + seed_) * 0x9E3779B97F4A7C15ull;
            x ^= x >> 29;
            return int32_t(x % 0xFFFFFF) - 0x7FFFFF;
        };
        return {value(2 * n), value(2 * n + 1)};
    }

  private:
    uint32_t seed_;
    uint64_t silent_;
};

struct Span {
    uint32_t stream;
    uint64_t from;    // received index of the stream's source frame `source`
    uint64_t to;      // first received index it no longer plays
    uint64_t source;
};

std::vector<Frame> Mix(const std::vector<std::shared_ptr<const AudioSource>>& streams, const std::vector<Span>& spans,
                       uint64_t frames)
{
    std::vector<Frame> out(frames);
    for (const Span& span : spans) {
        for (uint64_t n = span.from; n < span.to; ++n) {
            const Frame f = streams[span.stream]->At(span.source + n - span.from);
            out[n].left = SaturatingSum24(out[n].left, f.left);
            out[n].right = SaturatingSum24(out[n].right, f.right);
        }
    }
    return out;
}

TEST(MixCheckTest, SaturatingSumClampsToTwentyFourBits)
{
    EXPECT_EQ(SaturatingSum24(0x7FFFFF, 1), 0x7FFFFF);
    EXPECT_EQ(SaturatingSum24(-0x800000, -1), -0x800000);
    EXPECT_EQ(SaturatingSum24(0x400000, -0x100000), 0x300000);
}

// Stream 0 starts alone, stream 1 (silent at first) joins, stream 0 stops
// and resumes further on in its source, as an ASIO host does on a reset.
TEST(MixCheckTest, ExplainsStartsStopsAndResumesOfTwoClippingStreams)
{
    const std::vector<std::shared_ptr<const AudioSource>> streams = {std::make_shared<Noise>(1, 0),
                                                                     std::make_shared<Noise>(2, 40)};
    const std::vector<Span> spans = {{0, 100, 2000, 0}, {1, 500, 6000, 0}, {0, 2300, 5000, 1900 + 700}};
    const MixReport report = MixCheck(streams).Check(Mix(streams, spans, 6000));
    EXPECT_EQ(report.errorFrames, 0u);
    EXPECT_EQ(report.matchedFrames, 6000u);
    ASSERT_EQ(report.events.size(), 5u);
    const std::vector<MixEvent> expected = {{100, 0, true, 0},     {540, 1, true, 40},     {2000, 0, false, 1900},
                                            {2300, 0, true, 2600}, {5000, 0, false, 5300}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(report.events[i].frame, expected[i].frame) << i;
        EXPECT_EQ(report.events[i].stream, expected[i].stream) << i;
        EXPECT_EQ(report.events[i].started, expected[i].started) << i;
        EXPECT_EQ(report.events[i].sourceIndex, expected[i].sourceIndex) << i;
    }
    EXPECT_EQ(report.Starts(0), 2u);
    EXPECT_EQ(report.Starts(1), 1u);
}

TEST(MixCheckTest, FindsWrongFramesAndSlips)
{
    const std::vector<std::shared_ptr<const AudioSource>> streams = {std::make_shared<Noise>(1, 0),
                                                                     std::make_shared<Noise>(2, 0)};
    struct Case {
        const char* name;
        std::vector<Span> spans;
        uint64_t flipFrame;  // a low bit flipped there, or 0
        int64_t firstError;
    };
    const Case cases[] = {
        {"one wrong sample", {{0, 0, 3000, 0}, {1, 500, 3000, 0}}, 1500, 1500},
        {"resumed behind where it stopped", {{0, 0, 1000, 0}, {1, 500, 3000, 0}, {0, 1200, 3000, 500}}, 0, 1200},
        {"a stream that skips ahead", {{0, 0, 3000, 0}, {1, 500, 1000, 0}, {1, 1000, 3000, 600}}, 0, 1000},
    };
    for (const Case& c : cases) {
        std::vector<Frame> received = Mix(streams, c.spans, 3000);
        if (c.flipFrame != 0) received[c.flipFrame].left ^= 1;
        const MixReport report = MixCheck(streams).Check(received);
        EXPECT_GT(report.errorFrames, 0u) << c.name;
        EXPECT_EQ(report.firstErrorFrame, c.firstError) << c.name;
    }
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// A stream whose audio is wrong for a while (a client between a buffer-size
// change and its reset): excused from the change until that stream's next
// start, and only then.
TEST(MixCheckTest, ExcusesAStreamBetweenAChangeAndItsNextStart)
{
    const std::vector<std::shared_ptr<const AudioSource>> streams = {std::make_shared<Noise>(1, 0),
                                                                     std::make_shared<Noise>(2, 0)};
    const std::vector<Span> spans = {{0, 0, 1000, 0}, {1, 500, 4000, 0}, {0, 1000, 1400, 50000}, {0, 1600, 4000, 1500}};
    const std::vector<Frame> received = Mix(streams, spans, 4000);
    const MixReport excused = MixCheck(streams).Check(received, {1000, 0});
    EXPECT_EQ(excused.errorFrames, 0u);
    EXPECT_GT(excused.excusedFrames, 0u);
    EXPECT_EQ(excused.Starts(0), 2u);
    EXPECT_GT(MixCheck(streams).Check(received).errorFrames, 0u);
    EXPECT_GT(MixCheck(streams).Check(received, {1100, 0}).errorFrames, 0u);  // before the change: not excused

    // The other stream skipped ahead while the excused one was wrong: both
    // positions are found again where the excused one resumes.
    const std::vector<Span> skipped = {{0, 0, 1000, 0},        {1, 200, 1100, 0},    {1, 1100, 4000, 1400},
                                       {0, 1000, 1500, 50000}, {0, 1500, 4000, 1700}};
    const MixReport both = MixCheck(streams).Check(Mix(streams, skipped, 4000), {1000, 0});
    EXPECT_EQ(both.errorFrames, 0u);
    EXPECT_EQ(both.Starts(0), 2u);
    const MixEvent& found = both.events.back();  // the other stream, found where the excused one resumed
    EXPECT_EQ(found.stream, 1u);
    EXPECT_EQ(found.sourceIndex, 1400 + (found.frame - 1100));
}

// The device restarting its streams while the excused client resets: both
// go silent at once, the other resumes ahead together with what was left of
// the excused one in the device's ring, and the excused one restarts later
// wherever its source then is: behind where that leftover ended, or far
// ahead (the client went on through its source while the device played none
// of it), but neither behind where the excuse began nor further ahead than
// the time since allows.
TEST(MixCheckTest, FollowsBothStreamsThroughADeviceRestart)
{
    const std::vector<std::shared_ptr<const AudioSource>> streams = {std::make_shared<Noise>(1, 0),
                                                                     std::make_shared<Noise>(2, 0)};
    struct Case {
        const char* name;
        uint64_t restartSource;  // stream 0's source at frame 2000
        int64_t excuseEndedAt;
        int64_t firstError;
    };
    const Case cases[] = {
        {"behind the leftover", 1150, 2000, -1},
        {"far ahead", 9500, 2000, -1},
        {"behind the excuse's start: audio played twice", 900, 2192, 2000},
        {"further ahead than the time allows", 30000, -1, -1},
    };
    for (const Case& c : cases) {
        const std::vector<Frame> received = Mix(streams,
                                                {{0, 0, 1200, 0},
                                                 {1, 100, 1200, 0},
                                                 {1, 1300, 6000, 1400},
                                                 {0, 1300, 1400, 1250},
                                                 {0, 2000, 6000, c.restartSource}},
                                                6000);
        const MixReport report = MixCheck(streams).Check(received, {1000, 0});
        EXPECT_EQ(report.excuseEndedAt, c.excuseEndedAt) << c.name;
        EXPECT_EQ(report.firstErrorFrame, c.firstError) << c.name;
        EXPECT_EQ(report.StartsOutsideExcuse(1), 1u) << c.name;
        if (c.firstError < 0 && c.excuseEndedAt >= 0) {
            EXPECT_EQ(report.StartsOutsideExcuse(0), 1u) << c.name;  // the leftover and the restart fall inside
            EXPECT_GT(MixCheck(streams).Check(received).errorFrames, 0u) << c.name;  // wrong when not excused
        }
    }
}
// A full-scale square, the same for both clients: every frame of the mix
// saturates and a position cannot be told from another a period away. What
// the device received is judged by value: no frame wrong, however the
// streams are placed.
class Square final : public AudioSource {
  public:
    explicit Square(uint64_t period) : period_(period) {}
    Frame At(uint64_t n) const override
    {
        const int32_t v = (n % period_) < period_ / 2 ? 0x7FFFFF : -0x800000;
        return {v, v};
    }

  private:
    uint64_t period_;
};

TEST(MixCheckTest, IdenticalPeriodicStreamsAreJudgedByValue)
{
    const auto square = std::make_shared<Square>(218);
    const std::vector<std::shared_ptr<const AudioSource>> streams = {square, square};
    const std::vector<Span> spans = {
        {0, 0, 1200, 0}, {1, 100, 1200, 0}, {1, 1300, 6000, 1400}, {0, 1300, 1400, 1250}, {0, 2000, 6000, 9500}};
    const std::vector<Frame> received = Mix(streams, spans, 6000);
    const MixReport report = MixCheck(streams).Check(received, {1000, 0});
    EXPECT_EQ(report.errorFrames, 0u);
    EXPECT_EQ(report.firstErrorFrame, -1);
    EXPECT_GE(report.excuseEndedAt, 0);
    // Wrong frames are still wrong: a sign flipped in the middle.
    std::vector<Frame> broken = received;
    for (uint64_t n = 3000; n < 3050; ++n) broken[n] = {-broken[n].left - 1, -broken[n].right - 1};
    EXPECT_GT(MixCheck(streams).Check(broken, {1000, 0}).errorFrames, 0u);
}

}  // namespace
}  // namespace sim
