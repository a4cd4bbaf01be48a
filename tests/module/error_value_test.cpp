// Error values reached through the loaded module: a failing tested host status becomes the
// returned "unknown exception", the error value is still built and returned when the host refuses
// its parts, and the statuses the module leaves untested never turn into errors.
#include "tests/module/module_fixture.h"

namespace veltrane::moduletest {
namespace {

class ErrorValueTest : public ModuleTest {
 protected:
  // probe takes only a path. decode and decodeAsync get a 0.25 s window of the ramp.
  CallOutcome callWithArgs(const std::string& name) {
    if (name == "probe") return probe(stereoRampWav());
    return callExport(name, decodeArgs({stereoRampWav(), 0, 0, 0.0, 0.25, 0}));
  }
};

// Each case refuses a host call whose status the module checks. The call must then return an error
// value "unknown exception", neither throwing it nor making a promise.
TEST_F(ErrorValueTest, FailingTestedStatusReturnsUnknownException) {
  struct Case {
    const char* function;
    Op refused;
    int nth;
  };
  // nth counts calls of that op within one export call. For probe, CreateObject 1 is the result
  // and 2 is the stream; for decode, ReadDouble 2 is durationSec.
  const Case cases[] = {
      {"probe", Op::GetArguments, 1},
      {"decode", Op::GetArguments, 1},
      {"decodeAsync", Op::GetArguments, 1},
      {"probe", Op::CreateObject, 1},           // the result object
      {"probe", Op::CreateArrayWithLength, 1},  // the streams array
      {"probe", Op::CreateObject, 2},           // the stream object
      {"decode", Op::ReadInt32, 1},
      {"decode", Op::ReadDouble, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " refused op " +
                 std::to_string(static_cast<int>(c.refused)) + " call " + std::to_string(c.nth));
    host.clearLog();
    host.failOnce(c.refused, c.nth);
    expectReturnedError(callWithArgs(c.function), "unknown exception");
    EXPECT_TRUE(host.faultFired());
    EXPECT_EQ(host.callCount(Op::ThrowError), 0);
    EXPECT_EQ(host.callCount(Op::CreatePromise), 0);
    // The fault is cleared so the next case starts from a host without one.
    host.clearFaults();
  }
}

TEST_F(ErrorValueTest, PartlyBuiltProbeGivesWayToTheErrorValue) {
  // The second of three stream objects cannot be made.
  host.failOnce(Op::CreateObject, 3);
  expectReturnedError(probe(threeStreamMka()), "unknown exception");
  // CreateObject call 1 is the result and 2 is the first stream. So a single SetElement shows that
  // the first stream went into the array before the second failed.
  EXPECT_EQ(host.callCount(Op::SetElement), 1);
}

TEST_F(ErrorValueTest, ErrorValueIsMadeOfTwoStringsThenCreateError) {
  std::vector<addon_value__*> args = decodeArgs({stereoRampWav(), 0, 0, 0.0, 1.0, 0});
  // audioStream is now a string, so the first ReadInt32 fails. The log stops there and moves
  // straight to building the error.
  args[1] = host.string("x");
  host.clearLog();
  expectReturnedError(callExport("decode", args), "unknown exception");
  const std::vector<Op> expected = {Op::GetArguments, Op::ReadString,   Op::ReadString,
                                    Op::ReadInt32,    Op::CreateString, Op::CreateString,
                                    Op::CreateError};
  EXPECT_EQ(host.callLog(), expected);
}

TEST_F(ErrorValueTest, RefusedPartsStillReachCreateErrorAndItsResultIsReturned) {
  struct Case {
    Op refused;
    int nth;
    bool errorMade;  // the host makes an error without a code, but not without a message
  };
  const Case cases[] = {
      {Op::CreateString, 1, true}, {Op::CreateString, 2, false}, {Op::CreateError, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("refused op " + std::to_string(static_cast<int>(c.refused)) + " call " +
                 std::to_string(c.nth));
    std::vector<addon_value__*> args = decodeArgs({stereoRampWav(), 0, 0, 0.0, 1.0, 0});
    args[2] = host.string("x");
    host.clearLog();
    host.failOnce(c.refused, c.nth);
    const CallOutcome outcome = callExport("decode", args);
    EXPECT_TRUE(host.faultFired());
    host.clearFaults();
    EXPECT_FALSE(outcome.threw);
    // Both strings are still attempted after one of them is refused.
    EXPECT_EQ(host.callCount(Op::CreateString), 2);
    EXPECT_EQ(host.callCount(Op::CreateError), 1);
    ASSERT_FALSE(host.callLog().empty());
    EXPECT_EQ(host.callLog().back(), Op::CreateError);
    // Whatever create-error left is the function's result.
    if (!c.errorMade) {
      EXPECT_EQ(outcome.result, nullptr);
      continue;
    }
    ASSERT_NE(outcome.result, nullptr);
    ASSERT_EQ(host.kindOf(outcome.result), Kind::Error);
    EXPECT_EQ(host.errorMessageOf(outcome.result), "unknown exception");
  }
}

// Refusing an unchecked call only loses the key it fed, and the object is still returned.
TEST_F(ErrorValueTest, UntestedStatusesDropOnlyTheirKey) {
  struct Case {
    const char* function;
    Op refused;
    int nth;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"probe", Op::SetNamedProperty, 1, {"error", "durationSec", "streams"}},
      {"probe", Op::SetNamedProperty, 3, {"ok", "error", "streams"}},
      {"probe", Op::SetNamedProperty, 10, {"ok", "error", "durationSec"}},  // after 6 stream keys
      {"probe", Op::CreateBoolean, 1, {"error", "durationSec", "streams"}},
      {"probe", Op::CreateString, 1, {"ok", "durationSec", "streams"}},
      {"probe", Op::CreateNumber, 1, {"ok", "error", "streams"}},
      {"probe", Op::SetElement, 1, {"ok", "error", "durationSec", "streams"}},
      {"decode", Op::CreateNumber, 1, {"samples"}},
      {"decode", Op::SetNamedProperty, 1, {"samples"}},
  };
  // With exactly one stream, SetNamedProperty call 10 falls on "streams".
  ASSERT_EQ(probeFile(stereoRampWav()).streams.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " refused op " +
                 std::to_string(static_cast<int>(c.refused)) + " call " + std::to_string(c.nth));
    host.failOnce(c.refused, c.nth);
    const CallOutcome outcome = callWithArgs(c.function);
    EXPECT_TRUE(host.faultFired());
    host.clearFaults();
    EXPECT_FALSE(outcome.threw) << outcome.thrownMessage;
    ASSERT_NE(outcome.result, nullptr);
    ASSERT_EQ(host.kindOf(outcome.result), Kind::Object);
    EXPECT_EQ(host.keysOf(outcome.result), c.keys);
  }
}

TEST_F(ErrorValueTest, RefusedThrowLeavesANullResult) {
  host.failOnce(Op::ThrowError);
  // probe with no arguments reaches ThrowError. Refusing it leaves neither a throw nor a result,
  // and no object is built.
  const CallOutcome outcome = callExport("probe");
  EXPECT_TRUE(host.faultFired());
  EXPECT_FALSE(outcome.threw);
  EXPECT_EQ(outcome.result, nullptr);
  EXPECT_EQ(host.callCount(Op::CreateObject), 0);
}

}  // namespace
}  // namespace veltrane::moduletest
