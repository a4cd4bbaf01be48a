// probe and decode through the loaded deliverable: result objects and their key order, the
// samples byte for byte against the engine, usage errors, thrown engine failures and returned
// error values; and extra arguments, ignored by these two and decodeAsync alike.
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "media/signal_media.h"
#include "tests/module/module_fixture.h"

namespace veltrane::moduletest {
namespace {

using ArgsMaker = std::function<std::vector<addon_value__*>(standin::Host&)>;

// The probe object's keys in the order they must appear; keysOf is compared with this whole
// vector, so a missing, extra or reordered key fails.
const std::vector<std::string> kProbeKeys = {"ok", "error", "durationSec", "streams"};
// The keys of each stream element, checked the same way and in this order.
const std::vector<std::string> kStreamKeys = {"index", "channels",  "sampleRate",
                                              "bits",  "sampleFmt", "codec"};
// The exact message the module throws when probe gets a bad argument; expectThrown compares the
// thrown text with it.
const char kProbeUsage[] = "probe(path) expects a string";
// The exact usage message for decode; the message is the same whatever is wrong with the
// arguments.
const char kDecodeUsage[] = "decode(path, audioStream, channel, startSec, durationSec, sampleRate)";

class SyncFunctionsTest : public ModuleTest {
 protected:
  // The probe object against the engine's own record for the same path.
  void expectProbeObject(addon_value__* object, const ProbeResult& expected) {
    // ASSERT inside a void helper returns only from the helper, so a null or non-object result
    // stops here before host.get is called on it.
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(host.kindOf(object), Kind::Object);
    EXPECT_EQ(host.keysOf(object), kProbeKeys);
    // The kind is checked as well as the value, so "ok" has to be a real boolean.
    EXPECT_EQ(host.kindOf(host.get(object, "ok")), Kind::Boolean);
    EXPECT_EQ(host.boolOf(host.get(object, "ok")), expected.ok);
    EXPECT_EQ(host.stringOf(host.get(object, "error")), expected.message);
    // Doubles are compared exactly, so the module has to pass the engine's duration through
    // unchanged.
    EXPECT_EQ(host.numberOf(host.get(object, "durationSec")), expected.durationSec);
    addon_value__* streams = host.get(object, "streams");
    ASSERT_EQ(host.kindOf(streams), Kind::Array);
    const std::vector<addon_value__*> elements = host.elementsOf(streams);
    // The sizes have to match before expected.streams is indexed by the element positions below.
    ASSERT_EQ(elements.size(), expected.streams.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      SCOPED_TRACE("stream " + std::to_string(i));
      const StreamInfo& info = expected.streams[i];
      EXPECT_EQ(host.keysOf(elements[i]), kStreamKeys);
      EXPECT_EQ(host.numberOf(host.get(elements[i], "index")), info.index);
      EXPECT_EQ(host.numberOf(host.get(elements[i], "channels")), info.channels);
      EXPECT_EQ(host.numberOf(host.get(elements[i], "sampleRate")), info.sampleRate);
      EXPECT_EQ(host.numberOf(host.get(elements[i], "bits")), info.bits);
      EXPECT_EQ(host.stringOf(host.get(elements[i], "sampleFmt")), info.sampleFmt);
      EXPECT_EQ(host.stringOf(host.get(elements[i], "codec")), info.codec);
    }
  }
};

TEST_F(SyncFunctionsTest, ProbeListsThreeStreamsInFileOrder) {
  const std::string path = threeStreamMka();
  const CallOutcome outcome = probe(path);
  ASSERT_FALSE(outcome.threw) << outcome.thrownMessage;
  // First the whole object is compared with the engine's own probe of the same file, then against
  // the known content of the file.
  expectProbeObject(outcome.result, probeFile(path));

  // From the signals the file was made of: 1, 2 and 3 channels at their own rates.
  const std::vector<addon_value__*> streams = host.elementsOf(host.get(outcome.result, "streams"));
  // This guards the streams[i] lookups in the loop below.
  ASSERT_EQ(streams.size(), 3u);
  const int channels[] = {1, 2, 3};
  const int rates[] = {16000, 22050, 32000};
  for (int i = 0; i < 3; ++i) {
    // Each index equals the stream's position, 0 to 2, so the streams are listed in file order.
    EXPECT_EQ(host.numberOf(host.get(streams[i], "index")), i);
    EXPECT_EQ(host.numberOf(host.get(streams[i], "channels")), channels[i]);
    EXPECT_EQ(host.numberOf(host.get(streams[i], "sampleRate")), rates[i]);
  }
  EXPECT_TRUE(host.boolOf(host.get(outcome.result, "ok")));
  // On success "error" is still present, as an empty string.
  EXPECT_EQ(host.stringOf(host.get(outcome.result, "error")), "");
}

TEST_F(SyncFunctionsTest, FailedProbeStillReturnsTheWholeObject) {
  // The explicit length of 16 keeps the embedded NUL: 7 bytes for "missing", 1 for the NUL and 8
  // for "file.wav". Building it from the literal alone would stop at "missing".
  const std::string nulInside("missing\0file.wav", 16);
  // The cases are an empty path, a file that is not media, a path that does not exist, a
  // directory, and a path with a NUL inside it.
  for (const std::string& path : {std::string(), notMediaFile(), std::string("/no/such/file.wav"),
                                  veltrane::media::fixtureDir(), nulInside}) {
    SCOPED_TRACE("path: " + path);
    const ProbeResult expected = probeFile(path);
    // This is a premise of the test: the engine itself must fail with a message, or the case would
    // not be testing failure.
    ASSERT_FALSE(expected.ok);
    ASSERT_FALSE(expected.message.empty());
    const CallOutcome outcome = probe(path);
    // A failed probe comes back as an ordinary object with ok false; it is not thrown.
    EXPECT_FALSE(outcome.threw) << outcome.thrownMessage;
    expectProbeObject(outcome.result, expected);
  }
}

TEST_F(SyncFunctionsTest, ProbeUsageErrorsAreThrownWithoutCallingTheEngine) {
  // The cases are no arguments, a number, a boolean, and undefined followed by a string. The last
  // one shows that only the first argument is checked, so a string in second place does not help.
  const std::vector<ArgsMaker> cases = {
      [](standin::Host&) { return std::vector<addon_value__*>{}; },
      [](standin::Host& h) { return std::vector<addon_value__*>{h.number(42)}; },
      [](standin::Host& h) { return std::vector<addon_value__*>{h.boolean(true)}; },
      [](standin::Host& h) {
        return std::vector<addon_value__*>{h.undefined(), h.string("x")};
      },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // The log is cleared so that callCount counts only the host operations of this one call.
    host.clearLog();
    expectThrown(callExport("probe", cases[i](host)), kProbeUsage);
    // No object was created, so the call stopped at the argument check before building any result.
    EXPECT_EQ(host.callCount(Op::CreateObject), 0);
  }
}

TEST_F(SyncFunctionsTest, DecodeReturnsTheEngineSamplesByteForByte) {
  for (const DecodeRequest& request : successfulRequests()) {
    SCOPED_TRACE(request.path + " stream " + std::to_string(request.audioStream) + " channel " +
                 std::to_string(request.channel) + " start " + std::to_string(request.startSec));
    // The engine is called directly on the same request, and its result is the byte-for-byte
    // reference.
    const DecodeResult expected = decodeDirectly(request);
    ASSERT_TRUE(expected.ok) << expected.message;
    const CallOutcome outcome = decode(request);
    EXPECT_FALSE(outcome.threw) << outcome.thrownMessage;
    expectDecodeObject(outcome.result, expected);
  }
}

TEST_F(SyncFunctionsTest, DecodedChannelMatchesTheSignal) {
  // 16-bit PCM holds the ramp exactly, so one picked channel at its own rate comes back whole.
  const std::vector<float> channel = veltrane::media::rampSignal(48000, 2, 2.0).channelSamples(1);
  const CallOutcome outcome = decode({stereoRampWav(), 0, 1, 0.0, 1.0, 0});
  ASSERT_FALSE(outcome.threw) << outcome.thrownMessage;
  const std::vector<float> samples = host.floatsOf(host.get(outcome.result, "samples"));
  ASSERT_EQ(samples.size(), 48000u);
  // Every 997th sample is checked: indices 0, 997, … up to 47856, which is 49 samples.
  for (size_t i = 0; i < samples.size(); i += 997) EXPECT_NEAR(samples[i], channel[i], 1e-6) << i;
  EXPECT_EQ(host.numberOf(host.get(outcome.result, "sampleRate")), 48000);
}

TEST_F(SyncFunctionsTest, EngineFailuresAreThrownWithTheEngineText) {
  const std::string ramp = stereoRampWav();
  // The cases are a zero duration, a negative duration, a NaN duration, a missing file, a
  // non-media file, stream 3, channel 7, and a start far past the end.
  const std::vector<DecodeRequest> cases = {
      {"/no/such/file.wav", 0, -1, 0.0, 0.0, 0},  // duration 0: checked before opening
      {ramp, 0, -1, 0.0, -1.0, 0},
      {ramp, 0, -1, 0.0, std::nan(""), 0},
      {"/no/such/file.wav", 0, -1, 0.0, 1.0, 0},
      {notMediaFile(), 0, -1, 0.0, 1.0, 0},
      {ramp, 3, -1, 0.0, 1.0, 0},
      {ramp, 0, 7, 0.0, 1.0, 0},
      {ramp, 0, 0, 100.0, 1.0, 0},  // a window past the end yields nothing
  };
  for (const DecodeRequest& request : cases) {
    SCOPED_TRACE(request.path + " stream " + std::to_string(request.audioStream) + " channel " +
                 std::to_string(request.channel) + " duration " +
                 std::to_string(request.durationSec));
    const DecodeResult expected = decodeDirectly(request);
    // Each case must really fail in the engine with a message; that failure is what decode has to
    // turn into a throw.
    ASSERT_FALSE(expected.ok);
    ASSERT_FALSE(expected.message.empty());
    // The thrown text must equal the engine's message exactly.
    expectThrown(decode(request), expected.message);
  }
}

TEST_F(SyncFunctionsTest, DecodeUsageErrorsReadNoNumber) {
  const std::string ramp = stereoRampWav();
  // The cases are no arguments, five arguments instead of six, a number as the path, and an object
  // as the path with a string in second place.
  const std::vector<ArgsMaker> cases = {
      [](standin::Host&) { return std::vector<addon_value__*>{}; },
      [&](standin::Host& h) {
        return std::vector<addon_value__*>{h.string(ramp), h.number(0), h.number(0), h.number(0),
                                           h.number(1)};
      },
      [](standin::Host& h) {
        return std::vector<addon_value__*>{h.number(1), h.number(0), h.number(0),
                                           h.number(0), h.number(1), h.number(0)};
      },
      // An unreadable path wins over a bad number.
      [](standin::Host& h) {
        return std::vector<addon_value__*>{h.object(),  h.string("x"), h.number(0),
                                           h.number(0), h.number(1),   h.number(0)};
      },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // The arguments are built before clearLog, so creating them is not counted as module work.
    const std::vector<addon_value__*> args = cases[i](host);
    host.clearLog();
    expectThrown(callExport("decode", args), kDecodeUsage);
    // Neither an int32 nor a double was read, and no buffer was made, so the argument count and
    // the path are checked before any number.
    EXPECT_EQ(host.callCount(Op::ReadInt32), 0);
    EXPECT_EQ(host.callCount(Op::ReadDouble), 0);
    EXPECT_EQ(host.callCount(Op::CreateArrayBuffer), 0);
  }
}

TEST_F(SyncFunctionsTest, UnreadableNumberReturnsUnknownExceptionAndStopsReading) {
  struct Case {
    size_t position;  // the argument given as a string
    int int32Reads;
    int doubleReads;
  };
  // The positions read as 1 int32 (audioStream), 2 int32 (channel), 3 double (startSec), 4 double
  // (durationSec) and 5 int32 (sampleRate). The counts include the failing read. For example, at
  // position 3 the two int32 reads succeed and one double read fails, giving {3, 2, 1}. At
  // position 5 all three int32 reads and both double reads happen, giving {5, 3, 2}.
  const Case cases[] = {{1, 1, 0}, {2, 2, 0}, {3, 2, 1}, {4, 2, 2}, {5, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("argument " + std::to_string(c.position));
    // decodeArgs turns the request into six values: the path string at position 0, then the five
    // numbers.
    std::vector<addon_value__*> args = decodeArgs({stereoRampWav(), 0, 0, 0.0, 1.0, 0});
    args[c.position] = host.string("not a number");
    host.clearLog();
    // This comes back as a returned error value, not a throw; the ThrowError count of 0 below
    // confirms it.
    expectReturnedError(callExport("decode", args), "unknown exception");
    EXPECT_EQ(host.callCount(Op::ReadInt32), c.int32Reads);
    EXPECT_EQ(host.callCount(Op::ReadDouble), c.doubleReads);
    EXPECT_EQ(host.callCount(Op::CreateArrayBuffer), 0);
    EXPECT_EQ(host.callCount(Op::ThrowError), 0);
  }
}

TEST_F(SyncFunctionsTest, RefusedResultIsThrownAsOutOfMemory) {
  for (Op refused : {Op::CreateArrayBuffer, Op::CreateObject}) {
    SCOPED_TRACE("refused op " + std::to_string(static_cast<int>(refused)));
    // Only the next operation of this kind is refused, so each loop pass tests a single refusal.
    host.failOnce(refused);
    expectThrown(decode({stereoRampWav(), 0, 0, 0.0, 0.5, 0}), "out of memory for decoded audio");
    // This confirms the refusal was actually reached, so the message comes from that path.
    EXPECT_TRUE(host.faultFired());
    // Clearing the faults means the next pass starts with no refusal pending.
    host.clearFaults();
  }
}

TEST_F(SyncFunctionsTest, OversizedWindowReturnsTheEngineExceptionText) {
  // More samples than a vector of floats can hold: the engine lets std::length_error escape.
  const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 1e14, 48000};
  std::string expectedText;
  // The engine's own what() text is captured here, because that text comes from the standard
  // library rather than from this code.
  try {
    decodeDirectly(request);
  } catch (const std::exception& error) {
    expectedText = error.what();
  }
  // The test only means something if the engine did throw.
  ASSERT_FALSE(expectedText.empty()) << "the engine did not throw";
  // An exception escaping the engine comes back as a returned error. Failures the engine reports
  // as ok false are thrown instead, as the earlier test shows.
  expectReturnedError(decode(request), expectedText);
}

// Arguments past those a function reads are neither read nor checked, by the synchronous
// functions and decodeAsync alike: the call with extras gives what the engine gives.
TEST_F(SyncFunctionsTest, ExtraArgumentsAreIgnored) {
  // The request is channel 1, start 0.25 s, duration 0.5 s, resampled to 11025 Hz.
  const DecodeRequest request{stereoRampWav(), 0, 1, 0.25, 0.5, 11025};
  const DecodeResult expected = decodeDirectly(request);
  // The extras are one of each kind: a number, a string and an object.
  const std::vector<addon_value__*> extras = {host.number(1), host.string("ignored"),
                                              host.object()};
  struct Case {
    std::string function;
    std::vector<addon_value__*> args;
  };
  const Case cases[] = {
      {"probe", {host.string(request.path)}},
      {"decode", decodeArgs(request)},
      {"decodeAsync", decodeArgs(request)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // A copy is needed because c.args belongs to a const Case.
    std::vector<addon_value__*> args = c.args;
    args.insert(args.end(), extras.begin(), extras.end());
    const CallOutcome outcome = callExport(c.function, args);
    ASSERT_FALSE(outcome.threw) << outcome.thrownMessage;
    addon_value__* value = outcome.result;
    ASSERT_NE(value, nullptr);
    // Only decodeAsync returns a promise; once settled, its value is checked exactly like decode's
    // result.
    if (host.kindOf(value) == Kind::Promise) {
      settle(1);
      value = host.promiseValue(value);
    }
    if (c.function == "probe") {
      expectProbeObject(value, probeFile(request.path));
    } else {
      expectDecodeObject(value, expected);
    }
  }
}

}  // namespace
}  // namespace veltrane::moduletest
