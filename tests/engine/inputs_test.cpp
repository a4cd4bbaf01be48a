// What the engine opens: regular local files in the module's containers, through the file
// protocol, and nothing else; a refused input fails like a file that cannot be opened.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "tests/engine/input_cases.h"

namespace veltrane::inputs {
namespace {

template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

class RefusedInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(RefusedInput, CannotBeProbed) {
  const Input input = GetParam().make();
  RefusalWatch watch(input);
  const ProbeResult result = probeFile(input.path);
  watch.expectUntouched();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "could not open file");
  EXPECT_TRUE(result.streams.empty());
}

TEST_P(RefusedInput, CannotBeDecoded) {
  const Input input = GetParam().make();
  RefusalWatch watch(input);
  const DecodeResult result = decodeMono(input.path, 0, -1, 0.0, kAcceptedWindowSec, 0);
  watch.expectUntouched();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "open failed");
  EXPECT_TRUE(result.samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedInput, ::testing::ValuesIn(refusedInputs()),
                         rowName<InputCase>);

class AcceptedInput : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedInput, IsProbedAndDecoded) {
  const Input input = GetParam().make();
  const media::Signal signal = acceptedSignal();
  const ProbeResult probed = probeFile(input.path);
  ASSERT_TRUE(probed.ok) << probed.message;
  ASSERT_EQ(probed.streams.size(), 1u);
  EXPECT_EQ(probed.streams[0].channels, signal.channels);
  EXPECT_EQ(probed.streams[0].sampleRate, signal.sampleRate);

  const DecodeResult decoded = decodeMono(input.path, 0, 0, 0.0, kAcceptedWindowSec, 0);
  ASSERT_TRUE(decoded.ok) << decoded.message;
  EXPECT_EQ(decoded.sampleRate, signal.sampleRate);
  const std::vector<float> expected = acceptedWindow();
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
