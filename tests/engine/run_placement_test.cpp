// Where RunPlacement puts each decoded frame, row by row: frames of known length whose stamps
// agree, step, stray or go missing, fed the way the decoder feeds them, against the begins that
// the row was built from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine/run_placement.h"

namespace veltrane::testing {
namespace {

// No stamp on a frame; no begin where nothing places one.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
// Begins are sums of a few seconds and sample counts over rates: nothing but double rounding.
constexpr double kRounding = 1e-9;

// Where decoding began: the stream's first packet, or a seek.
constexpr bool kFirst = true;
constexpr bool kSeek = false;
constexpr double kMs = 0.001;

constexpr double k1024At48000 = 1024 / 48000.0;
constexpr double k1152At44100 = 1152 / 44100.0;
constexpr double k1152At48000 = 1152 / 48000.0;

struct Frame {
  double stampSec;
  int count;
  int rate;
};

struct Row {
  const char* name;
  bool fromFirstPacket;
  double tickSec;
  std::vector<Frame> frames;
  std::vector<double> begins;  // expected, once the frames held for a verdict have one
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::vector<Frame> frames(int count, int rate, const std::vector<double>& stamps) {
  std::vector<Frame> built;
  for (double stamp : stamps) built.push_back({stamp, count, rate});
  return built;
}

// 480 samples at 48 kHz: 10 ms each, so that a row's begins read as round numbers.
std::vector<Frame> tenMs(const std::vector<double>& stamps) { return frames(480, 48000, stamps); }

std::vector<double> spaced(double first, double stepSec, int count) {
  std::vector<double> values;
  for (int i = 0; i < count; ++i) values.push_back(first + i * stepSec);
  return values;
}

template <typename T>
std::vector<T> joined(std::vector<T> first, const std::vector<T>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// clang-format off
// One case a row: name, fromFirstPacket, tickSec, frames, expected begins.
const Row kRows[] = {
    // Steps of any size, forward and back, honoured from the frame whose stamp disagreed, once
    // the next stamp agrees with it.
    {"StepForward5ms", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.035, 1.045}),
     {1, 1.01, 1.02, 1.035, 1.045}},
    {"StepBack5ms", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.025, 1.035}),
     {1, 1.01, 1.02, 1.025, 1.035}},
    {"StepForward20ms", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.05, 1.06}),
     {1, 1.01, 1.02, 1.05, 1.06}},
    {"StepBack20ms", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.01, 1.02}),
     {1, 1.01, 1.02, 1.01, 1.02}},
    {"StepForward99ms", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.129, 1.139}),
     {1, 1.01, 1.02, 1.129, 1.139}},
    {"StepBack99ms", kFirst, kMs, tenMs({1, 1.01, 1.02, 0.931, 0.941}),
     {1, 1.01, 1.02, 0.931, 0.941}},
    {"StepForward101ms", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.131, 1.141}),
     {1, 1.01, 1.02, 1.131, 1.141}},
    {"StepBack101ms", kFirst, kMs, tenMs({1, 1.01, 1.02, 0.929, 0.939}),
     {1, 1.01, 1.02, 0.929, 0.939}},
    {"StepForward1s", kFirst, kMs, tenMs({1, 1.01, 1.02, 2.03, 2.04}),
     {1, 1.01, 1.02, 2.03, 2.04}},
    {"StepBack1s", kFirst, kMs, tenMs({1, 1.01, 1.02, 0.03, 0.04}),
     {1, 1.01, 1.02, 0.03, 0.04}},
    {"StepForward5msAfterASeek", kSeek, kMs, tenMs({1, 1.01, 1.02, 1.035, 1.045}),
     {1, 1.01, 1.02, 1.035, 1.045}},
    {"StepBack1sAfterASeek", kSeek, kMs, tenMs({1, 1.01, 1.02, 0.03, 0.04}),
     {1, 1.01, 1.02, 0.03, 0.04}},
    // A confirming stamp a tick early still agrees with the step; its frame follows the frames
    // before it, where the step's stamp put them.
    {"StepConfirmedATickEarly", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.035, 1.044, 1.055}),
     {1, 1.01, 1.02, 1.035, 1.045, 1.055}},

    // A stamp that the next one does not bear out moves nothing: neither its frame nor those after.
    {"Stray10ms", kFirst, kMs, tenMs({1, 1.01, 1.03, 1.03, 1.04}),
     {1, 1.01, 1.02, 1.03, 1.04}},
    {"Stray60ms", kFirst, kMs, tenMs({1, 1.01, 1.08, 1.03, 1.04}),
     {1, 1.01, 1.02, 1.03, 1.04}},
    {"StrayBack60ms", kFirst, kMs, tenMs({1, 1.01, 0.96, 1.03, 1.04}),
     {1, 1.01, 1.02, 1.03, 1.04}},
    {"Stray60msAfterASeek", kSeek, kMs, tenMs({1, 1.01, 1.08, 1.03, 1.04}),
     {1, 1.01, 1.02, 1.03, 1.04}},
    // Strays of -10 then +10 ms in a row (which disagree with each other), +5, then -15 ms. After a
    // seek no stray counts in the median, which the first two would pull 10 ms early.
    {"MinorityOfStrays", kFirst, kMs,
     tenMs({1, 1, 1.03, 1.03, 1.04, 1.055, 1.06, 1.07, 1.065, 1.09}), spaced(1, 0.01, 10)},
    {"MinorityOfStraysAfterASeek", kSeek, kMs,
     tenMs({1, 1, 1.03, 1.03, 1.04, 1.055, 1.06, 1.07, 1.065, 1.09}), spaced(1, 0.01, 10)},
    // A stamp that agrees with neither the run nor the step awaiting refutes the step and awaits
    // its own verdict; one that agrees with both counts for the run.
    {"RefutedByANewStep", kFirst, kMs, tenMs({1, 1.01, 1.04, 1.08, 1.09, 1.1}),
     {1, 1.01, 1.02, 1.08, 1.09, 1.1}},
    {"ConfirmingStampBetweenRunAndStep", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.035, 1.0425, 1.05}),
     {1, 1.01, 1.02, 1.03, 1.04, 1.05}},
    {"ConfirmingStampBetweenRunAndStepAfterASeek", kSeek, kMs,
     tenMs({1, 1.01, 1.02, 1.035, 1.0425, 1.05}), {1, 1.01, 1.02, 1.03, 1.04, 1.05}},

    // Stamps rounded to the millisecond, or half a tick off either way (offsets of +0.5, 0, 0,
    // -0.5, +0.5, 0, 0 ms), move nothing. From the first packet the first stamp places the run;
    // after a seek the median of the offsets so far does (of an even count, the lower middle
    // one): +0.5 ms for the first frame alone.
    {"RoundedToTheMillisecond", kFirst, kMs,
     frames(1024, 48000, {0, 0.021, 0.043, 0.064, 0.085, 0.107, 0.128}),
     spaced(0, k1024At48000, 7)},
    {"HalfATickFromFirstPacket", kFirst, kMs,
     tenMs({1.0005, 1.01, 1.02, 1.0295, 1.0405, 1.05, 1.06}), spaced(1.0005, 0.01, 7)},
    {"HalfATickAfterASeek", kSeek, kMs, tenMs({1.0005, 1.01, 1.02, 1.0295, 1.0405, 1.05, 1.06}),
     {1.0005, 1.01, 1.02, 1.03, 1.04, 1.05, 1.06}},
    // Coarser ticks widen the agreement: two stamps 5 ms late in a row are noise at 10 ms ticks.
    {"FiveMsAtTenMsTicks", kFirst, 0.01, tenMs({1, 1.01, 1.025, 1.035, 1.04}),
     {1, 1.01, 1.02, 1.03, 1.04}},

    // Unstamped frames continue the run, and await a step's verdict with the frame it came on.
    {"UnstampedBetweenStamps", kFirst, kMs, tenMs({1, kNone, kNone, 1.03, kNone, 1.05}),
     {1, 1.01, 1.02, 1.03, 1.04, 1.05}},
    {"StepConfirmedPastUnstamped", kFirst, kMs, tenMs({1, 1.01, 1.025, kNone, kNone, 1.055, kNone}),
     {1, 1.01, 1.025, 1.035, 1.045, 1.055, 1.065}},
    {"StrayFollowedByUnstamped", kFirst, kMs, tenMs({1, 1.01, 1.035, kNone, 1.04}),
     {1, 1.01, 1.02, 1.03, 1.04}},
    {"StepNeverConfirmed", kFirst, kMs, tenMs({1, 1.01, 1.02, 1.035, kNone, kNone}),
     {1, 1.01, 1.02, 1.03, 1.04, 1.05}},
    {"StepNeverConfirmedAfterASeek", kSeek, kMs, tenMs({1, 1.01, 1.02, 1.035, kNone, kNone}),
     {1, 1.01, 1.02, 1.03, 1.04, 1.05}},
    {"UnstampedBeforeAnyStampAfterASeek", kSeek, kMs, tenMs({kNone, kNone, 1.02, 1.03}),
     {kNone, kNone, 1.02, 1.03}},
    {"UnstampedBeforeAnyStampFromFirstPacket", kFirst, kMs, tenMs({kNone, kNone, 0.02, 0.03}),
     {kNone, kNone, 0.02, 0.03}},

    // Each stretch of one rate counts at its own rate. MP3's first frame, labelled 48 kHz, runs
    // 2.1 ms short of the 44.1 kHz stamps after it: from the first packet that moves nothing;
    // after a seek the median follows the stamps once most of them say so.
    {"TwoRates", kFirst, kMs,
     joined(frames(1152, 44100, {0, kNone, 2 * k1152At44100}),
            frames(1152, 48000, {3 * k1152At44100, kNone, kNone})),
     {0, k1152At44100, 2 * k1152At44100, 3 * k1152At44100, 3 * k1152At44100 + k1152At48000,
      3 * k1152At44100 + 2 * k1152At48000}},
    {"Mp3FirstFrameLabelled48kHz", kFirst, kMs,
     joined(frames(1152, 48000, {0}),
            frames(1152, 44100, {k1152At44100, 2 * k1152At44100, 3 * k1152At44100, kNone})),
     {0, k1152At48000, k1152At48000 + k1152At44100, k1152At48000 + 2 * k1152At44100,
      k1152At48000 + 3 * k1152At44100}},
    {"Mp3FirstFrameLabelled48kHzAfterASeek", kSeek, kMs,
     joined(frames(1152, 48000, {1}),
            frames(1152, 44100,
                   {1 + k1152At44100, 1 + 2 * k1152At44100, 1 + 3 * k1152At44100, kNone})),
     {1, 1 + k1152At48000, 1 + 2 * k1152At44100, 1 + 3 * k1152At44100, 1 + 4 * k1152At44100}},

    // The median forgets offsets older than the last 63 stamps: 63 stamps on time, then stamps
    // 1 ms late (or early), which hold the majority of the last 63 from the 32nd (frame 94) on.
    {"RingForgetsOldOffsetsAfterASeek", kSeek, kMs,
     tenMs(joined(spaced(1, 0.01, 63), spaced(1.631, 0.01, 37))),
     joined(spaced(1, 0.01, 94), spaced(1.941, 0.01, 6))},
    {"RingForgetsOldOffsetsOfEarlyStampsAfterASeek", kSeek, kMs,
     tenMs(joined(spaced(1, 0.01, 63), spaced(1.629, 0.01, 37))),
     joined(spaced(1, 0.01, 94), spaced(1.939, 0.01, 6))},
};
// clang-format on

