// Fault sweeps: for every host operation, the n-th call fails once, with n raised until a run
// completes without the fault firing. Every run must end in success or in one clean error, with
// every handle scope closed and no breach of the host's rules.
#include <algorithm>
#include <chrono>

#include "tests/module/module_fixture.h"

namespace veltrane::moduletest {
namespace {

// Left out: closing a scope, whose refusal leaves the scope open whatever the module does.
const Op kSweptOps[] = {
    Op::GetArguments,     Op::ThrowError,      Op::ReadInt32,       Op::CreateFunction,
    Op::SetNamedProperty, Op::CreateBoolean,   Op::CreateObject,    Op::CreateArrayWithLength,
    Op::CreateNumber,     Op::CreateString,    Op::CreateError,     Op::ReadDouble,
    Op::ReadString,       Op::SetElement,      Op::OpenHandleScope, Op::CreateArrayBuffer,
    Op::CreatePromise,    Op::ResolveDeferred, Op::RejectDeferred,  Op::RunOnScriptingThread,
};
constexpr int kMaxRuns = 100;
constexpr auto kHangGuard = std::chrono::minutes(2);

class FaultSweepTest : public ModuleTest {
 protected:
  // Runs `call` under each planned fault in turn.
  template <typename Call>
  void sweep(Call call) {
    for (Op op : kSweptOps) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth));
        host.clearFaults();
        host.failOnce(op, nth);
        call(op);
        const bool fired = host.faultFired();
        host.clearFaults();
        EXPECT_EQ(host.openScopes(), 0);
        EXPECT_EQ(host.violations(), std::vector<std::string>{});
        host.clearViolations();
        if (!fired) break;
        ASSERT_LT(nth, kMaxRuns) << "the fault never stopped firing";
      }
    }
  }

  // One clean ending of a synchronous call: a result object, a thrown error without a code, or a
  // returned error value with code "-1". No result and no throw only when the error itself could
  // not be made or thrown.
  void expectCleanEnding(const CallOutcome& outcome, Op refused) {
    if (outcome.threw) {
      EXPECT_TRUE(outcome.thrownCodeIsNull);
      EXPECT_FALSE(outcome.thrownMessage.empty());
      EXPECT_EQ(outcome.result, nullptr);
      return;
    }
    if (outcome.result == nullptr) {
      const Op errorOps[] = {Op::ThrowError, Op::CreateString, Op::CreateError};
      EXPECT_NE(std::find(std::begin(errorOps), std::end(errorOps), refused), std::end(errorOps));
      return;
    }
    const Kind kind = host.kindOf(outcome.result);
    if (kind == Kind::Error) {
      // A refused code string leaves the error without one; otherwise it is "-1".
      if (refused != Op::CreateString) {
        EXPECT_EQ(host.errorCodeOf(outcome.result), "-1");
      }
      return;
    }
    EXPECT_TRUE(kind == Kind::Object || kind == Kind::Promise);
  }

  void expectSettledCleanly(addon_value__* promise, Op refused) {
    const PromiseState state = host.promiseState(promise);
    if (state == PromiseState::Pending) {
      // Only a refused scope, a refused settlement or an error value that could not be made
      // (the host refuses to reject with nothing) leaves a handed-back job unsettled.
      const Op unsettling[] = {Op::OpenHandleScope, Op::ResolveDeferred, Op::RejectDeferred,
                               Op::CreateString, Op::CreateError};
      EXPECT_NE(std::find(std::begin(unsettling), std::end(unsettling), refused),
                std::end(unsettling));
      return;
    }
    addon_value__* value = host.promiseValue(promise);
    if (state == PromiseState::Rejected) {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(host.kindOf(value), Kind::Error);
      return;
    }
    EXPECT_EQ(host.kindOf(value), Kind::Object);
  }
};

TEST_F(FaultSweepTest, Probe) {
  const std::string path = threeStreamMka();
  sweep([&](Op refused) { expectCleanEnding(probe(path), refused); });
}

TEST_F(FaultSweepTest, Decode) {
  const DecodeRequest request{stereoRampWav(), 0, 1, 0.25, 0.1, 16000};
  sweep([&](Op refused) { expectCleanEnding(decode(request), refused); });
}

TEST_F(FaultSweepTest, DecodeFailure) {
  const DecodeRequest request{notMediaFile(), 0, 0, 0.0, 1.0, 0};
  sweep([&](Op refused) { expectCleanEnding(decode(request), refused); });
}

TEST_F(FaultSweepTest, DecodeAsync) {
  for (const DecodeRequest& request : {DecodeRequest{stereoRampWav(), 0, 1, 0.25, 0.1, 16000},
                                       DecodeRequest{notMediaFile(), 0, 0, 0.0, 1.0, 0}}) {
    SCOPED_TRACE(request.path);
    sweep([&](Op refused) {
      const int handBacks = host.callCount(Op::RunOnScriptingThread);
      const CallOutcome outcome = callExport("decodeAsync", decodeArgs(request));
      expectCleanEnding(outcome, refused);
      if (outcome.result == nullptr || host.kindOf(outcome.result) != Kind::Promise) return;
      ASSERT_TRUE(host.waitForCalls(Op::RunOnScriptingThread, handBacks + 1, kHangGuard));
      if (refused == Op::RunOnScriptingThread && host.faultFired()) {
        // The host took nothing: the worker frees the job (the sanitizers see a leak).
        EXPECT_EQ(host.promiseState(outcome.result), PromiseState::Pending);
        EXPECT_EQ(host.pendingCount(), 0u);
        return;
      }
      settle(1);
      expectSettledCleanly(outcome.result, refused);
    });
  }
}

}  // namespace
}  // namespace veltrane::moduletest
