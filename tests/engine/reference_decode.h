// The yardstick of the engine's windows: a stream decoded from its first packet without a seek,
// every decoded sample laid after the one before, and the run placed on the stream's timeline by
// its first frame's timestamp alone. Built on the FFmpeg libraries alone, apart from the engine, so
// that a misplaced or misconverted window shows sample for sample.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::testing {

// Consecutive decoded audio of one rate, as one channel (negative: the mix).
struct ReferenceStretch {
  int rate = 0;
  std::vector<float> samples;
};

// One decoded frame as the decoder handed it out, for checks of the media themselves.
struct ReferenceFrame {
  double stampSec;  // NaN for a frame without a timestamp
  int count;
  int rate;
};

// The whole of one audio stream, for windows at one rate.
struct ReferenceRun {
  int rate = 0;           // the windows' rate
  double startSec = 0.0;  // where the first frame's timestamp puts the first sample
  std::vector<ReferenceStretch> stretches;
  std::vector<ReferenceFrame> frames;  // their stamps place nothing but the first
};

// The audioStream-th audio stream (negative: the first) decoded from its first packet with no
// seek, each stretch of one rate laid after the one before. Later timestamps are not consulted:
// a continuous decode has no gaps. The mix is libswresample's default matrix to mono, taken afresh
// for every stretch of one format, layout and rate; a picked channel that a stretch's layout
// lacks is silence there. Windows are cut at `rate` (0: the first frame's). A first frame without
// a timestamp starts at 0. Throws std::runtime_error on any failure.
ReferenceRun referenceRun(const std::string& path, int audioStream, int channel, int rate = 0);

// [startSec, startSec + durationSec) of the run, moved later by lag samples (a run of one rate
// only): zeros before the run starts, and cut where the run ends when that lies inside. Each
// stretch at another rate than the run's is cut at its own rate and its part of the window
// resampled to the run's rate by libswresample, whole and on its own.
std::vector<float> windowOf(const ReferenceRun& run, double startSec, double durationSec,
                            int64_t lag = 0);

// windowOf the stream's referenceRun.
std::vector<float> referenceWindow(const std::string& path, int audioStream, int channel,
                                   double startSec, double durationSec, int rate = 0);

// What a comparison lets pass: lags up to maxLag samples either way, of which exactly one must
// match, and a difference of up to noise per sample.
struct Leeway {
  int64_t maxLag = 0;
  float noise = 0.0f;
};

// Where decoded and expected differ by more than noise: how often, where first, how much at most.
struct Difference {
  size_t count = 0;
  size_t first = 0;
  float largest = 0.0f;
};
Difference differenceOf(const std::vector<float>& decoded, const std::vector<float>& expected,
                        float noise);

// The lags within the leeway at which decoded equals the run's window of its length, and the one
// where it comes closest; lags whose window has another length (cut by the stream's end) are
// passed over.
struct LagSearch {
  std::vector<int64_t> matching;
  int64_t closest = 0;
  Difference atClosest;
};
LagSearch searchLags(const std::vector<float>& decoded, const ReferenceRun& run, double startSec,
                     double durationSec, const Leeway& leeway);

size_t leadingZeros(const std::vector<float>& samples);

// Success when decodeMono of the window at the stream's own rate succeeds and holds the
// reference's samples at exactly one lag within the leeway; otherwise says how the window differs
// at lag 0 and at the lag where it comes closest.
::testing::AssertionResult windowEqualsReference(const std::string& path, int audioStream,
                                                 int channel, double startSec, double durationSec,
                                                 const Leeway& leeway = {});

}  // namespace veltrane::testing