struct HeldFrame {
  size_t index;
  RunPlacement::Place place;
};

void release(std::vector<HeldFrame>& held, bool stepHonoured, std::vector<double>& begins) {
  for (const HeldFrame& frame : held) {
    begins[frame.index] = stepHonoured ? frame.place.ifStep : frame.place.begin;
  }
  held.clear();
}

// As the decoder does: frames awaiting a verdict are held until it comes, and the input's end
// takes the step they await as a stray.
std::vector<double> finalBegins(const Row& row) {
  RunPlacement placement(row.fromFirstPacket, row.tickSec);
  std::vector<double> begins(row.frames.size(), kNone);
  std::vector<HeldFrame> held;
  for (size_t i = 0; i < row.frames.size(); ++i) {
    const Frame& frame = row.frames[i];
    const RunPlacement::Place place = placement.place(frame.stampSec, frame.count, frame.rate);
    if (place.verdict != RunPlacement::Verdict::none) {
      release(held, place.verdict == RunPlacement::Verdict::step, begins);
    }
    if (place.awaitsVerdict()) {
      held.push_back({i, place});
    } else {
      begins[i] = place.begin;
    }
  }
  placement.dismissStep();
  release(held, false, begins);
  return begins;
}

class RunPlacementRows : public ::testing::TestWithParam<Row> {};

TEST_P(RunPlacementRows, PlacesEveryFrameWhereTheRowWasBuilt) {
  const Row& row = GetParam();
  ASSERT_EQ(row.frames.size(), row.begins.size());
  const std::vector<double> begins = finalBegins(row);
  for (size_t i = 0; i < begins.size(); ++i) {
    if (std::isnan(row.begins[i])) {
      EXPECT_TRUE(std::isnan(begins[i])) << "frame " << i << " begins at " << begins[i];
    } else {
      EXPECT_NEAR(begins[i], row.begins[i], kRounding) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RunPlacementRows, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::testing
