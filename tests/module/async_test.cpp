// decodeAsync through the loaded deliverable: promises settled on the scripting thread with the
// engine's samples, rejections with code "-1", usage and number errors, a refused promise, the
// host calls of one completion, and 64 requests in flight at once.
#include <stdexcept>

#include "tests/module/module_fixture.h"

namespace veltrane::moduletest {
namespace {

// The text decodeAsync throws when the arguments are too few or the path is not a string. The
// usage test below checks it with no arguments, with five arguments and with a number as the path.
const char kAsyncUsage[] =
    "decodeAsync(path, audioStream, channel, startSec, durationSec, sampleRate)";
// The text thrown when any of argument positions 1 to 5 is not a number. A numeric string such as
// "7" is refused as well, not converted.
const char kAsyncNumbers[] =
    "decodeAsync: audioStream, channel, startSec, durationSec and sampleRate must be numbers";

using AsyncTest = ModuleTest;

TEST_F(AsyncTest, PromisesResolveWithTheSamplesOfDecode) {
  const std::vector<DecodeRequest> requests = successfulRequests();
  // Every promise is made before any is checked, and promises[i] belongs to requests[i].
  const std::vector<addon_value__*> promises = decodeAsyncAll(requests);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const DecodeResult expected = decodeDirectly(requests[i]);
    expectResolved(promises[i], expected);
    // The same object decode returns for the same arguments.
    const CallOutcome sync = decode(requests[i]);
    // Comparing the two JSON forms checks the whole result object, not only its samples.
    EXPECT_EQ(host.toJson(sync.result), host.toJson(host.promiseValue(promises[i])));
  }
}

TEST_F(AsyncTest, SixtyFourRequestsInFlightAllSettleWithTheirOwnSamples) {
  const std::vector<DecodeRequest> kinds = successfulRequests();
  std::vector<DecodeRequest> requests;
  for (int i = 0; i < 64; ++i) {
    DecodeRequest request = kinds[i % kinds.size()];
    // The integer division gives each repeat of a kind its own start. With 4 kinds, for example,
    // request 13 is kinds[1] started 0.03 s later, so a result handed to the wrong request of the
    // same kind would not match.
    request.startSec += 0.01 * (i / kinds.size());  // each window its own
    requests.push_back(request);
  }
  const std::vector<addon_value__*> promises = decodeAsyncAll(requests);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    expectResolved(promises[i], decodeDirectly(requests[i]));
  }
  // After everything has settled, no hand-back is left queued.
  EXPECT_EQ(host.pendingCount(), 0u);
}

TEST_F(AsyncTest, EngineFailuresRejectWithCodeAndEngineText) {
  const std::string ramp = stereoRampWav();
  // The fields run path, audioStream, channel, startSec, durationSec, sampleRate. The cases are a
  // zero duration, a file that is not media, a missing file, audio stream 2, and channel 5 of a
  // stereo file.
  const std::vector<DecodeRequest> cases = {
      {ramp, 0, -1, 0.0, 0.0, 0},
      {notMediaFile(), 0, -1, 0.0, 1.0, 0},
      {"/no/such/file.wav", 0, -1, 0.0, 1.0, 0},
      {ramp, 2, -1, 0.0, 1.0, 0},
      {ramp, 0, 5, 0.0, 1.0, 0},
  };
  const std::vector<addon_value__*> promises = decodeAsyncAll(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const DecodeResult expected = decodeDirectly(cases[i]);
    // These guards make sure the engine really fails with a message, so the rejection is compared
    // with real text.
    ASSERT_FALSE(expected.ok);
    ASSERT_FALSE(expected.message.empty());
    expectRejected(promises[i], expected.message);
  }
}

TEST_F(AsyncTest, EngineExceptionRejectsAsDecodeCrashed) {
  // std::length_error out of the engine is no allocation failure.
  const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 1e14, 48000};
  // 1e14 s at 48000 Hz asks for 4.8e18 samples.
  EXPECT_THROW(decodeDirectly(request), std::length_error);
  addon_value__* promise = decodeAsync(request);
  // Runs the single hand-back, which settles the promise on the scripting thread.
  settle(1);
  expectRejected(promise, "decode crashed");
}

// The request's own calls, then the worker's hand-back, which cannot come before the promise.
std::vector<Op> requestCalls(std::vector<Op> completion) {
  // The numbers are read in argument order: audioStream and channel as int32, startSec and
  // durationSec as double, then sampleRate as int32.
  std::vector<Op> calls = {Op::GetArguments,        Op::ReadString, Op::ReadString,
                           Op::ReadInt32,           Op::ReadInt32,  Op::ReadDouble,
                           Op::ReadDouble,          Op::ReadInt32,  Op::CreatePromise,
                           Op::RunOnScriptingThread};
  calls.insert(calls.end(), completion.begin(), completion.end());
  return calls;
}

