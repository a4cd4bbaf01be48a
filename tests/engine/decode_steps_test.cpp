// Windows around a step in a stream's stamps, of streams that start late, and past a stream's end.
// Where a window's audio lies follows from the file's own stamps as the ffprobe command reads them:
// before a step the audio lies where the stamps before it put it; after it, where the step's packet
// is stamped (a forward step leaves a gap of silence, a step back lays new audio over old); a
// window that has begun takes every later sample in a row. PCM, FLAC and MP2 are checked sample for
// sample at lag 0; Opus in WebM at exactly one lag within half a millisecond, what its millisecond
// stamps leave open. One stray stamp moves nothing. A stream whose stamps start late is windowed as
// its decode from the first packet; a window past a stream's end holds nothing, one over its last
// 30 ms that tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "tests/engine/reference_decode.h"
#include "tests/engine/step_media.h"

namespace veltrane::testing {
namespace {

constexpr int kRate = 48000;
constexpr double kWindowSec = 0.2;
constexpr int64_t kWindowCount = 9600;
// Half a millisecond at 48000 Hz: how far a millisecond stamp may lie from the sample it stands
// for.
constexpr int64_t kHalfAMillisecond = 24;
const char* const kNoSamples = "no samples decoded in the requested window";

int64_t samplesOf(double seconds) { return std::llround(seconds * kRate); }

// ---- The step table ----

struct StepKind {
  std::string name;
  StepShape shape;
};

// Where the stamps step, in samples at 48000 Hz: the audio before ends at `ends`, the audio after
// lies from `resumes` on (later for a forward step, earlier for a step back).
struct StepPlace {
  int64_t ends;
  int64_t resumes;
  int64_t frame;
  // Where the audio before ends by the stamps (the last packet's stamp plus its duration): with
  // millisecond stamps up to half a millisecond from `ends`.
  int64_t stampedEnds;
  int64_t newStampsTakeOver() const { return std::max(ends, resumes); }
  int64_t firstStamped() const { return std::min(ends, resumes); }
};

struct StepWindow {
  const char* name;
  int channel;
  bool forward;   // applies to forward steps
  bool backward;  // applies to steps back
  std::function<int64_t(const StepPlace&)> start;
};

// Starts below 1 s are decoded from the first packet; the others seek to one second before.
const std::vector<StepWindow>& stepWindows() {
  static const std::vector<StepWindow> windows = {
      {"WellBefore", 0, true, true, [](const StepPlace& p) { return p.firstStamped() - 14400; }},
      // Begins 12 ms before the step and runs on over it: no stamp is consulted once it has begun.
      {"AcrossTheStep", 1, true, true, [](const StepPlace& p) { return p.firstStamped() - 576; }},
      // Where both the decoded audio and the stamps say the audio before the step has ended.
      {"AtTheGapsStart", 0, true, false,
       [](const StepPlace& p) { return std::max(p.ends, p.stampedEnds); }},
      {"InTheGap", 1, true, false,
       [](const StepPlace& p) { return p.ends + (p.resumes - p.ends) / 2; }},
      // Forward: the step's packet. Back: where the old audio ends and only the new is left.
      {"WhereTheNewStampsTakeOver", 0, true, true,
       [](const StepPlace& p) { return p.newStampsTakeOver(); }},
      {"InTheFirstFrameAfter", 1, true, true,
       [](const StepPlace& p) { return p.newStampsTakeOver() + p.frame / 2; }},
      {"InTheSecondFrameAfter", 0, true, true,
       [](const StepPlace& p) { return p.newStampsTakeOver() + p.frame * 3 / 2 + 144; }},
      {"LongAfter", 1, true, true,
       [](const StepPlace& p) { return p.newStampsTakeOver() + 62400; }},  // 1.3 s
  };
  return windows;
}

std::string secondsName(double seconds) {
  std::string text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  std::replace(text.begin(), text.end(), '.', '_');
  return text;
}

std::vector<StepKind> stepKinds() {
  struct Sizes {
    StepContainer container;
    std::vector<int> stepMs;
  };
  const std::vector<Sizes> table = {
      {StepContainer::MatroskaPcm, {5, 8, 20, 30, 50, 99, 150, 1000, -20, -50, -99}},
      {StepContainer::MatroskaFlac, {5, 8, 20, 30, 50, 99}},
      {StepContainer::MpegTsMp2, {5, 8, 20, 30, 50, 99, 1000}},
      {StepContainer::WebmOpus, {5, 8, 20, 30, 50, 99, 1000}},
  };
  std::vector<StepKind> kinds;
  for (const Sizes& sizes : table) {
    for (const int stepMs : sizes.stepMs) {
      // Early: windows up to 1 s decode from the first packet. Late: every window after a seek.
      for (const double at : {0.5, 3.0}) {
        const std::string name = std::string(containerName(sizes.container)) +
                                 (stepMs > 0 ? "_Forward" : "_Back") +
                                 std::to_string(std::abs(stepMs)) + "ms_At" + secondsName(at) + "s";
        kinds.push_back({name, {sizes.container, stepMs, at}});
      }
    }
  }
  return kinds;
}

struct StepRow {
  StepKind kind;
  StepWindow window;
};

void PrintTo(const StepRow& row, std::ostream* out) {
  *out << row.kind.name << "_" << row.window.name;
}

std::vector<StepRow> stepRows() {
  std::vector<StepRow> rows;
  for (const StepKind& kind : stepKinds()) {
    for (const StepWindow& window : stepWindows()) {
      if (kind.shape.stepMs > 0 ? window.forward : window.backward) rows.push_back({kind, window});
    }
  }
  return rows;
}

// ---- Comparing a window with what the stamps call for ----

// The window from start + lag, or nothing where that start lies where a step back lays two audios.
bool expectedAt(const SteppedRun& run, int64_t start, int64_t lag, std::vector<float>& expected) {
  try {
    expected = steppedWindow(run, start + lag, kWindowCount);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Success when the window equals what the stamps call for at exactly one lag within maxLag;
// otherwise how it differs at lag 0, and the lag near 0 or near the step's size at which it comes
// closest (or matches).
::testing::AssertionResult windowFollowsTheStamps(const std::vector<float>& decoded,
                                                  const SteppedRun& run, int64_t start,
                                                  int64_t maxLag) {
  std::vector<float> expected;
  if (!expectedAt(run, start, 0, expected)) {
    return ::testing::AssertionFailure() << "test error: the window starts inside an overlap";
  }
  if (decoded.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << decoded.size() << " samples where the stamps call for " << expected.size();
  }
  std::vector<int64_t> matching;
  for (int64_t lag = -maxLag; lag <= maxLag; ++lag) {
    std::vector<float> shifted;
    if (!expectedAt(run, start, lag, shifted) || shifted.size() != decoded.size()) continue;
    if (differenceOf(decoded, shifted, 0.0f).count == 0) matching.push_back(lag);
  }
  if (matching.size() == 1) return ::testing::AssertionSuccess();
  // A window wholly inside a gap is silence at every lag.
  const bool silent =
      std::all_of(decoded.begin(), decoded.end(), [](float s) { return s == 0.0f; });
  if (matching.size() > 1 && silent) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (matching.size() > 1) {
    return failure << "the window matches at " << matching.size() << " lags, " << matching.front()
                   << " to " << matching.back();
  }
  const Difference atZero = differenceOf(decoded, expected, 0.0f);
  failure << atZero.count << " of " << expected.size() << " samples differ, the first at "
          << atZero.first << ", by up to " << atZero.largest;
  const size_t zeros = leadingZeros(decoded), expectedZeros = leadingZeros(expected);
  if (zeros != expectedZeros) {
    failure << "; the window opens with " << zeros << " zeros where the stamps call for "
            << expectedZeros;
  }
  // Where the window does lie: where it would had the stamps not stepped, or at a lag near 0 or
  // near the step's size either way.
  SteppedRun unstepped = run;
  unstepped.stepPosition = run.endPosition();
  const std::vector<float> asIfUnstepped = steppedWindow(unstepped, start, kWindowCount);
  if (asIfUnstepped.size() == decoded.size() &&
      differenceOf(decoded, asIfUnstepped, 0.0f).count == 0) {
    return failure << "; the window is the audio as if the stamps did not step";
  }
  const int64_t step = run.stepPosition - run.endPosition();
  std::set<int64_t> lags;
  for (const int64_t centre : {int64_t{0}, step, -step}) {
    for (int64_t lag = centre - 64; lag <= centre + 64; ++lag) lags.insert(lag);
  }
  int64_t closest = 0;
  Difference best;
  best.count = std::numeric_limits<size_t>::max();
  for (const int64_t lag : lags) {
    std::vector<float> shifted;
    if (!expectedAt(run, start, lag, shifted) || shifted.size() != decoded.size()) continue;
    const Difference difference = differenceOf(decoded, shifted, 0.0f);
    if (difference.count < best.count) {
      best = difference;
      closest = lag;
    }
  }
  if (best.count < expected.size()) {
    failure << "; closest at lag " << closest << " (" << best.count << " differ"
            << (best.count == 0 ? ": the window lies that many samples later in the audio" : "")
            << ")";
  }
  // A decoder not yet settled: in place, but its first samples off, the last ones nearly right.
  constexpr size_t kTail = 1000;
  float tailLargest = 0.0f;
  for (size_t i = expected.size() - std::min(kTail, expected.size()); i < expected.size(); ++i) {
    tailLargest = std::max(tailLargest, std::fabs(decoded[i] - expected[i]));
  }
  failure << "; at lag 0 the last " << kTail << " samples differ by up to " << tailLargest;
  return failure;
}

class SteppedStamps : public ::testing::TestWithParam<StepRow> {};

TEST_P(SteppedStamps, WindowLiesWhereTheStampsPutIt) {
  const StepRow& row = GetParam();
  const StepShape& shape = row.kind.shape;
  const SteppedRun run = steppedRun(shape, row.window.channel);
  const int64_t maxLag = shape.container == StepContainer::WebmOpus ? kHalfAMillisecond : 0;
  const StepPlace place{run.endPosition(), run.stepPosition, frameSamples(shape.container),
                        run.stampedEndPosition};
  const int64_t start = row.window.start(place);
  const double startSec = static_cast<double>(start) / kRate;
  const DecodeResult result =
      decodeMono(stepFile(shape), 0, row.window.channel, startSec, kWindowSec, 0);
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.sampleRate, kRate);
  EXPECT_TRUE(windowFollowsTheStamps(result.samples, run, start, maxLag))
      << "window at " << startSec << " s; the audio before the step ends at "
      << static_cast<double>(place.ends) / kRate << " s, the audio after it lies from "
      << static_cast<double>(place.resumes) / kRate << " s";
}

INSTANTIATE_TEST_SUITE_P(Steps, SteppedStamps, ::testing::ValuesIn(stepRows()),
                         [](const auto& info) {
                           return info.param.kind.name + "_" + info.param.window.name;
                         });

// ---- The step media show what they are there to show ----

TEST(StepMedia, StampsStepOnceByTheAskedSizeAtAFrameBoundary) {
  for (const StepKind& kind : stepKinds()) {
    SCOPED_TRACE(kind.name);
    const StepShape& shape = kind.shape;
    const std::vector<PacketStamp> packets = packetStamps(stepFile(shape));
    const std::vector<StampStep> steps = stampSteps(packets, 0.002);
    ASSERT_EQ(steps.size(), 1u);
    // Millisecond stamps of Opus round each side by up to half a millisecond.
    const double tolerance = shape.container == StepContainer::WebmOpus ? 0.0011 : 1e-6;
    EXPECT_NEAR(steps[0].sizeSec(), shape.stepMs / 1000.0, tolerance);
    // Within a frame of where it was asked (Opus's packets lie its 312 samples of priming
    // earlier, MP2's frames of 1152 samples put the early step at 0.504 s).
    EXPECT_NEAR(steps[0].endsAtSec, shape.stepAtSec, 0.025);
    // The frames about the step are whole frames.
    EXPECT_NEAR(packets[steps[0].packet - 1].durationSec,
                static_cast<double>(frameSamples(shape.container)) / kRate, 1e-3);
  }
}

// PCM and FLAC decode to the chirp itself, so their windows are checked against the signal; the
// lossy codecs decode one frame a packet, which steppedRun relies on.
TEST(StepMediaDecode, PcmAndFlacHoldTheChirpExactly) {
  for (const StepShape shape : {StepShape{StepContainer::MatroskaPcm, 50, 3.0},
                                StepShape{StepContainer::MatroskaPcm, -50, 3.0},
                                StepShape{StepContainer::MatroskaFlac, 50, 3.0}}) {
    const ReferenceRun run = referenceRun(stepFile(shape), 0, 1);
    ASSERT_EQ(run.stretches.size(), 1u);
    EXPECT_EQ(run.stretches[0].samples, chirpChannel(chirpSignal(stepFileSeconds(shape)), 1))
        << stepFile(shape);
  }
}

TEST(StepMediaDecode, LossyCodecsDecodeOneFrameAPacket) {
  for (const StepShape shape : {StepShape{StepContainer::MpegTsMp2, 50, 3.0},
                                StepShape{StepContainer::WebmOpus, 50, 3.0}}) {
    EXPECT_NO_THROW(steppedRun(shape, 0)) << containerName(shape.container);
  }
}

// The step back is one: the clusters from the step on are stamped earlier, and a seek by the cues
// lands where the stamps say.
TEST(StepMediaDecode, AStepBackOverlapsTheAudioBeforeIt) {
  const SteppedRun run = steppedRun({StepContainer::MatroskaPcm, -50, 3.0}, 0);
  EXPECT_EQ(run.endPosition(), samplesOf(3.0));
  EXPECT_EQ(run.stepPosition, samplesOf(2.95));
}

// MP2's filterbank settles within the pre-roll: after a seek its window is the decode from the
// first packet bit for bit, so that the MP2 rows may be exact.
TEST(StepMediaDecode, Mp2InMpegTsAfterASeekIsBitExact) {
  const std::string path = steplessFile(StepContainer::MpegTsMp2, 4.0);
  for (const double start : {1.5, 2.262, 3.1}) {
    EXPECT_TRUE(windowEqualsReference(path, 0, 0, start, 0.5)) << "window at " << start;
  }
}

// Without a step, every step window's place is the continuous decode: the tests' own yardstick.
TEST(StepMediaDecode, WithoutAStepTheWindowsAreTheChirp) {
  const std::string path = steplessFile(StepContainer::MatroskaPcm, 4.0);
  const std::vector<float> chirp = chirpChannel(chirpSignal(4.0), 0);
  for (const double start : {0.25, 0.5, 1.7, 3.02}) {
    const DecodeResult result = decodeMono(path, 0, 0, start, kWindowSec, 0);
    ASSERT_TRUE(result.ok) << result.message;
    const auto first = chirp.begin() + samplesOf(start);
    EXPECT_EQ(result.samples, std::vector<float>(first, first + kWindowCount)) << start;
  }
}

// ---- One stray stamp moves nothing ----

struct StrayWindow {
  const char* name;
  int channel;
  int64_t fromStray;  // samples from where the stray packet belongs
};

const StrayWindow kStrayWindows[] = {
    {"WellBefore", 0, -14400},   {"AcrossTheStray", 1, -576},  {"AtTheStray", 0, 0},
    {"InTheStrayFrame", 1, 480}, {"InTheFrameAfter", 0, 1440}, {"LongAfter", 1, 62400},
};

std::vector<StepKind> strayKinds() {
  std::vector<StepKind> kinds;
  for (const int strayMs : {20, 50, 99, -50}) {
    // A frame past a cluster's start, early and late.
    for (const double at : {0.52, 3.02}) {
      kinds.push_back({std::string("MatroskaPcm_Stray") + (strayMs > 0 ? "Forward" : "Back") +
                           std::to_string(std::abs(strayMs)) + "ms_At" + secondsName(at) + "s",
                       {StepContainer::MatroskaPcm, strayMs, at}});
    }
  }
  return kinds;
}

class StrayStamp : public ::testing::TestWithParam<std::tuple<StepKind, StrayWindow>> {};

// The window is the chirp where the stamps around the stray put it, as if the stray were not.
TEST_P(StrayStamp, MovesNothing) {
  const auto& [kind, window] = GetParam();
  const int64_t start = samplesOf(kind.shape.stepAtSec) + window.fromStray;
  const DecodeResult result = decodeMono(strayStampFile(kind.shape), 0, window.channel,
                                         static_cast<double>(start) / kRate, kWindowSec, 0);
  ASSERT_TRUE(result.ok) << result.message;
  SteppedRun run;  // no step: the chirp from 0 on
  run.rate = kRate;
  run.samples = chirpChannel(chirpSignal(stepFileSeconds(kind.shape)), window.channel);
  EXPECT_TRUE(windowFollowsTheStamps(result.samples, run, start, 0))
      << "window at " << static_cast<double>(start) / kRate << " s";
}

INSTANTIATE_TEST_SUITE_P(Strays, StrayStamp,
                         ::testing::Combine(::testing::ValuesIn(strayKinds()),
                                            ::testing::ValuesIn(kStrayWindows)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

TEST(StrayStampMedia, OnePacketIsStampedOffAndTheNextBack) {
  for (const StepKind& kind : strayKinds()) {
    SCOPED_TRACE(kind.name);
    const std::vector<StampStep> steps =
        stampSteps(packetStamps(strayStampFile(kind.shape)), 0.002);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_NEAR(steps[0].endsAtSec, kind.shape.stepAtSec, 1e-9);
    EXPECT_NEAR(steps[0].sizeSec(), kind.shape.stepMs / 1000.0, 1e-9);
    EXPECT_EQ(steps[1].packet, steps[0].packet + 1);
    EXPECT_NEAR(steps[1].sizeSec(), -kind.shape.stepMs / 1000.0, 1e-9);
  }
}

// ---- Streams that start late ----

struct LateWindow {
  const char* name;
  std::function<std::string()> file;
  int channel;
  double start;
};

void PrintTo(const LateWindow& row, std::ostream* out) { *out << row.name; }

class LateStart : public ::testing::TestWithParam<LateWindow> {};

// The window equals the stream decoded from its first packet, sample for sample: every one of
// these decodes from the first packet (a seek to before the stream's start lands there).
TEST_P(LateStart, WindowEqualsTheDecodeFromTheFirstPacket) {
  const LateWindow& row = GetParam();
  EXPECT_TRUE(windowEqualsReference(row.file(), 0, row.channel, row.start, 0.3));
}

// clang-format off
const LateWindow kLateWindows[] = {
    {"PcmInMatroskaAtItsStart", lateStartPcmMkv, 0, 10.0},
    {"PcmInMatroskaAt10_043s", lateStartPcmMkv, 1, 10.043},
    {"PcmInMatroskaAt10_05s", lateStartPcmMkv, 0, 10.05},
    {"PcmInMatroskaAt10_5s", lateStartPcmMkv, 1, 10.5},
    {"PcmInMatroskaAt10_95s", lateStartPcmMkv, 0, 10.95},
    {"PcmInMatroskaFrom9_9s", lateStartPcmMkv, 0, 9.9},
    {"OpusInWebmAtItsStart", lateStartOpusWebm, 0, 10.0},
    {"OpusInWebmAt10_043s", lateStartOpusWebm, 1, 10.043},
    {"OpusInWebmAt10_05s", lateStartOpusWebm, -1, 10.05},
    {"OpusInWebmAt10_5s", lateStartOpusWebm, 0, 10.5},
    {"OpusInWebmAt10_95s", lateStartOpusWebm, 1, 10.95},
    {"OpusInWebmFrom9_9s", lateStartOpusWebm, 0, 9.9},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(TenSeconds, LateStart, ::testing::ValuesIn(kLateWindows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LateStartMedia, StampsStartAtTenSeconds) {
  const std::vector<PacketStamp> pcm = packetStamps(lateStartPcmMkv());
  EXPECT_DOUBLE_EQ(pcm.front().ptsSec, kStreamStartSec);
  EXPECT_DOUBLE_EQ(pcm.front().durationSec, 0.125);  // frames of 6000 samples
  EXPECT_TRUE(stampSteps(pcm, 1e-6).empty());
  const std::vector<PacketStamp> opus = packetStamps(lateStartOpusWebm());
  // Its priming lies before 10 s.
  EXPECT_LT(opus.front().ptsSec, kStreamStartSec);
  EXPECT_GT(opus.front().ptsSec, kStreamStartSec - 0.02);
  EXPECT_TRUE(stampSteps(opus, 0.002).empty());
}

// ---- Windows past the end ----

struct EndWindow {
  const char* name;
  double pastTheEndSec;  // where the window starts after the stream's end
};

void PrintTo(const EndWindow& window, std::ostream* out) { *out << window.name; }

const EndWindow kPastTheEnd[] = {
    {"HalfASecondPast", 0.5},
    {"ASecondAndAHalfPast", 1.5},
    {"AHundredSecondsPast", 100.0},
};

// Where the stream's decoded audio ends, by its first frame's stamp and every sample decoded.
double streamEnd(const std::string& path) {
  const ReferenceRun run = referenceRun(path, 0, 0);
  size_t count = 0;
  for (const ReferenceStretch& stretch : run.stretches) count += stretch.samples.size();
  return run.startSec + static_cast<double>(count) / run.rate;
}

class PastTheEnd : public ::testing::TestWithParam<std::tuple<EndFormat, EndWindow>> {};

TEST_P(PastTheEnd, GivesNoSamples) {
  const auto& [format, window] = GetParam();
  const std::string path = endFile(format);
  const double start = streamEnd(path) + window.pastTheEndSec;
  const DecodeResult result = decodeMono(path, 0, 0, start, 0.5, 0);
  EXPECT_FALSE(result.ok) << result.samples.size() << " samples from " << start << " s";
  EXPECT_EQ(result.message, kNoSamples);
  EXPECT_TRUE(result.samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, PastTheEnd,
                         ::testing::Combine(::testing::ValuesIn(endFormats()),
                                            ::testing::ValuesIn(kPastTheEnd)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Success when the window holds the reference's samples from its start to the stream's end at
// exactly one lag within the leeway. Unlike windowEqualsReference, the window's length may follow
// the lag: a window cut by the stream's end is as many samples longer as it lies earlier.
::testing::AssertionResult tailEqualsReference(const std::string& path, double startSec,
                                               double durationSec, const Leeway& leeway) {
  const DecodeResult result = decodeMono(path, 0, 0, startSec, durationSec, 0);
  if (!result.ok) return ::testing::AssertionFailure() << "decodeMono failed: " << result.message;
  const ReferenceRun run = referenceRun(path, 0, 0, result.sampleRate);
  const LagSearch search = searchLags(result.samples, run, startSec, durationSec, leeway);
  if (search.matching.size() == 1) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << result.samples.size() << " samples where the reference has "
          << windowOf(run, startSec, durationSec).size() << " at lag 0";
  if (search.matching.size() > 1) {
    return failure << "; equal at " << search.matching.size() << " lags";
  }
  if (search.atClosest.count != std::numeric_limits<size_t>::max()) {
    failure << "; of the lags of that length the closest is " << search.closest << ", where "
            << search.atClosest.count << " differ by more than " << leeway.noise;
  }
  return failure;
}

class OverTheEnd : public ::testing::TestWithParam<EndFormat> {};

// A window over the last 30 ms holds those 30 ms and no more. It seeks first, so millisecond
// stamps leave half a millisecond of lag, and dithering decoders other noise.
TEST_P(OverTheEnd, GivesTheTail) {
  const EndFormat& format = GetParam();
  const std::string path = endFile(format);
  Leeway leeway;
  leeway.maxLag = format.millisecondStamps ? kHalfAMillisecond : 0;
  leeway.noise = format.noise;
  EXPECT_TRUE(tailEqualsReference(path, streamEnd(path) - 0.03, 0.5, leeway));
}

INSTANTIATE_TEST_SUITE_P(Formats, OverTheEnd, ::testing::ValuesIn(endFormats()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::testing
