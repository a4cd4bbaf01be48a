// What the engine opens: regular local files in the module's containers, through the file
// protocol, and nothing else; a refused input fails like a file that cannot be opened. Either
// way the call closes what it opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "engine/engine.h"
#include "tests/engine/input_cases.h"

namespace veltrane::inputs {
namespace {

template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// Counts the process's open descriptors as the entries of /proc/self/fd; the descriptor the
// iterator itself holds appears in each count alike, so two counts compare fairly.
std::ptrdiff_t openDescriptors() {
  namespace fs = std::filesystem;
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

class RefusedInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(RefusedInput, CannotBeProbed) {
  const Input input = GetParam().make();
  RefusalWatch watch(input);
  // Counted after the watch is made, so its inotify descriptors and its thread are in both counts
  // and only what the probe leaves open shows as a difference.
  const std::ptrdiff_t descriptors = openDescriptors();
  const ProbeResult result = probeFile(input.path);
  // Ends the bound before the other checks, so a stuck call fails here by name instead of as a
  // wrong result.
  watch.expectUntouched();
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "could not open file");
  EXPECT_TRUE(result.streams.empty());
}

TEST_P(RefusedInput, CannotBeDecoded) {
  const Input input = GetParam().make();
  RefusalWatch watch(input);
  const std::ptrdiff_t descriptors = openDescriptors();
  // Stream 0, channel -1 (the mean of the channels) and rate 0, which keeps the file's rate.
  const DecodeResult result = decodeMono(input.path, 0, -1, 0.0, kAcceptedWindowSec, 0);
  watch.expectUntouched();
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "open failed");
  EXPECT_TRUE(result.samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedInput, ::testing::ValuesIn(refusedInputs()),
                         rowName<InputCase>);

// Each call has a bound of its own; the first one stuck ends the row, which would else wait out
// the bound again at every call that blocks.
class SwitchingInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(SwitchingInput, EachProbeIsAcceptedOrRefused) {
  const Input input = GetParam().make();
  const media::Signal signal = acceptedSignal();
  // Stops at the first failure, so a path that blocks costs one bound of five seconds, not one per
  // call.
  for (int call = 0; call < kSwitchingCalls && !HasFailure(); ++call) {
    RefusalWatch watch(input);
    const ProbeResult result = probeFile(input.path);
    watch.expectUntouched();
    // A refusal is a pass here, provided it fails with the same message as a file that cannot be
    // opened.
    if (!result.ok) {
      EXPECT_EQ(result.message, "could not open file");
      continue;
    }
    ASSERT_EQ(result.streams.size(), 1u);
    EXPECT_EQ(result.streams[0].channels, signal.channels);
    EXPECT_EQ(result.streams[0].sampleRate, signal.sampleRate);
  }
}

TEST_P(SwitchingInput, EachDecodeIsAcceptedOrRefused) {
  const Input input = GetParam().make();
  const std::vector<float> expected = acceptedWindow();
  for (int call = 0; call < kSwitchingCalls && !HasFailure(); ++call) {
    RefusalWatch watch(input);
    // Channel 0 at the file's rate, so an accepted call yields exactly acceptedWindow(): 0.5 s at
    // 48000 Hz, 24000 samples.
    const DecodeResult result = decodeMono(input.path, 0, 0, 0.0, kAcceptedWindowSec, 0);
    watch.expectUntouched();
    if (result.ok) {
      // Exact equality: the WAV holds 16-bit PCM, so any read cut short by the switch to the FIFO
      // shows as a difference.
      EXPECT_EQ(result.samples, expected);
    } else {
      EXPECT_EQ(result.message, "open failed");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SwitchingInput, ::testing::ValuesIn(switchingInputs()),
                         rowName<InputCase>);

class AcceptedInput : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedInput, IsProbedAndDecoded) {
  const Input input = GetParam().make();
  const media::Signal signal = acceptedSignal();
  // One count before both calls: the probe and the decode must each leave the process with as many
  // descriptors as it had.
  const std::ptrdiff_t descriptors = openDescriptors();
  const ProbeResult probed = probeFile(input.path);
  EXPECT_EQ(openDescriptors(), descriptors);
  ASSERT_TRUE(probed.ok) << probed.message;
  ASSERT_EQ(probed.streams.size(), 1u);
  EXPECT_EQ(probed.streams[0].channels, signal.channels);
  EXPECT_EQ(probed.streams[0].sampleRate, signal.sampleRate);

  const DecodeResult decoded = decodeMono(input.path, 0, 0, 0.0, kAcceptedWindowSec, 0);
  EXPECT_EQ(openDescriptors(), descriptors);
  ASSERT_TRUE(decoded.ok) << decoded.message;
  EXPECT_EQ(decoded.sampleRate, signal.sampleRate);
  const std::vector<float> expected = acceptedWindow();
  // Lossy rows check only the length, 24000 samples for 0.5 s at 48000 Hz, since their decoded
  // values differ from the ramp.
  if (GetParam().lossless) {
    EXPECT_EQ(decoded.samples, expected);
  } else {
    EXPECT_EQ(decoded.samples.size(), expected.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, AcceptedInput, ::testing::ValuesIn(acceptedInputs()),
                         rowName<AcceptedCase>);

}  // namespace
}  // namespace veltrane::inputs