// Success and engine failure each have one fixed host call sequence. On failure, two strings are
// made before the error.
TEST_F(AsyncTest, CompletionMakesExactlyTheseHostCalls) {
  struct Case {
    std::string (*media)();
    std::vector<Op> completion;
  };
  const Case cases[] = {
      {stereoRampWav,
       {Op::OpenHandleScope, Op::CreateArrayBuffer, Op::CreateObject, Op::CreateNumber,
        Op::SetNamedProperty, Op::SetNamedProperty, Op::ResolveDeferred, Op::CloseHandleScope}},
      {notMediaFile,
       {Op::OpenHandleScope, Op::CreateString, Op::CreateString, Op::CreateError,
        Op::RejectDeferred, Op::CloseHandleScope}},
  };
  for (const Case& c : cases) {
    const DecodeRequest request{c.media(), 0, 0, 0.0, 0.5, 0};
    SCOPED_TRACE(request.path);
    const std::vector<addon_value__*> args = decodeArgs(request);
    // The log is cleared after decodeArgs, so the values the test built are not counted as the
    // module's calls.
    host.clearLog();
    const CallOutcome outcome = callExport("decodeAsync", args);
    settle(1);
    // The promise must be settled, one way or the other, before the whole log is compared.
    EXPECT_NE(host.promiseState(outcome.result), PromiseState::Pending);
    EXPECT_EQ(host.callLog(), requestCalls(c.completion));
  }
}

TEST_F(AsyncTest, RefusedResultRejectsAsOutOfMemory) {
  // Refusing either the sample buffer or the result object gives the same rejection.
  for (Op refused : {Op::CreateArrayBuffer, Op::CreateObject}) {
    SCOPED_TRACE("refused op " + std::to_string(static_cast<int>(refused)));
    addon_value__* promise = decodeAsync({stereoRampWav(), 0, 0, 0.0, 0.5, 0});
    // The fault is armed after decodeAsync returns, so it can only hit a call of the completion
    // that settle runs.
    host.failOnce(refused);
    settle(1);
    EXPECT_TRUE(host.faultFired());
    host.clearFaults();
    expectRejected(promise, "out of memory for decoded audio");
  }
}

TEST_F(AsyncTest, RefusedScopeLeavesThePromisePendingAndTheJobFreed) {
  const std::vector<addon_value__*> args = decodeArgs({stereoRampWav(), 0, 0, 0.0, 0.5, 0});
  // When the completion cannot open its scope, it stops there. The promise is never settled, and
  // the log ends with that one call.
  host.failOnce(Op::OpenHandleScope);
  host.clearLog();
  const CallOutcome outcome = callExport("decodeAsync", args);
  settle(1);
  EXPECT_TRUE(host.faultFired());
  EXPECT_EQ(host.promiseState(outcome.result), PromiseState::Pending);
  EXPECT_EQ(host.callLog(), requestCalls({Op::OpenHandleScope}));
  // The job is not queued again.
  EXPECT_EQ(host.pendingCount(), 0u);
}

TEST_F(AsyncTest, UsageErrorsMakeNoPromise) {
  const std::string ramp = stereoRampWav();
  std::vector<addon_value__*> five = decodeArgs({ramp, 0, 0, 0.0, 1.0, 0});
  five.pop_back();
  std::vector<addon_value__*> numberPath = decodeArgs({ramp, 0, 0, 0.0, 1.0, 0});
  numberPath[0] = host.number(3);
  const std::vector<std::vector<addon_value__*>> cases = {{}, five, numberPath};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    host.clearLog();
    expectThrown(callExport("decodeAsync", cases[i]), kAsyncUsage);
    // No int32 read shows that the usage check comes before any number is read.
    EXPECT_EQ(host.callCount(Op::ReadInt32), 0);
    EXPECT_EQ(host.callCount(Op::CreatePromise), 0);
  }
}

TEST_F(AsyncTest, UnreadableNumberThrowsTheNumbersTextAndMakesNoPromise) {
  // Positions 1 to 5 are the five numeric arguments; each run replaces one of them with a string.
  for (size_t position = 1; position <= 5; ++position) {
    SCOPED_TRACE("argument " + std::to_string(position));
    std::vector<addon_value__*> args = decodeArgs({stereoRampWav(), 0, 0, 0.0, 1.0, 0});
    args[position] = host.string("7");
    host.clearLog();
    expectThrown(callExport("decodeAsync", args), kAsyncNumbers);
    EXPECT_EQ(host.callCount(Op::CreatePromise), 0);
  }
  EXPECT_EQ(host.pendingCount(), 0u);
}

TEST_F(AsyncTest, RefusedPromiseIsThrown) {
  // A refused promise is thrown at once rather than returned.
  host.failOnce(Op::CreatePromise);
  expectThrown(callExport("decodeAsync", decodeArgs({stereoRampWav(), 0, 0, 0.0, 1.0, 0})),
               "decodeAsync: could not create a promise");
  EXPECT_TRUE(host.faultFired());
}

}  // namespace
}  // namespace veltrane::moduletest
