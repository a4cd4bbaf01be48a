// What probe, decode and decodeAsync open through the stand-in host: regular local files in the
// module's containers, and nothing else. A refused input is told as a file that cannot be opened,
// at once, and leaves no worker for termination to wait on.
#include <gtest/gtest.h>

#include "tests/engine/input_cases.h"
#include "tests/module/module_fixture.h"

namespace veltrane::moduletest {
namespace {

using inputs::AcceptedCase;
using inputs::Input;
using inputs::InputCase;
using inputs::RefusalWatch;

template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  // Each instantiated test is named after its case.
  return info.param.name;
}

DecodeRequest windowOf(const std::string& path) {
  // Audio stream 0, channel 0, from the start, at the source's own rate (sampleRate 0).
  return {path, 0, 0, 0.0, inputs::kAcceptedWindowSec, 0};
}

class RefusedInputTest : public ModuleTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(RefusedInputTest, ProbeCannotOpenIt) {
  const Input input = GetParam().make();
  RefusalWatch watch(input);
  const CallOutcome outcome = probe(input.path);
  watch.expectUntouched();
  ASSERT_FALSE(outcome.threw) << outcome.thrownMessage;
  // probe reports the refusal inside its result object rather than throwing.
  EXPECT_FALSE(host.boolOf(host.get(outcome.result, "ok")));
  EXPECT_EQ(host.stringOf(host.get(outcome.result, "error")), "could not open file");
  EXPECT_EQ(host.elementsOf(host.get(outcome.result, "streams")).size(), 0u);
}

TEST_P(RefusedInputTest, DecodeCannotOpenIt) {
  const Input input = GetParam().make();
  RefusalWatch watch(input);
  const CallOutcome outcome = decode(windowOf(input.path));
  watch.expectUntouched();
  // decode throws the text that decodeAsync rejects with below.
  expectThrown(outcome, "open failed");
}

TEST_P(RefusedInputTest, DecodeAsyncCannotOpenIt) {
  const Input input = GetParam().make();
  RefusalWatch watch(input);
  addon_value__* promise = decodeAsync(windowOf(input.path));
  settle(1);
  watch.expectUntouched();
  expectRejected(promise, "open failed");
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedInputTest, ::testing::ValuesIn(inputs::refusedInputs()),
                         rowName<InputCase>);

using InputsTest = ModuleTest;

TEST_F(InputsTest, TerminationAfterADecodeAsyncOfAFifoReturns) {
  // Opening a FIFO that has no writer can block, so a worker may be stuck in it.
  const Input input = inputs::refusedInput("FifoWithoutWriter").make();
  RefusalWatch watch(input);
  addon_value__* promise = decodeAsync(windowOf(input.path));
  // A refusal is handed back at once; a worker stuck opening the FIFO is still in it when the
  // termination begins.
  host.runPendingWhenQueued(1, inputs::kRefusalBound / 2);
  // The test passes only if this returns while such a worker may still be opening the FIFO.
  terminate();
  watch.expectUntouched();
  // A pending promise is accepted because termination may come before the hand-back. If it did
  // settle, it must carry the refusal text.
  if (host.promiseState(promise) != PromiseState::Pending) expectRejected(promise, "open failed");
}

class AcceptedInputTest : public ModuleTest, public ::testing::WithParamInterface<AcceptedCase> {};

// An accepted input is probed with one stream of the signal's channels and rate, and both decode
// paths give the engine's own result.
TEST_P(AcceptedInputTest, IsProbedAndDecodedByEveryFunction) {
  const Input input = GetParam().make();
  const media::Signal signal = inputs::acceptedSignal();
  const CallOutcome probed = probe(input.path);
  ASSERT_FALSE(probed.threw) << probed.thrownMessage;
  EXPECT_TRUE(host.boolOf(host.get(probed.result, "ok")))
      << host.stringOf(host.get(probed.result, "error"));
  const std::vector<addon_value__*> streams = host.elementsOf(host.get(probed.result, "streams"));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(host.numberOf(host.get(streams[0], "channels")), signal.channels);
  EXPECT_EQ(host.numberOf(host.get(streams[0], "sampleRate")), signal.sampleRate);

  const DecodeRequest request = windowOf(input.path);
  const DecodeResult expected = decodeDirectly(request);
  // Requiring a successful direct decode makes sure the comparisons below check real samples.
  ASSERT_TRUE(expected.ok) << expected.message;
  const CallOutcome decoded = decode(request);
  ASSERT_FALSE(decoded.threw) << decoded.thrownMessage;
  expectDecodeObject(decoded.result, expected);
  addon_value__* promise = decodeAsync(request);
  settle(1);
  expectResolved(promise, expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, AcceptedInputTest, ::testing::ValuesIn(inputs::acceptedInputs()),
                         rowName<AcceptedCase>);

}  // namespace
}  // namespace veltrane::moduletest
